// The whole-run fixture of the threat-intelligence vendors that keep a local
// indicator store (Mandiant, AlienVault OTX, FireEye iSIGHT): a private root,
// the policy "lab" with only the vendor's integration row enabled, runs
// through the policy loop with short retries, the intel file, and the checks
// the three vendors' runs share.
//
//   class OTXRunTest : public tutest::IntelVendorRunTest {
//    public:
//     OTXRunTest() : IntelVendorRunTest("AlienVaultOTX") {}
//     void SetUp() override {
//       IntelVendorRunTest::SetUp();
//       api_.Start();
//       policy_.OTX.URL = api_.Url();   // and the rest of the section
//     }
//     tutest::OTXStandIn api_{"key"};
//   };
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "encryption/encryption.h"
#include "helpers/paths.h"
#include "integrations/dispatch.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/paged_stand_in.h"
#include "support/private_root.h"
#include "support/temp_dir.h"
#include "support/vendor_rows.h"

namespace tutest {

// One way a run fails, for IntelVendorRunTest::ExpectFailuresKeepTheWindow.
template <class Fixture>
struct FailureCase {
  std::string name;
  void (*arrange)(Fixture&);  // sets up the failure
  std::string logged;         // a part of the line the failure logs
};

class IntelVendorRunTest : public ::testing::Test {
 public:
  // `row`: the vendor's name in the integration table.
  explicit IntelVendorRunTest(std::string row) : row_(std::move(row)) {}

  void SetUp() override {
    policy_ = storage::NewPolicy("lab");
    for (auto& r : policy_.Integrations) r.Enabled = r.Name == row_;
  }

  storage::IntegrationDetails& Row() { return IntegrationRow(policy_, row_); }
  tu::Status Run() {
    integrations::RunSettings settings;
    settings.now = std::chrono::system_clock::now();
    settings.retry = {.retries = 2,
                      .first_wait = std::chrono::milliseconds(1),
                      .max_wait = std::chrono::milliseconds(4)};
    return integrations::RunPolicyIntegrations(policy_, settings);
  }
  std::string IntelFile() { return ReadFile(Row().Vars.WorkingFilePath); }
  static bool HasRow(const std::string& file, const std::string& prefix) {
    return file.find("\n" + prefix) != std::string::npos;
  }

  // A run within the interval (24 hours), which rebuilds the intel file from
  // the store and logs "Using cached data for <display>".
  void RunNotDue(const std::string& display) {
    Row().IntervalHours = 24;
    CaptureLog cached;
    ASSERT_TRUE(Run());
    EXPECT_TRUE(cached.Contains("Using cached data for " + display)) << cached.Text();
  }

  // An empty answer logs `nothing_new` and is a successful run; so is a run
  // whose second page of `pages` is refused once with 429, after which the
  // file has a row starting with `row`.
  void ExpectEmptyAndRetriedRunsSucceed(PagedStandIn& api, const std::string& nothing_new,
                                        std::vector<std::vector<std::string>> pages,
                                        const std::string& row) {
    CaptureLog log;
    ASSERT_TRUE(Run());
    EXPECT_TRUE(log.Contains(nothing_new)) << log.Text();
    EXPECT_TRUE(Row().State.Successful);

    api.Pages(std::move(pages));
    api.Fail({.status = 429, .page = 1, .times = 1});
    ASSERT_TRUE(Run());
    EXPECT_TRUE(Row().State.Successful);
    EXPECT_TRUE(HasRow(IntelFile(), row)) << IntelFile();
  }

  // The secret given encrypted (clear field empty) is decrypted and used; a
  // clear secret wins over an encrypted one, also one that cannot be
  // decrypted. `set` fills the clear and the encrypted field; each run
  // succeeds, writes a row starting with `row`, and logs no `secret`.
  void ExpectSecretMayBeEncrypted(
      const std::string& secret,
      const std::function<void(const std::string& clear, const std::string& encrypted)>& set,
      const std::string& row) {
    std::filesystem::create_directories(tu::GetPaths().MasterKeyFile().parent_path());
    auto sealed = encryption::Encrypt(secret);
    ASSERT_TRUE(sealed);
    struct Case {
      std::string clear, encrypted;
    };
    const std::vector<Case> cases = {{"", encryption::HexEncode(*sealed)},
                                     {secret, std::string(64, 'a')}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.clear.empty() ? "encrypted" : "both");
      set(c.clear, c.encrypted);
      Row().State = {};
      CaptureLog log(/*verbose=*/true, /*debug=*/true);
      ASSERT_TRUE(Run());
      EXPECT_TRUE(Row().State.Successful) << log.Text();
      EXPECT_TRUE(HasRow(IntelFile(), row)) << IntelFile();
      EXPECT_FALSE(log.Contains(secret));
    }
  }

  // Runs each case from `good`, the state of a successful run, after
  // `reset` (which restores the working settings and stand-in): the failure
  // is logged, the run is recorded as unsuccessful with LastRun where it
  // was, and the intel file keeps a row starting with `kept` (and has none
  // starting with `absent`, where given).
  template <class Fixture>
  void ExpectFailuresKeepTheWindow(const storage::IntegrationState& good,
                                   const std::vector<FailureCase<Fixture>>& cases,
                                   void (*reset)(Fixture&), const std::string& kept,
                                   const std::string& absent = "") {
    Fixture& t = static_cast<Fixture&>(*this);
    for (const FailureCase<Fixture>& c : cases) {
      SCOPED_TRACE(c.name);
      reset(t);
      Row().State = good;
      c.arrange(t);
      CaptureLog log;
      ASSERT_TRUE(Run());
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
      EXPECT_FALSE(Row().State.Successful);
      EXPECT_EQ(Row().State.LastRun, good.LastRun);
      const std::string file = IntelFile();
      EXPECT_TRUE(HasRow(file, kept)) << file;
      if (!absent.empty()) {
        EXPECT_FALSE(HasRow(file, absent)) << file;
      }
    }
  }

  PrivateRoot root_;
  storage::PolicyCFG policy_;

 private:
  std::string row_;
};

}  // namespace tutest
