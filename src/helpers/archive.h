// Extraction of rule archives (gzip-compressed tar and zip) through
// libarchive, with the program's limits:
//   - only regular files are written (directories, links, devices, pipes and
//     sockets are skipped);
//   - each member lands in the target folder under the last element of its
//     name, so no member can leave the folder; an existing symbolic link of
//     that name is replaced, never followed;
//   - members whose base name does not end with one of the given suffixes
//     are skipped silently;
//   - a member larger than kMaxExtractedFileSize is skipped with a warning;
//   - a later member with the same base name replaces an earlier one.
// Members are streamed to disk block by block: an archive is never held in
// memory whole. Each file is created with the member's permission bits under
// the process mask.
//
// Thread use: independent calls may run in parallel on different folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace helpers {

inline constexpr int64_t kMaxExtractedFileSize = 52428800;  // 50 MiB per member

// Extracts a gzip-compressed tar archive. Errors: "opening gzip file: ...",
// "reading gzip file: ..." (not gzip data), "reading tar file: ...",
// "invalid file path", "opening integration directory: ...",
// "opening <target> file: ...", "copying archive file: ...".
tu::Status GUnzip(const std::filesystem::path& archive, const std::filesystem::path& directory,
                  const std::vector<std::string>& suffixes);

// Extracts a zip archive with the same rules. Errors: "opening zip file: ...",
// "invalid file path", "opening integration directory: ...",
// "opening <target> file: ...", "opening archive file: ...",
// "copying archive file: ...".
tu::Status Unzip(const std::filesystem::path& archive, const std::filesystem::path& directory,
                 const std::vector<std::string>& suffixes);

// Checks that an archive named `name` is whole: a ".tar.gz"/".tgz" must
// decompress and list to its end, a ".zip" must list every member with its
// data intact, a plain ".gz" must decompress to its end. Other names are not
// archives and pass. Nothing is written. Errors (ErrorKind::InvalidInput):
// "not a gzip-compressed tar archive: ...", "not a zip archive: ...",
// "not gzip data: ...".
tu::Status VerifyArchive(const std::filesystem::path& archive, std::string_view name);

// Puts a downloaded or cached source into a working folder: creates
// `directory` (set-group-id, 0770); a `name` ending ".tar.gz" or ".zip" is
// extracted (members ending ".yar" or ".rules"), anything else is copied as
// directory/name. All or nothing: members are extracted into a temporary
// folder inside `directory` and moved into place only when the whole archive
// was read and written, so a failure part-way (a full disk, a corrupt member)
// leaves `directory` as it was. A file already in `directory` under one of
// the names is replaced. Returns the names placed in `directory`. Errors:
// "creating directory: ...", "ungzipping <source> to <directory/name>: ...",
// "unzipping <source> to <directory>: ...",
// "copying downloaded/cached files: ...", and "invalid file name ..." when
// `name` is not one safe file name. Local faults (no space, I/O errors) keep
// ErrorKind::Io.
tu::Result<std::vector<std::string>> CopyExtractedRules(const std::filesystem::path& directory,
                                                        const std::filesystem::path& source,
                                                        std::string_view name);

}  // namespace helpers
