// The CrowdStrike integrations in the built program: a policy whose Falcon
// API is a local stand-in, run with -o. The first run publishes the hosts and
// vulnerability input files, the intel file, the Suricata rules and the YARA file; a run
// within the intervals asks nothing of the service and keeps them; a service
// that refuses the login leaves them published.
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/falcon_stand_in.h"
#include "support/tar_gz.h"
#include "support/vendor_system.h"

using nlohmann::json;

namespace {

class CrowdStrikeSystemTest : public tutest::VendorSystemTest {
 protected:
  void SetUp() override {
    falcon_.hosts = json::array(
        {{{"aid", "aid-1"},
          {"id", "id-1"},
          {"entity_type", "managed"},
          {"current_local_ip", "10.1.0.5"},
          {"local_ips_count", 1},
          {"hostname", "db\tserver\n#fields\tinjected"},
          {"cid", "cid-9"},
          {"network_interfaces",
           json::array({{{"local_ip", "10.1.0.5"}, {"mac_address", "00-11-22-33-44-55"}}})}}});
    falcon_.vulns = json::array({{{"aid", "aid-1"},
                                  {"cid", "cid-9"},
                                  {"cve", {{"id", "CVE-2024-1111"}}},
                                  {"host_info", {{"hostname", "db"}}}}});
    falcon_.indicators["domain"] = {"domain_bad.example"};
    falcon_.rules["snort-suricata-master"] =
        tutest::TarGz({{"cs/crowdstrike.rules",
                        "alert ip any any -> any any (msg:\"CS rule\"; sid:9000001;)\n"}});
    falcon_.rules["yara-master"] =
        tutest::Zip({{"cs_rules.yar", "rule CrowdStrikeTest { condition: false }\n"}});
    falcon_.rules_time = std::time(nullptr) - 3600;
  }

  void Load(const char* command, int interval_hours) {
    const std::string connection = "  id: " + falcon_.client_id +
                                   "\n  secret: " + falcon_.client_secret +
                                   "\n  host_override: " + falcon_.Url() + "\n";
    const std::string interval = "  interval_hours: " + std::to_string(interval_hours) + "\n";
    // The public suffix lists point at the stand-in too (which does not serve
    // them), so no run reaches outside the loopback address.
    LoadPolicy(command,
               tutest::LabPolicy("icann_tld:\n  enabled: false\n  url: " + falcon_.Url() +
                                     "/no-list/names.dat\n"
                                     "crowdstrike:\n" +
                                     connection + interval +
                                     "  hosts_enabled: true\n  cve_enabled: true\n"
                                     "crowdstrike_indicators:\n  enabled: true\n" +
                                     connection + interval +
                                     "  indicator_type_ip_address: false\n"
                                     "crowdstrike_suricata:\n  enabled: true\n" +
                                     connection + interval +
                                     "crowdstrike_yara:\n  enabled: true\n" + connection + interval,
                                 "  input: true\n  intel: true\n  suricata: true\n"));
  }

  tutest::FalconStandIn falcon_;
};

TEST_F(CrowdStrikeSystemTest, PublishedWhenDueKeptWithinTheIntervalAndAfterAFailure) {
  Load("import", 24);
  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto kept =
      Keep({"input-files/hosts_data.tsv", "input-files/cve_data.tsv", "intel-files/intel.dat"});
  const std::string& hosts = kept[0].second;
  const std::string& cves = kept[1].second;
  const std::string& intel = kept[2].second;
  EXPECT_NE(hosts.find("10.1.0.5\t00:11:22:33:44:55\tdb server #fields injected\taid-1\tcid-9\t"),
            std::string::npos)
      << hosts;
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), '\n'), 2) << hosts;
  EXPECT_NE(cves.find("10.1.0.5\tdb\taid-1\tcid-9\t"), std::string::npos) << cves;
  EXPECT_NE(cves.find("CVE-2024-1111"), std::string::npos) << cves;
  EXPECT_NE(intel.find("bad.example\tIntel::DOMAIN\tCrowdStrike"), std::string::npos) << intel;
  EXPECT_NE(Published("suricata-rulesets/suricata.rules").find("sid:9000001;"), std::string::npos);
  EXPECT_NE(Published("yara-rules/yara_rules.yar").find("rule CrowdStrikeTest"), std::string::npos);
  const std::string log = first.out + first.err;
  EXPECT_EQ(log.find(falcon_.client_secret), std::string::npos);

  // Within the intervals: nothing is asked of the service, the files stay.
  const size_t asked = falcon_.Requests().size();
  RunWithinInterval("CrowdStrike", 24, kept);
  EXPECT_EQ(falcon_.Requests().size(), asked);

  // Due on every run and the login refused: the published files stay.
  Load("update", 0);
  falcon_.client_secret = "rotated";
  RunFailing("querying CrowdStrike: ", {kept[0], kept[1]});
  EXPECT_NE(Published("intel-files/intel.dat").find("bad.example"), std::string::npos);
  EXPECT_NE(Published("suricata-rulesets/suricata.rules").find("sid:9000001;"), std::string::npos);
}

}  // namespace
