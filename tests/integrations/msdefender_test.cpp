// Microsoft Defender against a local stand-in of its API and token service:
// login, paging, a token that expires mid-run, Retry-After waits and their
// limits, the rows of both written files, and the failures that leave the
// previous files alone.
#include "integrations/msdefender/msdefender.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_log.h"
#include "support/msdefender_stand_in.h"
#include "support/temp_dir.h"
#include "vendor_fixture.h"

namespace fs = std::filesystem;
namespace msd = integrations::msdefender;
using nlohmann::json;

namespace {

// Machine m-a has two addresses with a MAC address and one without; m-b's
// name carries a tab; m-c has no vulnerabilities.
const json kMachines = json::parse(R"([
 {"id":"m-a","computerDnsName":"alpha.corp","osPlatform":"Windows11","osProcessor":"x64",
  "onboardingStatus":"Onboarded","ipAddresses":[
    {"ipAddress":"10.5.0.1","macAddress":"001122334455","type":"Ethernet","operationalStatus":"Up"},
    {"ipAddress":"10.5.0.2","macAddress":"001122334466","type":"Wireless80211"},
    {"ipAddress":"fe80::1","macAddress":"","type":"SoftwareLoopback"}]},
 {"id":"m-b","computerDnsName":"beta\tbox","osPlatform":"Linux","osProcessor":"x64",
  "onboardingStatus":"Onboarded","ipAddresses":[
    {"ipAddress":"10.5.0.3","macAddress":"00AABBCCDDEE"}]},
 {"id":"m-c","computerDnsName":"gamma","osPlatform":"macOS","osProcessor":"arm64",
  "onboardingStatus":"InsufficientInfo","ipAddresses":[
    {"ipAddress":"10.5.0.4","macAddress":"0011AABB0000"}]}
])");
// The two entries of m-a are apart, so they must be gathered by machine id and not by position.
// The third entry names no machine and may not show up in any row.
const json kVulns = json::parse(R"([
 {"id":"m-a-1","cveId":"CVE-2024-21412","machineId":"m-a","fixingKbId":null,"severity":"High"},
 {"id":"m-b-1","cveId":"CVE-2024-3094","machineId":"m-b","fixingKbId":null,"severity":"Critical"},
 {"id":"x-1","cveId":"CVE-2000-0001","machineId":"","severity":"High"},
 {"id":"m-a-2","cveId":"CVE-2023-36884","machineId":"m-a","fixingKbId":"KB1","severity":"High"}
])");

class MSDefenderTest : public vendortest::VendorTest {
 protected:
  MSDefenderTest() : VendorTest("MSDefender") {
    SetSecondFile("cve_data.tsv");
    auto& cfg = policy_.MSDefender;
    cfg.ClientId = "client-1";
    cfg.ClientSecret = "secret-value-0123456789";
    cfg.TenantId = "tenant-1";
    cfg.HostsEnabled = true;
    cfg.CVEEnabled = true;
    // Pages of two make the three sample machines span more than one request.
    cfg.RequestLimit = 2;
    options_.api_url = api_.Url();
    options_.login_url = api_.Url();
    options_.progress_fd = -1;
    // Notes the wait and returns at once: the tests can check the exact seconds without spending
    // them.
    options_.sleep = [this](std::chrono::seconds s) { waits_.push_back(s.count()); };
  }
  integrations::VendorResult Run() override { return msd::ProcessIntegration(Call(), options_); }
  std::string Hosts() const { return tutest::ReadFile(row_->Vars.FilePath); }
  std::string CVEs() const { return tutest::ReadFile(row_->Vars.FilePath2); }

  tutest::MSDefenderStandIn api_;
  msd::Options options_;
  std::vector<int64_t> waits_;
};

TEST(MSDefenderFilter, JoinsTrimmedSeverities) {
  // The blanks around each name are trimmed, and "+" stands for the spaces of the filter since the
  // text goes into a URL query. An empty setting gives an empty filter, not one that matches
  // nothing.
  EXPECT_EQ(msd::SeverityFilter(" Critical , High "),
            "severity+eq+'Critical'+or+severity+eq+'High'");
  EXPECT_EQ(msd::SeverityFilter("Low"), "severity+eq+'Low'");
  EXPECT_EQ(msd::SeverityFilter(""), "");
}

TEST_F(MSDefenderTest, WritesHostsAndCVEsAcrossPagesAndAnExpiredToken) {
  // The first token serves three requests, then the service refuses it.
  api_.Set({.machines = kMachines, .vulnerabilities = kVulns, .token_uses = 3});
  // Has a blank after the comma, so the filter expected in the request below also depends on the
  // trimming.
  policy_.MSDefender.Severity = "Critical, High";
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  // One login at the start and one after the refusal: three machine requests use up the first
  // token, and the fourth request, for vulnerabilities, is turned away.
  EXPECT_EQ(api_.logins(), 2);
  EXPECT_EQ(api_.scope(), api_.Url() + "/.default");
  const std::vector<std::string> targets = api_.targets();
  ASSERT_GE(targets.size(), 4u);
  // $skip grows by the page size of 2. The page at 2 holds just the third machine, yet the page at
  // 4 is still asked for, so a short page is not taken as the end.
  EXPECT_EQ(targets[0], "/api/machines?$top=2&$skip=0");
  EXPECT_EQ(targets[1], "/api/machines?$top=2&$skip=2");
  EXPECT_EQ(targets[2], "/api/machines?$top=2&$skip=4");
  EXPECT_EQ(targets[3],
            "/api/vulnerabilities/machinesVulnerabilities?$filter=severity+eq+'Critical'+or+"
            "severity+eq+'High'&$top=2&$skip=0");  // refused: the token expired
  EXPECT_EQ(targets[4], targets[3]);               // the same page with a new token

  // ip mac hostname uid cid os_version os_type status criticality machine_domain
  // machine_type desc source
  const std::string hosts = Hosts();
  // os_version joins the platform and the processor, "Windows11" and "x64". Columns without a
  // value hold "-", which keeps the number of columns the same in each row.
  EXPECT_EQ(Row(hosts, "10.5.0.1"),
            (std::vector<std::string>{"10.5.0.1", "001122334455", "alpha.corp", "m-a", "-",
                                      "Windows11 x64", "-", "Onboarded", "-", "-", "-",
                                      "Endpoint Machine Data", "MS Defender"}));
  // The tab in the machine's name becomes a space; left in, it would start a new column and shift
  // the rest of the row.
  EXPECT_EQ(Row(hosts, "10.5.0.3")[2], "beta box");
  EXPECT_FALSE(Row(hosts, "10.5.0.2").empty());
  EXPECT_FALSE(Row(hosts, "10.5.0.4").empty());
  EXPECT_TRUE(Row(hosts, "fe80::1").empty());  // no MAC address: no row
  // One header line and four rows, one for each address with a MAC address: two of m-a, one of m-b
  // and one of m-c.
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), '\n'), 5) << hosts;

  // ip hostname uid cid criticality machine_domain os_version source cve_list
  const std::string cves = CVEs();
  // Vulnerabilities belong to the machine, so both addresses of m-a repeat the same list, joined
  // with commas.
  for (const char* ip : {"10.5.0.1", "10.5.0.2"})
    EXPECT_EQ(Row(cves, ip),
              (std::vector<std::string>{ip, "alpha.corp", "m-a", "-", "-", "-", "Windows11 x64",
                                        "MS Defender", "CVE-2024-21412,CVE-2023-36884"}));
  EXPECT_EQ(Row(cves, "10.5.0.3").back(), "CVE-2024-3094");
  EXPECT_TRUE(Row(cves, "10.5.0.4").empty());  // no vulnerabilities
  // One header line and three rows. The entry without a machine id adds no line.
  EXPECT_EQ(std::count(cves.begin(), cves.end(), '\n'), 4) << cves;
}

TEST_F(MSDefenderTest, RetryAfterWaitsAndAsksForTheSamePage) {
  api_.Set({.machines = kMachines, .vulnerabilities = kVulns, .retry_after = {"5"}});
  // Leaves only machine requests, so the first two targets can be compared directly.
  policy_.MSDefender.CVEEnabled = false;
  tutest::CaptureLog log;
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  // One refused answer, one wait of just the seconds the header named.
  EXPECT_EQ(waits_, std::vector<int64_t>{5});
  EXPECT_TRUE(log.Contains("Rate limit exceeded, retrying in 5 seconds"));
  const auto targets = api_.targets();
  // The refused request must not move $skip forward, or the first two machines would be lost
  // without an error.
  EXPECT_EQ(targets[0], targets[1]);
  EXPECT_EQ(targets[1], "/api/machines?$top=2&$skip=0");
}

// Every failure fails the run and leaves both files of the last good run.
TEST_F(MSDefenderTest, FailuresKeepThePreviousFiles) {
  struct Case {
    const char* name;
    tutest::MSDefenderStandIn::Settings settings;
    std::string error;  // the start of the run's error
  };
  // Each failure hits another stage: login, waiting, reading a page, an expired token, and the
  // second download. In the last case the machines were already fetched, and still the hosts file
  // must not be replaced. With token_uses at 0 a new login does not help, so the run has to give
  // up with 401 and not log in for ever.
  const std::vector<Case> cases = {
      {"login refused", {.client_secret = "another"}, "getting bearer token: status code: 401"},
      {"Retry-After not a number",
       {.machines = kMachines, .retry_after = {"soon"}},
       "getting machine details: failed to download Machine data: getting MS Defender machine "
       "details: invalid Retry-After header \"soon\""},
      {"Retry-After too long",
       {.machines = kMachines, .retry_after = {"86400"}},
       "getting machine details: failed to download Machine data: getting MS Defender machine "
       "details: Retry-After of 86400 seconds is longer than 300 seconds"},
      {"rate limited for ever",
       {.machines = kMachines, .retry_after = {"1", "1", "1", "1"}},
       "getting machine details: failed to download Machine data: getting MS Defender machine "
       "details: rate limit still exceeded after 3 waits"},
      {"truncated page",
       {.machines = kMachines, .machines_body = R"({"value":[{"id":"m-a")"},
       "getting machine details: failed to download Machine data: getting MS Defender machine "
       "details: unmarshaling machines response: "},
      {"token never accepted",
       {.machines = kMachines, .token_uses = 0},
       "getting machine details: failed to download Machine data: status code: 401"},
      {"vulnerabilities refused",
       {.machines = kMachines, .vulnerabilities_status = 500},
       "getting machine vulnerabilities: failed to download Vulnerabilities data: status code: "
       "500"},
  };
  // Fits the case with four "1" headers: three waits are allowed and the fourth refusal ends the
  // run. The limit of 300 seconds for a single wait is a separate one.
  options_.max_rate_waits = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Set(c.settings);
    ExpectFailureKeepsFiles(c.error);
  }
}

TEST_F(MSDefenderTest, NoMachinesWritesNeitherFile) {
  // Vulnerabilities are offered but no machines, so there is no address to write a row for. The
  // run still counts as a success.
  api_.Set({.vulnerabilities = kVulns});
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_FALSE(fs::exists(row_->Vars.FilePath));
  EXPECT_FALSE(fs::exists(row_->Vars.FilePath2));
}

TEST_F(MSDefenderTest, MissingCredentialsSendNothing) {
  policy_.MSDefender.ClientSecret.clear();
  ExpectRefused("missing MS Defender Client ID or Secret for policy: lab");
  EXPECT_EQ(api_.logins(), 0);
}

TEST_F(MSDefenderTest, TheDebugTraceNeverShowsTheSecretOrTheToken) {
  api_.Set({.machines = kMachines, .vulnerabilities = kVulns});
  policy_.MSDefender.Debug = true;
  // The first hidden text has to stay equal to the ClientSecret set in the fixture; otherwise the
  // test would search for something that is never used and pass without meaning.
  ExpectTraceHides("/api/machines", {"secret-value-0123456789", "token-1"});
}

}  // namespace
