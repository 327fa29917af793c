/*
 * Reads device pages from an Axonius server, flattens them into host and CVE rows in memory, and
 * hands both sets to their writers once the last page is in. ProcessIntegration drives the run: it
 * sets up the client and its default headers, asks GetDiscoveryStatus whether the data can be
 * read, and lets GetObjects page through the devices. GetObjects fetches through PagedDownload
 * while its own loop passes each page to ConvertData, which appends to one Rows value. The fetch
 * callback alone moves the offset and the end flag, and the loop alone fills the rows.
 */
#include "integrations/axonius/axonius.h"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/files.h"
#include "helpers/log.h"
#include "integrations/host_data.h"
#include "integrations/paged_download.h"
#include "storage/config_records.h"

namespace integrations::axonius {

namespace {

using nlohmann::json;

constexpr int64_t kDefaultLimit = 1000;
// The same key is used twice per device: in complex_correlation_meta it holds the number of
// interfaces, in the attributes the list itself.
constexpr const char* kInterfaces = "specific_data.data.network_interfaces";

// A text value, or the first text of a list; anything else gives "".
std::string TextOrFirst(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array() && !it->empty() && it->front().is_string())
    return it->front().get<std::string>();
  return {};
}

// Turns "a\nb" into "a, b"; a carriage return is kept as it is.
std::string ReplaceLineFeeds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += ", ";
    else
      out += c;
  }
  return out;
}

// Builds the body for the page that starts at offset. The nested braces become JSON objects where
// each entry is a key and a value, and the list under "devices" becomes an array of field names.
// ConvertData reads its domain, host name, system, CVE and interface values under these same
// names, so a name changed here must change there too.
json DeviceRequest(int64_t offset, int64_t limit) {
  return {{"data",
           {{"type", "entity_request_schema"},
            {"attributes",
             {{"page", {{"offset", offset}, {"limit", limit}}},
              {"use_cache_entry", false},
              {"always_cached_query", false},
              {"source_component", "aql"},
              {"fields",
               {{"devices",
                 {"specific_data.data.software_cves.cve_id", "specific_data.data.name",
                  "specific_data.data.hostname", "specific_data.data.last_seen",
                  "specific_data.data.network_interfaces",
                  "specific_data.data.os.type_distribution", "specific_data.data.domain"}}}},
              {"get_metadata", true},
              {"include_details", false},
              {"complex_fields_preview_limit", 10},
              {"max_field_items", 50}}}}}};
}

// Collects the rows of all pages; nothing is written from it until GetObjects has returned.
struct Rows {
  std::vector<HostData> hosts;
  std::vector<CVEdata> cves;
};

// One device page into rows.
void ConvertData(const json& page, bool hosts_enabled, bool cve_enabled, Rows& rows) {
  // Wrongly shaped data is skipped, not reported: a page without a "data" array adds no rows, and
  // a device that lacks a needed part is passed over while the rest of its page is still read.
  auto data = page.find("data");
  if (data == page.end() || !data->is_array()) return;
  for (const json& device : *data) {
    if (!device.is_object()) continue;
    auto attrs_it = device.find("attributes");
    if (attrs_it == device.end() || !attrs_it->is_object()) continue;
    const json& a = *attrs_it;
    auto meta = a.find("complex_correlation_meta");
    if (meta == a.end() || !meta->is_object()) continue;
    auto count = meta->find(kInterfaces);
    // Read as a double so that both 2 and 2.0 count as a number above zero.
    if (count == meta->end() || !count->is_number() || count->get<double>() <= 0) continue;

    const std::string domain = TextOrFirst(a, "specific_data.data.domain");
    const std::string hostname = TextOrFirst(a, "specific_data.data.hostname");
    const std::string os = TextOrFirst(a, "specific_data.data.os.type_distribution");
    std::string uid;
    if (auto id = a.find("internal_axon_id"); id != a.end() && id->is_string())
      uid = id->get<std::string>();
    std::vector<std::string> cve_ids;
    if (auto c = a.find("specific_data.data.software_cves.cve_id"); c != a.end() && c->is_array())
      for (const json& id : *c)
        if (id.is_string()) cve_ids.push_back(id.get<std::string>());

    // A device without an interface list gives no CVE rows either, since each row needs an
    // interface's address.
    auto interfaces = a.find(kInterfaces);
    if (interfaces == a.end() || !interfaces->is_array()) continue;
    for (const json& nic : *interfaces) {
      if (!nic.is_object()) continue;
      auto mac = nic.find("mac");
      auto ips = nic.find("ips");
      if (mac == nic.end() || !mac->is_string() || mac->get<std::string>().empty()) continue;
      if (ips == nic.end() || !ips->is_array() || ips->empty() || !ips->front().is_string())
        continue;
      const std::string ip = ips->front().get<std::string>();
      if (hosts_enabled) {
        HostData h;
        h.IP = ip;
        h.MAC = helpers::NormalizeMAC(mac->get<std::string>());
        h.Hostname = hostname;
        h.HostUID = uid;
        h.MachineDomain = ReplaceLineFeeds(domain);
        h.OS_Version = os;
        h.Source = "Axonius";
        rows.hosts.push_back(std::move(h));
      }
      if (cve_enabled) {
        // The ids are repeated for each usable interface: a device with 2 interfaces and 3 CVE ids
        // gives 2 host rows and 6 CVE rows, each with a single id in CVE_List.
        for (const std::string& cve : cve_ids) {
          CVEdata v;
          v.IP = ip;
          v.Hostname = hostname;
          v.HostUID = uid;
          v.MachineDomain = domain;
          v.OSVersion = os;
          v.CVE_List = cve;
          v.Source = "Axonius";
          rows.cves.push_back(std::move(v));
        }
      }
    }
  }
}

// Whether the last discovery cycle has succeeded.
tu::Result<bool> GetDiscoveryStatus(helpers::HttpClient& client) {
  auto resp = client.Do({.url = "/api/dashboard/discovery"});
  if (!resp) return tu::Wrap("getting Axonius discovery status", resp.error());
  // An answer with an error status still arrives as a response, so the status has to be tested
  // apart from the missing answer above.
  if (resp->status >= 400)
    return tu::Failf("getting Axonius discovery status: status code: {}\n {}", resp->status,
                     resp->body);
  // Both a body that is not JSON and a missing key throw json::exception here, and the handler
  // turns either into an ordinary error.
  try {
    const json doc = json::parse(resp->body);
    const json& flag = doc.at("data").at("attributes").at("has_succeeded");
    if (!flag.is_boolean())
      return tu::Fail("getting Axonius discovery status: has_succeeded is not a boolean");
    return flag.get<bool>();
  } catch (const json::exception& e) {
    return tu::Failf("getting Axonius discovery status: decoding answer: {}", e.what());
  }
}

// Runs two sides at once: the callback fetches and checks pages, and the loop below converts them.
// The first failed page ends the call, and the rows gathered so far are dropped.
tu::Result<Rows> GetObjects(helpers::HttpClient& client, const storage::AxoniusConfiguration& cfg,
                            const Options& options) {
  const int64_t limit = cfg.RequestLimit < 1 ? kDefaultLimit : cfg.RequestLimit;
  // State of the fetch callback, kept between its calls. It is captured by reference and declared
  // before pages, so it outlives the download that uses it.
  int64_t offset = 0;
  bool first = true;
  bool done = false;
  PagedDownload<json> pages({.description = "Downloading Device Details",
                             .unit = "Devices",
                             .progress_fd = options.progress_fd},
                            [&](PageContext& ctx) -> tu::Result<std::optional<json>> {
                              // The flag was set while handling the previous page; the empty
                              // optional ends the download without another request.
                              if (done) return std::optional<json>();
                              helpers::HttpRequest req;
                              req.method = "POST";
                              req.url = "/api/devices";
                              req.headers = {{"Content-Type", "application/json"}};
                              req.body = DeviceRequest(offset, limit).dump();
                              auto resp = client.Do(req);
                              if (!resp) return std::unexpected(resp.error());
                              if (resp->status >= 400)
                                return tu::Failf("error resp getting device details: {}",
                                                 resp->body);
                              json page;
                              try {
                                page = json::parse(resp->body);
                              } catch (const json::exception& e) {
                                return tu::Failf("decoding device page: {}", e.what());
                              }
                              // With a limit of 1000 and 3 pages, the offsets are 0, 1000 and
                              // 2000, and the answer with number 3 of totalPages 3 sets done. The
                              // offset grows by the limit asked for, not by the size the page
                              // reports.
                              int64_t size = 0, total = 0, number = 0, total_pages = 0;
                              try {
                                // A missing "meta" or "page" throws and fails the run, while a
                                // missing field inside it reads as 0. A missing size therefore
                                // ends the paging, and a field of the wrong type throws.
                                const json& p = page.at("meta").at("page");
                                size = p.value("size", int64_t{0});
                                total = p.value("totalResources", int64_t{0});
                                number = p.value("number", int64_t{0});
                                total_pages = p.value("totalPages", int64_t{0});
                              } catch (const json::exception& e) {
                                return tu::Failf("decoding device page: {}", e.what());
                              }
                              if (first) ctx.SetTotal(total);
                              first = false;
                              ctx.Add(size);
                              if (size == 0) helpers::Info("    No devices to download");
                              // The last page, or a page that brought nothing: no more requests.
                              if (number >= total_pages || size == 0)
                                done = true;
                              else
                                offset += limit;
                              // The last page is handed over too, even with done already set; the
                              // end is only signalled on the next call.
                              return std::optional<json>(std::move(page));
                            });
  Rows rows;
  // Two levels are tested: an empty next means there are no more pages, an empty *next means the
  // fetch failed.
  while (auto next = pages.Next()) {
    if (!*next) {
      helpers::Info("");
      helpers::LogError("failed to download devices:", next->error());
      return tu::Wrap("failed to download devices", next->error());
    }
    ConvertData(**next, cfg.HostsEnabled, cfg.CVEEnabled, rows);
  }
  return rows;
}

}  // namespace

VendorResult ProcessIntegration(const VendorCall& call) {
  return ProcessIntegration(call, Options{});
}

VendorResult ProcessIntegration(const VendorCall& call, const Options& options) {
  const storage::AxoniusConfiguration& cfg = call.policy.Axonius;
  if (cfg.APIKey.empty() || cfg.APISecret.empty())
    return {false, tu::Failf("missing Axonius API Key or Secret for policy: {}", call.policy.Name)};
  // The literal false is ignore_tls. The trace is on when either the policy or the whole run asks
  // for it.
  auto client = GetClient(cfg.Debug || call.settings.debug, false, cfg.URL, call.settings.timeouts,
                          call.settings.retry);
  if (!client)
    return {false, tu::Wrap("getting Axonius client", client.error().Wrap("getting client"))};
  // Set before the first request so that the discovery query and every device page carry them.
  client->AddDefaultHeader("Accept", "application/json");
  client->AddDefaultHeader("api-key", cfg.APIKey);
  client->AddDefaultHeader("api-secret", cfg.APISecret);

  auto succeeded = GetDiscoveryStatus(*client);
  if (!succeeded) return {false, std::unexpected(succeeded.error())};
  // Returned without a wrapping prefix, so the error text is exactly kStillInProcess.
  if (!*succeeded) return {false, tu::Fail(std::string(kStillInProcess))};

  auto rows = GetObjects(*client, cfg, options);
  if (!rows) return {false, tu::Wrap("querying Axonius", rows.error())};

  // The first file pair is for CVEs and the second for hosts, the reverse of the order the
  // CrowdStrike run uses.
  const storage::IntegrationVars& v = call.details.Vars;
  // With no rows the writer is not called at all, so this step leaves an existing file alone; the
  // run still counts as successful.
  if (cfg.CVEEnabled) {
    if (rows->cves.empty())
      helpers::Info("No CVE data to process");
    else if (auto written =
                 ProcessCVEData(call.details, v.FileName, v.FilePath, std::move(rows->cves));
             !written)
      return {false, tu::Wrap("process CVE data", written.error())};
  }
  if (cfg.HostsEnabled) {
    if (rows->hosts.empty())
      helpers::Info("No Host data to process");
    else if (v.FileName2.empty())
      return {false, tu::Fail("process host data: no hosts file name")};
    else if (auto written = ProcessHostData(call.details, v.FileName2, v.FilePath2, rows->hosts);
             !written)
      return {false, tu::Wrap("process host data", written.error())};
  }
  // Comes after the writes, and a failure is only logged, because the new data is already in place
  // by then.
  if (auto cleaned = helpers::CacheCleanup({v.FileName, v.FileName2}, v.Dir); !cleaned)
    helpers::LogError("cleaning up old filename", cleaned.error());
  return {true, {}};
}

}  // namespace integrations::axonius
