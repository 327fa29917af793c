/*
 * Downloads the machine list and, when enabled, the vulnerability list from the Defender API and
 * turns them into host and CVE rows for two output files. ProcessIntegration builds the client and
 * drives a Session, whose GetAuthToken must succeed before the queries because it puts the bearer
 * token on the shared client. Both queries fetch through Page, which handles token renewal and
 * rate limits, and decode through Values. PrepareCVEData then joins the two results on the machine
 * id, and writing starts only after the downloads have succeeded.
 */
#include "integrations/msdefender/msdefender.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/log.h"
#include "integrations/host_data.h"
#include "integrations/paged_download.h"
#include "storage/config_records.h"

namespace integrations::msdefender {

namespace {

using nlohmann::json;

// Page size when RequestLimit is zero or negative. The limit is also the step of $skip, so it must
// stay positive or the offset would not advance.
constexpr int64_t kDefaultRequestLimit = 10000;

// Gives an empty string for a missing key and for a value of another type, null included, so
// callers test for empty instead of catching a type error.
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Picks the first non-empty of the configured value, the environment variable and the built-in
// address. A variable that is set but empty counts as unset.
std::string Address(const std::string& given, std::string_view variable,
                    std::string_view fallback) {
  if (!given.empty()) return given;
  const char* env = std::getenv(std::string(variable).c_str());
  if (env != nullptr && *env != '\0') return env;
  return std::string(fallback);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The answer's "value" list; an error for an answer that is not such a page.
tu::Result<json> Values(const std::string& body, std::string_view what) {
  try {
    json doc = json::parse(body);
    if (doc.is_object())
      if (auto it = doc.find("value"); it != doc.end() && it->is_array()) return std::move(*it);
    return tu::Failf("unmarshaling {} response: no value list", what);
  } catch (const json::exception& e) {
    return tu::Failf("unmarshaling {} response: {}", what, e.what());
  }
}

// Holds what the requests of one run share. The client, configuration and options are references,
// so they must outlive the session. The token is kept on the client, not here, which is why a
// renewal inside Page also serves the later pages.
class Session {
 public:
  Session(helpers::HttpClient& client, const storage::MSDefenderConfiguration& cfg,
          const Options& options, std::string api, std::string login)
      : client_(client),
        cfg_(cfg),
        options_(options),
        api_(std::move(api)),
        login_(std::move(login)),
        limit_(cfg.RequestLimit > 0 ? cfg.RequestLimit : kDefaultRequestLimit) {}

  // Called once before the first query and again from Page after a 401. The client is changed only
  // after a 200 answer with a non-empty access_token, so a failed renewal does not replace the
  // earlier token.
  tu::Status GetAuthToken() {
    helpers::HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("{}/{}/oauth2/v2.0/token", login_, cfg_.TenantId);
    req.form = {{"grant_type", "client_credentials"},
                {"scope", api_ + "/.default"},
                {"client_id", cfg_.ClientId},
                {"client_secret", cfg_.ClientSecret}};
    auto resp = client_.Do(req);
    if (!resp) return tu::Wrap("getting MS Defender Bearer token", resp.error());
    if (resp->status != 200) return tu::Failf("status code: {}\n {}", resp->status, resp->body);
    try {
      const json doc = json::parse(resp->body);
      const std::string token = doc.is_object() ? Text(doc, "access_token") : std::string();
      if (token.empty()) return tu::Fail("unmarshaling token response: no access_token");
      client_.SetBearerToken(token);
      return {};
    } catch (const json::exception& e) {
      return tu::Failf("unmarshaling token response: {}", e.what());
    }
  }

  // One page at `path` (with the query already on it): renews the token
  // once on a 401, waits on 429 within the limits. Returns the 200 body.
  tu::Result<std::string> Page(const std::string& path, std::string_view request_error,
                               bool warn_rate) {
    // Allows one renewal per call, not per run: a long download may outlive several tokens, while
    // a second 401 for the same page falls through to the status error at the end and cannot loop.
    bool renewed = false;
    int waits = 0;
    while (true) {
      helpers::HttpRequest req;
      req.url = path;
      req.headers = {{"Content-Type", "application/json"}};
      auto resp = client_.Do(req);
      if (!resp) return tu::Wrap(request_error, resp.error());
      if (resp->status == 200) return std::move(resp->body);
      if (resp->status == 401 && !renewed) {
        renewed = true;
        if (auto token = GetAuthToken(); !token)
          return tu::Wrap("getting bearer token", token.error());
        continue;
      }
      if (resp->status == 429) {
        const std::string header = resp->Header("Retry-After").value_or("");
        // The whole header must be a non-negative number of seconds. The ptr != end test refuses
        // trailing text such as "30s", and the date form that HTTP also allows is an error here.
        int64_t seconds = -1;
        const char* end = header.data() + header.size();
        auto [ptr, ec] = std::from_chars(header.data(), end, seconds);
        if (header.empty() || ec != std::errc() || ptr != end || seconds < 0)
          return tu::Failf("{}: invalid Retry-After header \"{}\"", request_error, header);
        // A wait equal to the limit is still accepted: with the default of 300 seconds, 300 waits
        // and 301 fails the page at once.
        if (std::chrono::seconds(seconds) > options_.max_retry_after)
          return tu::Failf("{}: Retry-After of {} seconds is longer than {} seconds", request_error,
                           seconds, options_.max_retry_after.count());
        // Counts before comparing, so with the default of 10 the page waits up to ten times and
        // the eleventh 429 ends it. A token renewal in between does not reset the count.
        if (++waits > options_.max_rate_waits)
          return tu::Failf("{}: rate limit still exceeded after {} waits", request_error,
                           options_.max_rate_waits);
        if (warn_rate)
          helpers::Warning("Rate limit exceeded, retrying in {} seconds", seconds);
        else
          helpers::Info("Rate limit exceeded, retrying in {} seconds", seconds);
        if (options_.sleep)
          options_.sleep(std::chrono::seconds(seconds));
        else
          std::this_thread::sleep_for(std::chrono::seconds(seconds));
        continue;
      }
      return tu::Failf("status code: {}\n {}", resp->status, resp->body);
    }
  }

  // A machine with two MAC addresses gives two rows with the same HostUID, and one without a MAC
  // gives none. An error from any page discards the rows gathered before it.
  tu::Result<std::vector<HostData>> QueryMachines() {
    struct MachinePage {
      // Counted apart from hosts because an end-of-list test on the rows would stop early at a
      // page whose machines have no MAC address.
      size_t machines = 0;
      std::vector<HostData> hosts;
    };
    // These three are captured by reference and declared before pages, so they are destroyed after
    // it and stay valid while the fetch function can run. The loop below leaves them alone, as
    // that function runs on the worker thread.
    int64_t offset = 0;
    int64_t total = 0;
    bool done = false;
    PagedDownload<MachinePage> pages(
        {.description = "Downloading Machines",
         .unit = "Machines",
         .progress_fd = options_.progress_fd},
        [&](PageContext& ctx) -> tu::Result<std::optional<MachinePage>> {
          // The empty page is itself handed over as a result, so ending the download takes a flag
          // that is checked on the following call.
          if (done) return std::optional<MachinePage>();
          auto body = Page(fmt::format("/api/machines?$top={}&$skip={}", limit_, offset),
                           "getting MS Defender machine details", false);
          if (!body) return std::unexpected(body.error());
          auto values = Values(*body, "machines");
          if (!values) return tu::Wrap("getting MS Defender machine details", values.error());
          MachinePage page;
          page.machines = values->size();
          for (const json& m : *values) {
            if (!m.is_object()) continue;
            auto addresses = m.find("ipAddresses");
            if (addresses == m.end() || !addresses->is_array()) continue;
            for (const json& a : *addresses) {
              if (!a.is_object() || Text(a, "macAddress").empty()) continue;
              HostData h;
              h.IP = Text(a, "ipAddress");
              h.MAC = Text(a, "macAddress");
              h.HostUID = Text(m, "id");
              h.Hostname = Text(m, "computerDnsName");
              h.OS_Version = Text(m, "osPlatform") + " " + Text(m, "osProcessor");
              h.Status = Text(m, "onboardingStatus");
              h.Desc = "Endpoint Machine Data";
              h.Source = "MS Defender";
              page.hosts.push_back(std::move(h));
            }
          }
          total += static_cast<int64_t>(page.machines);
          ctx.Add(static_cast<int64_t>(page.machines));
          if (page.machines == 0) {
            helpers::Info("Total machines fetched: {}", total);
            done = true;
          } else {
            // Steps by the page size asked for. With a limit of 10000 and 12000 machines the
            // requests skip 0, 10000 and 20000, and the third, empty answer ends the list.
            offset += limit_;
          }
          return std::optional<MachinePage>(std::move(page));
        });
    std::vector<HostData> hosts;
    while (auto next = pages.Next()) {
      if (!*next) return tu::Wrap("failed to download Machine data", next->error());
      for (HostData& h : (*next)->hosts) hosts.push_back(std::move(h));
    }
    return hosts;
  }

  // Groups the CVE ids by machine id, keeping each machine's ids in the order they arrived. A pair
  // that is sent twice is kept twice.
  tu::Result<std::map<std::string, std::vector<std::string>>> QueryMachineVulnerabilities() {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const std::string filter = SeverityFilter(cfg_.Severity);
    int64_t offset = 0;
    int64_t total = 0;
    PagedDownload<Pairs> pages(
        {.description = "Downloading Vulnerabilities",
         .unit = "Vulnerabilities",
         .progress_fd = options_.progress_fd},
        [&](PageContext& ctx) -> tu::Result<std::optional<Pairs>> {
          // The filter goes in as it is, since SeverityFilter already writes its spaces as plus
          // signs. For an empty setting $filter is left out altogether.
          const std::string path =
              filter.empty()
                  ? fmt::format("/api/vulnerabilities/machinesVulnerabilities?$top={}&$skip={}",
                                limit_, offset)
                  : fmt::format(
                        "/api/vulnerabilities/machinesVulnerabilities?$filter={}&$top={}&$skip={}",
                        filter, limit_, offset);
          auto body = Page(path, "getting MS Defender machine vulnerabilities", true);
          if (!body) return std::unexpected(body.error());
          auto values = Values(*body, "vulnerability");
          if (!values) return std::unexpected(values.error());
          // Here the empty page is not passed on: an empty optional ends the download directly.
          // The test is on the raw list, so a page whose entries all lack an id does not end it.
          if (values->empty()) {
            helpers::Info("Total vulnerabilities fetched: {}", total);
            return std::optional<Pairs>();
          }
          Pairs pairs;
          for (const json& v : *values) {
            if (!v.is_object()) continue;
            std::string machine = Text(v, "machineId");
            std::string cve = Text(v, "cveId");
            if (!machine.empty() && !cve.empty())
              pairs.emplace_back(std::move(machine), std::move(cve));
          }
          total += static_cast<int64_t>(values->size());
          ctx.Add(static_cast<int64_t>(values->size()));
          offset += limit_;
          return std::optional<Pairs>(std::move(pairs));
        });
    std::map<std::string, std::vector<std::string>> by_machine;
    while (auto next = pages.Next()) {
      if (!*next) return tu::Wrap("failed to download Vulnerabilities data", next->error());
      for (auto& [machine, cve] : **next) by_machine[machine].push_back(std::move(cve));
    }
    return by_machine;
  }

 private:
  helpers::HttpClient& client_;
  const storage::MSDefenderConfiguration& cfg_;
  const Options& options_;
  std::string api_;
  std::string login_;
  int64_t limit_;
};

// Walks the hosts, not the vulnerabilities: a machine with two host rows gets two CVE rows with
// the same list, and vulnerabilities of a machine without a host row are dropped.
std::vector<CVEdata> PrepareCVEData(const std::map<std::string, std::vector<std::string>>& vulns,
                                    const std::vector<HostData>& hosts) {
  std::vector<CVEdata> rows;
  for (const HostData& h : hosts) {
    auto it = vulns.find(h.HostUID);
    if (it == vulns.end()) continue;
    CVEdata row;
    for (const std::string& cve : it->second) {
      if (!row.CVE_List.empty()) row.CVE_List += ',';
      row.CVE_List += cve;
    }
    row.HostUID = h.HostUID;
    row.IP = h.IP;
    row.Hostname = h.Hostname;
    row.HostCriticality = h.HostCriticality;
    row.MachineDomain = h.MachineDomain;
    row.OSVersion = h.OS_Version;
    row.Source = h.Source;
    row.CustomerID = h.CustomerID;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Appends one term with a trailing "+or+" per comma-separated part. "Critical, High" splits at
// index 8 into "Critical" and " High", whose leading space Trim removes.
std::string SeverityFilter(std::string_view severity) {
  if (Trim(severity).empty()) return {};
  std::string filter;
  size_t start = 0;
  while (true) {
    const size_t comma = severity.find(',', start);
    const std::string_view part = Trim(severity.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    filter += fmt::format("severity+eq+'{}'+or+", part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The loop has run at least once, so the text ends in a joiner and its four characters can be
  // cut off without underflow.
  filter.resize(filter.size() - std::string_view("+or+").size());
  return filter;
}

VendorResult ProcessIntegration(const VendorCall& call) {
  return ProcessIntegration(call, Options{});
}

VendorResult ProcessIntegration(const VendorCall& call, const Options& options) {
  const storage::MSDefenderConfiguration& cfg = call.policy.MSDefender;
  if (cfg.ClientId.empty() || cfg.ClientSecret.empty())
    return {false,
            tu::Failf("missing MS Defender Client ID or Secret for policy: {}", call.policy.Name)};
  const std::string api = Address(options.api_url, kAPIVariable, kAPIAddress);
  const std::string login = Address(options.login_url, kLoginVariable, kLoginAddress);
  auto client = GetClient(cfg.Debug || call.settings.debug, cfg.IgnoreTLS, api,
                          call.settings.timeouts, call.settings.retry);
  if (!client)
    return {false, tu::Wrap("getting MS Defender client",
                            client.error().Wrap("getting MS Defender client"))};
  Session session(*client, cfg, options, api, login);
  if (auto token = session.GetAuthToken(); !token)
    return {false, tu::Wrap("getting bearer token", token.error())};
  // Checked only after the login, so rejected credentials are reported even when both outputs are
  // switched off.
  if (!cfg.HostsEnabled && !cfg.CVEEnabled) return {true, {}};

  helpers::Info("** start fetching machine details from MS Defender **");
  // Fetched even when only the CVE file is wanted, because the CVE rows take their address, host
  // name and system version from the host rows.
  auto hosts = session.QueryMachines();
  if (!hosts) return {false, tu::Wrap("getting machine details", hosts.error())};
  if (hosts->empty()) return {true, {}};

  std::vector<CVEdata> cves;
  if (cfg.CVEEnabled) {
    helpers::Info("** start fetching machine vulnerability details from MS Defender **");
    auto vulns = session.QueryMachineVulnerabilities();
    if (!vulns) return {false, tu::Wrap("getting machine vulnerabilities", vulns.error())};
    cves = PrepareCVEData(*vulns, *hosts);
  }
  const storage::IntegrationVars& v = call.details.Vars;
  if (cfg.HostsEnabled)
    if (auto written = ProcessHostData(call.details, v.FileName, v.FilePath, *hosts); !written)
      return {false, tu::Wrap("processing host data", written.error())};
  if (cfg.CVEEnabled && v.FileName2.empty())
    return {false, tu::Fail("processing vulnerabilities data: no CVE file name")};
  if (cfg.CVEEnabled)
    if (auto written = ProcessCVEData(call.details, v.FileName2, v.FilePath2, std::move(cves));
        !written)
      return {false, tu::Wrap("processing vulnerabilities data", written.error())};
  return {true, {}};
}

}  // namespace integrations::msdefender
