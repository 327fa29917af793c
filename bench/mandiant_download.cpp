// The Mandiant integration end to end: a local stand-in of the API on
// 127.0.0.1 serves <count> indicators (default 200,000) in pages of 1,000,
// made (and gzip-compressed) as they are requested; the integration takes
// its token, downloads every page, converts and stores the indicators in its
// local store and writes the intel file. Prints the wall and CPU time,
// indicators per second, the rows written and the process's peak resident
// memory. Everything lives in a temporary root that is removed at the end.
//
// The stand-in shares the process and the machine: a first pass fetches
// every page without decoding it (compressed bodies kept as they are), which
// measures the stand-in's own share; the client's share is the end-to-end
// CPU time minus that.
//
// Usage: mandiant_download [count]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "helpers/cpp_httplib.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "integrations/intel_feed.h"
#include "integrations/mandiant/mandiant.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPage = 1000;

// CPU time (user and system) of the process so far, in seconds.
double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double PeakMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::string PageBody(int page, int count, const std::string& seen, const std::string& updated) {
  std::string body = R"({"indicators": [)";
  const int first = page * kPage;
  const int last = std::min(count, first + kPage);
  for (int i = first; i < last; ++i) {
    const bool ip = i % 2 == 0;
    const std::string value =
        ip ? fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255)
           : fmt::format("host{}.bench.example", i);
    body += fmt::format(
        R"({}{{"id": "{}--{}", "type": "{}", "value": "{}", "mscore": 90,
          "sources": [{{"source_name": "Mandiant", "category": ["malware"], "osint": false}}],
          "threat_rating": {{"confidence_score": 90, "threat_score": {}}},
          "verdict_simple": {{"verdict": "MALICIOUS", "verdict_source": "analyst"}},
          "category": ["c2"], "first_seen": "{}", "last_seen": "{}", "last_updated": "{}"}})",
        i == first ? "" : ",", ip ? "ipv4" : "fqdn", i, ip ? "ipv4" : "fqdn", value, 30 + i % 70,
        seen, updated, updated);
  }
  body += "]";
  if (last < count) body += fmt::format(R"(, "next": "page-{}")", page + 1);
  return body + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
  const fs::path root = fs::temp_directory_path() / fmt::format("tu-bench-mandiant-{}", ::getpid());
  fs::create_directories(root);
  tu::SetPaths(tu::Paths(root));

  const auto now = std::chrono::system_clock::now();
  const std::string seen = integrations::RFC3339(now - std::chrono::hours(48));
  const std::string updated = integrations::RFC3339(now - std::chrono::hours(2));

  httplib::Server server;
  server.set_tcp_nodelay(true);  // no Nagle stall between the header and body writes
  server.Post("/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token": "t", "token_type": "Bearer", "expires_in": 3600})",
                    "application/json");
  });
  server.Get("/v4/indicator", [&](const httplib::Request& req, httplib::Response& res) {
    const int page = req.has_param("next") ? std::atoi(req.get_param_value("next").c_str() + 5) : 0;
    res.set_content(PageBody(page, count, seen, updated), "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  // The stand-in alone: every page fetched, nothing decoded.
  double standin_secs = 0, standin_cpu = 0;
  {
    httplib::Client raw("127.0.0.1", port);
    raw.set_decompress(false);
    const httplib::Headers gzip = {{"Accept-Encoding", "gzip"}};
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = CpuSeconds();
    for (int page = 0; page * kPage < count; ++page) {
      const std::string path = page == 0 ? std::string("/v4/indicator")
                                         : fmt::format("/v4/indicator?next=page-{}", page);
      auto res = raw.Get(path, gzip);
      if (!res || res->status != 200) {
        std::fprintf(stderr, "stand-in page %d failed\n", page);
        return 1;
      }
    }
    standin_cpu = CpuSeconds() - cpu0;
    standin_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  storage::PolicyCFG policy = storage::NewPolicy("bench");
  storage::IntegrationDetails* row = nullptr;
  for (auto& r : policy.Integrations)
    if (r.Name == "MandiantThreatIntel") row = &r;
  auto& c = policy.MandiantThreatIntel;
  c.Enabled = true;
  c.URL = fmt::format("http://127.0.0.1:{}", port);
  c.KeyID = "id";
  c.KeySecret = "secret";
  c.IndicatorTypeFQDN = true;
  fs::create_directories(row->Vars.Dir);
  integrations::RunSettings settings;
  settings.now = now;
  const integrations::VendorCall call{policy, *row, settings};

  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  const integrations::VendorResult result = integrations::mandiant::ProcessIntegration(call);
  const double cpu = CpuSeconds() - cpu0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  server.stop();
  serving.join();
  if (!result.error || !result.success) {
    std::fprintf(stderr, "run failed: %s\n",
                 result.error ? "download error" : result.error.error().What().c_str());
    fs::remove_all(root);
    return 1;
  }
  size_t rows = 0;
  {
    std::FILE* f = std::fopen(row->Vars.WorkingFilePath.c_str(), "r");
    char buf[1 << 16];
    for (size_t n; f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      rows += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    if (f != nullptr) std::fclose(f);
  }
  const double client_cpu = cpu - standin_cpu;
  std::printf(
      "indicators served: %d\nstand-in alone: %.2f s wall, %.2f s cpu\n"
      "end to end: %.2f s wall, %.2f s cpu\nindicators per second: %.0f (wall), %.0f (per cpu "
      "second)\nclient alone (cpu minus the stand-in's): %.2f s cpu, %.0f indicators per cpu "
      "second\nintel rows written: %zu\npeak memory: %.1f MiB\n",
      count, standin_secs, standin_cpu, secs, cpu, count / secs, count / cpu, client_cpu,
      client_cpu > 0 ? count / client_cpu : 0.0, rows > 0 ? rows - 1 : 0, PeakMiB());
  fs::remove_all(root);
  return 0;
}
