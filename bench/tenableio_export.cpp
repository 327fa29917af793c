// Tenable.io export end to end: a local stand-in of the export API serving
// 100,000 assets in chunks of 5,000 assets (5 findings each: 500,000
// vulnerabilities), downloaded, converted and written as the CVE input file
// by the integration's own run. Prints the wall time, the rows written and
// the peak memory of the process (stand-in included; each chunk is built
// when it is asked for and dropped after).
//
//   tenableio_export [assets] [findings per asset]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "helpers/paths.h"
#include "integrations/tenableio/tenableio.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kAssetsPerChunk = 5000;

double PeakMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::string Chunk(int64_t first, int64_t last, int64_t findings) {
  std::string out = "[";
  for (int64_t a = first; a < last; ++a) {
    const std::string asset =
        fmt::format(R"({{"uuid":"asset-{0}","ipv4":"10.{1}.{2}.{3}","hostname":"host-{0}",)"
                    R"("fqdn":"host-{0}.corp.example","operating_system":["Linux Kernel 6.1"],)"
                    R"("mac_address":"00:11:22:33:44:55","tracked":true}})",
                    a, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    for (int64_t f = 0; f < findings; ++f) {
      if (out.size() > 1) out += ',';
      out += fmt::format(R"({{"asset":{},"plugin":{{"id":{},"cve":["CVE-2024-{}"]}},)"
                         R"("severity":"high","state":"OPEN"}})",
                         asset, 10000 + f, 10000 + (a * 7 + f) % 50000);
    }
  }
  out += "]";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t assets = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int64_t findings = argc > 2 ? std::atoll(argv[2]) : 5;
  const int64_t chunks = (assets + kAssetsPerChunk - 1) / kAssetsPerChunk;

  tutest::TempDir root;
  tu::SetPaths(tu::Paths(root.path()));
  tutest::LocalServer server;
  server.Post("/vulns/export", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"export_uuid":"bench"})", "application/json");
  });
  server.Get("/vulns/export/bench/status", [&](const httplib::Request&, httplib::Response& res) {
    std::string list;
    for (int64_t n = 1; n <= chunks; ++n) {
      if (n > 1) list += ',';
      list += std::to_string(n);
    }
    res.set_content(fmt::format(R"({{"status":"FINISHED","chunks_available":[{}],)"
                                R"("total_chunks":{},"chunks_available_count":{},)"
                                R"("empty_chunks_count":0}})",
                                list, chunks, chunks),
                    "application/json");
  });
  server.Get(R"(/vulns/export/bench/chunks/(\d+))",
             [&](const httplib::Request& req, httplib::Response& res) {
               const int64_t n = std::stoll(req.matches[1]);
               const int64_t first = (n - 1) * kAssetsPerChunk;
               res.set_content(Chunk(first, std::min(first + kAssetsPerChunk, assets), findings),
                               "application/octet-stream");
             });
  server.Start();

  storage::PolicyCFG policy = storage::NewPolicy("bench");
  storage::IntegrationDetails* row = nullptr;
  for (auto& r : policy.Integrations)
    if (r.Name == "TenableIO") row = &r;
  fs::create_directories(row->Vars.Dir);
  policy.TenableIO.AccessKey = "AK";
  policy.TenableIO.SecretKey = "SK";
  policy.TenableIO.SinceInDays = 30;
  integrations::RunSettings settings;
  settings.now = std::chrono::system_clock::now();
  integrations::tenableio::Options options;
  options.base_url = server.Url();
  options.progress_fd = -1;

  const auto start = std::chrono::steady_clock::now();
  const auto result =
      integrations::tenableio::ProcessIntegration({policy, *row, settings}, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result.success) {
    std::fprintf(stderr, "run failed: %s\n",
                 result.error ? "no error" : result.error.error().What().c_str());
    return 1;
  }
  int64_t lines = -1;  // the header line is not a row
  std::FILE* f = std::fopen(row->Vars.FilePath.c_str(), "r");
  for (int c; f != nullptr && (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  if (f != nullptr) std::fclose(f);
  std::printf("assets %lld, findings %lld, chunks %lld\n", static_cast<long long>(assets),
              static_cast<long long>(assets * findings), static_cast<long long>(chunks));
  std::printf("CVE rows written: %lld\n", static_cast<long long>(lines));
  std::printf("wall time: %.2f s\n", seconds);
  std::printf("peak memory: %.1f MiB\n", PeakMiB());
  return 0;
}
