// The policy's published Zeek intel file: every intel file gathered in the
// working intel directory, minus the indicators of the policy's disable list,
// merged into one intel.dat that is published only when its content changed.
//
// Publishing never exposes a partial file: the merge is written in full to
// intel.dat.tmp beside the published file (write, flush and close errors
// reported), the time-stamped copy is made from it, and it is then renamed
// over intel.dat. On any failure intel.dat stays as it was and the temporary
// file is removed.
//
// Thread use: one merge per policy at a time; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/error.h"
#include "zeek/input_data.h"

namespace zeek {

// The indicators listed in a disable file's text: tab-separated records in the
// CSV convention with lenient quotes; empty lines are skipped; every line must
// have as many fields as the first; the first field of each line is an
// indicator. Errors: "parsing remove Intel file: <cause>" (field count),
// "too few records" (no line).
tu::Result<RemoveSet> ParseRemoveListReader(std::string_view text);

// The remove set of the disable file at `path`. A missing file is logged
// ("no disable.intel file - skipping") and gives no set and no error. A file
// that cannot be opened fails with "opening disable.intel file <path>,
// skipping"; one that cannot be read or parsed with "parsing disable.intel
// <cause>, skipping <path>".
tu::Result<std::optional<RemoveSet>> GenerateDisableIntelList(const std::filesystem::path& path);

// The regular files of working/P/intel in name order, as full paths, except
// the disable file. A missing directory is logged and gives an empty list; so
// does an empty one. Other listing failures: "listing Intel files: <cause>".
tu::Result<std::vector<std::filesystem::path>> ListWorkingIntelFiles(
    std::string_view policy, std::string_view disable_filename);

struct IntelMergeCounts {
  std::size_t added = 0;    // records written (after de-duplication)
  std::size_t removed = 0;  // records dropped by the remove set
  // Per file, in merge order: its name and the records it gave (before
  // de-duplication; 0 for a file that was skipped).
  std::vector<std::pair<std::string, std::size_t>> per_file;
};

// Merges the intel files at `paths` into `target` with the rules of
// MergeIntelData, streaming: each file is read once, rows are not copied into
// records, and the output is written as it is produced. A file that cannot be
// read or parsed (a header-only file included) is skipped with a warning and
// an error line naming it. With no readable file the target holds the header
// line alone. The target is written, flushed to disk and closed; any failure
// removes it and gives "intelMerger: <cause>". `remove` may be null.
tu::Result<IntelMergeCounts> MergeIntelFiles(const std::vector<std::filesystem::path>& paths,
                                             const std::filesystem::path& target,
                                             const RemoveSet* remove);

struct IntelMergeOutcome {
  IntelMergeCounts counts;
  bool same = false;  // the merge equals `published` byte for byte: nothing was written
  std::optional<tu::Error> compare_error;  // `published` could not be read to the end
};

// MergeIntelFiles, comparing the merged text with `published` as it is
// produced: when both are equal nothing is written (a leftover `target` is
// removed) and `same` is set; otherwise `target` is written whole as above.
// A `published` that is missing, not a regular file or unreadable counts as
// different (an unreadable one is reported in `compare_error`).
tu::Result<IntelMergeOutcome> MergeIntelFilesUnlessSame(
    const std::vector<std::filesystem::path>& paths, const std::filesystem::path& target,
    const std::filesystem::path& published, const RemoveSet* remove);

struct IntelMergeResult {
  bool changed = false;        // a new intel.dat was published
  std::filesystem::path path;  // the published intel.dat when changed, else empty
  bool held = false;           // the approval below kept the published file
  IntelMergeCounts counts;
  std::chrono::system_clock::time_point when;  // the time of the time-stamped copy
};

// A merge that differs from the published file, before it is published:
// `fresh` holds it whole beside `published`.
struct IntelCandidate {
  const std::filesystem::path& fresh;
  const std::filesystem::path& published;
  const IntelMergeCounts& counts;
};
// Returns whether the candidate may be published.
using IntelApproval = std::function<bool(const IntelCandidate&)>;

// Builds and publishes files/P/intel-files/intel.dat from working/P/intel,
// dropping the indicators listed in working/P/intel/<disable_filename>. When
// the result equals the published file, nothing is published and the result
// is (false, empty). Otherwise a copy named "intel.dat_" plus the local time
// (as 05-Mar-2025-14:07) is written and intel.dat is replaced. The merge is
// compared with intel.dat while it is produced, so an unchanged result writes
// nothing. Errors:
// "generating disable intel list: <cause>", "listing intel files: <cause>",
// "merging intel files: <cause>",
// "creating timestamp copy of new intel file: <cause>", "renaming temp copy of
// intel file: <cause>". A policy or disable file name that is not one safe
// path component is refused before anything is read or written. With
// `approve`, a changed merge is published only when it agrees; otherwise it
// is removed, the published file stays and the result is (false, empty,
// held).
tu::Result<IntelMergeResult> IntelMerger(std::string_view policy, std::string_view disable_filename,
                                         const IntelApproval& approve = {});

}  // namespace zeek
