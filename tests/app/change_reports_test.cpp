// Change reports and the shrink guard: the shrink rule, the report written
// beside a published rule set with its time-stamped copy, and the guard
// keeping the published rule set or intel file, or not.
#include "app/change_reports.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ruleset_pipeline.h"
#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "zeek/intel.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

// The verdict rests on the two totals: 50 of 100 is exactly half and passes, while 49 of 100
// counts as shrunk. The source counts serve to name who lost entries. In the second case b lost 40
// and a lost 11, and b is expected first, so the list is not in name order.
TEST(ShrinkRule, FewerThanHalfNamesTheSourcesThatShrank) {
  struct Case {
    const char* name;
    size_t before;
    size_t now;
    app::SourceCounts before_sources;
    app::SourceCounts now_sources;
    bool shrank;
    std::vector<std::string> sources;
  };
  // A source missing from the new counts is taken as 0, as in "gone 20 -> 0", and a source that
  // kept its count is not listed. Without recorded sources the totals still give a verdict, here
  // 10 to 1, with an empty list. Zero to zero is no shrink because 0 is not fewer than half of 0.
  const std::vector<Case> cases = {
      {"half is no shrink", 100, 50, {{"a", 100}}, {{"a", 50}}, false, {}},
      {"just under half",
       100,
       49,
       {{"a", 60}, {"b", 40}},
       {{"a", 49}, {"b", 0}},
       true,
       {"b 40 -> 0", "a 60 -> 49"}},
      {"a source gone counts nothing",
       30,
       10,
       {{"a", 10}, {"gone", 20}},
       {{"a", 10}},
       true,
       {"gone 20 -> 0"}},
      {"nothing shrinks from nothing", 0, 0, {}, {}, false, {}},
      {"no recorded sources", 10, 1, {}, {{"a", 1}}, true, {}},
      {"growth", 10, 1000, {{"a", 10}}, {{"a", 1000}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::ShrinkFinding f = app::CheckShrink(c.before, c.now, c.before_sources, c.now_sources);
    EXPECT_EQ(f.shrank, c.shrank);
    EXPECT_EQ(f.sources, c.sources);
  }
}

// Gives one complete rule with its line feed, so results can be joined into a file. A "#" put in
// front of the result makes it a disabled rule, which two tests below rely on.
std::string Rule(int sid, int rev = 1, const std::string& msg = "m") {
  return "alert tcp any any -> any any (msg:\"" + msg + "\"; sid:" + std::to_string(sid) +
         "; rev:" + std::to_string(rev) + ";)\n";
}

// A private root made the process-wide paths, for one policy "lab".
class ChangeReportTest : public ::testing::Test {
 protected:
  // The paths are process-wide, so each test must put them back in TearDown. root_ is destroyed
  // after TearDown has run, so the paths stop pointing at the directory before it goes away.
  void SetUp() override { tu::SetPaths(tu::Paths(root_.path())); }
  void TearDown() override { tu::SetPaths(tu::Paths::FromEnvironment()); }

  fs::path Working(std::string_view sub) const {
    return tu::GetPaths().PolicyWorkingDir("lab") / sub;
  }
  fs::path Published() const {
    return tu::GetPaths().PolicyFilesDir("lab") / "suricata-rulesets" / "suricata.rules";
  }
  // Rules files "a.rules" with SIDs [1, a] and "b.rules" with SIDs
  // [1001, 1000 + b], the first `modified` of a in their second revision.
  void Sources(int a, int b, int modified = 0) {
    // The message carries the file letter and the index, so a report entry such as "b3" shows
    // which source it came from: SID 1003 in b.rules. Each call writes both files anew, and a
    // smaller count in a later call therefore removes the highest SIDs.
    std::string text_a, text_b;
    for (int i = 1; i <= a; ++i) text_a += Rule(i, i <= modified ? 2 : 1, fmt::format("a{}", i));
    for (int i = 1; i <= b; ++i) text_b += Rule(1000 + i, 1, fmt::format("b{}", i));
    WriteFile(Working("suricata") / "a.rules", text_a);
    WriteFile(Working("suricata") / "b.rules", text_b);
  }
  static storage::Suricata Quiet() {
    storage::Suricata s;
    s.TestRuleset = false;
    return s;
  }
  app::RunContext Context(bool guard) const {
    app::RunContext ctx;
    ctx.settings.shrink_guard = guard;
    return ctx;
  }
  // Lists the directory of the published file by name prefix, in no particular order. The prefix
  // "suricata.rules_" does not catch the reports, whose names go on with a dot after "rules". The
  // directory must exist, or the iterator throws, so call this after a publish.
  std::vector<std::string> Named(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Published().parent_path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  tutest::TempDir root_;
};

// The totals are the same in both runs, 4 + 3 and 5 + 2, so the changes can be seen only by
// comparing rules. SID 5 is new, SID 1003 is gone and SID 1 moves from revision 1 to 2.
TEST_F(ChangeReportTest, ReportBesideThePublishedRuleSetAndItsCopy) {
  tutest::CaptureLog log;
  Sources(4, 3);
  ASSERT_TRUE(app::ProcessSuricataRules(Quiet(), "lab", Context(false)));
  Sources(5, 2, 1);  // one added, one removed, one modified
  auto second = app::ProcessSuricataRules(Quiet(), "lab", Context(false));
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_TRUE(second->changed);
  EXPECT_TRUE(
      log.Contains("suricata.rules: +1 added, -1 removed, 1 modified, 0 enabled, 0 disabled"));

  const auto doc = nlohmann::json::parse(ReadFile(app::ChangeReportPath(Published())));
  EXPECT_EQ(doc["entries"], 7);
  EXPECT_EQ(doc["previous_entries"], 7);
  EXPECT_EQ(doc["sources"], nlohmann::json({{"a.rules", 5}, {"b.rules", 2}}));
  EXPECT_EQ(doc["added"], nlohmann::json::parse(R"([{"sid":5,"rev":1,"msg":"a5"}])"));
  EXPECT_EQ(doc["removed"], nlohmann::json::parse(R"([{"sid":1003,"rev":1,"msg":"b3"}])"));
  EXPECT_EQ(doc["modified"],
            nlohmann::json::parse(R"([{"sid":1,"rev":2,"previous_rev":1,"msg":"a1"}])"));
  // With nothing quarantined the key is left out altogether, not written as an empty list.
  EXPECT_FALSE(doc.contains("quarantined"));

  // Each publish left a copy and a report of the same time stamp, and the
  // report names its copy.
  const auto copies = Named("suricata.rules_");
  const auto reports = Named("suricata.rules.changes.json_");
  // The two counts are compared with each other and not with a fixed 2, so the check holds whether
  // or not both publishes got different time stamps.
  ASSERT_EQ(copies.size(), reports.size());
  ASSERT_FALSE(copies.empty());
  const std::string copy = doc["copy"];
  EXPECT_NE(std::find(copies.begin(), copies.end(), copy), copies.end());
  // What follows the prefix in the copy's name is the stamp. The report with the same stamp must
  // be identical to the one beside the published file.
  const std::string stamp = copy.substr(std::string("suricata.rules_").size());
  EXPECT_EQ(ReadFile(Published().parent_path() / ("suricata.rules.changes.json_" + stamp)),
            ReadFile(app::ChangeReportPath(Published())));
}

TEST_F(ChangeReportTest, ShrunkRuleSetWarnsAndIsKeptOnlyWithTheGuard) {
  for (bool guard : {false, true}) {
    SCOPED_TRACE(guard ? "guard on" : "guard off");
    // Each pass starts from nothing. Otherwise the first run of the guarded pass would be compared
    // with the 6 rules that the unguarded pass published.
    fs::remove_all(root_.path() / "var");
    Sources(2, 20);
    ASSERT_TRUE(app::ProcessSuricataRules(Quiet(), "lab", Context(guard)));
    const std::string before = ReadFile(Published());

    // Capturing starts after the first publish, so the lines checked below come from the shrunk
    // run.
    tutest::CaptureLog log;
    Sources(2, 4);  // b.rules loses 80%: 6 rules of 22
    auto result = app::ProcessSuricataRules(Quiet(), "lab", Context(guard));
    // A held rule set is still a successful result. The caller learns of it from held and changed,
    // not from an error.
    ASSERT_TRUE(result) << result.error().What();
    EXPECT_TRUE(
        log.Contains("suricata.rules for policy lab shrank to 6 entries from 22; "
                     "sources that shrank: b.rules 20 -> 4"))
        << log.Text();
    EXPECT_EQ(result->held, guard);
    EXPECT_EQ(result->changed, !guard);
    EXPECT_EQ(log.Contains("not publishing suricata.rules for policy lab this run"), guard);
    if (guard) {
      EXPECT_EQ(ReadFile(Published()), before);
      // A held run must leave no generated rule set in the working directory either.
      EXPECT_FALSE(fs::exists(Working("suricata-output") / "suricata.rules"));
    } else {
      EXPECT_NE(ReadFile(Published()), before);
    }
  }
}

TEST_F(ChangeReportTest, ShrunkIntelFileIsKeptOnlyWithTheGuard) {
  const fs::path intel_dir = Working("intel");
  const fs::path published = tu::GetPaths().PolicyFilesDir("lab") / "intel-files" / "intel.dat";
  // The feed's name is part of each indicator, for example "big0.example", so the two feeds never
  // share an entry and the merged totals are plain sums: 10 + 2 = 12.
  auto feed = [&](const std::string& name, int rows) {
    std::string text = "#fields\tindicator\tindicator_type\tmeta.source\n";
    for (int i = 0; i < rows; ++i)
      text += name + std::to_string(i) + ".example\tIntel::DOMAIN\t" + name + "\n";
    WriteFile(intel_dir / (name + ".dat"), text);
  };
  for (bool guard : {false, true}) {
    SCOPED_TRACE(guard ? "guard on" : "guard off");
    fs::remove_all(root_.path() / "var");
    feed("big", 10);
    feed("small", 2);
    // Declared outside the callback because the report written after the merge needs the finding
    // that the callback made.
    app::IntelCheck check;
    // The merger asks this callback before it replaces the published file, and a false answer
    // keeps the old one. The per-file counts become the source counts that the shrink rule names.
    auto approve = [&](const zeek::IntelCandidate& c) {
      app::SourceCounts sources(c.counts.per_file.begin(), c.counts.per_file.end());
      check = app::CheckIntel("lab", c.published, c.fresh, std::move(sources), guard);
      return !check.hold;
    };
    auto first = zeek::IntelMerger("lab", "disable.intel", approve);
    ASSERT_TRUE(first && first->changed);
    // CheckIntel is handed the new counts alone, so the earlier ones must already be stored when
    // the second merge runs. Without this report "big.dat 10 -> 0" could not be told.
    app::WriteIntelReport(first->path, check, first->when);
    const std::string before = ReadFile(published);

    tutest::CaptureLog log;
    // The big feed is now a header alone: it is skipped and counts nothing.
    WriteFile(intel_dir / "big.dat", "#fields\tindicator\tindicator_type\tmeta.source\n");
    auto second = zeek::IntelMerger("lab", "disable.intel", approve);
    ASSERT_TRUE(second) << second.error().What();
    EXPECT_TRUE(log.Contains("intel.dat: +0 added, -10 removed (Intel::DOMAIN +0 -10)"));
    EXPECT_TRUE(
        log.Contains("intel.dat for policy lab shrank to 2 entries from 12; sources "
                     "that shrank: big.dat 10 -> 0"))
        << log.Text();
    EXPECT_EQ(second->held, guard);
    // One comparison covers both passes: the content is unchanged with the guard on and replaced
    // with it off.
    EXPECT_EQ(ReadFile(published) == before, guard);
    EXPECT_FALSE(fs::exists(published.parent_path() / "intel.dat.tmp"));
  }
}

// The second run changes each rule of a.rules in a different way: SID 1 is commented out, SID 2
// goes to revision 3 and SID 3 disappears. Three entries remain of four, too many for the shrink
// rule to step in.
TEST_F(ChangeReportTest, DescribesTheReportForPeople) {
  Sources(3, 1);
  ASSERT_TRUE(app::ProcessSuricataRules(Quiet(), "lab", Context(false)));
  WriteFile(Working("suricata") / "a.rules",
            fmt::format("#{}{}", Rule(1, 1, "a1"), Rule(2, 3, "a2")));
  WriteFile(Working("suricata") / "b.rules", Rule(1001, 1, "b1"));
  storage::Suricata s = Quiet();
  // Keeps the commented-out SID 1 in the output, so it is expected as disabled, and SID 3 alone as
  // removed.
  s.WriteDisabledRules = true;
  ASSERT_TRUE(app::ProcessSuricataRules(s, "lab", Context(false)));
  auto text = app::DescribeChangeReport(Published());
  ASSERT_TRUE(text) << text.error().What();
  EXPECT_TRUE(text->starts_with(
      "suricata.rules: +0 added, -1 removed, 1 modified, 0 enabled, 1 disabled (published as "
      "suricata.rules_"))
      << *text;
  // The "1:" before the SID is the generator ID, which is 1 for a rule that does not set one.
  EXPECT_NE(text->find("  removed  1:3 rev 1 a3\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("  modified 1:2 rev 3 (was 1) a2\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("  disabled 1:1 rev 1 a1\n"), std::string::npos) << *text;

  auto none = app::DescribeChangeReport(Published().parent_path() / "other.rules");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().What().starts_with("no change report for other.rules"));
}

// Calls the check directly on two handwritten files instead of running the pipeline. SIDs 7 and 9
// are active in the published file and commented out in the fresh one, so they count as disabled
// and are named as quarantined as well.
TEST_F(ChangeReportTest, QuarantinedRulesAppearInTheLineAndTheReport) {
  const fs::path published = Published();
  WriteFile(published, Rule(1) + Rule(7) + Rule(9));
  const fs::path fresh = published.parent_path() / "fresh.rules";
  WriteFile(fresh, Rule(1) + "#" + Rule(7) + "#" + Rule(9));
  tutest::CaptureLog log;
  app::RulesCheck check = app::CheckRuleSet("lab", published, fresh, {}, {7, 9}, false);
  EXPECT_TRUE(
      log.Contains("suricata.rules: +0 added, -0 removed, 0 modified, 0 enabled, 2 "
                   "disabled, 2 quarantined: 7 9\n"))
      << log.Text();
  app::WriteRulesReport(published, check, std::chrono::system_clock::now());
  const auto doc = nlohmann::json::parse(ReadFile(app::ChangeReportPath(published)));
  EXPECT_EQ(doc["quarantined"], nlohmann::json::parse("[7, 9]"));
}

}  // namespace
