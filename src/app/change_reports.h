// Change reports and the shrink guard of published rule sets and intel
// files.
//
// Before a new suricata.rules or intel.dat replaces the published one, it is
// compared with it (suricataRules/change_report.h, zeek/intel_changes.h); the
// summary goes to the log as one INFO line. Once it is published, the report
// is written as JSON beside it, twice: "<name>.changes.json" (the report of
// the file published now) and "<name>.changes.json_<time>", whose time is the
// one of the time-stamped copy "<name>_<time>" of the same publish. The age
// clean-up of the published folder prunes the reports with the copies.
//
// Each report also records how many entries (rules, enabled and disabled;
// intel rows) the published file holds, and how many each source file gave.
// Shrink guard: when a new file holds fewer than half the entries of the one
// published before, a WARNING names the sources that shrank (against the
// counts of the report beside the published file); with the guard on, the
// new file is not published, the old one stays and an ERROR says so.
//
// Report layout (JSON, four-space indentation):
//   rules: {"file", "copy", "entries", "previous_entries", "enabled_entries",
//           "summary": {"added", "removed", "modified", "enabled",
//           "disabled"}, "sources": {name: entries}, ["quarantined": [sid]],
//           "added", "removed", "modified", "enabled", "disabled":
//           [{"sid", ["gid" when not 1], "rev", ["previous_rev"], "msg"}]}
//   intel: {"file", "copy", "entries", "previous_entries", "summary":
//           {"added", "removed"}, "types": {type: {"added", "removed"}},
//           "sources": {name: rows}, "added", "removed": [{"indicator",
//           "type"}], "truncated", "limit"}
//
// Failures to compare, read or write a report are logged; they never stop a
// publish.
//
// Thread use: one policy at a time; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/change_report.h"
#include "zeek/intel_changes.h"

namespace app {

// Entries per source file of one build.
using SourceCounts = std::map<std::string, std::size_t, std::less<>>;

// "<published name>.changes.json".
std::string ChangeReportName(std::string_view published_name);

// The report of the file published now, beside it.
std::filesystem::path ChangeReportPath(const std::filesystem::path& published);

// The source counts recorded in the report beside `published`; empty when
// there is none or it cannot be read.
SourceCounts PublishedSourceCounts(const std::filesystem::path& published);

struct ShrinkFinding {
  bool shrank = false;
  // "<source> <before> -> <now>" for each source with fewer entries than
  // before (a source gone counts 0), the largest drop first.
  std::vector<std::string> sources;
};

// Whether `now` entries are fewer than half of `before`, and which sources
// shrank. Nothing shrinks from 0.
ShrinkFinding CheckShrink(std::size_t before, std::size_t now, const SourceCounts& before_sources,
                          const SourceCounts& now_sources);

// A new file compared with the published one, before publishing.
struct RulesCheck {
  std::optional<suricataRules::RuleChanges> changes;  // none: the comparison failed (logged)
  SourceCounts sources;
  std::vector<uint64_t> quarantined;
  bool hold = false;  // the shrink guard keeps the published file
};
struct IntelCheck {
  std::optional<zeek::IntelChanges> changes;
  SourceCounts sources;
  bool hold = false;
};

// Compares `fresh` with `published`, logs the summary line (with the
// quarantined SIDs when there are any) and applies the shrink guard (`guard`
// on: hold). `policy` names the policy in the guard's lines.
RulesCheck CheckRuleSet(std::string_view policy, const std::filesystem::path& published,
                        const std::filesystem::path& fresh, SourceCounts sources,
                        std::vector<uint64_t> quarantined, bool guard);
IntelCheck CheckIntel(std::string_view policy, const std::filesystem::path& published,
                      const std::filesystem::path& fresh, SourceCounts sources, bool guard);

// After publishing at `when`: writes the report beside `published` and its
// time-stamped copy. A check without changes writes a report without change
// lists (its counts still serve the next shrink check).
void WriteRulesReport(const std::filesystem::path& published, const RulesCheck& check,
                      std::chrono::system_clock::time_point when);
void WriteIntelReport(const std::filesystem::path& published, const IntelCheck& check,
                      std::chrono::system_clock::time_point when);

// The report beside `published` for people: its summary line and one line
// per change. Errors: a missing report ("no change report for <name>: ..."),
// one that cannot be read or parsed.
tu::Result<std::string> DescribeChangeReport(const std::filesystem::path& published);

}  // namespace app
