/*
 * Compares a freshly built rule set or intel file with the published one, decides whether a steep
 * drop in entries holds it back, and records each publish as JSON beside the file. CheckRuleSet
 * and CheckIntel need the old file and its report still in place; they fill a check object that
 * WriteRulesReport or WriteIntelReport turns into the new report after publishing. The source
 * counts stored there are what PublishedSourceCounts reads at the next check, so each report is
 * the baseline of the one after it. DescribeChangeReport turns the same JSON into text.
 */
#include "app/change_reports.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "helpers/files.h"
#include "helpers/log.h"

namespace app {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Part of the on-disk contract: the writer and both readers build the report's name from it, so
// after a change here the reports already written are no longer found.
constexpr std::string_view kReportSuffix = ".changes.json";

tu::Result<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tu::Failf(tu::ErrorKind::Io, "open {}: cannot be read", path.string());
  std::ostringstream text;
  // An empty file sets failbit on `text`, not on `in`, and comes back as an empty string, which
  // the callers then meet as a JSON parse error.
  text << in.rdbuf();
  if (in.bad()) return tu::Failf(tu::ErrorKind::Io, "read {}: failed", path.string());
  return text.str();
}

Json SourcesJson(const SourceCounts& sources) {
  // Starts as an explicit object, so that no sources gives {} and not null.
  Json out = Json::object();
  for (const auto& [name, count] : sources) out[name] = count;
  return out;
}

Json RuleList(const std::vector<suricataRules::RuleChange>& list) {
  // An explicit array keeps an empty list as [], so a reader can tell "nothing changed" from a
  // list that was not written.
  Json out = Json::array();
  for (const auto& c : list) {
    Json entry;
    entry["sid"] = c.sid;
    // Left out for the usual gid 1; DescribeChangeReport puts 1 back as its default, so the two
    // must agree.
    if (c.gid != 1) entry["gid"] = c.gid;
    entry["rev"] = c.rev;
    // 0 stands for no earlier revision. The reader goes by the presence of the key, so a 0 written
    // here would show up as "(was 0)".
    if (c.previous_rev != 0) entry["previous_rev"] = c.previous_rev;
    entry["msg"] = c.msg;
    out.push_back(std::move(entry));
  }
  return out;
}

Json IndicatorList(const std::vector<zeek::IndicatorChange>& list) {
  Json out = Json::array();
  // `out` is an array, so the two pairs become one object element with the keys "indicator" and
  // "type".
  for (const auto& c : list) out.push_back({{"indicator", c.indicator}, {"type", c.type}});
  return out;
}

// Writes the report of the file published now and its time-stamped copy.
void WriteReport(const fs::path& published, const Json& report,
                 std::chrono::system_clock::time_point when) {
  const std::string name = ChangeReportName(published.filename().string());
  std::string text;
  try {
    // Texts from outside (messages, indicators) may hold bytes that are not
    // UTF-8; they are replaced rather than refused.
    text = report.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    helpers::LogError("writing change report:", tu::Error(e.what()));
    return;
  }
  const fs::path dir = published.parent_path();
  const fs::path current = dir / name;
  // The report under its fixed name comes first, because the link below needs an existing file to
  // point at. When it fails there is no time-stamped copy either.
  if (auto written = helpers::WriteFileAtomic(current, text); !written) {
    helpers::LogError("writing change report:", written.error());
    return;
  }
  // The time-stamped copy is a second name of the file just written (a later
  // report replaces `current` by a new file, so the copy keeps these bytes),
  // put in place by a rename; where links fail, a copy of its own.
  const fs::path stamped = dir / helpers::TimestampedName(name, when);
  // link() refuses a name that exists, while rename() replaces one. The link is therefore made
  // under a temporary dot name, cleared of any leftover first, and then renamed over the final
  // name.
  const fs::path link = dir / fmt::format(".{}.link", stamped.filename().string());
  ::unlink(link.c_str());
  if (::link(current.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), stamped.c_str()) == 0)
    return;
  ::unlink(link.c_str());
  // Reached when the link or the rename failed; the same text is then written a second time as a
  // file of its own.
  helpers::LogError("writing change report:", helpers::WriteFileAtomic(stamped, text));
}

void LogShrink(std::string_view policy, std::string_view file, std::size_t before, std::size_t now,
               const ShrinkFinding& finding, bool guard) {
  // The warning is given with the guard on or off. "none recorded" covers a missing or unreadable
  // earlier report as well as one in which no single source lost entries.
  helpers::Warning("{} for policy {} shrank to {} entries from {}; sources that shrank: {}", file,
                   policy, now, before,
                   finding.sources.empty() ? std::string("none recorded")
                                           : fmt::format("{}", fmt::join(finding.sources, ", ")));
  // Only this line tells the operator that the new file was held back, so it must follow the same
  // `guard` value that GuardShrink returns.
  if (guard) {
    helpers::Error(
        "not publishing {} for policy {} this run, the published copy stays: it has fewer than "
        "half the entries of the published one (shrink_guard is on)",
        file, policy);
  }
}

std::string Stamp(const fs::path& published, std::chrono::system_clock::time_point when) {
  // WriteReport stamps the report's copy with the same `when`, so the "copy" field and the name of
  // the stamped report carry the same time.
  return helpers::TimestampedName(published.filename().string(), when);
}

}  // namespace

std::string ChangeReportName(std::string_view published_name) {
  return std::string(published_name) + std::string(kReportSuffix);
}

fs::path ChangeReportPath(const fs::path& published) {
  return published.parent_path() / ChangeReportName(published.filename().string());
}

SourceCounts PublishedSourceCounts(const fs::path& published) {
  SourceCounts out;
  const fs::path report = ChangeReportPath(published);
  std::error_code ec;
  // A first publish has no report, which is normal and not logged. With `ec` the test does not
  // throw, and a lookup error counts as no report.
  if (!fs::exists(report, ec)) return out;
  auto text = ReadText(report);
  if (!text) {
    helpers::LogError("reading change report:", text.error());
    return out;
  }
  try {
    const Json doc = Json::parse(*text);
    // at() throws when "sources" is missing and get() when a count is not a number; both end in
    // the handler below.
    for (const auto& [name, count] : doc.at("sources").items())
      out[name] = count.get<std::size_t>();
  } catch (const std::exception& e) {
    helpers::LogError("reading change report:",
                      tu::Error(fmt::format("{}: {}", report.string(), e.what())));
    // Drops what was read before the error. A partial map would make the shrink warning name some
    // of the sources and silently leave out the rest.
    out.clear();
  }
  return out;
}

ShrinkFinding CheckShrink(std::size_t before, std::size_t now, const SourceCounts& before_sources,
                          const SourceCounts& now_sources) {
  ShrinkFinding finding;
  // Strictly fewer than half: from 100 entries, 49 is a shrink (98 < 100) and 50 is not (100 < 100
  // is false). The product avoids the rounding of before / 2, which for 5 entries would give 2 and
  // miss a fall to 2.
  finding.shrank = before > 0 && now * 2 < before;
  if (!finding.shrank) return finding;
  // Each tuple is the drop, the source, its old count and its new count; the sort and the text
  // below rely on this order.
  std::vector<std::tuple<std::size_t, std::string, std::size_t, std::size_t>> drops;
  // Walks the old counts only, so a source that is new in this build is never listed.
  for (const auto& [name, count] : before_sources) {
    auto it = now_sources.find(name);
    const std::size_t current = it == now_sources.end() ? 0 : it->second;
    // The test also keeps the unsigned subtraction from wrapping round when a source has grown.
    if (current < count) drops.emplace_back(count - current, name, count, current);
  }
  // Equal drops stay in the map's name order. With a 10 to 5, b 40 to 0 and c 8 to 3 the drops are
  // 5, 40 and 5, and the list reads b, a, c.
  std::stable_sort(drops.begin(), drops.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  for (const auto& [drop, name, was, is] : drops)
    finding.sources.push_back(fmt::format("{} {} -> {}", name, was, is));
  return finding;
}

namespace {

// The shrink guard of one output: logs a shrink of `published` from `before`
// to `now` entries with the sources that shrank; true when `guard` holds the
// published file back.
bool GuardShrink(std::string_view policy, const fs::path& published, std::size_t before,
                 std::size_t now, const SourceCounts& sources, bool guard) {
  // The report on disk still describes the published file at this point; once the new report is
  // written, the old counts are gone.
  const ShrinkFinding shrink = CheckShrink(before, now, PublishedSourceCounts(published), sources);
  if (!shrink.shrank) return false;
  LogShrink(policy, published.filename().string(), before, now, shrink, guard);
  // The shrink is logged either way, but it holds the file back only with the guard on.
  return guard;
}

}  // namespace

RulesCheck CheckRuleSet(std::string_view policy, const fs::path& published, const fs::path& fresh,
                        SourceCounts sources, std::vector<uint64_t> quarantined, bool guard) {
  RulesCheck check;
  // Stored before the comparison, so that a check whose comparison fails still carries the counts
  // and SIDs into the report.
  check.sources = std::move(sources);
  check.quarantined = std::move(quarantined);
  const std::string file = published.filename().string();
  auto changes = suricataRules::CompareRuleFiles(published, fresh);
  if (!changes) {
    helpers::LogError(fmt::format("comparing {} with the published one:", file), changes.error());
    // `hold` is still false here: a failed comparison does not keep the new file from being
    // published.
    return check;
  }
  std::string line = suricataRules::ChangeSummary(file, *changes);
  // Adds, for example, ", 2 quarantined: 100 200" to the one summary line.
  if (!check.quarantined.empty())
    line += fmt::format(", {} quarantined: {}", check.quarantined.size(),
                        fmt::join(check.quarantined, " "));
  helpers::Info("{}", line);
  // Takes check.sources because the parameter `sources` has been moved from; `*changes` in turn is
  // moved only after its counts were read here.
  check.hold =
      GuardShrink(policy, published, changes->previous_rules, changes->rules, check.sources, guard);
  check.changes = std::move(*changes);
  return check;
}

IntelCheck CheckIntel(std::string_view policy, const fs::path& published, const fs::path& fresh,
                      SourceCounts sources, bool guard) {
  // Follows the same steps as CheckRuleSet, with intel rows as the entries and no quarantine.
  IntelCheck check;
  check.sources = std::move(sources);
  const std::string file = published.filename().string();
  auto changes = zeek::CompareIntelFiles(published, fresh);
  if (!changes) {
    helpers::LogError(fmt::format("comparing {} with the published one:", file), changes.error());
    return check;
  }
  helpers::Info("{}", zeek::IntelChangeSummary(file, *changes));
  check.hold =
      GuardShrink(policy, published, changes->previous_rows, changes->rows, check.sources, guard);
  check.changes = std::move(*changes);
  return check;
}

void WriteRulesReport(const fs::path& published, const RulesCheck& check,
                      std::chrono::system_clock::time_point when) {
  // The JSON type keeps insertion order, so the assignments below fix the layout of the file: the
  // counts first, the long lists last.
  Json report;
  report["file"] = published.filename().string();
  report["copy"] = Stamp(published, when);
  if (check.changes) {
    const auto& c = *check.changes;
    report["entries"] = c.rules;
    report["previous_entries"] = c.previous_rules;
    report["enabled_entries"] = c.enabled_rules;
    report["summary"] = {{"added", c.added.size()},
                         {"removed", c.removed.size()},
                         {"modified", c.modified.size()},
                         {"enabled", c.enabled.size()},
                         {"disabled", c.disabled.size()}};
  }
  // Written even without a comparison, as the next shrink check takes its old counts from here.
  report["sources"] = SourcesJson(check.sources);
  if (!check.quarantined.empty()) report["quarantined"] = check.quarantined;
  // Tested a second time only to place the lists after "sources".
  if (check.changes) {
    const auto& c = *check.changes;
    report["added"] = RuleList(c.added);
    report["removed"] = RuleList(c.removed);
    report["modified"] = RuleList(c.modified);
    report["enabled"] = RuleList(c.enabled);
    report["disabled"] = RuleList(c.disabled);
  }
  WriteReport(published, report, when);
}

void WriteIntelReport(const fs::path& published, const IntelCheck& check,
                      std::chrono::system_clock::time_point when) {
  Json report;
  report["file"] = published.filename().string();
  report["copy"] = Stamp(published, when);
  if (check.changes) {
    const auto& c = *check.changes;
    std::size_t added = 0;
    std::size_t removed = 0;
    Json types = Json::object();
    // The totals are summed over the types, not taken from the list lengths, since the lists can
    // be cut at `limit`. With one type at +3 -1 and another at +2 -0 the summary holds 5 added and
    // 1 removed.
    for (const auto& [type, counts] : c.by_type) {
      added += counts.added;
      removed += counts.removed;
      types[type] = {{"added", counts.added}, {"removed", counts.removed}};
    }
    report["entries"] = c.rows;
    report["previous_entries"] = c.previous_rows;
    report["summary"] = {{"added", added}, {"removed", removed}};
    report["types"] = std::move(types);
  }
  report["sources"] = SourcesJson(check.sources);
  if (check.changes) {
    const auto& c = *check.changes;
    report["added"] = IndicatorList(c.added);
    report["removed"] = IndicatorList(c.removed);
    report["truncated"] = c.truncated;
    report["limit"] = c.limit;
  }
  WriteReport(published, report, when);
}

tu::Result<std::string> DescribeChangeReport(const fs::path& published) {
  const fs::path path = ChangeReportPath(published);
  const std::string file = published.filename().string();
  std::error_code ec;
  if (!fs::exists(path, ec))
    return tu::Failf(tu::ErrorKind::NotFound, "no change report for {}: {} does not exist", file,
                     path.string());
  auto text = ReadText(path);
  if (!text) return tu::Wrap("reading change report", text.error());
  try {
    const Json doc = Json::parse(*text);
    std::string out;
    // A report written without a comparison has no summary; the empty object then lets `count`
    // return 0 for every key.
    const Json& summary = doc.contains("summary") ? doc.at("summary") : Json::object();
    auto count = [&](const char* key) { return summary.value(key, std::size_t{0}); };
    // Only WriteIntelReport writes "types", so the key selects the intel layout.
    const bool intel = doc.contains("types");
    if (intel) {
      out += fmt::format("{}: +{} added, -{} removed", file, count("added"), count("removed"));
    } else {
      out += fmt::format("{}: +{} added, -{} removed, {} modified, {} enabled, {} disabled", file,
                         count("added"), count("removed"), count("modified"), count("enabled"),
                         count("disabled"));
    }
    out += fmt::format(" (published as {}; {} entries, {} before)\n",
                       doc.value("copy", std::string("?")), doc.value("entries", std::size_t{0}),
                       doc.value("previous_entries", std::size_t{0}));
    if (doc.contains("quarantined"))
      out += fmt::format("  quarantined SIDs: {}\n", doc.at("quarantined").dump());
    if (intel) {
      for (const auto& [type, counts] : doc.at("types").items())
        out += fmt::format("  {}: +{} -{}\n", type, counts.value("added", std::size_t{0}),
                           counts.value("removed", std::size_t{0}));
      for (const char* list : {"added", "removed"}) {
        if (!doc.contains(list)) continue;
        for (const Json& e : doc.at(list))
          out += fmt::format("  {:<8} {} {}\n", list, e.value("type", std::string()),
                             e.value("indicator", std::string()));
      }
      if (doc.value("truncated", false))
        out += fmt::format("  (lists cut at {} indicators each)\n",
                           doc.value("limit", std::size_t{0}));
      return out;
    }
    for (const char* list : {"added", "removed", "modified", "enabled", "disabled"}) {
      // Lists are absent when the comparison failed; anything but an array is passed over rather
      // than printed.
      if (!doc.contains(list) || !doc.at(list).is_array()) continue;
      for (const Json& e : doc.at(list)) {
        std::string rev = fmt::format("rev {}", e.value("rev", uint64_t{0}));
        if (e.contains("previous_rev"))
          rev += fmt::format(" (was {})", e.value("previous_rev", uint64_t{0}));
        // The list name is padded to 8, the length of "modified", so the columns line up. An entry
        // may read "modified 1:100 rev 2 (was 1) ET one".
        out += fmt::format("  {:<8} {}:{} {} {}\n", list, e.value("gid", uint64_t{1}),
                           e.value("sid", uint64_t{0}), rev, e.value("msg", std::string()));
      }
    }
    return out;
  } catch (const std::exception& e) {
    // Catches malformed JSON and values of the wrong type alike; the text built so far is dropped,
    // so the caller gets a whole description or an error.
    return tu::Failf("reading change report: {}: {}", path.string(), e.what());
  }
}

}  // namespace app
