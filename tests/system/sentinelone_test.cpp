// The built program with the SentinelOne and public suffix integrations
// pointed at local stand-ins: a first run fetches from both and publishes the
// hosts, CVE and suffix files; a run within the interval fetches nothing and
// keeps them published from the cached data; a console that fails leaves
// the published files as they were and the integration due again.
#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/sentinelone_stand_in.h"
#include "support/vendor_system.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;
using Console = tutest::SentinelOneStandIn;

namespace {

class SentinelOneSystemTest : public tutest::VendorSystemTest {
 protected:
  void SetUp() override {
    console_.Agents({R"({"uuid": "u1", "id": "11", "computerName": "ws-1", "osName": "Linux",
             "networkInterfaces": [{"inet": ["10.0.0.5"], "physical": "aa:bb:cc:00:00:01"}]})",
                     R"({"uuid": "u2", "id": "12", "computerName": "ws-2", "osName": "Linux",
             "networkInterfaces": [{"inet": ["10.0.0.6"], "physical": "aa:bb:cc:00:00:02"}]})",
                     R"({"uuid": "u3", "id": "13", "computerName": "ws-3", "osName": "Linux",
             "networkInterfaces": [{"inet": ["10.0.0.7"], "physical": "aa:bb:cc:00:00:03"}]})"});
    console_.Rogues({R"({"id": "g1", "macAddress": "aa:bb:cc:00:00:20", "localIp": "10.0.3.1"})"});
    console_.Risks({R"({"id": "1", "cveId": "CVE-2021-1", "endpointId": "12"})"});
    console_.Start();
    suffixes_.Get(
        "/public_suffix_list.dat", [this](const httplib::Request&, httplib::Response& res) {
          ++suffix_requests_;
          res.set_content("com\nco.uk\n// ===END ICANN DOMAINS===\nblogspot.com\n", "text/plain");
        });
    suffixes_.Start();
  }

  std::string Document() const {
    return tutest::LabPolicy(
        "icann_tld:\n"
        "  enabled: true\n"
        "  interval_hours: 2\n"
        "  url: " +
            suffixes_.Url("/public_suffix_list.dat") +
            "\n"
            "sentinelone:\n"
            "  hosts_enabled: true\n"
            "  cve_enabled: true\n"
            "  interval_hours: 2\n"
            "  url: " +
            console_.Url("/console") +
            "\n"
            "  api_key: s1-test-token\n"
            "  request_limit: 2\n",
        "  input: true\n");
  }

  // Changes the SentinelOne interval in the policy's stored document, which
  // every run reloads.
  void SetInterval(int from, int to) {
    const fs::path doc = root_ / "etc/tessarine-update/configs/lab/db-config.yaml";
    std::string text = ReadFile(doc);
    const size_t section = text.find("sentinelone:");
    ASSERT_NE(section, std::string::npos) << text;
    const std::string old_line = "interval_hours: " + std::to_string(from);
    const size_t at = text.find(old_line, section);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, old_line.size(), "interval_hours: " + std::to_string(to));
    WriteFile(doc, text);
  }

  static bool Has(const tutest::BinaryRun& run, const std::string& text) {
    return (run.out + run.err).find(text) != std::string::npos;
  }

  Console console_;
  tutest::LocalServer suffixes_;
  std::atomic<int> suffix_requests_ = 0;
};

TEST_F(SentinelOneSystemTest, PublishesThenReusesCachedDataAndKeepsItWhenTheConsoleFails) {
  LoadPolicy("import", Document());

  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(console_.Count(Console::kAgents), 2);  // three agents, pages of two
  EXPECT_EQ(suffix_requests_.load(), 1);
  EXPECT_TRUE(Has(first, "Push Input files for sensor: watcher")) << first.out;
  const auto kept = Keep({"input-files/hosts_data.tsv", "input-files/cve_data.tsv"});
  const std::string& hosts = kept[0].second;
  const std::string& cves = kept[1].second;
  for (const char* row : {"10.0.0.5\taa:bb:cc:00:00:01\tws-1\tu1\t", "10.0.0.7\t",
                          "10.0.3.1\taa:bb:cc:00:00:20\t-\tg1\t"})
    EXPECT_NE(hosts.find(row), std::string::npos) << row << "\n" << hosts;
  EXPECT_NE(cves.find("10.0.0.6\tws-2\tu2\t-\t-\t-\tLinux\tSentinelOne Agents\tCVE-2021-1\n"),
            std::string::npos)
      << cves;
  EXPECT_EQ(Published("input-files/2nd_level_public_icann.dat"), "#fields\ttld\nco.uk\n");

  // Within the interval: no request, the cached files stay published.
  const size_t requests = console_.Requests().size();
  const auto second = RunWithinInterval("SentinelOne", 2, kept);
  EXPECT_TRUE(Has(second, "Using cached data for SentinelOne")) << second.out;
  EXPECT_EQ(console_.Requests().size(), requests);
  EXPECT_EQ(suffix_requests_.load(), 1);
  EXPECT_FALSE(Has(second, "Push Input files for sensor: watcher")) << second.out;
  EXPECT_TRUE(fs::exists(root_ / "var/tessarine-update/files/lab/input-files" /
                         "1st_level_public_icann.dat"));

  // Due on every run now, and the console's second agent page is garbage:
  // the run fails and the published files stay as they were.
  SetInterval(2, 0);
  console_.FailList(Console::kAgents, {.malformed = true, .from_page = 1});
  const auto failing = RunFailing(
      "querying SentinelOne: querying SentinelOne Agents: failed to download Host "
      "data: getting Hosts details from Agents: decoding page: ",
      kept);
  EXPECT_TRUE(Has(failing, "Using cached data for SentinelOne")) << failing.out;
  EXPECT_FALSE(Has(failing, "Push Input files for sensor: watcher")) << failing.out;

  // Back to a two-hour interval: the failed run left the integration
  // unsuccessful, so the next run asks the console again.
  SetInterval(0, 2);
  console_.ClearFailures();
  const int agent_requests = console_.Count(Console::kAgents);
  auto recovered = Run({"-o"});
  ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
  EXPECT_FALSE(Has(recovered, "Not processing SentinelOne")) << recovered.out;
  EXPECT_EQ(console_.Count(Console::kAgents), agent_requests + 2);
  EXPECT_EQ(Published("input-files/hosts_data.tsv"), hosts);
}

}  // namespace
