// Analyst1 in the built program: a policy with the three Analyst1 sections
// pointing at the Analyst1 stand-in, run with -o twice. The first run
// publishes the sensor's indicators in intel.dat, its Suricata rules in
// suricata.rules and its YARA rules in yara_rules.yar; the second, within
// the intervals and with the stand-in stopped, keeps all three published
// from the kept files.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/analyst1_stand_in.h"
#include "support/vendor_system.h"

namespace {

std::string Section(const std::string& key, const std::string& url, const std::string& sensor) {
  return key + ":\n  enabled: true\n  interval_hours: 24\n  client_id: cid\n" +
         "  client_secret: csecret\n  url: " + url + "\n  " + sensor + "\n";
}

using Analyst1System = tutest::VendorSystemTest;

TEST_F(Analyst1System, PublishesIndicatorsRulesAndYaraAndKeepsThemWithinTheInterval) {
  tutest::Analyst1StandIn a1("cid", "csecret");
  a1.SetIndicators(7, {{{"id", 41},
                        {"type", "domain"},
                        {"value", {{"name", "c2.example"}}},
                        {"sources", {{{"id", 1}, {"title", "Analyst1 feed"}}}}}});
  a1.SetRules(8, "SURICATA",
              {"alert ip any any -> any any (msg:\"analyst1 rule\"; sid:9100001; rev:1;)"});
  a1.SetRules(9, "YARA", {"rule analyst1_demo { condition: true }"});

  LoadPolicy("import", tutest::LabPolicy(
                           // The public suffix lists would fetch from the internet: off here.
                           "icann_tld:\n  enabled: false\n" +
                               Section("analyst1_indicator", a1.Url(), "intel_sensor_id: 7") +
                               Section("analyst1_suricata", a1.Url(), "suricata_sensor_id: 8") +
                               Section("analyst1_yara", a1.Url(), "yara_sensor_id: 9"),
                           "  intel: true\n  suricata: true\n  yara_source: true\n"));

  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const auto kept = Keep(
      {"intel-files/intel.dat", "suricata-rulesets/suricata.rules", "yara-rules/yara_rules.yar"});
  const std::string& intel = kept[0].second;
  const std::string& rules = kept[1].second;
  const std::string& yara = kept[2].second;
  EXPECT_NE(intel.find("c2.example\tIntel::DOMAIN\tAnalyst1 feed"), std::string::npos)
      << intel << first.out << first.err;
  EXPECT_NE(rules.find("sid:9100001;"), std::string::npos) << rules << first.out << first.err;
  EXPECT_NE(yara.find("rule analyst1_demo"), std::string::npos) << yara << first.out << first.err;
  EXPECT_EQ((first.out + first.err).find("csecret"), std::string::npos);
  EXPECT_EQ(a1.Revoked().size(), 3u);

  a1.Stop();
  RunCached({"Analyst1 Indicators", "Analyst1 Suricata", "Analyst1 YARA"}, kept);
}

}  // namespace
