// SentinelOne page conversion end to end: a local stand-in console serves
// 200,000 agents (and, in the second pass, 200,000 risks) in pages of 1,000;
// the integration downloads, decodes, maps and writes hosts_data.tsv (and
// cve_data.tsv) and merges them into the working input folder. Prints the
// records converted per second, best and median of the repetitions; the last
// pass has the stand-in gzip its pages (its compressing shares the machine).
//
//   build/release/bench/sentinelone_pages [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/log.h"
#include "helpers/paths.h"
#include "integrations/host_data.h"
#include "integrations/sentinelone/sentinelone.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/sentinelone_stand_in.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The pass labels and the last printed line spell out 200,000 as text, so they have to be edited
// along with this value.
constexpr int kRecords = 200'000;
// Handed to the integration as its request limit; 200,000 records at 1,000 a page make 200 pages
// per list.
constexpr int kPage = 1'000;

std::string Agent(int i) {
  const std::string n = std::to_string(i);
  char ip[32];
  std::snprintf(ip, sizeof ip, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  char mac[32];
  std::snprintf(mac, sizeof mac, "aa:bb:%02x:%02x:%02x:%02x", (i >> 24) & 255, (i >> 16) & 255,
                (i >> 8) & 255, i & 255);
  return R"({"uuid": "5f1c0e6a-)" + n + R"(", "id": ")" + n + R"(", "computerName": "host-)" + n +
         R"(", "domain": "corp.example", "osName": "Windows 10 Pro", "osType": "windows",
    "machineType": "laptop", "isActive": true, "agentVersion": "23.1.2.9",
    "networkInterfaces": [{"inet": [")" +
         ip + R"(", "fe80::1"], "physical": ")" + mac + R"(", "name": "eth0"}]})";
}

// endpointId repeats the "id" that Agent() gives the same i, so each risk belongs to exactly one
// agent. The CVE numbers run from 1000 to 9999 and then start over: risks 0 and 9000 both carry
// CVE-2024-1000.
std::string Risk(int i) {
  return R"({"id": "r)" + std::to_string(i) + R"(", "cveId": "CVE-2024-)" +
         std::to_string(i % 9000 + 1000) + R"(", "endpointId": ")" + std::to_string(i) +
         R"(", "severity": "HIGH"})";
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 3;
  tutest::TempDir root;
  // Must come before the first tu::GetPaths() below, because the folders deleted between runs are
  // looked up through it and have to lie under the temporary root.
  tu::SetPaths(tu::Paths(root.path()));
  helpers::SetTerminalFds(-1, -1);

  tutest::SentinelOneStandIn console;
  std::vector<std::string> agents, risks;
  agents.reserve(kRecords);
  risks.reserve(kRecords);
  // All records are built before any clock starts, so formatting them is not part of the measured
  // rates.
  for (int i = 0; i < kRecords; ++i) {
    agents.push_back(Agent(i));
    risks.push_back(Risk(i));
  }
  console.Agents(std::move(agents));
  console.Risks(std::move(risks));
  console.Start();

  storage::PolicyCFG policy = storage::NewPolicy("bench");
  storage::SentinelOneConfiguration& s = policy.SentinelOne;
  s.URL = console.Url();
  s.APIKey = "s1-test-token";
  s.RequestLimit = kPage;
  s.HostsFilename = "hosts_data.tsv";
  s.CVEFilename = "cve_data.tsv";
  storage::IntegrationDetails* row = nullptr;
  // row points at the policy's own entry, so it stays valid only while policy.Integrations is left
  // unresized.
  for (auto& r : policy.Integrations)
    if (r.Name == "SentinelOne") row = &r;
  row->Vars.FileName2 = "cve_data.tsv";
  row->Vars.FilePath2 = (fs::path(row->Vars.Dir) / "cve_data.tsv").string();
  integrations::RunSettings settings;

  struct Pass {
    const char* what;
    bool cves;
    bool gzip;
    // Counts agents and risks together, so a pass with CVEs divides 400,000 by its time.
    int records;
  };
  for (const Pass& pass :
       {Pass{"hosts (200,000 agents)", false, false, kRecords},
        Pass{"hosts and CVEs (200,000 agents, 200,000 risks)", true, false, 2 * kRecords},
        Pass{"the same, gzip-compressed pages", true, true, 2 * kRecords}}) {
    // Both switches take effect without rebuilding anything: the console is shared by all passes,
    // and s refers into the policy that each call receives.
    console.GzipPages(pass.gzip);
    s.HostsEnabled = true;
    s.CVEEnabled = pass.cves;
    std::vector<double> rates;
    for (int i = 0; i < repetitions; ++i) {
      // Deleted before the clock starts, so each repetition begins without the previous one's
      // output and the deletion is not timed.
      fs::remove_all(tu::GetPaths().PolicyWorkingDir("bench"));
      const auto start = std::chrono::steady_clock::now();
      const integrations::VendorResult result =
          integrations::sentinelone::ProcessIntegration({policy, *row, settings}, -1);
      const double seconds = Seconds(std::chrono::steady_clock::now() - start);
      if (!result.success) {
        std::fprintf(stderr, "run failed: %s\n", result.error.error().What().c_str());
        return 1;
      }
      rates.push_back(pass.records / seconds);
    }
    // These are rates, not times, so after the ascending sort the best is the last element. The
    // median is the middle one, index 1 of the default 3, or the upper of the two middle ones for
    // an even count.
    std::sort(rates.begin(), rates.end());
    std::printf("%-50s best %9.0f records/s, median %9.0f records/s\n", pass.what, rates.back(),
                rates[rates.size() / 2]);
  }

  // The share of the writers: the same 200,000 host rows written and merged
  // without any download.
  std::vector<integrations::HostData> hosts(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    hosts[i].IP = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    hosts[i].MAC = "aa:bb:cc:dd:ee:ff";
    hosts[i].Hostname = "host-" + std::to_string(i);
    hosts[i].Source = "SentinelOne Agents";
  }
  // Clears what the last pass left in the input folder, so the timed call below does not start
  // from those files.
  fs::remove_all(tu::GetPaths().PolicyWorkingDir("bench") / "input");
  const auto start = std::chrono::steady_clock::now();
  // Runs once on rows already in memory, which is why it reports plain seconds instead of a best
  // and a median.
  if (auto written = integrations::ProcessHostData(*row, "", "", hosts); !written) {
    std::fprintf(stderr, "writing failed: %s\n", written.error().What().c_str());
    return 1;
  }
  std::printf("%-50s %9.3f s\n", "ProcessHostData alone, 200,000 rows",
              Seconds(std::chrono::steady_clock::now() - start));
  return 0;
}
