/*
 * Pages through a Tenable.sc server's vulnerability analysis and passes the rows to the CVE file
 * writer. QueryVulns posts one offset window at a time with a body from GetVulnPostBody, and
 * DecodePage appends each answer's rows to a shared vector and reports the total that decides
 * whether another window is needed. ProcessIntegration checks the keys, runs the query and writes
 * only after the last page, so a failed page discards the rows gathered before it.
 */
#include "integrations/tenablesc/tenablesc.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/version.h"
#include "integrations/host_data.h"
#include "storage/config_records.h"

namespace integrations::tenablesc {

namespace {

using nlohmann::json;

// A missing, null or non-text field gives an empty string, so one odd field does not fail the
// page.
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// One page: appends its rows, returns its totalRecords and result count.
struct Page {
  // The server's count over all pages, whereas `results` counts the rows taken from this page.
  int64_t total = 0;
  size_t results = 0;
};

// Rows are appended before the total is checked, so `rows` may have grown even when an error is
// returned; QueryVulns then drops the whole vector.
tu::Result<Page> DecodePage(const std::string& body, std::vector<CVEdata>& rows) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return tu::Failf("decoding analysis answer: {}", e.what());
  }
  const json* response = nullptr;
  if (doc.is_object())
    if (auto it = doc.find("response"); it != doc.end() && it->is_object()) response = &*it;
  if (response == nullptr) return tu::Fail("decoding analysis answer: no response object");
  Page page;
  // A missing "results" counts as an empty page, which ends the paging; one of another type is an
  // error.
  if (auto results = response->find("results"); results != response->end()) {
    if (!results->is_array()) return tu::Fail("decoding analysis answer: results is not a list");
    for (const json& r : *results) {
      if (!r.is_object()) continue;
      CVEdata row;
      row.IP = Text(r, "ip");
      row.Hostname = Text(r, "dnsName");
      row.HostUID = Text(r, "uuid");
      row.OSVersion = Text(r, "operatingSystem");
      row.CVE_List = Text(r, "cve");
      row.Source = "Tenable.SC";
      rows.push_back(std::move(row));
      ++page.results;
    }
  }
  // The total is expected as a JSON text such as "2500". A JSON number reads as empty here and is
  // rejected below.
  const std::string total = Text(*response, "totalRecords");
  const char* end = total.data() + total.size();
  auto [ptr, ec] = std::from_chars(total.data(), end, page.total);
  // The whole text must be a number in range: "12a" stops before the end and fails, as does a
  // value too large for 64 bits.
  if (total.empty() || ec != std::errc() || ptr != end)
    return tu::Failf("finalRecord parseInt: strconv.ParseInt: parsing \"{}\": invalid syntax",
                     total);
  return page;
}

tu::Result<std::vector<CVEdata>> QueryVulns(helpers::HttpClient& client,
                                            storage::TenableSCConfiguration& cfg) {
  const std::string url = fmt::format("https://{}:{}/rest/analysis", cfg.Address, cfg.Port);
  // Written back into the caller's configuration, because the step between windows below uses the
  // same field.
  if (cfg.RequestLimit == 0) cfg.RequestLimit = kDefaultRequestLimit;
  const std::string keys = fmt::format("accessKey={}; secretKey={}", cfg.AccessKey, cfg.SecretKey);
  helpers::Info("Fetching CVE records");
  std::vector<CVEdata> rows;
  // With a limit of 1000 and a total of 2500 the windows are 0-1000, 1000-2000 and 2000-3000; the
  // loop then stops as 3000 is not below 2500.
  int64_t start = 0;
  int64_t end = cfg.RequestLimit;
  int64_t limit = 0;
  while (true) {
    helpers::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = GetVulnPostBody(cfg, start, end);
    req.headers = {{"Content-Type", "application/json"},
                   {"User-Agent", "Integration/1.0 " + helpers::UserAgent()},
                   {"x-apikey", keys}};
    req.secret_headers = {"x-apikey"};
    auto resp = client.Do(req);
    if (!resp) return tu::Wrap("client resp", resp.error());
    if (resp->status >= 400) {
      const tu::Error error(fmt::format("response status: {}", resp->status_text));
      helpers::LogError(fmt::format("Response: {}", resp->body), error);
      return std::unexpected(error);
    }
    auto page = DecodePage(resp->body, rows);
    if (!page) return std::unexpected(page.error());
    // A positive TestLimit replaces the server's total. It cuts at whole windows only: 500 with a
    // request limit of 1000 still asks for one window of 1000.
    limit = cfg.TestLimit > 0 ? cfg.TestLimit : page->total;
    // The second test stops when the server has no more rows although its total promises some.
    if (end >= limit || page->results == 0) break;
    start += cfg.RequestLimit;
    end += cfg.RequestLimit;
    helpers::Info("Fetching records {} up to {}", start, end);
  }
  helpers::Info("Fetched {} CVE records", limit);
  return rows;
}

}  // namespace

std::string GetVulnPostBody(const storage::TenableSCConfiguration& cfg, int64_t start,
                            int64_t end) {
  const json filters = json::array({
      {{"filterName", "severity"}, {"operator", "="}, {"value", cfg.FilterSeverity}},
      {{"filterName", "pluginType"}, {"operator", "="}, {"value", cfg.FilterType}},
      {{"filterName", "cveID"}, {"operator", "="}, {"value", "CVE"}},
  });
  const json body = {
      {"type", "vuln"},
      {"sourceType", "cumulative"},
      {"query",
       {{"type", "vuln"},
        {"tool", "vulndetails"},
        {"startOffset", start},
        {"endOffset", end},
        {"filters", filters}}},
  };
  // Invalid UTF-8 in a configured text is replaced instead of throwing, since this function has no
  // way to return an error.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

VendorResult ProcessIntegration(const VendorCall& call) {
  // A copy, because QueryVulns may fill in the default request limit and the policy itself should
  // stay as it is.
  storage::TenableSCConfiguration cfg = call.policy.TenableSC;
  if (cfg.AccessKey.empty() || cfg.SecretKey.empty())
    return {false,
            tu::Failf("missing Tenable Access Key or Secret Key for policy: {}", call.policy.Name)};
  // The base URL is empty because QueryVulns builds an absolute address from the configured host
  // and port.
  auto client = GetClient(cfg.Debug || call.settings.debug, cfg.IgnoreTLS, "",
                          call.settings.timeouts, call.settings.retry);
  if (!client)
    return {false, tu::Wrap("getting Tenable client", client.error().Wrap("getting client"))};
  auto rows = QueryVulns(*client, cfg);
  if (!rows) return {false, tu::Wrap("query vulns", rows.error())};
  // Also called when the query found no rows.
  if (auto written = ProcessCVEData(call.details, "", "", std::move(*rows)); !written)
    return {false, tu::Wrap("process TenableSC CVE data", written.error())};
  // Failure here is only logged; the rows have already been written.
  if (auto cleaned = helpers::CacheCleanup({cfg.FileName}, call.details.Vars.Dir); !cleaned)
    helpers::LogError("cleaning up old filename", cleaned.error());
  return {true, {}};
}

}  // namespace integrations::tenablesc
