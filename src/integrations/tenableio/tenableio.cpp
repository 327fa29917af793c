#include "integrations/tenableio/tenableio.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/files.h"
#include "helpers/log.h"
#include "integrations/progress_bar.h"
#include "storage/config_records.h"

namespace integrations::tenableio {

namespace {

using nlohmann::json;

constexpr std::string_view kKeyHeader = "X-ApiKeys";

std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.emplace_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// A text field of an object; null, missing or not a text gives "".
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string BaseURL(const Options& options) {
  if (!options.base_url.empty()) return options.base_url;
  const char* env = std::getenv(std::string(kBaseURLVariable).c_str());
  if (env != nullptr && *env != '\0') return env;
  return std::string(kBaseURL);
}

class Export {
 public:
  Export(helpers::HttpClient& client, const storage::TenableIOConfiguration& cfg,
         const Options& options)
      : client_(client),
        options_(options),
        keys_(fmt::format("accessKey={}; secretKey={}", cfg.AccessKey, cfg.SecretKey)) {}

  helpers::HttpRequest Request(std::string method, std::string url, bool json_body) const {
    helpers::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    if (json_body)
      req.headers.push_back({"Content-Type", "application/json"});
    else
      req.headers.push_back({"Accept", "application/octet-stream"});
    req.headers.push_back({std::string(kKeyHeader), keys_});
    req.secret_headers.emplace_back(kKeyHeader);
    return req;
  }

  tu::Result<std::string> Initiate(std::string body) {
    helpers::Info("Initiated the TenableIO Vulnerability Management export request");
    helpers::HttpRequest req = Request("POST", "/vulns/export", true);
    req.body = std::move(body);
    auto resp = client_.Do(req);
    if (!resp) return tu::Wrap("initiating export for TenableIO", resp.error());
    if (resp->status == 400) return tu::Fail(resp->body);
    if (resp->status >= 300) return tu::Failf("status code: {}\n {}", resp->status, resp->body);
    try {
      const json doc = json::parse(resp->body);
      std::string id = doc.is_object() ? Text(doc, "export_uuid") : std::string();
      if (id.empty()) return tu::Fail("export ID not generated for TenableIO");
      return id;
    } catch (const json::exception&) {
      return tu::Fail("export ID not generated for TenableIO");
    }
  }

  tu::Result<json> Status(const std::string& id) {
    auto resp = client_.Do(Request("GET", fmt::format("/vulns/export/{}/status", id), true));
    if (!resp) return std::unexpected(resp.error());
    if (resp->status >= 300) return tu::Failf("status code: {}\n {}", resp->status, resp->body);
    try {
      json doc = json::parse(resp->body);
      if (!doc.is_object()) return tu::Fail("export status is nil");
      return doc;
    } catch (const json::exception& e) {
      return tu::Failf("decoding export status: {}", e.what());
    }
  }

  // Polls until FINISHED; returns the finished status answer.
  tu::Result<json> WaitFinished(const std::string& id) {
    for (int poll = 1;; ++poll) {
      auto status = Status(id);
      if (!status) return tu::Wrap("getting export status for TenableIO", status.error());
      const std::string state = Text(*status, "status");
      if (state == "ERROR") return tu::Fail("processing the export request");
      if (state == "CANCELLED")
        return tu::Fail("the administrator has cancelled the export request");
      if (state == "QUEUED")
        helpers::Verbose(
            "Tenable Vulnerability Management has queued the export request until it completes "
            "other requests currently in process. Status: QUEUED");
      if (state == "PROCESSING")
        helpers::Verbose("TenableIO Vulnerability Management export status: PROCESSING");
      if (state == "FINISHED") {
        helpers::Info("TenableIO Vulnerability Management export status: {}", state);
        return std::move(*status);
      }
      if (poll >= options_.max_polls)
        return tu::Failf(
            "getting export status for TenableIO: export {} not finished after {} status requests",
            id, poll);
      std::this_thread::sleep_for(options_.poll_wait);
    }
  }

  tu::Status Chunks(const std::string& id, const json& status, std::vector<CVEdata>& rows) {
    const json empty = json::array();
    const auto available_it = status.find("chunks_available");
    const json& available =
        available_it != status.end() && available_it->is_array() ? *available_it : empty;
    const auto number = [&](const char* key) -> int64_t {
      auto it = status.find(key);
      return it != status.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
    };
    if (available.empty() && number("total_chunks") == number("empty_chunks_count")) {
      helpers::Info("All chunks are empty, nothing to fetch...");
      return {};
    }
    ProgressBar bar("Fetching CVEs", "Chunks", options_.progress_fd);
    bar.SetMax(number("chunks_available_count"));
    for (const json& chunk : available) {
      if (!chunk.is_number_integer())
        return tu::Failf("chunk number is not an integer: {}", chunk.dump());
      const int64_t n = chunk.get<int64_t>();
      auto resp =
          client_.Do(Request("GET", fmt::format("/vulns/export/{}/chunks/{}", id, n), false));
      if (!resp)
        return tu::Failf("getting chunk for export UUID: {}, error: {}", id, resp.error().What());
      if (auto parsed = ParseChunk(resp->body, rows); !parsed) {
        helpers::LogError("", parsed.error());
        return tu::Failf("chunk {} of export {}: {}", n, id, parsed.error().What());
      }
      // Findings of one host arrive in many chunks: merging after each chunk
      // keeps one row per host in memory instead of one per finding.
      rows = DedupVulns(rows);
      bar.Add(1);
    }
    helpers::Info("");
    bar.Finish();
    return {};
  }

 private:
  helpers::HttpClient& client_;
  const Options& options_;
  std::string keys_;
};

}  // namespace

tu::Result<std::string> GetVulnPostBodyForTenableIO(const storage::TenableIOConfiguration& cfg,
                                                    std::chrono::system_clock::time_point now) {
  if (cfg.SinceInDays < 0) return tu::Failf("invalid number of days: {}", cfg.SinceInDays);
  const auto since = now - std::chrono::days(cfg.SinceInDays);
  const int64_t since_unix =
      std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  json body = {
      {"num_assets", kAssetsPerChunk},
      {"include_unlicensed", cfg.IncludeUnlicensed},
      {"filters",
       {{"cidr_range", cfg.CidrRange},
        {"plugin_type", cfg.PluginType},
        {"since", since_unix},
        {"severity", SplitComma(cfg.FilterSeverity)},
        {"state", SplitComma(cfg.State)}}},
  };
  try {
    return body.dump();
  } catch (const json::exception& e) {
    return tu::Failf("generating Post body for TenableIO Initiate Export: {}", e.what());
  }
}

tu::Status ParseChunk(std::string_view body, std::vector<CVEdata>& rows) {
  json doc;
  try {
    // Only the fields the rows use are kept: a finding carries much more
    // (plugin descriptions and outputs) that would otherwise fill memory.
    const json::parser_callback_t keep = [](int depth, json::parse_event_t event, json& parsed) {
      if (event != json::parse_event_t::key) return true;
      const std::string& key = parsed.get_ref<const std::string&>();
      if (depth == 2) return key == "asset" || key == "plugin";
      if (depth == 3)
        return key == "ipv4" || key == "hostname" || key == "uuid" || key == "fqdn" ||
               key == "operating_system" || key == "cve";
      return true;
    };
    doc = json::parse(body, keep);
  } catch (const json::exception& e) {
    return tu::Fail(e.what());
  }
  if (!doc.is_array()) return tu::Fail("an export chunk is not a JSON array");
  for (const json& finding : doc) {
    if (!finding.is_object()) continue;
    const auto plugin = finding.find("plugin");
    if (plugin == finding.end() || !plugin->is_object()) continue;
    const auto cves = plugin->find("cve");
    if (cves == plugin->end() || !cves->is_array()) continue;
    const auto asset_it = finding.find("asset");
    static const json kNoAsset = json::object();
    const json& asset = asset_it != finding.end() && asset_it->is_object() ? *asset_it : kNoAsset;
    CVEdata row;
    row.IP = Text(asset, "ipv4");
    row.Hostname = Text(asset, "hostname");
    row.HostUID = Text(asset, "uuid");
    row.MachineDomain = Text(asset, "fqdn");
    if (auto os = asset.find("operating_system");
        os != asset.end() && os->is_array() && !os->empty() && os->front().is_string())
      row.OSVersion = os->front().get<std::string>();
    else
      row.OSVersion.push_back('-');
    for (const json& cve : *cves) {
      if (!cve.is_string()) continue;
      if (!row.CVE_List.empty()) row.CVE_List += ',';
      row.CVE_List += cve.get<std::string>();
    }
    row.Source = "Tenable.IO";
    rows.push_back(std::move(row));
  }
  return {};
}

VendorResult ProcessIntegration(const VendorCall& call) {
  return ProcessIntegration(call, Options{});
}

VendorResult ProcessIntegration(const VendorCall& call, const Options& options) {
  const storage::TenableIOConfiguration& cfg = call.policy.TenableIO;
  if (cfg.AccessKey.empty() || cfg.SecretKey.empty())
    return {false, tu::Failf("missing TenableIO Access Key or Secret Key for policy: {}",
                             call.policy.Name)};
  auto client = GetClient(cfg.ClientDebug || call.settings.debug, cfg.IgnoreTLS, BaseURL(options),
                          call.settings.timeouts, options.retry);
  if (!client)
    return {false, tu::Wrap("get TenableIO client", client.error().Wrap("getting client"))};

  auto body = GetVulnPostBodyForTenableIO(cfg, call.settings.now);
  if (!body)
    return {false, tu::Wrap("initiating export for TenableIO",
                            body.error().Wrap("generating Tenable Post body"))};
  Export exp(*client, cfg, options);
  auto id = exp.Initiate(std::move(*body));
  if (!id) return {false, tu::Wrap("initiating export for TenableIO", id.error())};

  std::vector<CVEdata> rows;
  auto status = exp.WaitFinished(*id);
  if (!status) return {false, tu::Wrap("query vulns", status.error())};
  if (auto chunks = exp.Chunks(*id, *status, rows); !chunks)
    return {false, tu::Wrap("query vulns", chunks.error().Wrap("exporting chunks for TenableIO"))};

  if (!rows.empty()) {
    if (auto written = ProcessCVEData(call.details, "", "", rows); !written)
      return {false, tu::Wrap("process TenableIO CVE data", written.error())};
  }
  if (auto cleaned = helpers::CacheCleanup({cfg.FileName}, call.details.Vars.Dir); !cleaned)
    helpers::LogError("cleaning up old filename", cleaned.error());
  return {true, {}};
}

}  // namespace integrations::tenableio
