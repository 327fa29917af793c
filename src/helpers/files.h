// File utilities shared by the whole program: atomic publishing, copies,
// deletion, listing, comparison, hashing, age-based clean-up, cache pruning and
// a few small text helpers.
//
// Permissions follow the program's conventions: directories are created with
// the set-group-id bit and 0775 (download and extraction targets 0770), files
// with 0666 unless stated; the process mask (007) applies on top.
//
// Every function is safe to call from several threads on different paths; no
// function keeps state between calls. Failures are returned as tu::Error
// values whose texts carry the contexts named at each function.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "helpers/error.h"

namespace helpers {

// Directory modes: ordinary folders and download/extraction targets.
inline constexpr mode_t kDirMode = 0775;
inline constexpr mode_t kTargetDirMode = 0770;

// ---- Publishing -------------------------------------------------------------

// Writes bytes to a new temporary file in path's folder (created with `mode`
// under the process mask), flushes it to disk and renames it over `path`.
// Readers see either the old file or the whole new one, never part of it. The
// folder must exist. On failure the temporary file is removed and `path` is
// left as it was.
tu::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode = 0666);

// Copies `src` into a temporary file beside `dst` (0666 under the mask),
// flushes it and renames it over `dst`, with the same guarantee as
// WriteFileAtomic. `dst`'s folder must exist.
tu::Status PublishFile(const std::filesystem::path& src, const std::filesystem::path& dst);

// ---- Names from outside ------------------------------------------------------

// Checks that `name` is one safe path component: not empty, not "." or "..",
// no "/", NUL or other control character. Fails (ErrorKind::InvalidInput)
// with `invalid <what> "<name>": not a single path component`.
tu::Status CheckPathComponent(std::string_view name, std::string_view what);

// The same for a policy name, which also must not begin with "-".
tu::Status CheckPolicyName(std::string_view policy);

// The longest name, in bytes, accepted for a name that is about to be stored
// and later becomes a path component (a policy name, a file-name field): one
// component holds 255 bytes, and the longest file name the program derives
// from a name adds 18 (the temporary ".<name>.tmp-<12 hex digits>" of
// WriteFileAtomic and PublishFile, the time-stamped copy
// "<name>_05-Mar-2025-14:07").
inline constexpr size_t kMaxStoredNameBytes = 255 - 18;

// CheckPathComponent and CheckPolicyName for names about to be stored: also
// fail (ErrorKind::InvalidInput) with `invalid <what> "<first bytes>...":
// <n> bytes, at most 237` when the name is longer than kMaxStoredNameBytes.
// Names stored earlier are still used through the checks above.
tu::Status CheckNewPathComponent(std::string_view name, std::string_view what);
tu::Status CheckNewPolicyName(std::string_view policy);

// "<name>_" followed by the local time as two-digit day, English month
// abbreviation, four-digit year, 24-hour hour and minute: the name of the
// time-stamped copy of a published file (intel.dat_05-Mar-2025-14:07).
std::string TimestampedName(std::string_view name, std::chrono::system_clock::time_point when);

// ---- Directories ------------------------------------------------------------

// Creates `dir` and its missing parents with the set-group-id bit and `mode`
// (under the process mask). Existing folders are left alone. The error text is
// the cause alone (callers add their context).
tu::Status MakeDirs(const std::filesystem::path& dir, mode_t mode = kDirMode);

// ---- Copies, moves, deletion ------------------------------------------------

// Copies a regular file; creates the target's parent folders (set-group-id,
// 0775). Errors: "failed to stat file: ...", "<source> is not a regular file",
// "error opening file: ...", "error creating directory: ...",
// "failed to create file: ...", "failed to close file: ...".
tu::Status CopyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes `template_path`'s text with every "<group>" replaced by `group` to
// `target` (0600). Errors: "error reading file: ...", "error writing file: ...".
tu::Status CopyFileReplaceGroup(std::string_view group, const std::filesystem::path& template_path,
                                const std::filesystem::path& target);

// Appends `source`'s content to `target` (created 0644). Errors:
// "failed to create working config file <target>: ...",
// "error reading file <source>: ...", "failed to close file <target>: ...";
// a write failure is logged as FATAL and returned.
tu::Status CreateAppend(const std::filesystem::path& source, const std::filesystem::path& target);

// Renames a regular file. Errors: "failed to stat file: ...",
// "<source> is not a regular file", "failed to rename file: ...".
tu::Status RenameFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes a regular file, or a directory with everything below it. A missing
// path is no error; another non-regular file (device, pipe, socket) fails
// with "<path> is not a regular file". A symbolic link is judged by its
// target but only the link itself is removed (a dangling link counts as
// missing). Errors: "failed to stat file: ...", "failed to remove file: ...".
tu::Status DeleteFile(const std::filesystem::path& path);

// Writes the whole file (0664). Error: "writing file: ...".
tu::Status WriteByte(const std::filesystem::path& path, std::string_view bytes);

// Creates or truncates the file (0666) and writes each line followed by a
// line feed. Errors: "failed to create file: ...",
// "failed to write rule to file: ...".
tu::Status WriteRulesToFile(const std::vector<std::string>& lines,
                            const std::filesystem::path& path);

// ---- Inspection -------------------------------------------------------------

// True for an existing path that is not a directory. A status failure other
// than "does not exist" is logged (INFO) and gives false.
bool FileExists(const std::filesystem::path& path);

// Whether `path` is a directory; false without error when it does not exist.
// Other status failures are logged (INFO) and fail with "DirExists: ...".
tu::Result<bool> DirExists(const std::filesystem::path& path);

// Names of the entries of `dir` that are not directories, in name order. A
// missing folder gives an empty list. Errors: "ListFiles: ..." (permission),
// "failed listing files: ..." (anything else).
tu::Result<std::vector<std::string>> ListFiles(const std::filesystem::path& dir);

// Whether both files hold the same bytes; false when `b` is not an existing
// plain file. Errors: "error opening file <path>: ..." for either file.
// Reads both files in blocks, never whole.
tu::Result<bool> CompareFiles(const std::filesystem::path& a, const std::filesystem::path& b);

// SHA-1 of a file's content. Errors: "opening file, ...", "reading file, ...".
using Sha1Digest = std::array<uint8_t, 20>;
tu::Result<Sha1Digest> Sha1Hash(const std::filesystem::path& path);
// Lower-case hexadecimal text of a digest.
std::string HexDigest(const Sha1Digest& digest);

// SHA-256 of a file's content as lower-case hexadecimal text (64 digits).
// Errors: "opening file, ...", "reading file, ...".
tu::Result<std::string> Sha256Hex(const std::filesystem::path& path);

struct FileContent {
  std::string content;
  std::string extension;  // after the last "." of the last path element, or ""
};
// Error: "readFileContentType: ...".
tu::Result<FileContent> ReadFileContentType(const std::filesystem::path& path);

// ---- Clean-up ---------------------------------------------------------------

// Deletes every entry of `dir` (directories with their content) older than
// `max_age`, logging each deletion; a zero age deletes everything silently.
// Unreadable entries are logged and skipped. Errors: "listing files: ...",
// "deleting file: ...".
tu::Status FileCleanUP(const std::filesystem::path& dir, std::chrono::nanoseconds max_age);

// Whether `name` is one of the program's own temporary files: the
// ".<name>.tmp-<12 hex digits>" of WriteFileAtomic and PublishFile, or the
// ".<name>.part-<8 hex digits>" of an unfinished download (helpers/download.h).
// Lower-case hexadecimal digits only; nothing else matches.
bool IsTempFileName(std::string_view name);

// Removes the program's own temporary files (IsTempFileName) in `dir` that
// were last modified before `before`: leftovers of runs that were killed
// while writing. Only regular files are removed; symbolic links are never
// followed. With `recursive` the folders below `dir` are searched too. A
// missing `dir` is no error. Returns the removed paths; a file that cannot be
// removed is logged and skipped. Error: "listing files: ..." when `dir`
// cannot be read.
tu::Result<std::vector<std::filesystem::path>> RemoveStaleTempFiles(
    const std::filesystem::path& dir, std::chrono::system_clock::time_point before, bool recursive);

// Removes every plain file of `dir` whose name is not in `keep`; when `keep`
// is not empty, names containing ".bak" stay too. Removal failures are logged
// and the next file follows. Error: "error listing cache files: ...".
tu::Status CacheCleanup(const std::vector<std::string>& keep, const std::filesystem::path& dir);

// ---- Text -------------------------------------------------------------------

// A duration in hours, minutes and seconds: "24h0m0s", "49h3m12.5s", "1m30s",
// "0s", "150ms".
std::string FormatDuration(std::chrono::nanoseconds d);

struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  double value = 0;
};
// "27.12" -> {27, 12, 27.12}. The two first dot-separated parts are integers
// (0x, 0o, 0b prefixes; a leading 0 reads as octal). Error:
// "converting to float: ...".
tu::Result<Version> VersionFloat(std::string_view text);

// Deletes the two-character sequences \r, \n and \t, then turns \" into ".
std::string RemoveEscapeCharacters(std::string_view text);

// Lower-cases and replaces every "-" with ":".
std::string NormalizeMAC(std::string_view text);

// JSON with four-space indentation. Error: "marshaling JSON: ...".
tu::Result<std::string> PrettyJSON(const nlohmann::json& value);

// Whether `/bin/sh -c "command -v <name>"` succeeds. Callers pass fixed
// program names or paths only.
bool IsCmdAvailable(std::string_view name);

}  // namespace helpers
