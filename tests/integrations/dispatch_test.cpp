// The due rule, the dispatch table against the integration table, and the
// policy loop: disabled rows say nothing, rows of vendors not in this build
// keep their state, rows that are not due log why and reuse their cached
// output, and a folder that cannot be made ends the policy.
#include "integrations/dispatch.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "helpers/process.h"
#include "integrations/due.h"
#include "integrations/icanntld/icanntld.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Checks the scheduling of integrations at a fixed moment, kNow, so that due decisions and
// recorded run times can be compared exactly. The first cases call the due rule and the dispatch
// table directly. The PolicyLoopTest cases build a policy, call RunPolicyIntegrations, and then
// look at the log, the row's State and the files on disk. Row() hands out references into the
// policy, so state recorded by one run is what the next run on the same policy decides from;
// several cases chain two runs that way.
const storage::Time kNow =
    storage::Time(std::chrono::sys_days(std::chrono::year(2025) / std::chrono::March / 5)) + 14h +
    7min;

// A negative `ago` puts LastRun after kNow, which is how the case of a clock set back is made.
storage::IntegrationState State(bool successful, std::chrono::minutes ago) {
  storage::IntegrationState s;
  s.Successful = successful;
  s.LastRun = kNow - ago;
  return s;
}

TEST(DueRule, FollowsStateIntervalAndClock) {
  struct Case {
    const char* what;
    bool successful;
    std::chrono::minutes ago;
    int64_t interval;
    bool due;
  };
  // The limit itself counts as due: 120 minutes against 2 hours runs, 60 minutes does not. The
  // interval holds back successful runs alone; a failure is due again after 60 minutes of a 24
  // hour interval. A last run 30 minutes in the future is due too, or a clock set back would block
  // the row until time caught up.
  const Case cases[] = {
      {"interval 0 right after a success", true, 1min, 0, true},
      {"success 1 h ago, interval 2 h", true, 60min, 2, false},
      {"success exactly at the interval", true, 120min, 2, true},
      {"failure 1 h ago, interval 24 h", false, 60min, 24, true},
      {"never run (zero time, not successful)", false, std::chrono::minutes(0), 24, true},
      {"success 'in the future' (clock set back)", true, -30min, 24, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(integrations::IsDue(State(c.successful, c.ago), c.interval, kNow), c.due);
  }
}

TEST(DueRule, NotProcessingLinesGiveTheElapsedTimeToTheMinute) {
  storage::IntegrationState s = State(true, 83min);
  // The elapsed time becomes 83 minutes 20 seconds, and the line must still say 1h23m0s.
  s.LastRun -= 20s;  // rounded away
  EXPECT_EQ(integrations::NotProcessingLine("FireEye", 2, s, kNow),
            "Not processing FireEye based on an interval of 2 hours.  Last successful run was "
            "1h23m0s ago.");
  // This form carries no elapsed time and takes no state, so its text ends after the interval,
  // without a full stop.
  EXPECT_EQ(integrations::GlobalNotProcessingLine("Maxmind", 168),
            "Not processing Maxmind based on an interval of 168 hours");
}

TEST(DispatchTable, HasOneRowPerIntegrationOfTheTable) {
  std::set<std::string> table;
  for (const auto& entry : storage::PolicyIntegrationTable()) table.insert(entry.Name);
  // A multiset keeps repeated names, which a set would swallow before they could be counted.
  std::multiset<std::string> rows;
  for (const auto& row : integrations::DispatchTable()) {
    SCOPED_TRACE(std::string(row.name));
    rows.insert(std::string(row.name));
    EXPECT_FALSE(row.display.empty());
    EXPECT_FALSE(row.failure_prefix.empty());
    // A vendor of this build always has its pipeline steps.
    if (row.run != nullptr) {
      // The check goes one way: a row without a run function may leave when_due null.
      EXPECT_NE(row.when_due, nullptr);
    }
  }
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), table);
  // With rows A, A, B against a table of A, B the set comparison above passes, and this one fails
  // with 3 against 2.
  EXPECT_EQ(rows.size(), table.size());  // no name twice
  EXPECT_TRUE(integrations::Available("ICANNTLD"));
  for (const char* name : {"MandiantThreatIntel", "AlienVaultOTX", "FireEye"})
    EXPECT_TRUE(integrations::Available(name)) << name;
  // Having a row in the table does not make a vendor available; that is a separate question,
  // answered by name.
  for (const char* name : {"Maxmind"}) EXPECT_FALSE(integrations::Available(name)) << name;
}

class PolicyLoopTest : public ::testing::Test {
 protected:
  // A policy whose rows are all off, with the public suffix lists pointed at
  // a local list.
  storage::PolicyCFG Policy() {
    storage::PolicyCFG p = storage::NewPolicy("lab");
    // Everything starts switched off so that a test runs just the row it enables, and no other
    // vendor adds log lines or tries the network.
    for (auto& row : p.Integrations) row.Enabled = false;
    tutest::WriteFile(root_ / "list/effective_tld_names.dat", "com\nco.uk\n");
    p.ICANNTLD.URL = "file://" + (root_ / "list/effective_tld_names.dat").string();
    return p;
  }
  // The result points into p.Integrations, so changes reach the policy and stay visible after a
  // run. A copy of the policy has rows of its own, for which Row() must be called again.
  static storage::IntegrationDetails& Row(storage::PolicyCFG& p, std::string_view name) {
    for (auto& row : p.Integrations)
      if (row.Name == name) return row;
    // There is no row to refer to here, so a misspelt name ends the test with an exception.
    throw std::runtime_error("no row");
  }
  static integrations::RunSettings Settings() {
    integrations::RunSettings s;
    // The loop takes its time from the settings, which is why LastRun can be compared with kNow
    // for equality.
    s.now = kNow;
    return s;
  }
  fs::path WorkingInput() const { return tu::GetPaths().PolicyWorkingDir("lab") / "input"; }

  tutest::PrivateRoot root_;
};

TEST_F(PolicyLoopTest, DisabledRowsSayNothingAndUnavailableOnesKeepTheirState) {
  storage::PolicyCFG p = Policy();
  // A row whose vendor this build does not have (every vendor of the table
  // is built, so the row takes a name that is not in it).
  storage::IntegrationDetails& absent = Row(p, "Axonius");
  absent.Name = "RetiredVendor";
  absent.Enabled = true;
  // A failed run is due at once by the due rule, so the interval cannot be what holds this row
  // back.
  absent.State = State(false, 5min);
  // This must be a copy: `absent` refers into the policy that the run may change.
  const storage::IntegrationState before = absent.State;

  tutest::CaptureLog log(/*verbose=*/true);
  // An unavailable vendor is logged and passed over; it does not fail the policy.
  ASSERT_TRUE(integrations::RunPolicyIntegrations(p, Settings()));
  EXPECT_EQ(log.Text().find("ICANNTLD"), std::string::npos) << log.Text();
  EXPECT_TRUE(log.Contains("RetiredVendor integration is not available in this build"))
      << log.Text();
  EXPECT_FALSE(log.Contains("Processing RetiredVendor integration"));
  EXPECT_EQ(absent.State.LastRun, before.LastRun);
  EXPECT_FALSE(absent.State.Successful);
  // The row is dropped before its folder is made, so nothing is left on disk for it.
  EXPECT_FALSE(fs::exists(absent.Vars.Dir));
}

TEST_F(PolicyLoopTest, DueRowRunsAndRecordsThenNotDueRowReusesItsFiles) {
  storage::PolicyCFG p = Policy();
  storage::IntegrationDetails& tld = Row(p, "ICANNTLD");
  tld.Enabled = true;
  tld.IntervalHours = 2;

  {
    // The inner block ends this capture before the second run starts one, so the later checks
    // cannot match lines of the first run.
    tutest::CaptureLog log(/*verbose=*/true);
    ASSERT_TRUE(integrations::RunPolicyIntegrations(p, Settings()));
    EXPECT_TRUE(log.Contains("Processing ICANNTLD integration")) << log.Text();
    EXPECT_TRUE(log.Contains("Checking for updated ICANN TLD list")) << log.Text();
  }
  EXPECT_TRUE(tld.State.Successful);
  EXPECT_EQ(tld.State.LastRun, kNow);
  // The list holds "com" and "co.uk". The two-label name goes to this file and "com" to the 1st
  // level file, each under a header line.
  EXPECT_EQ(tutest::ReadFile(WorkingInput() / "2nd_level_public_icann.dat"),
            "#fields\ttld\nco.uk\n");

  // One hour later the list is not fetched again (it would be read from a
  // file that is gone now), and the kept files go to the working folder.
  fs::remove_all(WorkingInput());
  fs::remove(root_ / "list/effective_tld_names.dat");
  integrations::RunSettings later = Settings();
  // One hour is less than the interval of 2, so the row is not due.
  later.now = kNow + 1h;
  // This capture is not verbose, so both messages checked below have to appear in the ordinary
  // log.
  tutest::CaptureLog log;
  ASSERT_TRUE(integrations::RunPolicyIntegrations(p, later));
  EXPECT_TRUE(
      log.Contains("Not processing ICANNTLD based on an interval of 2 hours.  Last "
                   "successful run was 1h0m0s ago."))
      << log.Text();
  EXPECT_TRUE(log.Contains("Using cached data for ICANN TLD")) << log.Text();
  // Reusing cached files must not move LastRun. If it did, frequent runs would keep pushing the
  // next download away.
  EXPECT_EQ(tld.State.LastRun, kNow);
  EXPECT_EQ(tutest::ReadFile(WorkingInput() / "1st_level_public_icann.dat"), "#fields\ttld\ncom\n");
}

TEST_F(PolicyLoopTest, AFolderThatCannotBeMadeEndsThePolicy) {
  storage::PolicyCFG p = Policy();
  storage::IntegrationDetails& tld = Row(p, "ICANNTLD");
  tld.Enabled = true;
  // A plain file in the path makes creating the folder fail whatever rights the test runs with,
  // which removed permissions would not do for root.
  tutest::WriteFile(root_ / "blocker", "a file where a folder should be");
  tld.Vars.Dir = (root_ / "blocker/icannTLD").string();

  tutest::CaptureLog log;
  auto ran = integrations::RunPolicyIntegrations(p, Settings());
  // The failure comes back as the result of the whole policy, not just as a log line.
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().What().starts_with("failed to create Integration directory: "))
      << ran.error().What();
  EXPECT_FALSE(tld.State.Successful);
}

TEST_F(PolicyLoopTest, CachedStepsMergeAndCopyIntoTheWorkingFolders) {
  storage::PolicyCFG p = Policy();
  storage::IntegrationDetails& s1 = Row(p, "SentinelOne");
  s1.Vars.FileName2 = "cve_data.tsv";
  s1.Vars.FilePath2 = (fs::path(s1.Vars.Dir) / "cve_data.tsv").string();
  tutest::WriteFile(s1.Vars.FilePath, "#fields\thost\nh1\n");
  tutest::WriteFile(s1.Vars.FilePath2, "#fields\tcve\nCVE-1\n");
  // This stands for rows that another integration has already put into the shared file.
  tutest::WriteFile(WorkingInput() / "hosts_data.tsv", "#fields\thost\nh0\n");
  const storage::IntegrationDetails& stix = Row(p, "STIXTAXII");
  tutest::WriteFile(stix.Vars.FilePath, "#fields\tindicator\n1.2.3.4\n");

  integrations::RunSettings settings = Settings();
  // The copy is taken after the second file's fields are set. The calls below use its rows, while
  // s1 still refers to p; both name the same paths on disk.
  storage::PolicyCFG policy = p;
  const integrations::VendorCall s1_call{policy, Row(policy, "SentinelOne"), settings};
  EXPECT_TRUE(integrations::MergeCachedInput(s1_call, true));
  // The header stays single and the row already present, h0, comes before the merged h1.
  EXPECT_EQ(tutest::ReadFile(WorkingInput() / "hosts_data.tsv"), "#fields\thost\nh0\nh1\n");
  EXPECT_EQ(tutest::ReadFile(WorkingInput() / "cve_data.tsv"), "#fields\tcve\nCVE-1\n");

  const integrations::VendorCall stix_call{policy, Row(policy, "STIXTAXII"), settings};
  fs::create_directories(stix.Vars.WorkingDirPath);
  EXPECT_TRUE(integrations::CopyToWorking(stix_call));
  EXPECT_EQ(tutest::ReadFile(stix.Vars.WorkingFilePath), "#fields\tindicator\n1.2.3.4\n");

  // A first file that cannot be merged stops the second when asked to.
  tutest::WriteFile(s1.Vars.FilePath, "not a zeek file\n");
  // Both results of the earlier merge are removed, so a file found later must come from the calls
  // below.
  fs::remove(WorkingInput() / "hosts_data.tsv");
  fs::remove(WorkingInput() / "cve_data.tsv");
  {
    tutest::CaptureLog log;
    EXPECT_FALSE(integrations::MergeCachedInput(s1_call, true));
    EXPECT_TRUE(log.Contains("checking for existing input file:")) << log.Text();
  }
  EXPECT_FALSE(fs::exists(WorkingInput() / "cve_data.tsv"));
  {
    tutest::CaptureLog log;
    // With false the second file is still merged, yet the result reports the failure of the first.
    EXPECT_FALSE(integrations::MergeCachedInput(s1_call, false));
  }
  EXPECT_TRUE(fs::exists(WorkingInput() / "cve_data.tsv"));
}

}  // namespace

// The package bundle row: a failed build records nothing (so it runs again)
// and reports no bundle; a good build records the run and hands the bundle
// to the caller.
TEST_F(PolicyLoopTest, PackageBundleRecordedOnlyWhenBuilt) {
  storage::PolicyCFG p = Policy();
  p.PackageManagement.OfflineMode = true;
  p.PackageManagement.ManifestFile = "bundle.manifest";
  storage::IntegrationDetails& pm = Row(p, "PackageManagement");
  pm.Enabled = true;
  const fs::path manifest = tu::GetPaths().PolicyConfigDir("lab") / "bundle.manifest";
  // The repository does not exist yet, which is what makes the first build fail.
  const fs::path repo = root_ / "git" / "pkg";
  tutest::WriteFile(manifest, "[bundle]\nfile://" + repo.string() + " = main\n");

  tessarinePackageManager::BundleResult bundle;
  integrations::RunSettings settings = Settings();
  // The loop reports through this pointer, so `bundle` must outlive both runs.
  settings.bundle = &bundle;
  {
    tutest::CaptureLog log;
    // A failed bundle build does not fail the policy; it shows in the row's state and in
    // bundle.built.
    ASSERT_TRUE(integrations::RunPolicyIntegrations(p, settings));
    EXPECT_TRUE(log.Contains("creating package bundle")) << log.Text();
    EXPECT_TRUE(log.Contains("reaching repository file://" + repo.string())) << log.Text();
  }
  EXPECT_FALSE(pm.State.Successful);
  EXPECT_NE(pm.State.LastRun, kNow);
  EXPECT_FALSE(bundle.built);

  fs::create_directories(repo);
  tutest::WriteFile(repo / "a.zeek", "\n");
  // The order matters: the branch is created as "main" because the manifest asks for that name,
  // and the file is added before the commit. The identity is given on the command line, so the
  // machine's git settings need not hold one.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q", "-b", "main"},
        {"add", "-A"},
        {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "one"}}) {
    args.insert(args.begin(), {"git", "-C", repo.string()});
    auto r = tu::RunProcess(args);
    ASSERT_TRUE(r && r->exit_status == 0) << (r ? r->error_output : r.error().What());
  }
  tutest::CaptureLog log;
  // The settings are unchanged and the time is still kNow; the row runs again because the failed
  // build left it due.
  ASSERT_TRUE(integrations::RunPolicyIntegrations(p, settings));
  EXPECT_TRUE(pm.State.Successful) << log.Text();
  EXPECT_EQ(pm.State.LastRun, kNow);
  ASSERT_TRUE(bundle.built);
  EXPECT_EQ(bundle.path,
            tu::GetPaths().PolicyFilesDir("lab") / "package-bundle" / "tessarine.bundle");
  EXPECT_TRUE(fs::exists(bundle.path));
}
