// Axonius in the built program: a policy whose server is a local stand-in,
// run with -o. The first run publishes both files; a run within the interval
// asks nothing; a discovery still running and a failing server both leave
// the files published.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/axonius_stand_in.h"
#include "support/vendor_system.h"

namespace {

const nlohmann::json kDevices = nlohmann::json::parse(R"([
 {"internal_axon_id":"ax-a","complex_correlation_meta":{"specific_data.data.network_interfaces":1},
  "specific_data.data.hostname":"alpha","specific_data.data.domain":"corp",
  "specific_data.data.os.type_distribution":"Windows",
  "specific_data.data.software_cves.cve_id":["CVE-2024-1001"],
  "specific_data.data.network_interfaces":[{"ips":["10.8.0.1"],"mac":"00-11-AA-BB-CC-01"}]}
])");

class AxoniusSystemTest : public tutest::VendorSystemTest {
 protected:
  void Load(const char* command, int interval_hours) {
    LoadPolicy(command,
               tutest::LabPolicy(std::string(tutest::kNoPublicSuffix) +
                                     "axonius:\n  cve_enabled: true\n  hosts_enabled: true\n"
                                     "  api_key: axon-key-0123\n  api_secret: axon-secret-4567\n"
                                     "  url: " +
                                     api_.Url() +
                                     "\n  interval_hours: " + std::to_string(interval_hours) + "\n",
                                 "  input: true\n"));
  }

  tutest::AxoniusStandIn api_;
};

TEST_F(AxoniusSystemTest, PublishedKeptWithinTheIntervalWhileDiscoveringAndAfterAFailure) {
  api_.Set({.devices = kDevices});
  Load("import", 24);
  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(api_.discovery_requests(), 1);
  const auto kept = Keep({"input-files/hosts_data.tsv", "input-files/cve_data.tsv"});
  const std::string& hosts = kept[0].second;
  const std::string& cves = kept[1].second;
  EXPECT_NE(hosts.find("\n10.8.0.1\t00:11:aa:bb:cc:01\talpha\tax-a\t"), std::string::npos) << hosts;
  EXPECT_NE(cves.find("\n10.8.0.1\talpha\tax-a\t-\t-\tcorp\tWindows\tAxonius\tCVE-2024-1001\n"),
            std::string::npos)
      << cves;

  RunWithinInterval("Axonius", 24, kept);
  EXPECT_EQ(api_.discovery_requests(), 1);

  // Due on every run; the server is still discovering: a wait, files stay.
  api_.Set({.discovered = false, .devices = kDevices});
  Load("update", 0);
  auto waiting = Run({"-o"});
  ASSERT_EQ(waiting.status, 0) << waiting.out << waiting.err;
  EXPECT_NE(waiting.out.find("Skipping Axonius - Discovery still in process"), std::string::npos)
      << waiting.out;
  EXPECT_TRUE(api_.bodies().empty());
  ExpectKept(kept);

  // The device pages fail: the files stay.
  api_.Set({.devices = kDevices, .page_body = "{\"data\":"});
  RunFailing("querying Axonius: ", kept);
}

}  // namespace
