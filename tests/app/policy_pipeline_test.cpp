// The policy pipeline: input files published by SHA-1 with their state file,
// the four outputs built and published only when they change, Suricata
// configuration files, the result after a failing step, and the age clean-up.
#include "app/policy_pipeline.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using storage::OutputKind;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

// The SHA-1 strings are the lower-case hex digests of the two contents, and the tests compare them
// with the state file. Editing a single byte of a content, even a tab or the last newline, means
// computing its digest again.
constexpr char kNetsA[] = "#fields\tcidr\n10.0.0.0/8\n";
constexpr char kNetsASha1[] = "5accea22e04aa4c642af4bb2fb2c037bb3e73d78";
constexpr char kNetsB[] = "#fields\tcidr\n10.0.0.0/16\n";
constexpr char kNetsBSha1[] = "98643fc5b8ff4fb1bcc1f679fcee28b3f8c63e70";

class PolicyPipelineTest : public ::testing::Test {
 protected:
  // Asks for the current paths at each call instead of keeping a copy, so the three helpers below
  // follow whatever root is in force while the test runs.
  const tu::Paths& P() const { return tu::GetPaths(); }
  fs::path Config(std::string_view rel) const { return P().PolicyConfigDir("lab") / rel; }
  fs::path Files(std::string_view rel) const { return P().PolicyFilesDir("lab") / rel; }
  fs::path Working(std::string_view rel) const { return P().PolicyWorkingDir("lab") / rel; }

  // A policy with the stored defaults, the Suricata test off and no default
  // input files.
  static storage::PolicyCFG Policy() {
    // Built afresh and returned by value, so a test may change its policy without touching the
    // next run's. The ages are hours: AgeCleanUpRemovesOldPublishedFiles goes one hour past 24 and
    // 48.
    storage::PolicyCFG p = storage::NewPolicy("lab");
    p.ManageIntel.IntelFileAge = 24;
    p.ManageIntel.DisableFilename = "disable.intel";
    p.ManageYARA.YARAFileAge = 24;
    p.Suricata.SuricataFileCleanUP = true;
    p.Suricata.SuricataFileAge = 48;
    p.Suricata.TessarineDisable = false;
    p.Suricata.TestRuleset = false;
    p.ManageInput.DefaultInput = false;
    // The public suffix lists, on by default, would fetch from the internet.
    p.ICANNTLD.Enabled = false;
    // The feature has a second switch in the list of integrations, so both are turned off. The
    // loop variable must be a reference, or the change would be lost with a copy.
    for (auto& integration : p.Integrations)
      if (integration.Name == "ICANNTLD") integration.Enabled = false;
    p.PushContent.SuricataConfigs = true;
    return p;
  }

  // Takes the policy by value, so whatever the run does to it stays away from the caller's object.
  // The error text is read only when the expectation fails, because gtest evaluates the streamed
  // part only then. Tests that expect a failing run call app::ProcessPolicy themselves.
  app::PolicyOutcome Run(storage::PolicyCFG policy) {
    app::PolicyOutcome out = app::ProcessPolicy(policy, app::RunContext{});
    EXPECT_TRUE(out.status) << out.status.error().What();
    return out;
  }

  // Names in a folder that begin with `prefix`.
  static std::vector<std::string> Named(const fs::path& dir, std::string_view prefix) {
    // A missing folder gives an empty list, where directory_iterator would throw. The names are
    // sorted because a directory is read in no fixed order. A prefix ending in an underscore, such
    // as "intel.dat_", counts the time-stamped copies and leaves out intel.dat itself.
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  tutest::PrivateRoot root_;
};

// A file time far in the past, which a rewrite would replace.
constexpr time_t kOldTime = 1000000000;
// Sets access and modification time to a whole second, which HasOldTime can compare exactly. The
// assertion sits in a helper, so a failure is recorded and leaves this function, but the calling
// test goes on.
void SetOldTime(const fs::path& p) {
  struct timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}
// A file that is gone or cannot be read by stat gives false, so a deleted file does not pass for
// an untouched one.
bool HasOldTime(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec == kOldTime;
}

// The runs share one root, so each is judged against what the run before it published and
// recorded. The steps cannot be reordered without new expectations.
TEST_F(PolicyPipelineTest, InputFilesPublishedWhenTheirHashChanges) {
  const fs::path published = Files("input-files");
  WriteFile(Config("local-input/a.tsv"), kNetsA);
  WriteFile(Config("local-input/b.tsv"), kNetsB);

  auto first = Run(Policy());
  EXPECT_EQ(
      first.result.NewPaths(OutputKind::InputFile),
      (std::vector<std::string>{(published / "a.tsv").string(), (published / "b.tsv").string()}));
  EXPECT_EQ(ReadFile(published / "a.tsv"), kNetsA);
  auto state = app::ReadInputFileState(published / "statefile.json");
  ASSERT_TRUE(state);
  // Vectors are compared element by element, so the order by file name is checked along with the
  // hashes.
  EXPECT_EQ(*state,
            (std::vector<app::InputFileState>{{"a.tsv", kNetsASha1}, {"b.tsv", kNetsBSha1}}));

  // Nothing changed: nothing pushed, and the state file is not written again
  // (it keeps the old time it is given here).
  SetOldTime(published / "statefile.json");
  EXPECT_TRUE(Run(Policy()).result.NewPaths(OutputKind::InputFile).empty());
  EXPECT_TRUE(HasOldTime(published / "statefile.json"));

  // a.tsv changes, b.tsv goes, c.tsv arrives.
  WriteFile(Config("local-input/a.tsv"), kNetsB);
  fs::remove(Config("local-input/b.tsv"));
  WriteFile(Config("local-input/c.tsv"), kNetsA);
  auto third = Run(Policy());
  // A hash is compared with the one recorded for the same name. Here a.tsv has the bytes b.tsv
  // had, and c.tsv those a.tsv had, yet both are pushed: a.tsv's recorded hash differs and c.tsv
  // has none.
  EXPECT_EQ(
      third.result.NewPaths(OutputKind::InputFile),
      (std::vector<std::string>{(published / "a.tsv").string(), (published / "c.tsv").string()}));
  EXPECT_FALSE(fs::exists(published / "b.tsv"));
  EXPECT_EQ(ReadFile(published / "a.tsv"), kNetsB);
  state = app::ReadInputFileState(published / "statefile.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state,
            (std::vector<app::InputFileState>{{"a.tsv", kNetsBSha1}, {"c.tsv", kNetsASha1}}));

  // Without a readable state file every input file is pushed.
  for (const char* broken : {"", "{broken"}) {
    SCOPED_TRACE(broken);
    // One round takes the state file away, the other leaves text that is not valid JSON; both must
    // lead to the same full push.
    if (*broken == '\0') {
      fs::remove(published / "statefile.json");
    } else {
      WriteFile(published / "statefile.json", broken);
    }
    // The two files are a.tsv and c.tsv. Neither has changed since the third run, so it is the
    // lost record alone that makes them count as new.
    EXPECT_EQ(Run(Policy()).result.NewPaths(OutputKind::InputFile).size(), 2u);
  }
}

TEST_F(PolicyPipelineTest, InputFileThatCannotBeHashedKeepsItsPublishedCopy) {
  const fs::path published = Files("input-files");
  fs::create_directories(Working("input"));
  // A dangling link is still listed in the folder while opening it fails for any user. Removing
  // read permission would not stop a run as root.
  fs::create_symlink(root_ / "gone", Working("input/a.tsv"));  // hashing fails
  WriteFile(Working("input/b.tsv"), kNetsB);
  WriteFile(published / "a.tsv", kNetsA);
  // The recorded hash of a.tsv is right, while "0000" cannot match b.tsv, so b.tsv must come out
  // as changed.
  ASSERT_TRUE(app::WriteInputFileState(published / "statefile.json",
                                       {{"a.tsv", kNetsASha1}, {"b.tsv", "0000"}}));

  tutest::CaptureLog log;
  // Called directly on a working folder filled by hand, without the rest of the pipeline, so that
  // the broken link is what this step meets.
  auto inputs = app::PublishWorkingInputFiles("lab");
  ASSERT_TRUE(inputs) << inputs.error().What();
  EXPECT_EQ(inputs->push_list, (std::vector<std::string>{(published / "b.tsv").string()}));
  // The entry of a.tsv is carried over from the old state with its old hash, which still describes
  // the copy that stays published.
  EXPECT_EQ(inputs->state,
            (std::vector<app::InputFileState>{{"a.tsv", kNetsASha1}, {"b.tsv", kNetsBSha1}}));
  // A file that cannot be hashed still counts as present. That sets it apart from one the operator
  // removed, whose published copy goes, as b.tsv does in the test above.
  EXPECT_TRUE(inputs->present.contains("a.tsv"));
  EXPECT_EQ(ReadFile(published / "a.tsv"), kNetsA);
  EXPECT_EQ(ReadFile(published / "b.tsv"), kNetsB);
  EXPECT_TRUE(log.Contains(" getting hash of a.tsv:")) << log.Text();
}

TEST_F(PolicyPipelineTest, PublishesEachOutputOnlyWhenItChanges) {
  WriteFile(Config("local-suricata/local.rules"),
            "alert tcp any any -> any any (msg:\"one\"; sid:1; rev:1;)\n");
  WriteFile(Config("local-intel/feed.intel"),
            "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tlocal\n");
  WriteFile(root_ / "sources/remote.intel",
            "#fields\tindicator\tindicator_type\tmeta.source\nbad.example\tIntel::DOMAIN\tfeed\n");
  WriteFile(Config("local-input/nets.tsv"), kNetsA);
  WriteFile(Config("local-yara/r.yar"), "rule demo { condition: true }\n");
  WriteFile(Config("suricata.yaml"), "%YAML 1.1\n");
  storage::PolicyCFG policy = Policy();
  storage::Source source;
  source.Name = "remote intel";
  source.URL = "file://" + (root_ / "sources/remote.intel").string();
  source.SourceType = "intel";
  policy.Sources.push_back(source);

  auto first = Run(policy).result;
  EXPECT_EQ(first.PolicyName, "lab");
  EXPECT_TRUE(first.IsNew(OutputKind::SuricataRules));
  EXPECT_EQ(first.PathOf(OutputKind::SuricataRules),
            Files("suricata-rulesets/suricata.rules").string());
  EXPECT_TRUE(first.IsNew(OutputKind::Intel));
  EXPECT_EQ(first.PathOf(OutputKind::Intel), Files("intel-files/intel.dat").string());
  EXPECT_TRUE(first.IsNew(OutputKind::YaraSource));
  EXPECT_EQ(first.PathOf(OutputKind::YaraSource), Files("yara-rules/yara_rules.yar").string());
  EXPECT_EQ(first.NewPaths(OutputKind::InputFile).size(), 1u);
  EXPECT_TRUE(first.IsNew(OutputKind::SuricataYaml));
  EXPECT_FALSE(first.IsNew(OutputKind::SuricataThreshold));
  EXPECT_EQ(first.PathOf(OutputKind::SuricataYaml), Config("suricata.yaml").string());
  // No threshold.config was written, yet its path is reported. For the Suricata configuration
  // files a path therefore does not mean there is something to push; IsNew decides that.
  EXPECT_EQ(first.PathOf(OutputKind::SuricataThreshold), Config("threshold.config").string());
  const std::string intel = ReadFile(Files("intel-files/intel.dat"));
  // The published file joins the operator's local feed and the downloaded source, so an indicator
  // from each must be found.
  EXPECT_NE(intel.find("1.2.3.4"), std::string::npos);
  EXPECT_NE(intel.find("bad.example"), std::string::npos);
  EXPECT_EQ(Named(Files("suricata-rulesets"), "suricata.rules_").size(), 1u);
  EXPECT_EQ(Named(Files("intel-files"), "intel.dat_").size(), 1u);
  EXPECT_EQ(Named(Files("yara-rules"), "yara_rules.yar_").size(), 1u);
  // These folders last for one run. suricata-configs is not in the list because the copy taken
  // there outlives the run, as SuricataConfigurationFiles checks.
  for (const char* sub : {"suricata", "intel", "input", "yara", "suricata-output"})
    EXPECT_FALSE(fs::exists(Working(sub))) << sub;

  auto second = Run(policy).result;
  EXPECT_FALSE(second.IsNew(OutputKind::SuricataRules) || second.IsNew(OutputKind::Intel) ||
               second.IsNew(OutputKind::YaraSource) || second.IsNew(OutputKind::SuricataYaml));
  // An output that was not published again has an empty path. SuricataYaml is left out here, since
  // configuration files report a path without being new.
  EXPECT_TRUE(second.PathOf(OutputKind::SuricataRules).empty() &&
              second.PathOf(OutputKind::Intel).empty() &&
              second.PathOf(OutputKind::YaraSource).empty() &&
              second.NewPaths(OutputKind::InputFile).empty());
  EXPECT_EQ(Named(Files("intel-files"), "intel.dat_").size(), 1u);

  // One changed input, one changed output. The source's time moves past
  // the cached copy's, as a server's would.
  WriteFile(root_ / "sources/remote.intel",
            "#fields\tindicator\tindicator_type\tmeta.source\nworse.example\tIntel::DOMAIN\tf\n");
  fs::last_write_time(root_ / "sources/remote.intel",
                      fs::file_time_type::clock::now() + std::chrono::minutes(1));
  auto third = Run(policy).result;
  EXPECT_TRUE(third.IsNew(OutputKind::Intel));
  // The change in one source must not spread: rules, YARA and configuration had the same input as
  // before and stay as they are.
  EXPECT_FALSE(third.IsNew(OutputKind::SuricataRules) || third.IsNew(OutputKind::YaraSource) ||
               third.IsNew(OutputKind::SuricataYaml));
  EXPECT_NE(ReadFile(Files("intel-files/intel.dat")).find("worse.example"), std::string::npos);
}

TEST_F(PolicyPipelineTest, SuricataConfigurationFiles) {
  const fs::path taken = Working("suricata-configs/suricata.yaml");
  struct Step {
    const char* name;
    const char* content;  // nullptr: the operator's file is removed
    bool push_configs;
    bool is_new;
  };
  // The steps build on each other, so their order matters. With pushing off, the edit to "a: 3" is
  // not reported and not used up either: the next step has the same content and is new, because
  // "a: 2" was the last one reported.
  const Step steps[] = {
      {"added", "a: 1\n", true, true},
      {"unchanged", "a: 1\n", true, false},
      {"edited", "a: 2\n", true, true},
      {"edited, pushing off", "a: 3\n", false, false},
      {"pushing on again", "a: 3\n", true, true},
      {"removed", nullptr, true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.content) {
      WriteFile(Config("suricata.yaml"), s.content);
    } else {
      fs::remove(Config("suricata.yaml"));
    }
    storage::PolicyCFG policy = Policy();
    policy.PushContent.SuricataConfigs = s.push_configs;
    auto r = Run(policy).result;
    EXPECT_EQ(r.IsNew(OutputKind::SuricataYaml), s.is_new);
    // No step writes a reference file, so it must never be reported, whatever happens to
    // suricata.yaml.
    EXPECT_FALSE(r.IsNew(OutputKind::SuricataReference));
    if (s.content && s.push_configs) {
      EXPECT_EQ(ReadFile(taken), s.content);
    }
    // Removing the operator's file also removes the copy taken from it, so no old content is left
    // behind to compare with.
    if (!s.content) {
      EXPECT_FALSE(fs::exists(taken));
    }
  }
}

TEST_F(PolicyPipelineTest, FailingStepKeepsWhatWasAlreadyPublished) {
  WriteFile(Config("local-input/nets.tsv"), kNetsA);
  WriteFile(Config("local-suricata/local.rules"),
            "alert tcp any any -> any any (msg:\"one\"; sid:1; rev:1;)\n");
  // The rule-set step cannot create its output folder.
  WriteFile(Working("suricata-output"), "in the way\n");

  storage::PolicyCFG policy = Policy();
  tutest::CaptureLog log;
  // Called without Run(), which would report the failing status as a test failure.
  app::PolicyOutcome out = app::ProcessPolicy(policy, app::RunContext{});
  ASSERT_FALSE(out.status);
  // Each layer puts its own text in front of the cause. The check stops after the fixed part,
  // because what follows depends on the path and the system.
  EXPECT_TRUE(out.status.error().What().starts_with(
      "failed to process Suricata rules: error appending files: error creating directory: "))
      << out.status.error().What();
  // Input files are published before the rule set is built, so their push list must survive the
  // later failure. A caller may therefore use the result even when the status is an error.
  EXPECT_EQ(out.result.NewPaths(OutputKind::InputFile),
            (std::vector<std::string>{Files("input-files/nets.tsv").string()}));
  EXPECT_FALSE(out.result.IsNew(OutputKind::SuricataRules));
  // The run's working folders are gone, so the next run starts clean.
  EXPECT_FALSE(fs::exists(Working("suricata")));
  EXPECT_FALSE(fs::exists(Working("input")));
  // The plain file that blocked the folder is cleared as well; left there, it would make the next
  // run fail the same way.
  EXPECT_FALSE(fs::exists(Working("suricata-output")));
}

// A source that cannot be put into the working folder (here: a full disk
// while its cached archive is extracted) must not thin the published rule
// set: the old one stays and the log says why.
TEST_F(PolicyPipelineTest, IncompleteWorkingInputKeepsThePublishedRuleSet) {
  // Each rule takes 57 bytes plus its number twice, 65 bytes for a four-digit sid. The 3000 rules
  // come to about 190 kB, well past the 64 KiB file limit set below.
  std::string rules;
  for (int sid = 1; sid <= 3000; ++sid)
    rules +=
        fmt::format("alert tcp any any -> any any (msg:\"rule {}\"; sid:{}; rev:1;)\n", sid, sid);
  WriteFile(root_ / "sources/vendor.tar.gz", tutest::TarGz({{"rules/vendor.rules", rules}}));
  // Without the vendor's rules this one alone would make a thinner rule set.
  WriteFile(Config("local-suricata/local.rules"),
            "alert tcp any any -> any any (msg:\"local\"; sid:99999; rev:1;)\n");
  storage::PolicyCFG policy = Policy();
  storage::Source source;
  source.Name = "Vendor";
  source.URL = "file://" + (root_ / "sources/vendor.tar.gz").string();
  source.SourceType = "suricata";
  policy.Sources.push_back(source);

  ASSERT_TRUE(Run(policy).result.IsNew(OutputKind::SuricataRules));
  const std::string published = ReadFile(Files("suricata-rulesets/suricata.rules"));
  // Guards the set-up: a rule set this large cannot come from the local rule, and it holds more
  // than twice what the limit lets one file hold.
  ASSERT_GT(published.size(), 128u * 1024);

  // Capturing starts after the first run, so the lines found below come from the limited one.
  tutest::CaptureLog log;
  app::PolicyOutcome out;
  {
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process when a write passes the limit. Once it is ignored the
    // write fails with EFBIG instead, which the pipeline sees as an ordinary write error.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    // Only the soft limit is lowered. The hard limit keeps its value, so an unprivileged process
    // can raise the soft one again. The limit holds for the whole process and is lifted before
    // anything is checked.
    limit.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    out = app::ProcessPolicy(policy, app::RunContext{});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
  }
  // Holding back one output is logged as an error but does not fail the run.
  EXPECT_TRUE(out.status) << out.status.error().What();
  EXPECT_FALSE(out.result.IsNew(OutputKind::SuricataRules));
  EXPECT_EQ(ReadFile(Files("suricata-rulesets/suricata.rules")), published);
  EXPECT_TRUE(log.Contains("[ERROR] extracting rules: source Vendor contributes nothing"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("[ERROR] not publishing suricata.rules for policy lab this run, the "
                   "published copy stays: its working suricata files are incomplete "
                   "(source Vendor: "))
      << log.Text();
}

// A published file older than its age limit goes with its time-stamped
// copies, so the next run publishes (and pushes) the content again.
TEST_F(PolicyPipelineTest, AgeCleanUpRemovesOldPublishedFiles) {
  WriteFile(Config("local-suricata/local.rules"),
            "alert tcp any any -> any any (msg:\"one\"; sid:1; rev:1;)\n");
  WriteFile(Config("local-intel/feed.intel"),
            "#fields\tindicator\tindicator_type\n1.2.3.4\tIntel::ADDR\n");
  WriteFile(Config("local-yara/r.yar"), "rule demo { condition: true }\n");
  auto first = Run(Policy()).result;
  ASSERT_TRUE(first.IsNew(OutputKind::SuricataRules) && first.IsNew(OutputKind::Intel) &&
              first.IsNew(OutputKind::YaraSource));

  struct Output {
    const char* dir;
    int hours_old;  // older than its limit (48 for rules, 24 for the others)
  };
  // Each age is one hour past its limit: 49 against 48 for rules, 25 against 24 for the other two.
  const Output outputs[] = {{"suricata-rulesets", 49}, {"intel-files", 25}, {"yara-rules", 25}};
  for (const auto& o : outputs) {
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(o.hours_old);
    // The stamped copies were named moments ago, so it is the file time set here, not the time in
    // the name, that makes them old.
    for (const auto& e : fs::directory_iterator(Files(o.dir))) fs::last_write_time(e.path(), old);
  }
  auto second = Run(Policy()).result;
  // The comparison comes before the clean-up: the content still matches the published file, so
  // nothing is new, and then the old files go. Cleaning first would make this run publish again.
  EXPECT_FALSE(second.IsNew(OutputKind::SuricataRules) || second.IsNew(OutputKind::Intel) ||
               second.IsNew(OutputKind::YaraSource));
  for (const auto& o : outputs) EXPECT_TRUE(fs::is_empty(Files(o.dir))) << o.dir;

  auto third = Run(Policy()).result;
  EXPECT_TRUE(third.IsNew(OutputKind::SuricataRules) && third.IsNew(OutputKind::Intel) &&
              third.IsNew(OutputKind::YaraSource));

  // Cleaning switched off keeps old files.
  for (const auto& o : outputs) {
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(o.hours_old);
    for (const auto& e : fs::directory_iterator(Files(o.dir))) fs::last_write_time(e.path(), old);
  }
  storage::PolicyCFG keep = Policy();
  // Each output has its own switch. Policy() sets the Suricata one; the other two are on in the
  // stored defaults, as the first half of this test shows.
  keep.Suricata.SuricataFileCleanUP = false;
  keep.ManageIntel.IntelFileCleanUP = false;
  keep.ManageYARA.YARAFileCleanUp = false;
  Run(keep);
  for (const auto& o : outputs) EXPECT_FALSE(fs::is_empty(Files(o.dir))) << o.dir;
}

}  // namespace
