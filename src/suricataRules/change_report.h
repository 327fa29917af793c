// What changed between two published rule sets: the rules added, removed,
// enabled, disabled and modified (same SID and GID, other text or
// revision), each with its SID, GID, revision and message.
//
// Both files are read once, side by side, in one merge pass. They must be
// in the order the canonical writer (rule_writer.h) leaves them: sorted by
// SID, then GID, then revision, one rule per line, a disabled rule written
// with a leading "#". Lines that are byte-identical on both sides are the
// same rule unchanged and are not parsed; only the rules that differ are
// parsed (rule.h Parse), so the pass costs little more than reading both
// files. Text that is not a rule (comments, blank lines) is passed over;
// a line ending in a backslash continues on the next line, as the rule
// reader reads it.
//
// A rule is matched with its counterpart by (GID, SID), a missing gid
// counting as 1. A matched rule whose state changed is listed as enabled or
// disabled (also when its text changed too); one whose state stayed but
// whose text or revision changed is listed as modified.
//
// Thread use: reentrant; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/byte_source.h"

namespace suricataRules {

struct RuleChange {
  uint64_t sid = 0;
  uint64_t gid = 1;  // 1 when the rule has no gid option
  uint64_t rev = 0;  // the revision now (removed rules: the last one published)
  // The revision before, for a matched rule whose revision changed; else 0.
  uint64_t previous_rev = 0;
  std::string msg;  // the msg option without its surrounding quotes
  bool operator==(const RuleChange&) const = default;
};

struct RuleChanges {
  std::vector<RuleChange> added;
  std::vector<RuleChange> removed;
  std::vector<RuleChange> modified;
  std::vector<RuleChange> enabled;
  std::vector<RuleChange> disabled;
  // The rules of each file (enabled and disabled) and the enabled ones.
  std::size_t previous_rules = 0;
  std::size_t previous_enabled = 0;
  std::size_t rules = 0;
  std::size_t enabled_rules = 0;
};

// Compares the rules read from `previous` with those read from `current`.
// An empty `previous` lists every rule of `current` as added. Error (a file
// is not in the writer's order, so no pass can pair them; noticed where
// rules differ, since identical lines are not parsed):
// "<which> rules are not sorted by SID: <gid>:<sid> after <gid>:<sid>", with
// <which> "previous" or "current"; a read failure of either source.
tu::Result<RuleChanges> CompareRules(ByteSource& previous, ByteSource& current);

// The same for two files. A `previous` that does not exist counts as empty.
// Errors: "opening: <cause>", and those of CompareRules.
tu::Result<RuleChanges> CompareRuleFiles(const std::filesystem::path& previous,
                                         const std::filesystem::path& current);

// The one-line summary, e.g. "suricata.rules: +12 added, -3 removed, 40
// modified, 5 enabled, 2 disabled".
std::string ChangeSummary(std::string_view file, const RuleChanges& changes);

}  // namespace suricataRules
