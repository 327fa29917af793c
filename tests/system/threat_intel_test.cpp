// The threat-intelligence vendors with a local indicator store in the built
// program: a policy whose vendor section points at the vendor's local
// stand-in, run with -o. The first run downloads and publishes the
// indicators in intel.dat, one held back by the policy's threshold or
// history window; then, with that relaxed and the stand-in gone, a run within the interval
// rebuilds the vendor's file from its store and publishes the held-back
// indicator too.
#include <chrono>
#include <functional>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fireeye_stand_in.h"
#include "support/mandiant_stand_in.h"
#include "support/otx_stand_in.h"
#include "support/vendor_system.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Ago(std::chrono::hours h) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", std::chrono::time_point_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now() - h));
}

class ThreatIntelTest : public tutest::VendorSystemTest {
 protected:
  // Imports (or updates) the policy with the vendor's section.
  void Load(const char* command, const std::string& section) {
    LoadPolicy(command, tutest::LabPolicy(tutest::kNoPublicSuffix + section, "  intel: true\n"));
  }
  std::string Intel() const {
    const fs::path p = root_ / "var/tessarine-update/files/lab/intel-files/intel.dat";
    return fs::exists(p) ? tutest::ReadFile(p) : "";
  }

  // The flow described above; `stop` ends the stand-in.
  void Check(const std::string& first, const std::string& relaxed, const std::string& shown,
             const std::string& held, const std::string& display,
             const std::function<void()>& stop) {
    Load("import", first);
    auto run1 = Run({"-o"});
    ASSERT_EQ(run1.status, 0) << run1.out << run1.err;
    std::string intel = Intel();
    EXPECT_NE(intel.find(shown), std::string::npos) << intel << run1.out << run1.err;
    EXPECT_EQ(intel.find(held), std::string::npos) << intel;

    stop();
    Load("update", relaxed);
    const auto run2 = RunCached({display}, {});
    intel = Intel();
    EXPECT_NE(intel.find(shown), std::string::npos) << intel << run2.out << run2.err;
    EXPECT_NE(intel.find(held), std::string::npos) << intel << run2.out << run2.err;
  }
};

TEST_F(ThreatIntelTest, Mandiant) {
  tutest::MandiantStandIn api("key-id-1", "s3cr3t-key");
  auto indicator = [](const char* type, const char* value, int score) {
    return fmt::format(
        R"({{"id": "{}--1", "type": "{}", "value": "{}",
            "sources": [{{"source_name": "Mandiant", "category": []}}],
            "threat_rating": {{"confidence_score": 90, "threat_score": {}}},
            "first_seen": "{}Z", "last_seen": "{}Z", "last_updated": "{}Z"}})",
        type, type, value, score, Ago(48h), Ago(2h), Ago(2h));
  };
  api.Pages({{indicator("ipv4", "198.51.100.7", 80)}, {indicator("fqdn", "low.example", 30)}});
  api.Start();
  const std::string section =
      "mandiant_threat_intel:\n  enabled: true\n  interval_hours: 24\n"
      "  url: " +
      api.Url() + "\n  key_id: key-id-1\n  key_secret: s3cr3t-key\n";
  Check(section, section + "  min_threat_score_use: 20\n", "198.51.100.7\tIntel::ADDR\tMandiant",
        "low.example", "Mandiant Threat Intel", [&] { api.Stop(); });
}

TEST_F(ThreatIntelTest, AlienVaultOTX) {
  tutest::OTXStandIn api("otx-key");
  auto pulse = [](const char* id, const char* value, std::chrono::hours modified) {
    return fmt::format(
        R"({{"id": "{}", "name": "Pulse {}", "modified": "{}", "created": "{}",
            "indicators": [{{"indicator": "{}", "type": "IPv4", "created": "{}"}}]}})",
        id, id, Ago(modified), Ago(modified + 50h), value, Ago(modified + 30h));
  };
  // The second pulse changed 40 days ago: outside a use_history of 30.
  api.Pages({{pulse("p1", "198.51.100.7", 3h)}, {pulse("p2", "203.0.113.40", 24h * 40)}});
  api.Start();
  const std::string section =
      "alienvault_otx:\n  enabled: true\n  interval_hours: 24\n  url: " + api.Url() +
      "\n  api_key: otx-key\n";
  Check(section + "  use_history: 30\n", section + "  use_history: 60\n",
        "198.51.100.7\tIntel::ADDR", "203.0.113.40", "AlienVault OTX", [&] { api.Stop(); });
}

TEST_F(ThreatIntelTest, FireEye) {
  tutest::FireEyeStandIn api("pub", "priv");
  auto published = [](std::chrono::hours ago) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() - ago).time_since_epoch())
        .count();
  };
  // The second message was published 40 days ago: outside a use_history of 30.
  api.Messages({fmt::format(R"({{"title": "Dropper", "publishDate": {}, "ip": "198.51.100.7"}})",
                            published(5h)),
                fmt::format(R"({{"title": "Older", "publishDate": {}, "domain": "older.example"}})",
                            published(24h * 40))});
  api.Start();
  const std::string section =
      "fireeye:\n  enabled: true\n  interval_hours: 24\n  url: " + api.Url() +
      "\n  public_key: pub\n  private_key: priv\n";
  Check(section + "  use_history: 30\n", section + "  use_history: 60\n",
        "198.51.100.7\tIntel::ADDR", "older.example", "FireEye", [&] { api.Stop(); });
}

}  // namespace
