// SentinelOne: decoding and mapping of the console's answers, and whole runs
// against the local stand-in console: cursor paging, Network Discovery or
// rogue devices, CVEs joined to agent hosts, the page size, an empty
// console, missing credentials, and failures (401 not retried, 429/500
// retried, a malformed or cut-off page, a time-out) that leave the files of
// the last good run as they were. Last, the pipeline's handling of the
// outcome: recorded on success, marked unsuccessful with the cached files
// merged on failure.
#include "integrations/sentinelone/sentinelone.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encryption/encryption.h"
#include "helpers/paths.h"
#include "integrations/sentinelone/answers.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/sentinelone_stand_in.h"
#include "support/temp_dir.h"
#include "support/vendor_rows.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace s1 = integrations::sentinelone;
using Console = tutest::SentinelOneStandIn;

namespace {

// Three retries after the first try, so a list that keeps failing is asked four times; the failure
// test counts on this. The waits are a few milliseconds to keep the retrying tests quick.
const integrations::RetryPolicy kShortWaits{3, 1ms, 4ms};

// The data rows of a Zeek input file (header lines dropped).
std::vector<std::string> Rows(const fs::path& path) {
  std::istringstream in(tutest::ReadFile(path));
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("#")) rows.push_back(line);
  return rows;
}

// ---- Decoding and mapping -------------------------------------------------------

TEST(SentinelOneAnswers, AgentInterfacesWithAddressAndMACBecomeHostsAndCVEStubs) {
  // The first agent holds decoys: activeDirectory repeats computerName and uuid, and locations
  // repeats inet and physical, so a decoder that matched key names at any depth would pick up
  // wrong values. Its id is a number while the others are strings; both forms must decode.
  auto page = s1::DecodeAgents(R"({"data": [
    {"uuid": "u1", "id": 11, "computerName": "ws-1", "domain": "corp", "osName": "Windows 10",
     "osType": "windows", "machineType": "laptop", "isActive": true, "lastIpToMgmt": null,
     "activeDirectory": {"computerName": "not-this", "uuid": "nor-this"},
     "locations": [{"id": "7", "inet": ["192.0.2.1"], "physical": "aa:bb:cc:00:00:99"}],
     "networkInterfaces": [{"inet": ["10.0.0.5", "fe80::1"], "physical": "aa:bb:cc:00:00:01"},
                           {"inet": ["10.0.1.5"], "physical": "00:00:00:00:00:00"},
                           {"inet": [], "physical": "aa:bb:cc:00:00:09"}]},
    {"uuid": "u2", "id": "12", "computerName": "srv-2", "networkInterfaces": [
       {"inet": ["10.0.0.7"], "physical": "aa:bb:cc:00:00:02"},
       {"inet": ["192.168.1.7"], "physical": "aa:bb:cc:00:00:03"}]},
    {"uuid": "u3", "id": "13", "computerName": "no-mac",
     "networkInterfaces": [{"inet": ["10.0.0.8"], "physical": ""}, {"inet": ["10.0.0.9"]}]}
  ], "pagination": {"nextCursor": "abc", "totalItems": 40}})");
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_EQ(page->next_cursor, "abc");
  EXPECT_EQ(page->total_items, 40);

  std::vector<integrations::HostData> hosts;
  std::vector<integrations::CVEdata> stubs;
  s1::MapAgents(page->data, hosts, &stubs);
  ASSERT_EQ(hosts.size(), 3u);
  // The whole struct is compared, so fields not named here must still have their defaults. Status,
  // Desc and Source are set by the mapping; the JSON holds no such values.
  EXPECT_EQ(hosts[0], (integrations::HostData{.IP = "10.0.0.5",
                                              .MAC = "aa:bb:cc:00:00:01",
                                              .Hostname = "ws-1",
                                              .HostUID = "u1",
                                              .MachineDomain = "corp",
                                              .MachineType = "laptop",
                                              .OS_Version = "Windows 10",
                                              .OS_Type = "windows",
                                              .Status = "Secured",
                                              .Desc = "Endpoint Host Data",
                                              .Source = "SentinelOne Agents"}));
  EXPECT_EQ(hosts[1].IP, "10.0.0.7");
  EXPECT_EQ(hosts[2].IP, "192.168.1.7");
  EXPECT_EQ(hosts[2].HostUID, "u2");
  // One stub per host row; the agent without a usable MAC has none.
  ASSERT_EQ(stubs.size(), 3u);
  // HostID is text even though the JSON had the number 11. It is the key that risks are later
  // matched on, so both sides must use the same form.
  EXPECT_EQ(stubs[0], (integrations::CVEdata{.IP = "10.0.0.5",
                                             .Hostname = "ws-1",
                                             .HostUID = "u1",
                                             .HostID = "11",
                                             .MachineDomain = "corp",
                                             .OSVersion = "Windows 10",
                                             .Source = "SentinelOne Agents"}));
  // stubs[1] and stubs[2] are the two interfaces of u2, so they share the HostID 12.
  EXPECT_EQ(stubs[2].HostID, "12");

  // Without CVEs wanted no stubs are made.
  std::vector<integrations::HostData> only_hosts;
  // A null stub pointer is allowed and means that no CVEs are wanted; the host rows must not
  // depend on it.
  s1::MapAgents(page->data, only_hosts, nullptr);
  EXPECT_EQ(only_hosts, hosts);
}

TEST(SentinelOneAnswers, DiscoveredAndRogueDevicesNeedAMACAndAnAddress) {
  // Unlike an agent's interface, a device gives one row per address: r1 has two, r2 none because
  // of its all-zero MAC, and r3 one, three in all.
  auto discovered = s1::DecodeDiscoveredDevices(R"({"data": [
    {"id": "r1", "managedState": "Unsecured", "macAddress": "aa:bb:cc:00:00:10", "domain": "lab",
     "hostnames": ["printer-1", "alias"], "osVersion": "Linux",
     "ipAddresses": ["10.0.2.1", "10.0.2.2"]},
    {"id": "r2", "macAddress": "00:00:00:00:00:00", "ipAddresses": ["10.0.2.9"]},
    {"id": "r3", "managedState": "Unknown", "macAddress": "aa:bb:cc:00:00:11", "hostnames": [],
     "ipAddresses": ["10.0.2.3"]}
  ], "pagination": {"nextCursor": null, "totalItems": 3}})");
  ASSERT_TRUE(discovered) << discovered.error().What();
  // A null cursor decodes to an empty string, the same as having no next page.
  EXPECT_EQ(discovered->next_cursor, "");
  std::vector<integrations::HostData> hosts;
  s1::MapDiscoveredDevices(discovered->data, hosts);
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[1], (integrations::HostData{.IP = "10.0.2.2",
                                              .MAC = "aa:bb:cc:00:00:10",
                                              .Hostname = "printer-1",
                                              .HostUID = "r1",
                                              .MachineDomain = "lab",
                                              .OS_Version = "Linux",
                                              .Status = "Unsecured",
                                              .Desc = "Endpoint Host Data",
                                              .Source = "SentinelOne Network Discovery"}));
  // An empty name list gives "-", while r1 above takes the first of its names and ignores "alias".
  EXPECT_EQ(hosts[2].Hostname, "-");
  EXPECT_EQ(hosts[2].Status, "Unknown");

  // A rogue device has a single localIp in place of a list. It needs both that and a MAC: g2 lacks
  // the address and g3 the MAC, so g1 alone remains.
  auto rogues = s1::DecodeRogues(R"({"data": [
    {"id": "g1", "macAddress": "aa:bb:cc:00:00:20", "hostnames": [], "osVersion": "iOS",
     "localIp": "10.0.3.1"},
    {"id": "g2", "macAddress": "aa:bb:cc:00:00:21", "hostnames": ["phone"]},
    {"id": "g3", "macAddress": "", "localIp": "10.0.3.3"}
  ], "pagination": {"totalItems": 3}})");
  ASSERT_TRUE(rogues) << rogues.error().What();
  // Emptied so that the count below is of rogue devices alone.
  hosts.clear();
  s1::MapRogues(rogues->data, hosts);
  ASSERT_EQ(hosts.size(), 1u);
  // No Status is named, so it must keep its default: rogue answers carry no managed state. The
  // Source text is compared letter for letter, here and in the file rows and error texts below.
  EXPECT_EQ(hosts[0], (integrations::HostData{.IP = "10.0.3.1",
                                              .MAC = "aa:bb:cc:00:00:20",
                                              .Hostname = "-",
                                              .HostUID = "g1",
                                              .OS_Version = "iOS",
                                              .Desc = "Endpoint Host Data",
                                              .Source = "SentinelOne Rouges"}));
}

TEST(SentinelOneAnswers, RisksFillTheStubsOfTheirEndpointInArrivalOrder) {
  // Endpoint 12 comes once as a number and once as a string and must end up under one key. Its two
  // risks name the same CVE, and 999 belongs to no stub.
  auto risks = s1::DecodeRisks(R"({"data": [
    {"id": "1", "cveId": "CVE-2021-1", "endpointId": "11"},
    {"id": "2", "cveId": "CVE-2021-2", "endpointId": 12},
    {"id": "3", "cveId": "CVE-2021-3", "endpointId": "11"},
    {"id": "4", "cveId": "CVE-2021-2", "endpointId": "12"},
    {"id": "5", "cveId": "CVE-2021-9", "endpointId": "999"}
  ], "pagination": {"nextCursor": null, "totalItems": 5}})");
  ASSERT_TRUE(risks) << risks.error().What();
  s1::EndpointCVEs cves;
  cves.Add(risks->data);
  const std::vector<integrations::CVEdata> stubs = {
      {.IP = "10.0.0.5", .HostID = "11"},
      {.IP = "10.0.0.6", .HostID = "10"},  // no risks: dropped
      {.IP = "10.0.0.7", .HostID = "12"},
      {.IP = "10.0.0.8", .HostID = "11"},
  };
  // Fill() goes by the stubs, not by the risks: the result keeps their order, drops HostID 10 for
  // want of risks, and gives both stubs of host 11 the full list. A repeated CVE is not merged, so
  // host 12 shows CVE-2021-2 twice.
  const std::vector<integrations::CVEdata> filled = cves.Fill(stubs);
  ASSERT_EQ(filled.size(), 3u);
  EXPECT_EQ(filled[0].CVE_List, "CVE-2021-1,CVE-2021-3");
  EXPECT_EQ(filled[1].IP, "10.0.0.7");
  EXPECT_EQ(filled[1].CVE_List, "CVE-2021-2,CVE-2021-2");
  EXPECT_EQ(filled[2].IP, "10.0.0.8");
  EXPECT_EQ(filled[2].CVE_List, "CVE-2021-1,CVE-2021-3");
}

TEST(SentinelOneAnswers, BodiesThatAreNoPageAreErrors) {
  // Besides text that is no JSON or is cut off, these are valid JSON of the wrong shape: data as
  // an object, data missing, list items that are not objects, and an array at the top. An empty
  // page needs a real empty list, so a missing one cannot pass for "nothing new".
  for (const char* body :
       {"", "<html>Bad gateway</html>", R"({"data": [{"uuid": "u1", "networkInter)",
        R"({"data": {"uuid": "u1"}})", R"({"pagination": {}})", R"({"data": [1, 2]})", "[]"}) {
    SCOPED_TRACE(body);
    auto page = s1::DecodeAgents(body);
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().What().starts_with("decoding page: ")) << page.error().What();
  }
  EXPECT_EQ(s1::DecodeNetworkDiscoveryEnabled(R"({"data": {"enabled": true}})").value(), true);
  // A settings answer without the flag counts as discovery being off, while a body that is not
  // JSON is an error.
  EXPECT_EQ(s1::DecodeNetworkDiscoveryEnabled(R"({"data": {"accountId": "1"}})").value(), false);
  EXPECT_FALSE(s1::DecodeNetworkDiscoveryEnabled("not json"));
}

// ---- Runs against the stand-in console --------------------------------------------

std::string AgentJSON(const std::string& uuid, const std::string& id, const std::string& ip,
                      const std::string& mac) {
  // The id also makes the computer name, so agent 11 is "host-11" in the expected rows. The parts
  // are joined without escaping, so pass plain text.
  return R"({"uuid": ")" + uuid + R"(", "id": ")" + id + R"(", "computerName": "host-)" + id +
         R"(", "domain": "corp", "osName": "Linux", "osType": "linux", "machineType": "server",
            "networkInterfaces": [{"inet": [")" +
         ip + R"("], "physical": ")" + mac + R"("}]})";
}

// Runs the vendor's step against a local console with a fixed population. The expected rows, page
// counts and request counts of the tests follow from the lists in SetUp(), so a change there
// reaches nearly all of them.
class SentinelOneRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five agents (three pages of two), three devices of each kind, risks
    // for three agents and one unknown endpoint.
    console_.Agents({AgentJSON("u1", "11", "10.0.0.5", "aa:bb:cc:00:00:01"),
                     AgentJSON("u2", "12", "10.0.0.7", "aa:bb:cc:00:00:02"),
                     AgentJSON("u3", "13", "10.0.0.8", "00:00:00:00:00:00"),
                     AgentJSON("u4", "14", "9.1.1.1", "aa:bb:cc:00:00:04"),
                     AgentJSON("u5", "15", "10.0.0.10", "aa:bb:cc:00:00:05")});
    // One device of each kind is unusable: r2 has no MAC and, among the rogues, g2 has no address.
    // Either source therefore adds two rows to the hosts file.
    console_.DiscoveredDevices(
        {R"({"id": "r1", "managedState": "Unsecured", "macAddress": "aa:bb:cc:00:00:10",
             "hostnames": ["printer"], "ipAddresses": ["10.0.2.1"]})",
         R"({"id": "r2", "managedState": "Unknown", "macAddress": "", "ipAddresses": ["10.0.2.2"]})",
         R"({"id": "r3", "managedState": "Unsupported", "macAddress": "aa:bb:cc:00:00:11",
             "ipAddresses": ["10.0.2.3"]})"});
    console_.Rogues({R"({"id": "g1", "macAddress": "aa:bb:cc:00:00:20", "localIp": "10.0.3.1"})",
                     R"({"id": "g2", "macAddress": "aa:bb:cc:00:00:21"})",
                     R"({"id": "g3", "macAddress": "aa:bb:cc:00:00:22", "localIp": "10.0.3.3"})"});
    // With two risks to a page, those of agent 11 fall on the first and second page, so its CVE
    // list comes out whole only if risks are gathered across pages.
    console_.Risks({R"({"id": "1", "cveId": "CVE-2021-1", "endpointId": "11"})",
                    R"({"id": "2", "cveId": "CVE-2021-2", "endpointId": "15"})",
                    R"({"id": "3", "cveId": "CVE-2021-3", "endpointId": "11"})",
                    R"({"id": "4", "cveId": "CVE-2021-4", "endpointId": "13"})",
                    R"({"id": "5", "cveId": "CVE-2021-5", "endpointId": "777"})"});
    console_.Start();

    policy_ = storage::NewPolicy("lab");
    storage::SentinelOneConfiguration& s = policy_.SentinelOne;
    s.HostsEnabled = true;
    s.CVEEnabled = true;
    // The address carries a path of its own, yet the request paths are compared whole with the
    // console's list paths, so that extra path must not end up in the requests.
    s.URL = console_.Url("/console/path?ignored=1");
    s.APIKey = "s1-test-token";
    // Two to a page makes three pages of the five agents, two of the three devices and three of
    // the five risks. The request counts in the tests rest on this.
    s.RequestLimit = 2;
    s.HostsFilename = "hosts_data.tsv";
    s.CVEFilename = "cve_data.tsv";
    storage::IntegrationDetails& row = Row();
    row.Enabled = true;
    // The row's second file is the CVE output. Its path is built from the row's own directory, so
    // both outputs lie side by side.
    row.Vars.FileName2 = "cve_data.tsv";
    row.Vars.FilePath2 = (fs::path(row.Vars.Dir) / "cve_data.tsv").string();
    // One second is the limit that the slow-console case exceeds with its delay of 1500ms; raising
    // it past that would let the answer through.
    settings_.timeouts.http_seconds = 1;
    settings_.retry = kShortWaits;
  }

  // A reference into policy_, so changes made through it take effect in the next run.
  storage::IntegrationDetails& Row() { return tutest::IntegrationRow(policy_, "SentinelOne"); }
  fs::path HostsFile() { return Row().Vars.FilePath; }
  fs::path CVEFile() { return Row().Vars.FilePath2; }
  fs::path WorkingInput(const std::string& name) const {
    return tu::GetPaths().PolicyWorkingDir("lab") / "input" / name;
  }

  // Calls the vendor's step directly, without the pipeline around it; the last test alone goes
  // through RunPolicyIntegrations.
  integrations::VendorResult Run() {
    return s1::ProcessIntegration({policy_, Row(), settings_}, -1);
  }

  // Agents in the console's order. u3 is missing because its MAC is all zeros, while u4 shows that
  // a public address is kept like a private one. Columns without a value hold "-".
  static const std::vector<std::string>& AgentHostRows() {
    static const std::vector<std::string> rows = {
        "10.0.0.5\taa:bb:cc:00:00:01\thost-11\tu1\t-\tLinux\tlinux\tSecured\t-\tcorp\tserver\t"
        "Endpoint Host Data\tSentinelOne Agents",
        "10.0.0.7\taa:bb:cc:00:00:02\thost-12\tu2\t-\tLinux\tlinux\tSecured\t-\tcorp\tserver\t"
        "Endpoint Host Data\tSentinelOne Agents",
        "9.1.1.1\taa:bb:cc:00:00:04\thost-14\tu4\t-\tLinux\tlinux\tSecured\t-\tcorp\tserver\t"
        "Endpoint Host Data\tSentinelOne Agents",
        "10.0.0.10\taa:bb:cc:00:00:05\thost-15\tu5\t-\tLinux\tlinux\tSecured\t-\tcorp\tserver\t"
        "Endpoint Host Data\tSentinelOne Agents"};
    return rows;
  }

  // Members are built from top to bottom and destroyed in reverse, so the private root is there
  // before the console and policy and outlasts them.
  tutest::PrivateRoot root_;
  Console console_;
  storage::PolicyCFG policy_;
  integrations::RunSettings settings_;
};

TEST_F(SentinelOneRun, FollowsCursorsAndWritesHostsThenCVEsOfAgentHosts) {
  struct Case {
    bool discovery;
    std::vector<std::string> device_rows;
    const char* start_line;
  };
  // The second case runs over the files of the first. Its exact comparison therefore also shows
  // that a run replaces the hosts file: rows of the discovered devices left behind would make it
  // fail.
  const Case cases[] = {
      {true,
       {"10.0.2.1\taa:bb:cc:00:00:10\tprinter\tr1\t-\t-\t-\tUnsecured\t-\t-\t-\tEndpoint Host "
        "Data\tSentinelOne Network Discovery",
        "10.0.2.3\taa:bb:cc:00:00:11\t-\tr3\t-\t-\t-\tUnsupported\t-\t-\t-\tEndpoint Host "
        "Data\tSentinelOne Network Discovery"},
       "** start fetching host details from SentinelOne Network Discovery **"},
      {false,
       {"10.0.3.1\taa:bb:cc:00:00:20\t-\tg1\t-\t-\t-\t-\t-\t-\t-\tEndpoint Host "
        "Data\tSentinelOne Rouges",
        "10.0.3.3\taa:bb:cc:00:00:22\t-\tg3\t-\t-\t-\t-\t-\t-\t-\tEndpoint Host "
        "Data\tSentinelOne Rouges"},
       "** start fetching host details from SentinelOne Rouges **"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.discovery ? "Network Discovery" : "rogues");
    console_.NetworkDiscovery(c.discovery);
    // The console keeps the requests of both cases, so the check below starts at this index to see
    // those of the current run.
    const size_t before = console_.Requests().size();
    tutest::CaptureLog log;
    const integrations::VendorResult result = Run();
    // result.error is true when there is no error, so ASSERT_TRUE means the run went well and
    // ASSERT_FALSE, in other tests, that it failed.
    ASSERT_TRUE(result.error) << result.error.error().What();
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(log.Contains(c.start_line)) << log.Text();

    std::vector<std::string> hosts = AgentHostRows();
    hosts.insert(hosts.end(), c.device_rows.begin(), c.device_rows.end());
    EXPECT_EQ(Rows(HostsFile()), hosts);
    // Agents 11 and 15 have risks; 13 has no usable interface, 777 is unknown.
    EXPECT_EQ(Rows(CVEFile()),
              (std::vector<std::string>{
                  "10.0.0.5\thost-11\tu1\t-\t-\tcorp\tLinux\tSentinelOne Agents\tCVE-2021-1,CVE-"
                  "2021-3",
                  "10.0.0.10\thost-15\tu5\t-\t-\tcorp\tLinux\tSentinelOne Agents\tCVE-2021-2"}));
    // Both files are merged into the policy's working input.
    EXPECT_EQ(Rows(WorkingInput("cve_data.tsv")), Rows(CVEFile()));

    // Every request was authenticated; each list was read page by page, the
    // first page without a cursor.
    const std::vector<Console::Request> requests = console_.Requests();
    std::vector<std::string> paths;
    for (size_t i = before; i < requests.size(); ++i) {
      const Console::Request& r = requests[i];
      EXPECT_EQ(r.authorization, "Bearer s1-test-token");
      // The suffix marks a request that carried a cursor, which lets one list of strings show both
      // the order of the calls and where each list began.
      paths.push_back(r.path + (r.query.count("cursor") ? "+cursor" : ""));
      // The settings request is not a paged list, so no limit is looked up for it.
      if (r.path != Console::kSettings) {
        EXPECT_EQ(r.query.find("limit")->second, "2");
      }
      if (r.path == Console::kRanger) {
        EXPECT_EQ(r.query.find("managedStates")->second, "Unknown,Unsecured,Unsupported");
      }
    }
    const std::string devices = c.discovery ? Console::kRanger : Console::kRogues;
    const std::string agents = Console::kAgents;
    const std::string risks = Console::kRisks;
    // The settings answer comes after the agents and decides which device list is read. The risks
    // come last and are joined to the agents' stubs. Three, one, two and three requests make nine.
    EXPECT_EQ(paths, (std::vector<std::string>{agents, agents + "+cursor", agents + "+cursor",
                                               Console::kSettings, devices, devices + "+cursor",
                                               risks, risks + "+cursor", risks + "+cursor"}));
  }
}

TEST_F(SentinelOneRun, CVEsAloneListAgentsAndRisksButNoDevicesAndNoHostsFile) {
  // Agents are still listed with hosts off, because the CVE rows take their addresses and names
  // from them.
  policy_.SentinelOne.HostsEnabled = false;
  const integrations::VendorResult result = Run();
  ASSERT_TRUE(result.error) << result.error.error().What();
  EXPECT_EQ(Rows(CVEFile()).size(), 2u);
  EXPECT_FALSE(fs::exists(HostsFile()));
  // Counts cannot be negative, so a sum of zero means that none of the three was asked.
  EXPECT_EQ(console_.Count(Console::kSettings) + console_.Count(Console::kRanger) +
                console_.Count(Console::kRogues),
            0);
  EXPECT_EQ(console_.Count(Console::kAgents), 3);

  // With neither output on, nothing is asked at all.
  policy_.SentinelOne.CVEEnabled = false;
  const size_t before = console_.Requests().size();
  EXPECT_TRUE(Run().success);
  EXPECT_EQ(console_.Requests().size(), before);
}

TEST_F(SentinelOneRun, AnEmptyConsoleWritesHeadersOnlyAndLimitZeroAsksAThousand) {
  console_.Agents({});
  console_.Rogues({});
  console_.Risks({});
  policy_.SentinelOne.RequestLimit = 0;
  tutest::CaptureLog log;
  const integrations::VendorResult result = Run();
  ASSERT_TRUE(result.error) << result.error.error().What();
  EXPECT_TRUE(log.Contains(" No new Hosts to download")) << log.Text();
  EXPECT_TRUE(log.Contains(" No new CVE to download")) << log.Text();
  EXPECT_TRUE(Rows(HostsFile()).empty());
  EXPECT_TRUE(Rows(CVEFile()).empty());
  // Rows() hides header lines, so the header is looked for in the raw text; a merge later still
  // finds a well-formed file even though there was no data.
  EXPECT_NE(tutest::ReadFile(HostsFile()).find("#fields\tip\tmac\t"), std::string::npos);
  for (const Console::Request& r : console_.Requests())
    if (r.path != Console::kSettings) {
      EXPECT_EQ(r.query.find("limit")->second, "1000") << r.path;
    }
}

TEST_F(SentinelOneRun, MissingCredentialsNamePolicyAndSendNothing) {
  struct Case {
    std::string url, key, encrypted, error;
  };
  // The first case has a usable key and the second a usable URL, so each error can come from one
  // gap only. The third value is proper hex, 32 bytes long, and must therefore fail in the
  // decryption and not earlier.
  const Case cases[] = {
      {"", "s1-test-token", "", "missing SentinelOne URL for policy: lab"},
      {console_.Url(), "", "", "missing SentinelOne API Key for policy: lab"},
      {console_.Url(), "", std::string(64, 'a'),
       "reading the SentinelOne API Key: decrypting encrypted_api_key: message authentication "
       "failed"},
  };
  // The encrypted case expects its error from the decryption itself, so the directory of the
  // master key file has to exist before the run.
  fs::create_directories(tu::GetPaths().MasterKeyFile().parent_path());
  for (const Case& c : cases) {
    policy_.SentinelOne.URL = c.url;
    policy_.SentinelOne.APIKey = c.key;
    policy_.SentinelOne.EncryptedAPIKey = c.encrypted;
    const integrations::VendorResult result = Run();
    ASSERT_FALSE(result.error);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error.error().What(), c.error);
  }
  EXPECT_TRUE(console_.Requests().empty());
  EXPECT_FALSE(fs::exists(HostsFile()));
}

TEST_F(SentinelOneRun, TheKeyMayBeGivenEncrypted) {
  fs::create_directories(tu::GetPaths().MasterKeyFile().parent_path());
  // Sealed after the key directory exists and under the same private root as the run below, so
  // both use one master key.
  auto sealed = encryption::Encrypt("s1-test-token");
  ASSERT_TRUE(sealed);
  // With the clear key left in place the run could succeed without decrypting anything.
  policy_.SentinelOne.APIKey.clear();
  policy_.SentinelOne.EncryptedAPIKey = encryption::HexEncode(*sealed);
  const integrations::VendorResult result = Run();
  ASSERT_TRUE(result.error) << result.error.error().What();
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(fs::exists(HostsFile()));
}

TEST_F(SentinelOneRun, FailuresLeaveTheFilesOfTheLastGoodRun) {
  ASSERT_TRUE(Run().success);
  // Both files are kept as raw text, so the later comparison covers headers as well as rows.
  const std::string good_hosts = tutest::ReadFile(HostsFile());
  const std::string good_cves = tutest::ReadFile(CVEFile());
  // What a run that went on in spite of the failure would write differs.
  console_.Agents({AgentJSON("u9", "19", "10.9.9.9", "aa:bb:cc:00:00:99")});

  // `arrange` sets up one failure, `error_start` is how the error text must begin, and `requests`
  // is how many requests the run may add on `list`, which shows whether the failure was retried.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error_start;
    const char* list;  // requests counted on this list
    int requests;
  };
  // Refusals and answers that arrive whole but do not decode are not retried: 1 request for the
  // 401, and 2 for the malformed page, a good first page plus one bad one. Server errors, cut-off
  // bodies and time-outs use up all four tries, so the second risk page costs 1 + 4 = 5.
  const Case cases[] = {
      {"401 is not retried", [&] { policy_.SentinelOne.APIKey = "revoked"; },
       "querying SentinelOne Agents: failed to download Host data: getting Hosts details from "
       "Agents: {\"errors\": [{\"code\": 4010010",
       Console::kAgents, 1},
      {"500 on every try of the second risk page",
       [&] { console_.FailList(Console::kRisks, {.status = 500, .from_page = 1}); },
       "querying SentinelOne application risks CVE: failed to download CVE data from Application "
       "Management Risks: getting CVE details from Application Risk: {\"errors\"",
       Console::kRisks, 1 + 4},
      {"a malformed rogue page",
       [&] { console_.FailList(Console::kRogues, {.malformed = true, .from_page = 1}); },
       "querying SentinelOne Rouges: failed to download Host data: getting Hosts details from "
       "Rouges: decoding page: ",
       Console::kRogues, 2},
      {"a page cut off before its end",
       [&] { console_.FailList(Console::kAgents, {.truncated = true}); },
       "querying SentinelOne Agents: failed to download Host data: getting Hosts details from "
       "Agents: GET ",
       Console::kAgents, 4},
      {"a console that does not answer in time",
       [&] { console_.FailList(Console::kRisks, {.delay = 1500ms}); },
       "querying SentinelOne application risks CVE: failed to download CVE data from Application "
       "Management Risks: getting CVE details from Application Risk: GET ",
       Console::kRisks, 4},
      {"a refused settings request only means rogues",
       [&] {
         // Discovery is on, but the settings request is refused with 403, so the run must carry on
         // with rogues. Failing that list with 404 makes the error name the source chosen, and the
         // zero count on the discovery list shows that it was left alone.
         console_.NetworkDiscovery(true, 403);
         console_.FailList(Console::kRogues, {.status = 404});
       },
       "querying SentinelOne Rouges: ", Console::kRanger, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything a case may have changed is put back before the next one is arranged, so failures
    // do not add up and the order of the cases does not matter.
    policy_.SentinelOne.APIKey = "s1-test-token";
    console_.ClearFailures();
    console_.NetworkDiscovery(false);
    c.arrange();
    // The console counts on through all runs, the good first one included, so the difference is
    // what tells.
    const int before = console_.Count(c.list);
    const integrations::VendorResult result = Run();
    ASSERT_FALSE(result.error);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.error.error().What().starts_with(c.error_start))
        << result.error.error().What();
    EXPECT_EQ(console_.Count(c.list) - before, c.requests);
    // This holds for the risk failures too, where agents and devices were already read in full:
    // the hosts file may not change unless the CVE part succeeds as well.
    EXPECT_EQ(tutest::ReadFile(HostsFile()), good_hosts);
    EXPECT_EQ(tutest::ReadFile(CVEFile()), good_cves);
  }
}

TEST_F(SentinelOneRun, RetriedAnswersThatRecoverGiveAWholeRun) {
  // The second agent page is refused twice and then answers, so three pages cost 3 + 2 requests;
  // one failed try on the risks makes 3 + 1. Both stay within the three retries.
  console_.FailList(Console::kAgents, {.status = 429, .from_page = 1, .times = 2});
  console_.FailList(Console::kRisks, {.status = 500, .times = 1});
  const integrations::VendorResult result = Run();
  ASSERT_TRUE(result.error) << result.error.error().What();
  EXPECT_EQ(console_.Count(Console::kAgents), 3 + 2);
  EXPECT_EQ(console_.Count(Console::kRisks), 3 + 1);
  // Four agents and two rogue devices, six rows: a page that was asked again must not add its rows
  // twice.
  EXPECT_EQ(Rows(HostsFile()).size(), AgentHostRows().size() + 2);
  EXPECT_EQ(Rows(CVEFile()).size(), 2u);
}

TEST_F(SentinelOneRun, FilesOfOtherNamesAreRemovedBackupsKept) {
  // A leftover such as the output of an earlier file name goes with the next good run, while the
  // .bak file stays although it is not one of the two current outputs.
  tutest::WriteFile(fs::path(Row().Vars.Dir) / "old_hosts.tsv", "#fields\tip\n");
  tutest::WriteFile(fs::path(Row().Vars.Dir) / "hosts_data.tsv.bak", "#fields\tip\n");
  ASSERT_TRUE(Run().success);
  EXPECT_FALSE(fs::exists(fs::path(Row().Vars.Dir) / "old_hosts.tsv"));
  EXPECT_TRUE(fs::exists(fs::path(Row().Vars.Dir) / "hosts_data.tsv.bak"));
  EXPECT_TRUE(fs::exists(HostsFile()));
  EXPECT_TRUE(fs::exists(CVEFile()));
}

TEST_F(SentinelOneRun, ThePipelineRecordsSuccessAndMarksFailureWithCachedFilesMerged) {
  // The other integrations are switched off so that the pipeline runs this one alone.
  for (auto& row : policy_.Integrations)
    if (row.Name != "SentinelOne") row.Enabled = false;
  Row().IntervalHours = 2;
  // The clock is fixed so that LastRun can be compared exactly and the next run placed by hand.
  settings_.now = storage::Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 5));
  ASSERT_TRUE(integrations::RunPolicyIntegrations(policy_, settings_));
  EXPECT_TRUE(Row().State.Successful);
  EXPECT_EQ(Row().State.LastRun, settings_.now);
  const std::vector<std::string> good_hosts = Rows(HostsFile());

  // Three hours later (due) the console refuses the key: the run is marked
  // unsuccessful, keeps its last run time, and the kept files are merged.
  const storage::Time first = settings_.now;
  // Three hours is more than the interval of two, so the row is due and the console is really
  // asked.
  settings_.now += 3h;
  // The first run merged its files here. With them gone, what is found below must have been put
  // there by the failed run from the kept files.
  fs::remove_all(tu::GetPaths().PolicyWorkingDir("lab") / "input");
  policy_.SentinelOne.APIKey = "revoked";
  tutest::CaptureLog log;
  // A failing vendor does not fail the pipeline: the call still succeeds, and the failure shows in
  // the log and in the row's state.
  ASSERT_TRUE(integrations::RunPolicyIntegrations(policy_, settings_));
  EXPECT_TRUE(log.Contains("querying SentinelOne: querying SentinelOne Agents: ")) << log.Text();
  EXPECT_TRUE(log.Contains("Using cached data for SentinelOne")) << log.Text();
  EXPECT_FALSE(Row().State.Successful);
  // Keeping the time of the last good run means that a failed run does not pass for a fresh one.
  EXPECT_EQ(Row().State.LastRun, first);
  EXPECT_EQ(Rows(WorkingInput("hosts_data.tsv")), good_hosts);
  EXPECT_EQ(Rows(WorkingInput("cve_data.tsv")), Rows(CVEFile()));
}

}  // namespace
