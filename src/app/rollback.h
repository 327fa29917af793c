// Rolling a policy's output back to one of its time-stamped copies.
//
// Each publish of suricata.rules, intel.dat and yara_rules.yar leaves a copy
// "<name>_<time>" beside the published file (time as 05-Mar-2025-14:07,
// helpers::TimestampedName). A rollback republishes one of them as the
// published file through the one publish step (helpers/publish.h: a
// temporary file renamed into place), so sensors and readers never see half
// a file. The change report of that copy's publish, when it is still there,
// becomes the published file's report again (app/change_reports.h).
//
// A rolled-back output is marked for the next push: the next run's pipeline
// reports it as new (TakePendingPushes), unless that run publishes newer
// content of the same kind anyway. -f pushes the published files at once.
// The next run still builds the output from its sources: content that
// differs from the rolled-back copy is published over it (unless the shrink
// guard keeps it).
//
// Zeek input files keep no time-stamped copies and cannot be rolled back.
//
// Thread use: one call per policy at a time (a rollback beside a run of the
// same policy races with its publish).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "storage/sensor_records.h"

namespace app {

// An output that keeps time-stamped copies, by the word -kind takes.
struct RollbackKind {
  std::string_view word;  // "rules", "intel", "yara"
  storage::OutputKind kind;
};
std::span<const RollbackKind> RollbackKinds();
// The row of `word`, or nullptr.
const RollbackKind* FindRollbackKind(std::string_view word);

// files/P/<folder>/<name> of a kind (the outputs table's published path).
std::filesystem::path PublishedPathOf(std::string_view policy, storage::OutputKind kind);

struct StampedCopy {
  std::filesystem::path path;
  std::string stamp;     // the time part of its name
  bool current = false;  // holds the bytes of the published file
};

// The time-stamped copies of `published`, newest first (by the time in
// their names; other files are left out). A missing folder has none.
// Error: the folder cannot be listed, or a copy cannot be compared.
tu::Result<std::vector<StampedCopy>> ListCopies(const std::filesystem::path& published);

// The copy `to` names among `copies` (newest first): "previous" is the
// newest copy older than the newest one holding the published bytes, that
// does not hold them itself (with no such copy: the newest that does not);
// otherwise the time part of a copy's name, or its whole name. Error
// (NotFound): "no copy of <name> at <to>; available copies (newest
// first): <names>" ("none" when there is none), or for "previous" "no
// earlier copy of <name>; available copies (newest first): ...".
tu::Result<StampedCopy> PickCopy(std::span<const StampedCopy> copies, std::string_view name,
                                 std::string_view to);

struct RollbackOutcome {
  StampedCopy copy;
  bool changed = false;  // false: the published file already held those bytes
};

// Republishes the copy `to` (PickCopy) of the policy's output as its
// published file and marks it for the next push. Errors: those of
// ListCopies and PickCopy, and a failed publish ("publishing <copy>:
// <cause>"; the published file is then as it was).
tu::Result<RollbackOutcome> Rollback(std::string_view policy, storage::OutputKind kind,
                                     std::string_view to);

// For each rolled-back output of the policy: unless `result` already holds
// it as new, it is set new with its published path; the mark is removed.
void TakePendingPushes(std::string_view policy, storage::BuildResult& result);

}  // namespace app
