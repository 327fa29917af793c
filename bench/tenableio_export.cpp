// Tenable.io export end to end: a local stand-in of the export API serving
// 100,000 assets in chunks of 5,000 assets (5 findings each: 500,000
// vulnerabilities), downloaded, converted and written as the CVE input file
// by the integration's own run.
//
// The stand-in runs in a child process and builds every chunk before the
// clock starts, so the figures of this process are the client's alone: the
// wall time of the run, its CPU time and its peak memory. The stand-in's CPU
// time while serving is printed apart; on a machine with few cores it still
// competes with the client for them during the run.
//
//   tenableio_export [assets] [findings per asset]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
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

// The stand-in, in the child: builds the chunks, serves them, writes its
// port to `ready` and serves until `stop` is closed by the parent.
[[noreturn]] void ServeExport(int64_t assets, int64_t findings, int ready, int stop) {
  const int64_t chunks = (assets + kAssetsPerChunk - 1) / kAssetsPerChunk;
  std::vector<std::string> bodies;
  for (int64_t n = 1; n <= chunks; ++n) {
    const int64_t first = (n - 1) * kAssetsPerChunk;
    bodies.push_back(Chunk(first, std::min(first + kAssetsPerChunk, assets), findings));
  }
  std::string list;
  for (int64_t n = 1; n <= chunks; ++n) {
    if (n > 1) list += ',';
    list += std::to_string(n);
  }
  const std::string status =
      fmt::format(R"({{"status":"FINISHED","chunks_available":[{}],"total_chunks":{},)"
                  R"("chunks_available_count":{},"empty_chunks_count":0}})",
                  list, chunks, chunks);

  tutest::LocalServer server;
  server.Post("/vulns/export", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"export_uuid":"bench"})", "application/json");
  });
  server.Get("/vulns/export/bench/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(status, "application/json");
  });
  server.Get(R"(/vulns/export/bench/chunks/(\d+))",
             [&](const httplib::Request& req, httplib::Response& res) {
               const auto n = static_cast<std::size_t>(std::stoll(req.matches[1]));
               if (n == 0 || n > bodies.size()) {
                 res.status = 404;
                 return;
               }
               res.set_content(bodies[n - 1], "application/octet-stream");
             });
  server.Start();
  const int port = server.port();
  if (::write(ready, &port, sizeof port) != sizeof port) std::_Exit(1);
  char byte = 0;
  while (::read(stop, &byte, 1) > 0) {
  }
  server.Stop();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t assets = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int64_t findings = argc > 2 ? std::atoll(argv[2]) : 5;
  const int64_t chunks = (assets + kAssetsPerChunk - 1) / kAssetsPerChunk;

  // Forked before this process starts any thread.
  int ready[2];
  int stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    ServeExport(assets, findings, ready[1], stop[0]);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  int port = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }

  tutest::TempDir root;
  tu::SetPaths(tu::Paths(root.path()));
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
  options.base_url = fmt::format("http://127.0.0.1:{}", port);
  options.progress_fd = -1;

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const auto result =
      integrations::tenableio::ProcessIntegration({policy, *row, settings}, options);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);

  ::close(stop[1]);
  int child_status = 0;
  rusage stand_in{};
  ::wait4(child, &child_status, 0, &stand_in);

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
  std::printf("client CPU: %.2f s user, %.2f s system\n",
              Seconds(after.ru_utime) - Seconds(before.ru_utime),
              Seconds(after.ru_stime) - Seconds(before.ru_stime));
  std::printf("client peak memory: %.1f MiB\n", static_cast<double>(after.ru_maxrss) / 1024.0);
  std::printf("stand-in CPU (building chunks included): %.2f s\n",
              Seconds(stand_in.ru_utime) + Seconds(stand_in.ru_stime));
  return 0;
}
