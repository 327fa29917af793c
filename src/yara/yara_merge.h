// The policy's published YARA file: every file of the working YARA directory,
// in name order, each followed by one line feed, merged into yara_rules.yar,
// which is published only when its content changed.
//
// Before publishing, the merged text is compiled with the `yarac` program:
// a working file whose rules do not compile in the merged file (a syntax
// error, an unknown module, a rule it needs that no earlier file defines, a
// rule name already used) is left out with an error line naming it, and the
// rest is published. Without a usable `yarac` the files are merged unchecked,
// with a warning. The check is skipped when the merge of all files equals the
// published file, which passed it when it was published.
//
// Publishing never exposes a partial file: a changed merge is written in full to
// yara_rules.yar.tmp beside the published file, the time-stamped copy is made
// from it, and it is then renamed over yara_rules.yar. On any failure the
// published file stays as it was.
//
// Thread use: one merge per policy at a time; nothing is shared between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "helpers/process.h"

namespace yara {

inline constexpr std::string_view kYaraFileName = "yara_rules.yar";

std::filesystem::path WorkingYaraDir(std::string_view policy);    // working/P/yara
std::filesystem::path PublishedYaraDir(std::string_view policy);  // files/P/yara-rules

struct YaraMergeResult {
  bool changed = false;        // a new yara_rules.yar was published
  std::filesystem::path path;  // the published yara_rules.yar when changed, else empty
};

// Builds and publishes files/P/yara-rules/yara_rules.yar. Creates the
// published directory when missing (0775; "creating files directory:
// <cause>", "checking for directory: <cause>"). No working file: (false,
// empty). The merge is compared with the published file in memory. Unchanged
// result: nothing is written, a temporary file left by an interrupted run is
// removed ("removing temp YARA file: <cause>") and the result is (false,
// empty); the published file keeps its content and time. Changed: a copy named "yara_rules.yar_"
// plus the local time (05-Mar-2025-14:07) is written ("creating timestamp copy of new YARA file:
// <cause>"; a copy of the same minute is replaced) and yara_rules.yar is replaced ("renaming temp
// copy of YARA file: <cause>"). Other errors: "listing YARA files: <cause>", "merging YARA files:
// <cause>". A policy name that is not one safe path component is refused before anything is read.
// The compile check runs `yarac` through `runner`.
tu::Result<YaraMergeResult> YARAMerger(std::string_view policy,
                                       const tu::ProcessRunner& runner = tu::SystemProcessRunner());

// Names of the entries of working/P/yara that are not directories, in name
// order. A missing directory is logged ("Skipping processing YARA files - No
// YARA files" with the cause) and gives an empty list; so does an empty one
// (logged at INFO). Other failures: "listing YARA files: <cause>".
tu::Result<std::vector<std::string>> ListWorkingYARAFiles(std::string_view policy);

// Reads working/P/yara/<name> for each name in order ("failed to read file
// <path>: <cause>"), leaves out those that do not compile in the merged text
// (see above), and writes the rest, each followed by a line feed, to `target`
// (0644 under the process mask, replaced whole; "failed to write merged file:
// <cause>").
tu::Status MergeYaraFiles(std::string_view policy, const std::vector<std::string>& names,
                          const std::filesystem::path& target,
                          const tu::ProcessRunner& runner = tu::SystemProcessRunner());

}  // namespace yara
