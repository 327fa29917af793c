// Tenable.io against a local stand-in of its export API: the export body,
// polling to FINISHED, chunks in order, the rows of the written CVE file
// field by field, and the failures that must leave the previous file alone.
#include "integrations/tenableio/tenableio.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/paths.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"
#include "support/tenable_stand_in.h"
#include "support/vendor_rows.h"

namespace fs = std::filesystem;
namespace tio = integrations::tenableio;
using nlohmann::json;

namespace {

// Two findings of one host (merged into one row), a host whose names carry a
// tab and a line feed, a finding without plugin.cve (no row) and one with
// an empty list (a row with cve_list "-").
const std::string kChunk1 = R"([
 {"asset":{"uuid":"u-1","ipv4":"10.0.0.5","hostname":"web1","fqdn":"web1.corp.example",
           "operating_system":["Linux Kernel 5.10","Debian 11"]},
  "plugin":{"cve":["CVE-2021-44228","CVE-2021-45046"]}},
 {"asset":{"uuid":"u-1","ipv4":"10.0.0.5","hostname":"web1","fqdn":"web1.corp.example",
           "operating_system":["Linux Kernel 5.10","Debian 11"]},
  "plugin":{"cve":["CVE-2022-0001"]}},
 {"asset":{"uuid":"u-2","ipv4":"10.0.0.9","hostname":"db\t2","fqdn":"db2\nevil\trow",
           "operating_system":[]},
  "plugin":{"cve":[]}},
 {"asset":{"uuid":"u-3","ipv4":"10.0.0.7","hostname":"nocve"},"plugin":{"name":"info"}}
])";
const std::string kChunk2 = R"([
 {"asset":{"uuid":"u-4","ipv4":"10.0.0.2","hostname":null,"fqdn":null,"operating_system":null},
  "plugin":{"cve":["CVE-2020-1472"]}}
])";

class TenableIOTest : public ::testing::Test {
 protected:
  TenableIOTest() : policy_(storage::NewPolicy("lab")) {
    row_ = &tutest::IntegrationRow(policy_, "TenableIO");
    fs::create_directories(row_->Vars.Dir);
    policy_.TenableIO.AccessKey = "AK";
    policy_.TenableIO.SecretKey = "SK";
    settings_.now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
    options_.base_url = api_.Url();
    options_.poll_wait = std::chrono::milliseconds(1);
    options_.retry.retries = 0;
    options_.progress_fd = -1;
  }
  integrations::VendorResult Run() {
    const integrations::VendorCall call{policy_, *row_, settings_};
    return tio::ProcessIntegration(call, options_);
  }
  std::string Written() const { return tutest::ReadFile(row_->Vars.FilePath); }
  // The written row of `ip`, split at tabs.
  std::vector<std::string> Row(const std::string& ip) const {
    return tutest::TsvRow(Written(), ip);
  }

  tutest::PrivateRoot root_;
  storage::PolicyCFG policy_;
  storage::IntegrationDetails* row_ = nullptr;
  integrations::RunSettings settings_;
  tutest::TenableIOStandIn api_;
  tio::Options options_;
};

TEST(TenableIOBody, CarriesEveryFilterKey) {
  storage::TenableIOConfiguration cfg;
  cfg.FilterSeverity = "critical,high";
  cfg.State = "open,reopened,fixed";
  cfg.SinceInDays = 30;
  cfg.IncludeUnlicensed = true;
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(7);
  auto body = tio::GetVulnPostBodyForTenableIO(cfg, now);
  ASSERT_TRUE(body) << body.error().What();
  const json doc = json::parse(*body);
  EXPECT_EQ(doc["num_assets"], 5000);
  EXPECT_EQ(doc["include_unlicensed"], true);
  EXPECT_EQ(doc["filters"]["severity"], json({"critical", "high"}));
  EXPECT_EQ(doc["filters"]["state"], json({"open", "reopened", "fixed"}));
  EXPECT_EQ(doc["filters"]["cidr_range"], "");   // sent although empty
  EXPECT_EQ(doc["filters"]["plugin_type"], "");  // sent although empty
  // 2026-11-15 07:00 UTC.
  EXPECT_EQ(doc["filters"]["since"], 1794726000);

  cfg.SinceInDays = -1;
  auto negative = tio::GetVulnPostBodyForTenableIO(cfg, now);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().What(), "invalid number of days: -1");
}

TEST_F(TenableIOTest, PollsUntilFinishedAndWritesEveryChunkRowByRow) {
  api_.Set({.statuses = {"QUEUED", "PROCESSING", "FINISHED"}, .chunks = {kChunk1, kChunk2}});
  tutest::CaptureLog log(/*verbose=*/true);
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_EQ(api_.polls(), 3u);
  EXPECT_EQ(api_.chunk_requests(), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(api_.chunk_accept(), "application/octet-stream");
  EXPECT_EQ(api_.last_content_type(), "application/json");
  EXPECT_TRUE(log.Contains("TenableIO Vulnerability Management export status: PROCESSING"));
  EXPECT_TRUE(log.Contains("TenableIO Vulnerability Management export status: FINISHED"));
  EXPECT_TRUE(log.Contains("Status: QUEUED"));

  // ip hostname uid cid criticality machine_domain os_version source cve_list
  EXPECT_EQ(Row("10.0.0.5"),
            (std::vector<std::string>{"10.0.0.5", "web1", "u-1", "-", "-", "web1.corp.example",
                                      "Linux Kernel 5.10", "Tenable.IO",
                                      "CVE-2021-44228,CVE-2021-45046,CVE-2022-0001"}));
  // Tabs and line feeds inside values never break the row.
  EXPECT_EQ(Row("10.0.0.9"), (std::vector<std::string>{"10.0.0.9", "db 2", "u-2", "-", "-",
                                                       "db2 evil row", "-", "Tenable.IO", "-"}));
  EXPECT_EQ(Row("10.0.0.2"), (std::vector<std::string>{"10.0.0.2", "-", "u-4", "-", "-", "-", "-",
                                                       "Tenable.IO", "CVE-2020-1472"}));
  EXPECT_TRUE(Row("10.0.0.7").empty());  // no plugin.cve: no row
  const std::string text = Written();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;  // header and three hosts
  // Merged into the policy's working input file of the same name.
  EXPECT_EQ(tutest::ReadFile(tu::GetPaths().PolicyWorkingDir("lab") / "input/cve_data.tsv"), text);
}

TEST_F(TenableIOTest, AnExportWithOnlyEmptyChunksWritesNothingAndSucceeds) {
  tutest::WriteFile(row_->Vars.FilePath, "previous\n");
  api_.Set({.chunks = {kChunk1}, .all_empty = true});
  tutest::CaptureLog log;
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_TRUE(log.Contains("All chunks are empty, nothing to fetch..."));
  EXPECT_TRUE(api_.chunk_requests().empty());
  EXPECT_EQ(Written(), "previous\n");
}

// Every failure fails the run with its wrapped error and leaves the file of
// the last good run as it was.
TEST_F(TenableIOTest, FailuresKeepThePreviousFile) {
  struct Case {
    const char* name;
    tutest::TenableIOStandIn::Settings settings;
    std::string keys;  // the policy's access and secret key as sent
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"export error",
       {.statuses = {"PROCESSING", "ERROR"}, .chunks = {kChunk1}},
       "",
       "query vulns: processing the export request"},
      {"cancelled",
       {.statuses = {"CANCELLED"}, .chunks = {kChunk1}},
       "",
       "query vulns: the administrator has cancelled the export request"},
      {"never finishes",
       {.statuses = {"PROCESSING"}, .chunks = {kChunk1}},
       "",
       "query vulns: getting export status for TenableIO: export "},
      {"bad filter",
       {.chunks = {kChunk1}, .initiate_status = 400},
       "",
       "initiating export for TenableIO: {\"error\":\"Invalid filter\"}"},
      {"wrong keys",
       {.chunks = {kChunk1}},
       "other",
       "initiating export for TenableIO: status code: 401\n {\"error\":\"Invalid credentials\"}"},
      {"status fails",
       {.chunks = {kChunk1}, .status_code = 500},
       "",
       "query vulns: getting export status for TenableIO: status code: 500"},
      {"malformed chunk",
       {.chunks = {kChunk1, "[{\"asset\": {\"uuid\""}},
       "",
       "query vulns: exporting chunks for TenableIO: chunk 2 of export "},
      {"chunk not an array",
       {.chunks = {R"({"asset":{}})"}},
       "",
       "query vulns: exporting chunks for TenableIO: chunk 1 of export "},
  };
  options_.max_polls = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tutest::WriteFile(row_->Vars.FilePath, "previous\n");
    api_.Set(c.settings);
    policy_.TenableIO.SecretKey = c.keys.empty() ? "SK" : c.keys;
    tutest::CaptureLog log;
    const auto result = Run();
    EXPECT_FALSE(result.success);
    ASSERT_FALSE(result.error);
    EXPECT_TRUE(result.error.error().What().starts_with(c.error_start))
        << result.error.error().What();
    EXPECT_EQ(Written(), "previous\n");
  }
}

TEST_F(TenableIOTest, MissingKeysSendNothing) {
  policy_.TenableIO.SecretKey.clear();
  api_.Set({.chunks = {kChunk1}});
  const auto result = Run();
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.error.error().What(),
            "missing TenableIO Access Key or Secret Key for policy: lab");
  EXPECT_EQ(api_.initiates(), 0);
}

TEST_F(TenableIOTest, TheDebugTraceNeverShowsTheKeys) {
  policy_.TenableIO.AccessKey = "access-0123456789abcdef";
  policy_.TenableIO.SecretKey = "secret-fedcba9876543210";
  api_.Set({.keys = "accessKey=access-0123456789abcdef; secretKey=secret-fedcba9876543210",
            .chunks = {kChunk2}});
  policy_.TenableIO.ClientDebug = true;
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_TRUE(log.Contains("/vulns/export")) << log.Text();  // the trace is there
  EXPECT_FALSE(log.Contains("secret-fedcba9876543210")) << log.Text();
  EXPECT_FALSE(log.Contains("access-0123456789abcdef")) << log.Text();
}

}  // namespace
