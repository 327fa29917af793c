// Axonius against a local stand-in of its REST API: the discovery gate, the
// device request and its paging, the rows of both written files, the
// still-in-process answer as the pipeline records it, and the failures that
// leave the previous files alone.
#include "integrations/axonius/axonius.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/axonius_stand_in.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "vendor_fixture.h"

namespace axon = integrations::axonius;
using nlohmann::json;

namespace {

// d-a: two interfaces with MAC and addresses, one without a MAC, one without
// addresses; a host name list, a domain with a line feed. d-b: no network
// interface counted (skipped). d-c: a host name that is a number, a domain
// with a tab.
const json kDevices = json::parse(R"([
 {"internal_axon_id":"ax-a","complex_correlation_meta":{"specific_data.data.network_interfaces":4},
  "specific_data.data.hostname":["alpha","alpha-old"],"specific_data.data.domain":"corp\nlab",
  "specific_data.data.os.type_distribution":"Windows",
  "specific_data.data.software_cves.cve_id":["CVE-2024-1001","CVE-2024-1002"],
  "specific_data.data.network_interfaces":[
    {"ips":["10.7.0.1","10.7.0.100"],"mac":"00-11-AA-BB-CC-01","manufacturer":"x"},
    {"ips":["10.7.0.2"],"mac":"00:11:aa:bb:cc:02"},
    {"ips":["10.7.0.3"],"mac":""},
    {"ips":[],"mac":"00:11:aa:bb:cc:04"}]},
 {"internal_axon_id":"ax-b","complex_correlation_meta":{"specific_data.data.network_interfaces":0},
  "specific_data.data.hostname":"beta",
  "specific_data.data.network_interfaces":[{"ips":["10.7.0.9"],"mac":"00:11:aa:bb:cc:09"}]},
 {"internal_axon_id":"ax-c","complex_correlation_meta":{"specific_data.data.network_interfaces":1},
  "specific_data.data.hostname":5,"specific_data.data.domain":["dom\tain"],
  "specific_data.data.os.type_distribution":["Linux","Other"],
  "specific_data.data.network_interfaces":[{"ips":["10.7.0.5"],"mac":"AA-BB-CC-DD-EE-05"}]}
])");

class AxoniusTest : public vendortest::VendorTest {
 protected:
  AxoniusTest() : VendorTest("Axonius") {
    SetSecondFile("hosts_data.tsv");
    auto& cfg = policy_.Axonius;
    cfg.URL = api_.Url();
    cfg.APIKey = "axon-key-0123";
    cfg.APISecret = "axon-secret-4567";
    cfg.CVEEnabled = true;
    cfg.HostsEnabled = true;
    cfg.RequestLimit = 2;
    options_.progress_fd = -1;
  }
  integrations::VendorResult Run() override { return axon::ProcessIntegration(Call(), options_); }
  std::string CVEs() const { return tutest::ReadFile(row_->Vars.FilePath); }
  std::string Hosts() const { return tutest::ReadFile(row_->Vars.FilePath2); }

  tutest::AxoniusStandIn api_;
  axon::Options options_;
};

TEST_F(AxoniusTest, WritesHostsAndCVEsFromEveryPage) {
  api_.Set({.devices = kDevices});
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();

  const auto bodies = api_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["data"]["attributes"]["page"], json::parse(R"({"offset":0,"limit":2})"));
  EXPECT_EQ(bodies[1]["data"]["attributes"]["page"], json::parse(R"({"offset":2,"limit":2})"));
  const json& attrs = bodies[0]["data"]["attributes"];
  EXPECT_EQ(bodies[0]["data"]["type"], "entity_request_schema");
  EXPECT_EQ(attrs["fields"]["devices"][0], "specific_data.data.software_cves.cve_id");
  EXPECT_EQ(attrs["fields"]["devices"].size(), 7u);
  EXPECT_EQ(attrs["source_component"], "aql");
  EXPECT_EQ(attrs["get_metadata"], true);
  EXPECT_EQ(attrs["max_field_items"], 50);

  // ip mac hostname uid cid os_version os_type status criticality machine_domain
  // machine_type desc source
  const std::string hosts = Hosts();
  EXPECT_EQ(Row(hosts, "10.7.0.1"),
            (std::vector<std::string>{"10.7.0.1", "00:11:aa:bb:cc:01", "alpha", "ax-a", "-",
                                      "Windows", "-", "-", "-", "corp, lab", "-", "-", "Axonius"}));
  EXPECT_EQ(Row(hosts, "10.7.0.2")[1], "00:11:aa:bb:cc:02");
  EXPECT_EQ(Row(hosts, "10.7.0.5"),
            (std::vector<std::string>{"10.7.0.5", "aa:bb:cc:dd:ee:05", "-", "ax-c", "-", "Linux",
                                      "-", "-", "-", "dom ain", "-", "-", "Axonius"}));
  for (const char* none : {"10.7.0.3", "10.7.0.100", "10.7.0.9"})
    EXPECT_TRUE(Row(hosts, none).empty()) << none;
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), '\n'), 4) << hosts;

  // ip hostname uid cid criticality machine_domain os_version source cve_list;
  // the domain's line feed becomes a blank in the file.
  const std::string cves = CVEs();
  for (const char* ip : {"10.7.0.1", "10.7.0.2"})
    EXPECT_EQ(Row(cves, ip),
              (std::vector<std::string>{ip, "alpha", "ax-a", "-", "-", "corp lab", "Windows",
                                        "Axonius", "CVE-2024-1001,CVE-2024-1002"}));
  EXPECT_TRUE(Row(cves, "10.7.0.5").empty());  // no CVEs
  EXPECT_EQ(std::count(cves.begin(), cves.end(), '\n'), 3) << cves;
}

TEST_F(AxoniusTest, APageSizeBelowOneAsksForAThousand) {
  api_.Set({.devices = kDevices});
  policy_.Axonius.RequestLimit = 0;
  ASSERT_TRUE(Run().success);
  ASSERT_EQ(api_.bodies().size(), 1u);
  EXPECT_EQ(api_.bodies()[0]["data"]["attributes"]["page"]["limit"], 1000);
}

TEST_F(AxoniusTest, ADiscoveryStillRunningFetchesNothing) {
  api_.Set({.discovered = false, .devices = kDevices});
  const auto result = Run();
  EXPECT_FALSE(result.success);
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.error.error().What(), axon::kStillInProcess);
  EXPECT_TRUE(api_.bodies().empty());
}

TEST_F(AxoniusTest, FailuresKeepThePreviousFiles) {
  struct Case {
    const char* name;
    tutest::AxoniusStandIn::Settings settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"second page fails",
       {.devices = kDevices, .fail_page = 2},
       "querying Axonius: failed to download devices: error resp getting device details: "},
      {"wrong secret",
       {.secret = "other", .devices = kDevices},
       "getting Axonius discovery status: status code: 401"},
      {"truncated page",
       {.devices = kDevices, .page_body = R"({"data":[{"attributes":{"internal_axon_id")"},
       "querying Axonius: failed to download devices: decoding device page: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Set(c.settings);
    ExpectFailureKeepsFiles(c.error);
  }
}

TEST_F(AxoniusTest, MissingCredentialsSendNothing) {
  policy_.Axonius.APISecret.clear();
  ExpectRefused("missing Axonius API Key or Secret for policy: lab");
  EXPECT_EQ(api_.discovery_requests(), 0);
}

TEST_F(AxoniusTest, TheDebugTraceNeverShowsTheKeyOrTheSecret) {
  api_.Set({.devices = kDevices});
  policy_.Axonius.Debug = true;
  ExpectTraceHides("/api/devices", {"axon-key-0123", "axon-secret-4567"});
}

// In the policy loop: the still-in-process answer is a wait, recorded in
// Details; the last run's time stays and the run is due again.
TEST_F(AxoniusTest, ThePipelineRecordsTheWaitWithoutAFailure) {
  for (auto& row : policy_.Integrations) row.Enabled = row.Name == "Axonius";
  const auto earlier = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1};
  row_->State.LastRun = earlier;
  row_->State.Successful = true;
  row_->IntervalHours = 0;
  api_.Set({.discovered = false, .devices = kDevices});
  tutest::CaptureLog log;
  integrations::RunSettings settings;
  settings.now = earlier + std::chrono::days(14);
  ASSERT_TRUE(integrations::RunPolicyIntegrations(policy_, settings));
  EXPECT_TRUE(log.Contains("Skipping Axonius - Discovery still in process")) << log.Text();
  EXPECT_FALSE(log.Contains("querying Axonius:")) << log.Text();
  EXPECT_EQ(row_->State.Details, "Axonius Discovery still in process");
  EXPECT_FALSE(row_->State.Successful);
  EXPECT_EQ(row_->State.LastRun, earlier);
}

}  // namespace
