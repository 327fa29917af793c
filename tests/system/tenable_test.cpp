// Tenable.io and Tenable.sc in the built program: a policy whose API is a
// local stand-in (the Tenable.io cloud address taken from
// TESSARINE_UPDATE_TENABLEIO_URL), run with -o. The first run publishes the
// CVE file; a run within the interval asks nothing and keeps it published; a
// failing service leaves it published.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/tenable_stand_in.h"
#include "support/vendor_system.h"

namespace {

const std::string kChunk = R"([
 {"asset":{"uuid":"u-1","ipv4":"10.1.0.5","hostname":"web1","fqdn":"web1.example",
           "operating_system":["Debian 12"]},
  "plugin":{"cve":["CVE-2024-3094"]}}
])";

class TenableSystemTest : public tutest::VendorSystemTest {
 protected:
  TenableSystemTest() { env_ = {"TESSARINE_UPDATE_TENABLEIO_URL=" + api_.Url()}; }
  // Imports (or updates) the policy with one integration section.
  void Load(const char* command, const std::string& section) {
    LoadPolicy(command, tutest::LabPolicy(tutest::kNoPublicSuffix + section, "  input: true\n"));
  }
  static std::string TenableIO(int interval_hours) {
    return "tenable_io:\n  enabled: true\n  access_key: AK\n  secret_key: SK\n"
           "  interval_hours: " +
           std::to_string(interval_hours) + "\n";
  }
  std::string TenableSC(int interval_hours) const {
    return "tenable_sc:\n  enabled: true\n  access_key: AK\n  secret_key: SK\n"
           "  address: 127.0.0.1\n  ignore_tls: true\n  port: " +
           std::to_string(sc_.Port()) + "\n  interval_hours: " + std::to_string(interval_hours) +
           "\n";
  }

  tutest::TenableIOStandIn api_;
  tutest::TempDir certs_;
  tutest::TenableSCStandIn sc_{certs_.path()};
};

TEST_F(TenableSystemTest, TenableIOPublishedKeptWithinTheIntervalAndAfterAFailure) {
  api_.Set({.chunks = {kChunk}});
  Load("import", TenableIO(24));
  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(api_.initiates(), 1);
  const auto kept = Keep({"input-files/cve_data.tsv"});
  const std::string& published = kept[0].second;
  EXPECT_NE(published.find("\n10.1.0.5\tweb1\tu-1\t-\t-\tweb1.example\tDebian 12\tTenable.IO\t"
                           "CVE-2024-3094\n"),
            std::string::npos)
      << published;

  RunWithinInterval("TenableIO", 24, kept);
  EXPECT_EQ(api_.initiates(), 1);

  api_.Set({.statuses = {"ERROR"}, .chunks = {kChunk}});
  Load("update", TenableIO(0));
  RunFailing("query TenableIO: query vulns: processing the export request", kept);
  EXPECT_EQ(api_.initiates(), 2);
}

TEST_F(TenableSystemTest, TenableSCPublishedKeptWithinTheIntervalAndAfterAFailure) {
  const nlohmann::json result = {{"ip", "10.4.0.3"},
                                 {"cve", "CVE-2023-4863"},
                                 {"dnsName", "ws3.example"},
                                 {"uuid", "sc-3"},
                                 {"operatingSystem", "Windows 11"}};
  sc_.Set({.results = {result}});
  Load("import", TenableSC(24));
  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(sc_.requests().size(), 1u);
  const auto kept = Keep({"input-files/cve_data.tsv"});
  const std::string& published = kept[0].second;
  EXPECT_NE(published.find("\n10.4.0.3\tws3.example\tsc-3\t-\t-\t-\tWindows 11\tTenable.SC\t"
                           "CVE-2023-4863\n"),
            std::string::npos)
      << published;

  RunWithinInterval("TenableSC", 24, kept);
  EXPECT_EQ(sc_.requests().size(), 1u);

  sc_.Set({.status = 401});  // never retried, so the test does not wait
  Load("update", TenableSC(0));
  RunFailing("query TenableSC: query vulns: response status: 401", kept);
}

}  // namespace
