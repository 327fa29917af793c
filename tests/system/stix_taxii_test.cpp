// STIX/TAXII in the built program: a policy whose stix_taxii section points
// at the TAXII stand-in, run with -o twice. The first run publishes the
// collection's indicators in intel.dat; the second, within the interval and
// with the stand-in stopped, uses the kept file and keeps them published.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/lab_system.h"
#include "support/taxii_stand_in.h"

namespace fs = std::filesystem;

namespace {

TEST(STIXTAXIISystem, PublishesTheCollectionAndUsesTheKeptFileWithinTheInterval) {
  tutest::TempDir root;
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

  const fs::path doc = root.path() / "lab.yaml";
  tutest::WriteFile(doc, tutest::LabPolicy(
                             // The public suffix lists would fetch from the internet: off here.
                             "icann_tld:\n  enabled: false\n"
                             "stix_taxii:\n  enabled: true\n  interval_hours: 24\n"
                             "  taxii_server_url: " +
                                 taxii.DiscoveryUrl() +
                                 "\n  access_token: sys-token\n"
                                 "  collection_name: Indicators\n",
                             "  intel: true\n"));
  auto run = [&](const std::vector<std::string>& args) {
    return tutest::RunPlain(root.path(), args);
  };
  auto imported = run({"import", "-policy", "lab", "-path", doc.string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;

  const fs::path intel = root.path() / "var/tessarine-update/files/lab/intel-files/intel.dat";
  auto first = run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Fetched 2 STIX/TAXII Indicators"), std::string::npos) << first.out;
  const std::string published = tutest::ReadFile(intel);
  EXPECT_NE(published.find("203.0.113.9\tIntel::ADDR\t-\t-\t-\tT\t95"), std::string::npos)
      << published;
  EXPECT_NE(published.find("bad.example\tIntel::DOMAIN\t-\t-\t-\tF\t10"), std::string::npos)
      << published;
  EXPECT_EQ((first.out + first.err).find("sys-token"), std::string::npos);

  taxii.Stop();
  auto second = run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Using cached data for STIX/TAXII Indicators"), std::string::npos)
      << second.out;
  EXPECT_EQ(tutest::ReadFile(intel), published);
}

}  // namespace
