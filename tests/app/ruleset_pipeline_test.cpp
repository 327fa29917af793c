// The rule-set step of a policy run: merging the rules files, the filter
// precedence, the Suricata test run with a stand-in `suricata`, publishing
// and the remote configuration files.
#include "app/ruleset_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encryption/encryption.h"
#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/http_server.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "suricataRules/bits.h"
#include "suricataRules/rule_writer.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

// A stand-in for `suricata` (and `killall`): writes its arguments, one per
// line, to "<its own path>.args" and, as `suricata`, fails when the rules file
// after "-S" holds the text FAIL-MARKER. Uses shell built-ins only, so the
// search path may hold nothing but the stand-ins.
constexpr std::string_view kStubScript = R"(#!/bin/sh
: > "$0.args"
for a in "$@"; do printf '%s\n' "$a" >> "$0.args"; done
prev=""
rules=""
for a in "$@"; do
  if [ "$prev" = "-S" ]; then rules="$a"; fi
  prev="$a"
done
if [ -n "$rules" ]; then
  while IFS= read -r line; do
    case "$line" in *FAIL-MARKER*) echo "marker rule found" >&2; exit 1;; esac
  done < "$rules"
fi
echo "stand-in ran"
exit 0
)";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // With no line feed left the rest of the text is the last line; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// An enabled rule with a fixed revision of 1. A test that needs a disabled rule puts "#" in front
// of the result, and one that needs a marker passes it as the message.
std::string Rule(int sid, const std::string& msg = "m") {
  return "alert tcp any any -> any any (msg:\"" + msg + "\"; sid:" + std::to_string(sid) +
         "; rev:1;)";
}

// A private root made the process-wide paths, and a search path holding only
// a folder for stand-in programs.
class RulesetTest : public ::testing::Test {
 protected:
  // Replacing the whole search path, rather than adding to it, keeps a Suricata or killall
  // installed on the host from being found, so a test sees a program only after it has called Stub
  // for it.
  void SetUp() override {
    tu::SetPaths(tu::Paths(root_.path()));
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // that case is kept as an empty string.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    fs::create_directories(bin());
    ::setenv("PATH", bin().c_str(), 1);
  }
  // Both the environment and the paths outlive the fixture, so they are put back here; otherwise
  // later tests in the same process would look into folders that belong to this one.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    tu::SetPaths(tu::Paths::FromEnvironment());
  }

  fs::path bin() const { return tmp_.path() / "bin"; }
  const tu::Paths& P() const { return tu::GetPaths(); }
  // With the default empty name this is the policy's configuration folder itself, as the remote
  // configuration test passes it.
  fs::path Config(std::string_view name = "") const { return P().PolicyConfigDir("lab") / name; }
  fs::path Working(std::string_view sub) const { return P().PolicyWorkingDir("lab") / sub; }
  fs::path Published() const {
    return P().PolicyFilesDir("lab") / "suricata-rulesets" / "suricata.rules";
  }

  // The script names its output after its own path, so the arguments land beside the stub. The
  // owner's execute permission has to be set by hand, because a file that was just written would
  // not start as a program.
  static void Stub(const fs::path& path) {
    WriteFile(path, kStubScript);
    fs::permissions(path, fs::perms::owner_all);
  }
  // Arguments of the latest run of a stub, since the script empties its file before it writes.
  // Reading fails to tell anything about a stub that never ran, so tests check for that with
  // fs::exists on the .args file instead.
  static std::vector<std::string> Args(const fs::path& stub) {
    return Lines(ReadFile(stub.string() + ".args"));
  }

  // Time-stamped copies beside the published rule set.
  std::vector<fs::path> Stamped() const {
    std::vector<fs::path> out;
    // Before the first publication the folder may not exist, and directory_iterator throws on a
    // missing folder.
    if (!fs::exists(Published().parent_path())) return out;
    for (const auto& e : fs::directory_iterator(Published().parent_path())) {
      // The underscore in the prefix keeps the published "suricata.rules" itself out of the list.
      if (e.path().filename().string().starts_with("suricata.rules_")) out.push_back(e.path());
    }
    return out;
  }

  // Settings with every switch off.
  static storage::Suricata Quiet() {
    storage::Suricata s;
    s.TestRuleset = false;
    return s;
  }

  tutest::TempDir root_;
  tutest::TempDir tmp_;
  std::string old_path_;
};

// "enabled", "disabled" or "absent" for the rule with that SID in a rules file.
std::string StateOf(const std::string& text, int sid) {
  // The closing semicolon is part of the key: without it, a search for SID 1 would also hit
  // "sid:10;" or "sid:13;".
  const std::string key = "sid:" + std::to_string(sid) + ";";
  for (const auto& line : Lines(text)) {
    // The first line with the SID decides, so of two revisions of one SID only the earlier line is
    // reported.
    if (line.find(key) != std::string::npos) return line.starts_with("#") ? "disabled" : "enabled";
  }
  return "absent";
}

// Beyond the order of names, this covers what is left out of the merge: other extensions,
// sub-folders, files named by a disable file, and a file that cannot be read, which is logged and
// skipped without failing the merge.
TEST_F(RulesetTest, AppendMergesRulesFilesInNameOrder) {
  const fs::path in = Working("suricata");
  const fs::path out = Working("suricata-output");
  // The merge has to add the missing line break itself. Since c.rules cannot be read, d.rules
  // comes next, and without the break the result would hold "B2D1" as one line.
  WriteFile(in / "b.rules", "B1\nB2");  // no line feed at the end
  WriteFile(in / "a.rules", "A1\n");
  WriteFile(in / "d.rules", "D1\n");
  WriteFile(in / "notes.txt", "not rules\n");
  WriteFile(in / "sub" / "x.rules", "in a sub-folder\n");
  // The filter below says only "emerging", so part of a file name is enough to exclude it.
  WriteFile(in / "emerging-x.rules", "excluded by the global disable file\n");
  WriteFile(in / "policy-only.rules", "excluded by the policy disable file\n");
  fs::create_symlink(tmp_.path() / "missing", in / "c.rules");  // cannot be read
  // The old content must be gone from the result, which shows that the merge starts a new file and
  // does not append to the existing one.
  WriteFile(out / "suricata.rules.tmp", "left over from an earlier run\n");

  WriteFile(tmp_ / "global-disable.conf", "Filename:emerging\n");
  WriteFile(tmp_ / "policy-disable.conf", "group:policy-only.rules\n");
  WriteFile(tmp_ / "enable.conf", "Filename:a.rules\n");  // enable files are not consulted

  tutest::CaptureLog log;
  auto merged = app::AppendSuricataLocal(in, out,
                                         {{tmp_ / "global-disable.conf", false},
                                          {tmp_ / "policy-disable.conf", false},
                                          {tmp_ / "enable.conf", true}});
  ASSERT_TRUE(merged) << merged.error().What();
  // Two layers of result: the outer one tells success from error, the inner optional is empty when
  // there was nothing to merge. Both have to be checked before the path is read with two
  // dereferences.
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ(**merged, out / "suricata.rules.tmp");
  EXPECT_EQ(ReadFile(**merged), "A1\nB1\nB2\nD1\n");
  EXPECT_TRUE(log.Contains("failed to append file: c.rules\n Error:")) << log.Text();
}

TEST_F(RulesetTest, AppendWithNothingToMergeGivesNoFile) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"missing folder", {}},
      {"no rules files", {"readme.txt", "sub/x.rules"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the input and output folders of the previous case. For "missing folder" the loop
    // below writes no file, so the input folder stays absent.
    fs::remove_all(Working(""));
    for (const auto& f : c.files) WriteFile(Working("suricata") / f, "x\n");
    // A stale merge file must not survive, or a later step could take the rules of an earlier run
    // for those of this one.
    WriteFile(Working("suricata-output") / "suricata.rules.tmp", "stale\n");
    auto merged = app::AppendSuricataLocal(Working("suricata"), Working("suricata-output"), {});
    ASSERT_TRUE(merged) << merged.error().What();
    // Nothing to merge counts as success without a path, not as an error.
    EXPECT_FALSE(merged->has_value());
    EXPECT_FALSE(fs::exists(Working("suricata-output") / "suricata.rules.tmp"));
  }
}

// The paths hold spaces and a semicolon. A command line put together for a shell would split them
// or start a second command; here each has to arrive as one argument, which the stub shows by
// writing one argument per line.
TEST_F(RulesetTest, TestCommandFromSearchPathKeepsPathsWhole) {
  Stub(bin() / "suricata");
  app::SuricataTestConfig config;
  config.yaml = tmp_ / "conf dir/suricata.yaml";
  config.threshold = tmp_ / "conf dir/threshold;rm -rf x.config";
  const fs::path rules = tmp_ / "my rules/suricata.rules";
  WriteFile(rules, Rule(1) + "\n");

  tutest::CaptureLog log;
  ASSERT_TRUE(app::TestSuricataRuleset(config, rules, tmp_ / "logs"));
  // The order of the arguments is part of the check. Classification and reference are unset in the
  // config and no release build is present, so no "--set" pair for either of them may appear.
  EXPECT_EQ(Args(bin() / "suricata"),
            (std::vector<std::string>{"--set", "logging.outputs.1.file.enabled=yes", "-v", "-T",
                                      "-l", (tmp_ / "logs").string(), "-S", rules.string(), "-c",
                                      config.yaml.string(), "--set",
                                      "threshold-file=" + config.threshold.string()}));
  EXPECT_TRUE(log.Contains("Suricata is installed"));
  EXPECT_TRUE(log.Contains("stand-in ran"));
}

TEST_F(RulesetTest, ReleaseBuildTakesPrecedenceWithItsDefaults) {
  // Both programs are put in place, so the choice between them is really tested.
  Stub(bin() / "suricata");
  const fs::path release = app::ReleaseSuricataPath();
  EXPECT_EQ(release, root_.path() / "opt/tessarine/bin/suricata");
  Stub(release);
  const fs::path rules = tmp_ / "suricata.rules";
  WriteFile(rules, Rule(1) + "\n");
  app::SuricataTestConfig config;
  // Only the reference file is given. It has to be passed on as it is, while the yaml,
  // classification and threshold files fall back to those in the release build's own folder.
  config.reference = tmp_ / "reference.config";

  tutest::CaptureLog log;
  ASSERT_TRUE(app::TestSuricataRuleset(config, rules, tmp_ / "logs"));
  const fs::path defaults = root_.path() / "var/tessarine/suricata";
  EXPECT_EQ(Args(release),
            (std::vector<std::string>{
                "--set", "outputs.1.eve-log.enabled=false", "--set",
                "logging.outputs.1.file.enabled=yes", "-v", "-T", "-l", (tmp_ / "logs").string(),
                "-S", rules.string(), "-c", (defaults / "suricata.yaml").string(), "--set",
                "classification-file=" + (defaults / "classification.config").string(), "--set",
                "reference-config-file=" + config.reference.string(), "--set",
                "threshold-file=" + (defaults / "threshold.config").string()}));
  // A stub writes its argument file on every start, so the missing file proves that the program on
  // the search path was not run.
  EXPECT_FALSE(fs::exists(bin() / "suricata.args"));
  EXPECT_TRUE(log.Contains("Suricata Tessarine RELEASE is installed"));
}

TEST_F(RulesetTest, TestOutcomes) {
  const fs::path rules = tmp_ / "suricata.rules";
  {
    SCOPED_TRACE("no suricata at all passes with a warning");
    WriteFile(rules, Rule(1, "FAIL-MARKER") + "\n");
    tutest::CaptureLog log;
    EXPECT_TRUE(app::TestSuricataRuleset({}, rules, tmp_ / "logs"));
    EXPECT_TRUE(log.Contains("***Suricata is not installed, skipping tests***"));
  }
  // Has to come after the first block, which depends on there being no Suricata to find.
  Stub(bin() / "suricata");
  {
    SCOPED_TRACE("a failing rule set");
    auto tested = app::TestSuricataRuleset({}, rules, tmp_ / "logs");
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().What(), "ruleset failed Suricata test: exit status 1");
  }
}

// The run's process runner starts the Suricata test and the reload of the
// local Suricata: nothing is spawned behind its back.
TEST_F(RulesetTest, TheRunsProcessRunnerTestsAndReloads) {
  const fs::path release = app::ReleaseSuricataPath();
  // The release program must exist to be chosen, but its script must never run: the recording
  // runner answers in its place, and the check for the .args file below would reveal a direct
  // start.
  Stub(release);
  WriteFile(Working("suricata") / "a.rules", Rule(1) + "\n");
  storage::Suricata settings;
  settings.TestRuleset = true;
  tutest::RecordingRunner runner(tu::ProcessResult{.exit_status = 0, .output = "ok"});
  app::RunContext ctx;
  ctx.runner = &runner;

  tutest::CaptureLog log;
  auto result = app::ProcessSuricataRules(settings, "lab", ctx);
  ASSERT_TRUE(result) << result.error().What();
  EXPECT_TRUE(result->changed);
  const auto runs = runner.Runs();
  // One run for the test and one for the reload, in that order, as Suricata must not be told to
  // reload a rule set before it has been tested and published.
  ASSERT_EQ(runs.size(), 2u) << log.Text();
  EXPECT_EQ(runs[0].front(), release.string());
  EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "-T"), runs[0].end());
  EXPECT_EQ(runs[1], (std::vector<std::string>{"killall", "-HUP", "Suricata-Main"}));
  EXPECT_FALSE(fs::exists(release.string() + ".args"));

  // A failing test through the same runner keeps the rule set unpublished.
  WriteFile(Working("suricata") / "a.rules", Rule(2) + "\n");
  // The sources are written anew because a run removes its input folder, and with another SID, so
  // that an unchanged rule set cannot be the reason why nothing is published.
  tutest::RecordingRunner failing(tu::ProcessResult{.exit_status = 1});
  ctx.runner = &failing;
  settings.FailOnRulesetError = true;
  auto refused = app::ProcessSuricataRules(settings, "lab", ctx);
  ASSERT_TRUE(refused) << refused.error().What();
  EXPECT_FALSE(refused->changed);
  // Only the failed test was started: a withheld rule set must not trigger a reload.
  EXPECT_EQ(failing.Runs().size(), 1u);
}

TEST_F(RulesetTest, PublishesOnceWithTimestampCopy) {
  // Four rules out of order, one of them twice, and one that matches on addresses alone. The
  // published text is sorted by SID, holds SID 1 once and lacks SID 3, whose addresses move to the
  // intel file.
  WriteFile(Working("suricata") / "a.rules",
            Rule(2) + "\n" + Rule(1) + "\n" + Rule(1) + "\n" +
                "alert ip [10.1.1.1,10.2.0.0/16] any -> $HOME_NET any (msg:\"bad hosts\"; "
                "classtype:misc-attack; sid:3; rev:1;)\n");
  storage::Suricata settings = Quiet();
  settings.IPExtraction = true;

  tutest::CaptureLog log;
  auto first = app::ProcessSuricataRules(settings, "lab");
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->path, Published());
  const std::string text = ReadFile(Published());
  EXPECT_EQ(text,
            "alert tcp any any -> any any (msg:\"m\"; sid:1; rev:1;)\n"
            "alert tcp any any -> any any (msg:\"m\"; sid:2; rev:1;)\n");
  ASSERT_EQ(Stamped().size(), 1u);
  EXPECT_EQ(ReadFile(Stamped().front()), text);
  // A run uses up its input folder. Each further run in these tests must write its sources again,
  // or it finds no rules to process.
  EXPECT_FALSE(fs::exists(Working("suricata")));
  EXPECT_FALSE(fs::exists(Working("suricata-output") / "suricata.rules.tmp"));
  EXPECT_NE(ReadFile(Working("intel") / "suricata-ip.dat").find("10.2.0.0/16\tIntel::SUBNET"),
            std::string::npos);
  // Four lines less one duplicate make 3 rules in total. Address extraction disables SID 3, which
  // leaves 2 enabled, and disabled rules are not written under these settings.
  EXPECT_TRUE(log.Contains("3 total rules"));
  EXPECT_TRUE(log.Contains("2 enabled rules"));
  EXPECT_TRUE(log.Contains("***Suricata Ruleset testing is disabled, skipping tests***"));

  // Same sources again: nothing new, no second copy, the new file removed.
  WriteFile(Working("suricata") / "a.rules", Rule(1) + "\n" + Rule(2) + "\n");
  auto second = app::ProcessSuricataRules(Quiet(), "lab");
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_FALSE(second->changed);
  EXPECT_TRUE(second->path.empty());
  EXPECT_EQ(Stamped().size(), 1u);
  EXPECT_FALSE(fs::exists(Working("suricata-output") / "suricata.rules"));

  // No rules file at all: nothing to do.
  auto empty = app::ProcessSuricataRules(Quiet(), "lab");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->changed);
  EXPECT_TRUE(log.Contains("No suricata rules to process for policy: lab"));
  EXPECT_EQ(ReadFile(Published()), text);
}

// Recommended, then global, then policy: a later level's disable, enable
// and modify lines win over an earlier level's.
TEST_F(RulesetTest, FilterPrecedence) {
  const fs::path rec = P().RecommendedDir();
  const fs::path global = P().GlobalDir();
  // SID 1 is disabled here and enabled by the global file, so it ends enabled. SID 4 is named by
  // no later level and stays disabled. The Filename line drops a whole file while merging, so its
  // rule 8 is absent rather than disabled.
  WriteFile(rec / "disable.conf", "1\n4\nFilename:skipped-by-recommended\n");
  WriteFile(rec / "enable.conf", "3\n");
  // The three modify files form a chain, alpha to beta to gamma to delta. Each one finds its text
  // only if the level before it has already run, so "delta" in the result proves the order.
  WriteFile(rec / "modify.conf", "5 \"alpha\" \"beta\"\n");
  WriteFile(global / "disable.conf", "2\nFilename:emerging\n");
  WriteFile(global / "enable.conf", "1\nFilename:other\n");
  WriteFile(global / "modify.conf", "5 \"beta\" \"gamma\"\n");
  // SID 3 starts disabled, is enabled by the recommended level and disabled again here. SID 2 goes
  // the other way: disabled by the global file, enabled by the policy.
  WriteFile(Config("disable.conf"), "3\n");
  WriteFile(Config("enable.conf"), "2\n");
  WriteFile(Config("modify.conf"), "5 \"gamma\" \"delta\"\n");

  struct Case {
    const char* name;
    bool recommended_disable;
    std::vector<std::pair<int, const char*>> states;
  };
  const Case cases[] = {
      {"recommended disable on",
       true,
       {{1, "enabled"},
        {2, "enabled"},
        {3, "disabled"},
        {4, "disabled"},
        {6, "absent"},
        {7, "enabled"},
        {8, "absent"}}},
      {"recommended disable off",
       false,
       {{1, "enabled"}, {4, "enabled"}, {6, "absent"}, {7, "enabled"}, {8, "enabled"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the second case could read the rule set of the first if its own run published
    // nothing.
    fs::remove(Published());
    WriteFile(Working("suricata") / "a.rules", Rule(1) + "\n" + Rule(2) + "\n#" + Rule(3) + "\n" +
                                                   Rule(4) + "\n" + Rule(5, "alpha") + "\n");
    WriteFile(Working("suricata") / "emerging-scan.rules", Rule(6) + "\n");
    WriteFile(Working("suricata") / "other.rules", Rule(7) + "\n");
    WriteFile(Working("suricata") / "skipped-by-recommended.rules", Rule(8) + "\n");
    storage::Suricata settings = Quiet();
    // Disabled rules are written as "#" lines only with this switch on; with it off, StateOf could
    // not tell a disabled rule from one whose file was excluded.
    settings.WriteDisabledRules = true;
    settings.TessarineDisable = c.recommended_disable;
    settings.TessarineEnable = true;
    settings.TessarineModify = true;
    auto result = app::ProcessSuricataRules(settings, "lab");
    ASSERT_TRUE(result) << result.error().What();
    const std::string text = ReadFile(Published());
    for (const auto& [sid, state] : c.states) EXPECT_EQ(StateOf(text, sid), state) << "sid " << sid;
    EXPECT_NE(text.find("msg:\"delta\"; sid:5;"), std::string::npos) << text;
  }
}

TEST_F(RulesetTest, FailedTestWithholdsOnlyWhenAsked) {
  Stub(bin() / "suricata");
  Stub(bin() / "killall");
  Stub(app::ReleaseSuricataPath());
  // The policy's own yaml has to be used after "-c" in place of the release build's default.
  WriteFile(Config("suricata.yaml"), "%YAML 1.1\n");
  const std::string good = Rule(1) + "\n";
  WriteFile(Working("suricata") / "a.rules", good);
  storage::Suricata settings = Quiet();
  settings.TestRuleset = true;
  settings.FailOnRulesetError = true;
  auto first = app::ProcessSuricataRules(settings, "lab");
  ASSERT_TRUE(first && first->changed);
  const auto args = Args(app::ReleaseSuricataPath());
  // The stub writes one argument per line, so finding "-c", a line feed and the path together
  // shows that the path directly follows its option.
  const std::string yaml = "-c\n" + Config("suricata.yaml").string();
  EXPECT_NE(ReadFile(app::ReleaseSuricataPath().string() + ".args").find(yaml), std::string::npos);
  EXPECT_NE(std::find(args.begin(), args.end(),
                      (P().PolicyFilesDir("lab") / "suricata-ruleset-logs").string()),
            args.end());
  EXPECT_EQ(Args(bin() / "killall"), (std::vector<std::string>{"-HUP", "Suricata-Main"}));
  // The baseline for both cases. The first case must leave it in place and the second must replace
  // it, so their order matters.
  const std::string published = ReadFile(Published());

  struct Case {
    const char* name;
    bool fail_on_error;
    bool published;
  };
  const Case cases[] = {{"withheld", true, false}, {"published anyway", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The added rule makes the set differ from the published one, so a run that changes nothing
    // does so because of the failed test.
    WriteFile(Working("suricata") / "a.rules", good + Rule(2, "FAIL-MARKER") + "\n");
    settings.FailOnRulesetError = c.fail_on_error;
    tutest::CaptureLog log;
    auto result = app::ProcessSuricataRules(settings, "lab");
    ASSERT_TRUE(result) << result.error().What();
    // The failure is logged in both cases; the setting decides about publishing, not about
    // reporting.
    EXPECT_TRUE(log.Contains("suricata ruleset test: ruleset failed Suricata test: exit status 1"));
    EXPECT_EQ(result->changed, c.published);
    EXPECT_EQ(ReadFile(Published()) != published, c.published);
    // The condition bites only in the withheld case, where the refused rule set must also be
    // removed from the output folder.
    EXPECT_FALSE(fs::exists(Working("suricata-output") / "suricata.rules") && !c.published);
  }
}

// A rule set cut short by a write error must not replace a good one. The link sits where the new
// set is written; /dev/full accepts being opened but fails writes with "no space left", so the
// error shows up only while writing or closing.
TEST_F(RulesetTest, RuleSetNotWrittenWholeIsNotPublished) {
  WriteFile(Published(), "previous rule set\n");
  WriteFile(Working("suricata") / "a.rules", Rule(1) + "\n");
  fs::create_directories(Working("suricata-output"));
  // Every write to the new rule set fails as on a full disk.
  fs::create_symlink("/dev/full", Working("suricata-output") / "suricata.rules");

  auto result = app::ProcessSuricataRules(Quiet(), "lab");
  // Unlike a failed Suricata test, which still gives a result, a failed write ends the run with an
  // error. The merge file is cleaned up even so.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().What().starts_with("error: ")) << result.error().What();
  EXPECT_EQ(ReadFile(Published()), "previous rule set\n");
  EXPECT_TRUE(Stamped().empty());
  EXPECT_FALSE(fs::exists(Working("suricata-output") / "suricata.rules.tmp"));
}

TEST_F(RulesetTest, BitsDependenciesAsOverTheWholeList) {
  // The dependency filters select by SID: rule 10 rev 2 has no bits entry
  // yet is enabled with rule 10 rev 1, as the whole-list step does.
  const std::string rules =
      "#alert tcp any any -> any any (msg:\"set\"; flowbits:set,x; flowbits:noalert; sid:10; "
      "rev:1;)\n"
      "#alert tcp any any -> any any (msg:\"same sid\"; sid:10; rev:2;)\n"
      "alert tcp any any -> any any (msg:\"check\"; flowbits:isset,x; sid:11; rev:1;)\n"
      "#alert tcp any any -> any any (msg:\"other\"; xbits:set,y,track ip_src; sid:12; rev:1;)\n"
      "alert tcp any any -> any any (msg:\"plain\"; sid:13; rev:1;)\n";
  // Rule 11 checks the flowbit x, which only the disabled rule 10 rev 1 sets, so resolving
  // dependencies must bring SID 10 back.
  for (bool modify : {false, true}) {
    SCOPED_TRACE(modify);
    fs::remove(Published());
    WriteFile(Working("suricata") / "a.rules", rules);
    // A second copy outside the working folder, since the run removes its sources. The expected
    // file comes from parsing, resolving and writing this copy as one list, which the pipeline has
    // to match byte for byte.
    WriteFile(tmp_.path() / "whole.rules", rules);
    auto list = suricataRules::ParseSortDedup(tmp_.path() / "whole.rules");
    ASSERT_TRUE(list.has_value());
    ASSERT_TRUE(suricataRules::EnableBitsDependencies(*list, modify).has_value());
    ASSERT_TRUE(suricataRules::WriteRules(*list, tmp_.path() / "expected.rules", false));

    storage::Suricata settings = Quiet();
    settings.ResolveBitDependencies = true;
    settings.ModifyBitDependencies = modify;
    auto result = app::ProcessSuricataRules(settings, "lab");
    ASSERT_TRUE(result) << result.error().What();
    EXPECT_EQ(ReadFile(Published()), ReadFile(tmp_.path() / "expected.rules"));
    // Guards against both sides agreeing on a wrong result, for instance when neither enables the
    // rule.
    EXPECT_EQ(StateOf(ReadFile(Published()), 10), "enabled");
  }
}

TEST_F(RulesetTest, StepMessagesInTheOrderOfTheSteps) {
  // The rules go through every file while they are read; the log still reads
  // as one file after the other over the sorted rules.
  const fs::path global = P().GlobalDir();
  // SID 3 stands before SID 1 and a bad line lies between them. The log is still expected to give
  // the bad line first, then SIDs 1 and 3 in sorted order, then the count for the file.
  WriteFile(global / "disable.conf", "3\nabc\n1\n");
  WriteFile(global / "enable.conf", "4\n");
  WriteFile(Config("disable.conf"), "2\nxyz\n");
  WriteFile(Config("modify.conf"), "4 Classtype:trojan\n");
  WriteFile(Working("suricata") / "a.rules",
            Rule(3) + "\n" + Rule(2) + "\n" + Rule(1) + "\n#" + Rule(4) + "\n");
  // Two addresses in one rule: the extraction reports 1 rule disabled and 2 entries created.
  WriteFile(Working("suricata") / "b.rules",
            "alert ip [10.0.0.1,10.0.0.2] any -> any any (msg:\"ip\"; sid:5; rev:1;)\n");
  storage::Suricata settings = Quiet();
  settings.IPExtraction = true;
  // The lines for single rules are debug messages, so the capture needs debug output on.
  tutest::CaptureLog log(/*verbose=*/false, /*debug=*/true);
  auto result = app::ProcessSuricataRules(settings, "lab");
  ASSERT_TRUE(result) << result.error().What();
  const std::string text = log.Text();
  const std::vector<std::string> in_order = {
      "filter error error converting SID",
      "line: abc",
      "[DEBUG] disabled 1",
      "[DEBUG] disabled 3",
      "2 changed rules from " + (global / "disable.conf").string(),
      "[DEBUG] enabled 4",
      "1 changed rules from " + (global / "enable.conf").string(),
      "line: xyz",
      "[DEBUG] disabled 2",
      "1 changed rules from " + Config("disable.conf").string(),
      "[DEBUG] 4 Classtype:trojan",
      "1 modified rules from " + Config("modify.conf").string(),
      "Extracted IP rules from the Suricata ruleset:\n disabled 1 Suricata rules\n created 2",
      "5 total rules",
      "1 enabled rules",
  };
  // Each search starts behind the previous hit, so a message that exists but comes too early
  // counts as missing.
  size_t at = 0;
  for (const auto& part : in_order) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << text;
    at = found + part.size();
  }
  // SIDs 1 and 3 fall to the global file, 2 to the policy and 5 to the extraction. That leaves SID
  // 4 as the one enabled rule of five, with the class type inserted before its SID.
  EXPECT_EQ(ReadFile(Published()),
            "alert tcp any any -> any any (msg:\"m\"; classtype:trojan; sid:4; rev:1;)\n");
  EXPECT_NE(ReadFile(Working("intel") / "suricata-ip.dat").find("10.0.0.2\tIntel::ADDR"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Working("suricata-output") / "suricata.rules.tmp"));
}

TEST_F(RulesetTest, RemoteConfigurationFiles) {
  fs::create_directories(P().VarDir());
  auto encrypted = encryption::Encrypt("s3cret");
  ASSERT_TRUE(encrypted);

  // The handler runs on a thread of the server, so the list it shares with the test is filled
  // under this lock.
  std::mutex mu;
  std::vector<std::string> seen_if_modified;
  tutest::LocalServer server;
  server.Get("/token/threshold.config", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Api-Key") != "tok") {
      res.status = 401;
      return;
    }
    res.set_content("threshold from server\n", "text/plain");
  });
  server.Get("/basic/reference.config", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      seen_if_modified.push_back(req.get_header_value("If-Modified-Since"));
    }
    // "ops:s3cret" in base64.
    if (req.get_header_value("Authorization") != "Basic b3BzOnMzY3JldA==") {
      res.status = 401;
      return;
    }
    res.set_content("reference from server\n", "text/plain");
  });
  // Asks for no credentials, so any request would succeed. The file can be absent afterwards only
  // because the type "Token", with a capital letter, was not accepted as "token".
  server.Get("/other/classification.config", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("must not be fetched\n", "text/plain");
  });
  server.Start();

  auto file = [](const char* name, std::string url, const char* auth) {
    storage::RemoteConfFile f;
    f.Name = name;
    f.URL = std::move(url);
    f.AuthType = auth;
    return f;
  };
  // The saved file takes its name from the end of the URL, not from Name: "token" ends up as
  // threshold.config. One failing entry must not stop the ones after it, so the bad entries are
  // mixed with the good ones.
  std::vector<storage::RemoteConfFile> files = {
      file("missing", server.Url("/nowhere/suricata.yaml"), ""),
      file("token", server.Url("/token/threshold.config"), "token"),
      file("basic", server.Url("/basic/reference.config"), "basic"),
      file("other case", server.Url("/other/classification.config"), "Token"),
      file("bad password", server.Url("/basic/reference.config"), "basic"),
  };
  files[1].AuthTokenHeader = "X-Api-Key";
  files[1].AuthToken = "tok";
  files[2].AuthUsername = "ops";
  files[2].AuthEncPass = encryption::HexEncode(*encrypted);
  // Decoding fails before any request is made. The URL is the same as for "basic", so a request
  // sent all the same would add a third entry to seen_if_modified.
  files[4].AuthEncPass = "not hex";

  tutest::CaptureLog log;
  app::DownloadRemoteConfFiles(files, Config());
  app::DownloadRemoteConfFiles({files[2]}, Config());  // again, with a copy present

  EXPECT_EQ(ReadFile(Config("threshold.config")), "threshold from server\n");
  EXPECT_EQ(ReadFile(Config("reference.config")), "reference from server\n");
  EXPECT_FALSE(fs::exists(Config("classification.config")));
  EXPECT_FALSE(fs::exists(Config("suricata.yaml")));
  EXPECT_TRUE(log.Contains(" downloading remote Suricata config file missing:")) << log.Text();
  EXPECT_TRUE(log.Contains(" decrypting remote config file password for bad password:"));
  // Two entries for two downloads, both empty: even with a copy already on disk, the second
  // request carries no If-Modified-Since header and fetches the file in full.
  EXPECT_EQ(seen_if_modified, (std::vector<std::string>{"", ""}));
}

}  // namespace

// How the stand-in Suricata below names a failing rule.
enum class Form { k6, k7, kSignatureOnly, kLineOnly, kUnnamed };

// A stand-in Suricata test run: reads the rules file after "-S" and, when
// enabled lines hold BAD-RULE, fails, naming at most `per_run` of them on
// standard error in `form` (the message layouts of Suricata 6 and 7).
tutest::RecordingRunner::Answer StandInSuricata(Form form, size_t per_run) {
  // Captures by value, because the returned function is called after form and per_run have gone
  // out of scope.
  return [=](const std::vector<std::string>& argv) -> tu::Result<tu::ProcessResult> {
    auto s = std::find(argv.begin(), argv.end(), "-S");
    // A command without a rules file after "-S" gets exit status 2, which differs from the 1 of a
    // failed test.
    if (s == argv.end() || s + 1 == argv.end()) return tu::ProcessResult{.exit_status = 2};
    const std::string path = *(s + 1);
    const auto lines = Lines(ReadFile(path));
    std::string err;
    size_t named = 0;
    for (size_t i = 0; i < lines.size() && named < per_run; ++i) {
      const std::string& line = lines[i];
      // A rule commented out by the quarantine no longer counts as bad, which is how a later round
      // can pass.
      if (line.starts_with("#") || line.find("BAD-RULE") == std::string::npos) continue;
      ++named;
      // Lines count from 1 over the file as it is now, including the reason lines added by earlier
      // rounds, so the numbers shift from one round to the next.
      const std::string at = " from file " + path + " at line " + std::to_string(i + 1);
      switch (form) {
        case Form::k6:
          err +=
              "15/12/2026 -- 10:00:01 - <Error> - [ERRCODE: SC_ERR_RULE_KEYWORD_UNKNOWN(102)] "
              "- unknown rule keyword 'bad'.\n"
              "15/12/2026 -- 10:00:01 - <Error> - [ERRCODE: SC_ERR_INVALID_SIGNATURE(39)] - "
              "error parsing signature \"" +
              line + "\"" + at + "\n";
          break;
        case Form::k7:
          err +=
              "Error: detect-parse: unknown rule keyword 'bad'.\n"
              "Error: detect: error parsing signature \"" +
              line + "\"" + at + "\n";
          break;
        case Form::kSignatureOnly:
          err += "Error: detect: Duplicate signature \"" + line + "\"\n";
          break;
        case Form::kLineOnly:
          err += "Error: detect: error parsing signature" + at + "\n";
          break;
        case Form::kUnnamed:
          break;
      }
    }
    // In the form kUnnamed bad rules are still counted, so the run fails although its output names
    // none of them.
    if (named == 0) return tu::ProcessResult{.exit_status = 0, .output = "rules loaded"};
    // A closing error that belongs to no rule; it must not be taken for the reason of one.
    err += "Error: suricata: Loading signatures failed.\n";
    return tu::ProcessResult{.exit_status = 1, .output = "", .error_output = err};
  };
}

// A failed test with quarantine on: the rules the test names are commented
// out with the reason and the set tested again, for at most three rounds;
// when no test passes, the rule set is handled as without quarantine.
TEST_F(RulesetTest, QuarantineOfRulesTheTestRefuses) {
  // The stub only has to be found on the search path. The runner gives the answers, so its script
  // does not run.
  Stub(bin() / "suricata");
  enum Outcome { kWithheld, kAsWritten, kQuarantined };
  struct Case {
    const char* name;
    Form form;
    size_t per_run;
    std::vector<int> bad;
    bool quarantine;
    bool fail_on_error;
    size_t runs;
    Outcome published;
    std::vector<int> quarantined;
    std::string reason;
  };
  const std::string keyword = "unknown rule keyword 'bad'.";
  // The number of runs is the first test plus one for each round. With rules 2 and 4 bad and one
  // named per run, the runs name 2, then 4, then pass: 3 runs. With 1 to 4 bad, the fourth run
  // still fails on rule 4 and no further round follows: 4 runs.
  const Case cases[] = {
      {"one bad rule, Suricata 6", Form::k6, 9, {3}, true, true, 2, kQuarantined, {3}, keyword},
      {"two bad rules named in two runs, Suricata 7",
       Form::k7,
       1,
       {2, 4},
       true,
       true,
       3,
       kQuarantined,
       {2, 4},
       keyword},
      {"two bad rules named in one run",
       Form::k7,
       9,
       {2, 4},
       true,
       true,
       2,
       kQuarantined,
       {2, 4},
       keyword},
      {"only the rule's text",
       Form::kSignatureOnly,
       9,
       {5},
       true,
       true,
       2,
       kQuarantined,
       {5},
       "Duplicate signature"},
      {"only the file and line",
       Form::kLineOnly,
       9,
       {1},
       true,
       true,
       2,
       kQuarantined,
       {1},
       "error parsing signature"},
      {"no rule named: withheld", Form::kUnnamed, 9, {2}, true, true, 1, kWithheld, {}, ""},
      {"no rule named, not withheld: published as written",
       Form::kUnnamed,
       9,
       {2},
       true,
       false,
       1,
       kAsWritten,
       {},
       ""},
      {"quarantine off: withheld", Form::k7, 9, {2}, false, true, 1, kWithheld, {}, ""},
      {"still failing after three rounds: withheld",
       Form::k7,
       1,
       {1, 2, 3, 4},
       true,
       true,
       4,
       kWithheld,
       {},
       ""},
      {"still failing after three rounds, not withheld: published as written",
       Form::k7,
       1,
       {1, 2, 3, 4},
       true,
       false,
       4,
       kAsWritten,
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sources;
    std::string as_written;
    std::string quarantined;
    for (int sid = 1; sid <= 5; ++sid) {
      const bool bad = std::find(c.bad.begin(), c.bad.end(), sid) != c.bad.end();
      const std::string rule = Rule(sid, bad ? "BAD-RULE" : "m");
      sources += rule + "\n";
      as_written += rule + "\n";
      const bool out =
          std::find(c.quarantined.begin(), c.quarantined.end(), sid) != c.quarantined.end();
      // A quarantined rule keeps its place, commented out below a line with the reason. It is
      // written although the switch for writing disabled rules is off.
      quarantined += out ? "# quarantined: " + c.reason + "\n#" + rule + "\n" : rule + "\n";
    }
    WriteFile(Working("suricata") / "a.rules", sources);
    // Written afresh for each case, so that "withheld" can be told by this text still being there.
    WriteFile(Published(), "previous rule set\n");
    storage::Suricata settings = Quiet();
    settings.TestRuleset = true;
    settings.FailOnRulesetError = c.fail_on_error;
    settings.QuarantineFailingRules = c.quarantine;
    tutest::RecordingRunner runner(StandInSuricata(c.form, c.per_run));
    app::RunContext ctx;
    ctx.runner = &runner;

    tutest::CaptureLog log;
    auto result = app::ProcessSuricataRules(settings, "lab", ctx);
    ASSERT_TRUE(result) << result.error().What();
    EXPECT_EQ(runner.Runs().size(), c.runs) << log.Text();
    EXPECT_EQ(result->changed, c.published != kWithheld);
    const std::string published = ReadFile(Published());
    switch (c.published) {
      case kWithheld:
        EXPECT_EQ(published, "previous rule set\n");
        EXPECT_FALSE(fs::exists(Working("suricata-output") / "suricata.rules"));
        break;
      case kAsWritten:
        // Publishing after failed rounds must bring back the full set, without the comments that
        // the quarantine put in.
        EXPECT_EQ(published, as_written);
        break;
      case kQuarantined:
        EXPECT_EQ(published, quarantined);
        break;
    }
    // Compared with the expected SIDs in ascending order. When no round passes, the list has to be
    // empty, even though rules were commented out on the way.
    std::vector<int> sids;
    for (const auto& q : result->quarantined) {
      sids.push_back(static_cast<int>(q.sid));
      // The rules carry no gid option, and that is reported as 0.
      EXPECT_EQ(q.gid, 0u);
      EXPECT_EQ(q.reason, c.reason);
    }
    EXPECT_EQ(sids, c.quarantined);
    std::string listed;
    for (int sid : c.quarantined)
      listed +=
          (listed.empty() ? "" : ", ") + ("sid " + std::to_string(sid) + " (" + c.reason + ")");
    // Compares two truth values: the message has to appear when rules were quarantined and must be
    // absent otherwise, so a line about 0 rules would fail too. Two rules are listed as "sid 2
    // (reason), sid 4 (reason)".
    EXPECT_EQ(log.Contains("quarantined " + std::to_string(c.quarantined.size()) +
                           " rules that failed the Suricata test, publishing the rest: " + listed),
              !c.quarantined.empty())
        << log.Text();
  }
}

// The same failing sources twice: the quarantined rule set is the same bytes,
// so the second run publishes nothing new.
TEST_F(RulesetTest, QuarantinedRuleSetIsStableAcrossRuns) {
  Stub(bin() / "suricata");
  WriteFile(Working("suricata") / "a.rules", Rule(1) + "\n" + Rule(2, "BAD-RULE") + "\n");
  storage::Suricata settings = Quiet();
  settings.TestRuleset = true;
  settings.QuarantineFailingRules = true;
  // The form k6 puts a time stamp in front of its messages. The reason written into the rule set
  // must not include it, or the bytes could differ from run to run.
  tutest::RecordingRunner runner(StandInSuricata(Form::k6, 9));
  app::RunContext ctx;
  ctx.runner = &runner;
  auto first = app::ProcessSuricataRules(settings, "lab", ctx);
  ASSERT_TRUE(first && first->changed);
  const std::string published = ReadFile(Published());

  // The first run removed the sources, so the same ones are written again.
  WriteFile(Working("suricata") / "a.rules", Rule(1) + "\n" + Rule(2, "BAD-RULE") + "\n");
  auto second = app::ProcessSuricataRules(settings, "lab", ctx);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_FALSE(second->changed);
  // The quarantined rule is still reported when nothing new is published, so the result tells
  // about it on each run.
  EXPECT_EQ(second->quarantined.size(), 1u);
  EXPECT_EQ(ReadFile(Published()), published);
  EXPECT_EQ(Stamped().size(), 1u);
}
