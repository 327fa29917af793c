// Microsoft Defender in the built program: a policy whose API and token
// service are a local stand-in (addresses from
// TESSARINE_UPDATE_MSDEFENDER_API_URL and _LOGIN_URL), run with -o. The first
// run publishes both files; a run within the interval asks nothing and keeps
// them published; a failing service leaves them published.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/msdefender_stand_in.h"
#include "support/vendor_system.h"

namespace {

const nlohmann::json kMachines = nlohmann::json::parse(R"([
 {"id":"m-a","computerDnsName":"alpha.corp","osPlatform":"Windows11","osProcessor":"x64",
  "onboardingStatus":"Onboarded","ipAddresses":[{"ipAddress":"10.6.0.1","macAddress":"001122334455"}]}
])");
const nlohmann::json kVulns = nlohmann::json::parse(R"([
 {"id":"v1","cveId":"CVE-2024-21412","machineId":"m-a","severity":"High"}
])");

class MSDefenderSystemTest : public tutest::VendorSystemTest {
 protected:
  MSDefenderSystemTest() {
    env_ = {"TESSARINE_UPDATE_MSDEFENDER_API_URL=" + api_.Url(),
            "TESSARINE_UPDATE_MSDEFENDER_LOGIN_URL=" + api_.Url()};
  }
  void Load(const char* command, int interval_hours) {
    LoadPolicy(command, tutest::LabPolicy(
                            std::string(tutest::kNoPublicSuffix) +
                                "ms_defender:\n  hosts_enabled: true\n  cve_enabled: true\n"
                                "  client_id: client-1\n  client_secret: secret-value-0123456789\n"
                                "  tenant_id: tenant-1\n  interval_hours: " +
                                std::to_string(interval_hours) + "\n",
                            "  input: true\n"));
  }

  tutest::MSDefenderStandIn api_;
};

TEST_F(MSDefenderSystemTest, PublishedKeptWithinTheIntervalAndAfterAFailure) {
  api_.Set({.machines = kMachines, .vulnerabilities = kVulns});
  Load("import", 24);
  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(api_.logins(), 1);
  const auto kept = Keep({"input-files/hosts_data.tsv", "input-files/cve_data.tsv"});
  const std::string& hosts = kept[0].second;
  const std::string& cves = kept[1].second;
  EXPECT_NE(hosts.find("\n10.6.0.1\t001122334455\talpha.corp\tm-a\t"), std::string::npos) << hosts;
  EXPECT_NE(cves.find("\n10.6.0.1\talpha.corp\tm-a\t-\t-\t-\tWindows11 x64\tMS "
                      "Defender\tCVE-2024-21412\n"),
            std::string::npos)
      << cves;
  EXPECT_EQ((first.out + first.err).find("secret-value-0123456789"), std::string::npos);

  RunWithinInterval("MSDefender", 24, kept);
  EXPECT_EQ(api_.logins(), 1);

  api_.Set({.machines = kMachines, .token_uses = 0});  // every API request refused
  Load("update", 0);
  RunFailing("processing MS Defender: getting machine details: ", kept);
}

}  // namespace
