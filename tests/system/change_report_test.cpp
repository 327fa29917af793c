// Change reports, the shrink guard and rollback through the built program:
// a policy whose rule archive and intel feed a local HTTP server serves is
// run with -o, its sources change, and the reports, warnings, held files
// and rolled-back bytes are read from its private root.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/content_server.h"
#include "support/lab_system.h"
#include "support/tar_gz.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tutest::ReadFile;

namespace {

// One line ended by a line feed, so that rules can be strung together and a hash put in front of
// one disables just that rule.
std::string Rule(int sid, int rev, const std::string& msg) {
  return "alert tcp any any -> any any (msg:\"" + msg + "\"; sid:" + std::to_string(sid) +
         "; rev:" + std::to_string(rev) + ";)\n";
}

// Rules `from`..`to` of one file, messages "<prefix><sid>", revision 1.
std::string Rules(int from, int to, const std::string& prefix) {
  std::string out;
  for (int sid = from; sid <= to; ++sid) out += Rule(sid, 1, prefix + std::to_string(sid));
  return out;
}

// A row brings its indicator and type already joined by a tab; the source column is added here.
std::string Intel(const std::vector<std::string>& rows) {
  std::string out = "#fields\tindicator\tindicator_type\tmeta.source\n";
  for (const auto& r : rows) out += r + "\tfeed\n";
  return out;
}

class ChangeReportSystemTest : public tutest::LabSystemTest {
 protected:
  void SetUp() override {
    // The baseline is 20 rules. The SID ranges of the two files do not overlap, so neither loses a
    // rule to the other as a duplicate.
    SetRules(Rules(1, 10, "a"), Rules(101, 110, "b"));
    server_.Set("/feed.intel", Intel({"1.2.3.4\tIntel::ADDR", "evil.example\tIntel::DOMAIN"}));
    // write_disabled_rules keeps commented-out rules in the published file, which the first test
    // relies on when it counts its two disabled rules among the 21 entries. Each test then makes
    // its own first run to publish a baseline.
    LoadPolicy("import",
               tutest::LabPolicy("suricata:\n  test_ruleset: false\n"
                                 "  write_disabled_rules: true\n"
                                 "sources:\n" +
                                     server_.Source("rules", "/rules.tar.gz", "suricata") +
                                     server_.Source("feed", "/feed.intel", "intel") +
                                     tutest::kNoPublicSuffix,
                                 "  suricata: true\n  intel: true\n"));
  }

  void SetRules(const std::string& a, const std::string& b) {
    server_.Set("/rules.tar.gz", tutest::TarGz({{"rules/a.rules", a}, {"rules/b.rules", b}}));
  }
  tutest::BinaryRun RunOnce() {
    auto run = Run({"-o"});
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the caller still
    // gets the run and its output.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return run;
  }
  fs::path Files(const std::string& rel) const {
    return root_ / "var/tessarine-update/files/lab" / rel;
  }
  json Report(const std::string& rel) const { return json::parse(ReadFile(Files(rel))); }
  static bool Pushed(const tutest::BinaryRun& run, const std::string& kind) {
    return run.out.find("Push " + kind + " for sensor: watcher") != std::string::npos;
  }
  // Moves the time-stamped copy of `name` (and its report) made by the last
  // publish back to `stamp`, as if that publish had happened then: runs of
  // one test fall within one minute, whose copies would share one name.
  void Backdate(const std::string& dir, const std::string& name, const std::string& stamp) {
    // The stamp is what follows the name and one underscore, hence size() + 1. Copy and report are
    // renamed together because they are paired by that stamp. The report under the plain name is
    // not touched and goes on naming the copy by its old stamp.
    const std::string copy = Report(dir + "/" + name + ".changes.json")["copy"];
    const std::string now = copy.substr(name.size() + 1);
    fs::rename(Files(dir + "/" + copy), Files(dir + "/" + name + "_" + stamp));
    fs::rename(Files(dir + "/" + name + ".changes.json_" + now),
               Files(dir + "/" + name + ".changes.json_" + stamp));
  }

  tutest::ContentServer server_;
};

TEST_F(ChangeReportSystemTest, ReportsEachChangedRuleAndIndicator) {
  RunOnce();
  // Added 11 and 12, removed 3, modified 5 (revision) and 6 (text), disabled
  // 7 and 8, enabled nothing; one indicator replaced.
  std::string a = Rule(1, 1, "a1") + Rule(2, 1, "a2") + Rule(4, 1, "a4") + Rule(5, 2, "a5") +
                  Rule(6, 1, "a6 reworded") + "#" + Rule(7, 1, "a7") + "#" + Rule(8, 1, "a8") +
                  Rule(9, 1, "a9") + Rule(10, 1, "a10") + Rule(11, 1, "a11") + Rule(12, 1, "a12");
  SetRules(a, Rules(101, 110, "b"));
  server_.Set("/feed.intel", Intel({"5.6.7.8\tIntel::ADDR", "evil.example\tIntel::DOMAIN"}));
  auto run = RunOnce();
  // A rule that only gains a hash counts as disabled, not as modified or removed.
  EXPECT_NE(run.out.find(
                "[INFO] suricata.rules: +2 added, -1 removed, 2 modified, 0 enabled, 2 disabled"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[INFO] intel.dat: +1 added, -1 removed (Intel::ADDR +1 -1)"),
            std::string::npos)
      << run.out;

  const json rules = Report("suricata-rulesets/suricata.rules.changes.json");
  EXPECT_EQ(rules["added"], json::parse(R"([{"sid":11,"rev":1,"msg":"a11"},
                                           {"sid":12,"rev":1,"msg":"a12"}])"));
  EXPECT_EQ(rules["removed"], json::parse(R"([{"sid":3,"rev":1,"msg":"a3"}])"));
  // SID 5 has previous_rev because its revision went from 1 to 2; SID 6 changed its text under the
  // same revision and has none.
  EXPECT_EQ(rules["modified"], json::parse(R"([{"sid":5,"rev":2,"previous_rev":1,"msg":"a5"},
                                              {"sid":6,"rev":1,"msg":"a6 reworded"}])"));
  EXPECT_EQ(rules["disabled"], json::parse(R"([{"sid":7,"rev":1,"msg":"a7"},
                                              {"sid":8,"rev":1,"msg":"a8"}])"));
  EXPECT_EQ(rules["enabled"], json::array());
  // 20 + 2 added - 1 removed = 21, split 11 and 10 over the two files; disabled rules still count.
  EXPECT_EQ(rules["entries"], 21);
  EXPECT_EQ(rules["previous_entries"], 20);
  EXPECT_EQ(rules["sources"], json({{"a.rules", 11}, {"b.rules", 10}}));
  // The report of this publish sits beside its copy under the same time.
  const std::string copy = rules["copy"];
  EXPECT_EQ(ReadFile(Files("suricata-rulesets/" + copy)),
            ReadFile(Files("suricata-rulesets/suricata.rules")));
  EXPECT_TRUE(fs::exists(Files("suricata-rulesets/suricata.rules.changes.json_" +
                               copy.substr(std::string("suricata.rules_").size()))));

  const json intel = Report("intel-files/intel.dat.changes.json");
  EXPECT_EQ(intel["added"], json::parse(R"([{"indicator":"5.6.7.8","type":"Intel::ADDR"}])"));
  EXPECT_EQ(intel["removed"], json::parse(R"([{"indicator":"1.2.3.4","type":"Intel::ADDR"}])"));
  // Only types that changed are listed: evil.example is in both runs, so Intel::DOMAIN is absent.
  EXPECT_EQ(intel["types"], json::parse(R"({"Intel::ADDR":{"added":1,"removed":1}})"));
  EXPECT_EQ(intel["truncated"], false);

  auto shown = Run({"show", "-changes", "lab"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Rules are shown as GID:SID, with GID 1 for rules that set none.
  for (const std::string line :
       {"suricata.rules: +2 added, -1 removed, 2 modified, 0 enabled, 2 disabled (published as ",
        "  added    1:11 rev 1 a11\n", "  removed  1:3 rev 1 a3\n",
        "  modified 1:5 rev 2 (was 1) a5\n", "  disabled 1:8 rev 1 a8\n",
        "intel.dat: +1 added, -1 removed", "  added    Intel::ADDR 5.6.7.8\n"}) {
    EXPECT_NE(shown.out.find(line), std::string::npos) << "missing: " << line << "\n" << shown.out;
  }
  // Reports never reach the log file.
  EXPECT_EQ(ReadFile(root_ / "var/log/tessarine-update.d/tessarine-update.log").find("1:11 rev 1"),
            std::string::npos);
  // The JSON form is one object keyed by file name, each value equal to the report on disk.
  auto as_json = Run({"show", "-changes", "lab", "-json"});
  ASSERT_EQ(as_json.status, 0);
  const json both = json::parse(as_json.out);
  EXPECT_EQ(both["suricata.rules"], rules);
  EXPECT_EQ(both["intel.dat"], intel);
}

TEST_F(ChangeReportSystemTest, ShrunkSourceWarnsAndWithTheGuardKeepsThePublishedFile) {
  // 2 rules in a.rules and 20 in b.rules; a.rules stays as it is throughout, so the warning must
  // name b.rules alone.
  SetRules(Rules(1, 2, "a"), Rules(101, 120, "b"));
  RunOnce();
  const std::string full = ReadFile(Files("suricata-rulesets/suricata.rules"));

  // b.rules loses 80% of its rules: the rule set falls from 22 to 6.
  SetRules(Rules(1, 2, "a"), Rules(101, 104, "b"));
  // The guard is not set yet: the drop from 22 to 6 is warned about, yet the smaller file is
  // published and pushed.
  auto shrunk = RunOnce();
  const std::string warning =
      "[WARNING] suricata.rules for policy lab shrank to 6 entries from 22; sources that "
      "shrank: b.rules 20 -> 4";
  EXPECT_NE(shrunk.out.find(warning), std::string::npos) << shrunk.out;
  EXPECT_TRUE(Pushed(shrunk, "Suricata")) << shrunk.out;
  EXPECT_NE(ReadFile(Files("suricata-rulesets/suricata.rules")), full);

  // Back to 22 entries, since the next shrink is measured against the published file and would
  // otherwise start from 6 and show no drop.
  SetRules(Rules(1, 2, "a"), Rules(101, 120, "b"));
  RunOnce();
  ASSERT_EQ(ReadFile(Files("suricata-rulesets/suricata.rules")), full);
  // The setting is stored, so it holds for the runs that follow without being passed again.
  auto set = Run({"update", "-global-setting", "shrink_guard=true"});
  ASSERT_EQ(set.status, 0) << set.out << set.err;

  SetRules(Rules(1, 2, "a"), Rules(101, 104, "b"));
  // A held file does not fail the run: RunOnce expects status 0 here too. The warning is looked
  // for on standard output, the error on standard error.
  auto held = RunOnce();
  EXPECT_NE(held.out.find(warning), std::string::npos) << held.out;
  EXPECT_NE(held.err.find("[ERROR] not publishing suricata.rules for policy lab this run, the "
                          "published copy stays"),
            std::string::npos)
      << held.err;
  EXPECT_FALSE(Pushed(held, "Suricata")) << held.out;
  EXPECT_EQ(ReadFile(Files("suricata-rulesets/suricata.rules")), full);
  // The intel file, which did not shrink, goes on as usual.
  EXPECT_EQ(held.out.find("intel.dat for policy lab shrank"), std::string::npos);
}

TEST_F(ChangeReportSystemTest, RollbackRepublishesThePreviousBytesForTheNextPush) {
  RunOnce();
  const std::string first = ReadFile(Files("suricata-rulesets/suricata.rules"));
  Backdate("suricata-rulesets", "suricata.rules", "14-Dec-2026-08:00");
  SetRules(Rules(1, 10, "a") + Rule(50, 1, "new"), Rules(101, 110, "b"));
  RunOnce();
  const std::string second = ReadFile(Files("suricata-rulesets/suricata.rules"));
  // With equal files the rollback check below would pass without any rollback.
  ASSERT_NE(first, second);
  const std::string second_copy = Report("suricata-rulesets/suricata.rules.changes.json")["copy"];

  auto listed = Run({"rollback", "-policy", "lab", "-kind", "rules", "-list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Newest first, with the copy that is published now marked.
  EXPECT_EQ(listed.out, second_copy + " (published)\nsuricata.rules_14-Dec-2026-08:00\n");

  // An unknown time changes nothing: exit status 1, the available copies in the message, and the
  // second file still published.
  auto missing = Run({"rollback", "-policy", "lab", "-kind", "rules", "-to", "01-Jan-2001-00:00"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no copy of suricata.rules at 01-Jan-2001-00:00; available copies "
                             "(newest first): " +
                             second_copy + ", suricata.rules_14-Dec-2026-08:00"),
            std::string::npos)
      << missing.err;
  EXPECT_EQ(ReadFile(Files("suricata-rulesets/suricata.rules")), second);

  // Without -to, the copy before the published one is taken, here the one that was moved back in
  // time.
  auto back = Run({"rollback", "-policy", "lab", "-kind", "rules"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(ReadFile(Files("suricata-rulesets/suricata.rules")), first);
  // The report of that publish describes the published file again.
  EXPECT_EQ(Report("suricata-rulesets/suricata.rules.changes.json")["entries"], 20);

  // The sources are back to the first rule set too: nothing new is built,
  // yet the next run pushes the rolled-back file, and only once.
  SetRules(Rules(1, 10, "a"), Rules(101, 110, "b"));
  // The push must come from the rollback alone, as the rebuilt rules equal the published ones. The
  // intel file has not changed and is not pushed.
  auto next = RunOnce();
  EXPECT_TRUE(Pushed(next, "Suricata")) << next.out;
  EXPECT_FALSE(Pushed(next, "Intel")) << next.out;
  // Once pushed, the file is not sent again while its content stays the same.
  auto after = RunOnce();
  EXPECT_FALSE(Pushed(after, "Suricata")) << after.out;

  // hosts_data.tsv has no time-stamped copies to go back to, so it is refused as a kind.
  auto bad_kind = Run({"rollback", "-policy", "lab", "-kind", "hosts_data.tsv"});
  EXPECT_EQ(bad_kind.status, 1);
  EXPECT_NE(bad_kind.err.find("only rules, intel and yara keep time-stamped copies"),
            std::string::npos)
      << bad_kind.err;
}

}  // namespace
