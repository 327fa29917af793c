// The common ground of the asset vendors' tests (Axonius, Microsoft Defender,
// Tenable.io, Tenable.sc): policy "lab" on a private root, the vendor's
// integration row with its folder made, run settings without retries, and
// the checks every vendor shares: a failure leaves the files of the last good
// run, missing credentials are refused, the -d trace hides the secrets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "integrations/dispatch.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"
#include "support/vendor_rows.h"

namespace vendortest {

class VendorTest : public ::testing::Test {
 protected:
  explicit VendorTest(std::string_view integration)
      : policy_(storage::NewPolicy("lab")), row_(&tutest::IntegrationRow(policy_, integration)) {
    std::filesystem::create_directories(row_->Vars.Dir);
    settings_.retry.retries = 0;
  }

  // The vendor's run over Call() with the test's options.
  virtual integrations::VendorResult Run() = 0;
  integrations::VendorCall Call() { return {policy_, *row_, settings_}; }

  // The line of a written tab-separated file whose first field is `ip`,
  // split at tabs; empty when there is none.
  static std::vector<std::string> Row(const std::string& text, const std::string& ip) {
    return tutest::TsvRow(text, ip);
  }

  // The row's second file named `name` in its folder, as the stored policy's
  // row gives it.
  void SetSecondFile(const std::string& name) {
    row_->Vars.FileName2 = name;
    row_->Vars.FilePath2 = (std::filesystem::path(row_->Vars.Dir) / name).string();
  }

  // Runs with each of the row's files (FilePath, and FilePath2 where set)
  // holding the text of an earlier run: the run fails with an error that
  // starts with `error_start` and leaves every file as it was.
  void ExpectFailureKeepsFiles(const std::string& error_start) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& path : {row_->Vars.FilePath, row_->Vars.FilePath2}) {
      if (path.empty()) continue;
      files.emplace_back(path, "previous " + std::filesystem::path(path).filename().string());
      tutest::WriteFile(path, files.back().second);
    }
    tutest::CaptureLog log;
    const integrations::VendorResult result = Run();
    EXPECT_FALSE(result.success);
    ASSERT_FALSE(result.error);
    EXPECT_TRUE(result.error.error().What().starts_with(error_start))
        << result.error.error().What();
    for (const auto& [path, text] : files) EXPECT_EQ(tutest::ReadFile(path), text) << path;
  }

  // Runs and expects it refused with exactly `error`.
  void ExpectRefused(const std::string& error) {
    const integrations::VendorResult result = Run();
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.error.error().What(), error);
  }

  // Runs with the -d trace captured (the vendor's debug switch is the
  // caller's): the run succeeds, the trace shows `shown` and none of `hidden`.
  void ExpectTraceHides(const std::string& shown, const std::vector<std::string>& hidden) {
    tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
    const integrations::VendorResult result = Run();
    ASSERT_TRUE(result.success) << result.error.error().What();
    EXPECT_TRUE(log.Contains(shown)) << log.Text();  // the trace is there
    for (const std::string& secret : hidden) EXPECT_FALSE(log.Contains(secret)) << log.Text();
  }

  tutest::PrivateRoot root_;
  storage::PolicyCFG policy_;
  storage::IntegrationDetails* row_;
  integrations::RunSettings settings_;
};

}  // namespace vendortest
