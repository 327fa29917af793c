// Deployment of a run's results: policies processed in turn, integration
// states stored, and each new output whose push switch is on reported as not
// pushable yet (delivery is not part of this build).
#include "app/deploy.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::WriteFile;

namespace {

// An in-memory configuration database with the calls deployment makes.
class FakeDB : public storage::ManagePolicy {
 public:
  std::vector<storage::PolicyCFG> policies;
  std::optional<tu::Error> get_error;
  std::optional<tu::Error> save_error;
  std::vector<std::optional<std::vector<std::string>>> get_calls;
  std::vector<std::string> saved;

  tu::Result<std::vector<storage::PolicyCFG>> Get(
      const std::optional<std::vector<std::string>>& names) override {
    get_calls.push_back(names);
    if (get_error) return std::unexpected(*get_error);
    if (!names) return policies;
    std::vector<storage::PolicyCFG> out;
    for (const auto& n : *names) {
      for (const auto& p : policies) {
        if (p.Name == n) out.push_back(p);
      }
    }
    return out;
  }
  tu::Status SaveStates(const storage::PolicyCFG& policy) override {
    saved.push_back(policy.Name);
    if (save_error) return std::unexpected(*save_error);
    return {};
  }

  tu::Status Add(std::string_view, bool) override { return tu::Fail("unused"); }
  tu::Status CleanupSources() override { return tu::Fail("unused"); }
  tu::Result<storage::GlobalConfig> GetGlobal() override { return tu::Fail("unused"); }
  tu::Result<storage::NetworkConfig> GetNetwork() override { return tu::Fail("unused"); }
  tu::Result<std::vector<storage::PolicyName>> List() override { return tu::Fail("unused"); }
  tu::Result<std::vector<storage::Source>> ListGlobalCache(std::string_view) override {
    return tu::Fail("unused");
  }
  storage::PolicyCFG New(std::string_view name) override { return storage::NewPolicy(name); }
  storage::GlobalConfig NewGlobalConfig() override { return storage::NewGlobalConfig(); }
  tu::Status Remove(std::string_view) override { return tu::Fail("unused"); }
  tu::Status SaveGlobalStates(const storage::GlobalConfig&) override { return tu::Fail("unused"); }
};

storage::PolicyCFG Policy(const std::string& name) {
  storage::PolicyCFG p = storage::NewPolicy(name);
  p.ManageIntel.IntelFileAge = 24;
  p.ManageIntel.DisableFilename = "disable.intel";
  p.ManageYARA.YARAFileAge = 24;
  p.Suricata.SuricataFileAge = 48;
  p.Suricata.TestRuleset = false;
  p.ManageInput.DefaultInput = false;
  return p;
}

class DeployTest : public ::testing::Test {
 protected:
  tutest::PrivateRoot root_;
};

TEST_F(DeployTest, NewOutputsWithTheirSwitchOnAreReported) {
  storage::PolicyCFG p = Policy("lab");
  storage::BuildResult r;
  r.PolicyName = "lab";
  r.NewIntel = true;
  r.IntelPath = "/f/intel.dat";
  r.NewSuricata = true;
  r.SuricataPath = "/f/suricata.rules";
  r.NewSuricataThreshold = true;
  r.SuricataThresholdPath = "/c/threshold.config";
  r.SuricataYamlPath = "/c/suricata.yaml";
  r.NewYaraSource = true;
  r.YaraSourcePath = "/f/yara_rules.yar";
  r.InputList = {"/f/a.tsv", "/f/b.tsv"};

  struct Case {
    const char* name;
    storage::PushEnabled push;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  auto push = [](bool intel, bool suricata, bool configs, bool input, bool yara) {
    storage::PushEnabled e;
    e.Intel = intel;
    e.Suricata = suricata;
    e.SuricataConfigs = configs;
    e.Input = input;
    e.YARASource = yara;
    return e;
  };
  const Case cases[] = {
      {"all off",
       push(false, false, false, false, false),
       {"Push content is not enabled for lab"},
       {"Push of", "Finished Process and Deploy"}},
      {"intel and input",
       push(true, false, false, true, false),
       {"Push of intel file /f/intel.dat for policy lab is not available yet",
        "Push of input file /f/a.tsv", "Push of input file /f/b.tsv",
        "  **** Finished Process and Deploy for policy: lab **"},
       {"suricata.rules", "threshold.config", "yara_rules.yar", "not enabled"}},
      {"Suricata files and YARA",
       push(false, true, true, false, true),
       {"Push of Suricata rule set /f/suricata.rules",
        "Push of Suricata configuration file /c/threshold.config", "Push of YARA file"},
       {"suricata.yaml", "intel.dat", "a.tsv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.PushContent = c.push;
    tutest::CaptureLog log;
    app::DeployPolicy(p, r);
    for (const auto& text : c.present)
      EXPECT_TRUE(log.Contains(text)) << text << "\n" << log.Text();
    for (const auto& text : c.absent) EXPECT_FALSE(log.Contains(text)) << text;
  }
}

TEST_F(DeployTest, EveryPolicyIsProcessedAndItsStatesStored) {
  const auto& paths = tu::GetPaths();
  FakeDB db;
  db.policies = {Policy("alpha"), Policy("beta"), Policy("bad/name")};
  db.policies[0].PushContent.Intel = true;
  WriteFile(paths.PolicyConfigDir("alpha") / "local-intel/feed.intel",
            "#fields\tindicator\tindicator_type\n1.2.3.4\tIntel::ADDR\n");
  WriteFile(paths.PolicyConfigDir("beta") / "local-intel/feed.intel",
            "#fields\tindicator\tindicator_type\n5.6.7.8\tIntel::ADDR\n");
  db.save_error = tu::Error("database is locked");

  tutest::CaptureLog log;
  ASSERT_TRUE(app::ProcessandDeployPolicies(db, {}));
  EXPECT_EQ(db.get_calls.front(), std::nullopt);
  EXPECT_EQ(db.saved, (std::vector<std::string>{"alpha", "beta", "bad/name"}));
  const std::string intel = (paths.PolicyFilesDir("alpha") / "intel-files/intel.dat").string();
  EXPECT_TRUE(log.Contains("Push of intel file " + intel)) << log.Text();
  EXPECT_TRUE(log.Contains("Push content is not enabled for beta"));
  EXPECT_TRUE(fs::exists(paths.PolicyFilesDir("beta") / "intel-files/intel.dat"));
  EXPECT_TRUE(log.Contains("failed to process policy: bad/name invalid policy name"));
  EXPECT_TRUE(log.Contains("saving integration states for policy beta: database is locked"));

  // Only the named policy, and nothing new the second time.
  tutest::CaptureLog again;
  ASSERT_TRUE(app::ProcessandDeployPolicies(db, {"alpha"}));
  EXPECT_EQ(db.get_calls.back(), std::vector<std::string>{"alpha"});
  EXPECT_FALSE(again.Contains("Push of"));
  EXPECT_FALSE(again.Contains("beta"));
}

TEST_F(DeployTest, UnreadablePoliciesAreAnError) {
  FakeDB db;
  db.get_error = tu::Error("no policy exists");
  auto st = app::ProcessandDeployPolicies(db, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to get Policies: no policy exists");
}

}  // namespace
