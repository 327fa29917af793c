// STIX/TAXII in the built program: a policy whose stix_taxii section points
// at the TAXII stand-in, run with -o twice. The first run publishes the
// collection's indicators in intel.dat; the second, within the interval and
// with the stand-in stopped, uses the kept file and keeps them published.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/taxii_stand_in.h"
#include "support/vendor_system.h"

namespace {

using STIXTAXIISystem = tutest::VendorSystemTest;

TEST_F(STIXTAXIISystem, PublishesTheCollectionAndUsesTheKeptFileWithinTheInterval) {
  tutest::TaxiiStandIn taxii;
  taxii.RequireToken("sys-token");
  taxii.AddCollection("api1", "c1", "Indicators");
  taxii.SetObjects("c1", {{{"type", "indicator"},
                           {"pattern", "[ipv4-addr:value = '203.0.113.9']"},
                           {"pattern_type", "stix"},
                           {"confidence", 95}},
                          {{"type", "indicator"},
                           {"pattern", "[domain-name:value = 'bad.example']"},
                           {"pattern_type", "stix"},
                           {"confidence", 10}}});

  LoadPolicy("import", tutest::LabPolicy(
                           // The public suffix lists would fetch from the internet: off here.
                           "icann_tld:\n  enabled: false\n"
                           "stix_taxii:\n  enabled: true\n  interval_hours: 24\n"
                           "  taxii_server_url: " +
                               taxii.DiscoveryUrl() +
                               "\n  access_token: sys-token\n"
                               "  collection_name: Indicators\n",
                           "  intel: true\n"));

  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Fetched 2 STIX/TAXII Indicators"), std::string::npos) << first.out;
  const auto kept = Keep({"intel-files/intel.dat"});
  const std::string& published = kept[0].second;
  EXPECT_NE(published.find("203.0.113.9\tIntel::ADDR\t-\t-\t-\tT\t95"), std::string::npos)
      << published;
  EXPECT_NE(published.find("bad.example\tIntel::DOMAIN\t-\t-\t-\tF\t10"), std::string::npos)
      << published;
  EXPECT_EQ((first.out + first.err).find("sys-token"), std::string::npos);

  taxii.Stop();
  RunCached({"STIX/TAXII Indicators"}, kept);
}

}  // namespace
