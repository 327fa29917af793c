// The Falcon client of a record, and the hosts and vulnerabilities run.
#include "integrations/crowdstrike/crowdstrike.h"

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/files.h"
#include "helpers/log.h"
#include "integrations/crowdstrike/text.h"
#include "integrations/paged_download.h"
#include "storage/config_records.h"

namespace integrations::crowdstrike {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The empty entry makes an unset type valid, which means no filter on it.
const std::vector<std::string_view> kEntityTypes = {"managed", "unmanaged", "unsupported", ""};
const std::vector<std::string_view> kStates = {"open", "reopen", "closed", "expired", ""};
// Lower case only, because In compares exactly: "high" passes and is sent as HIGH by
// BuildCVEFilter, while "High" is refused.
const std::vector<std::string_view> kSeverities = {"critical", "high", "medium", "low",
                                                   "unknown",  "none", ""};

bool In(const std::vector<std::string_view>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// "<key>:'<one>'" or "<key>:['<a>','<b>']".
std::string FqlList(std::string_view key, const std::vector<std::string>& parts) {
  if (parts.size() == 1) return fmt::format("{}:'{}'", key, parts[0]);
  std::string out = fmt::format("{}:[", key);
  for (size_t i = 0; i < parts.size(); ++i) out += fmt::format("{}'{}'", i ? "," : "", parts[i]);
  return out + "]";
}

}  // namespace

tu::Result<FalconClient> GetClient(const storage::CrowdStrikeConnectionFields& record,
                                   const RunSettings& settings) {
  // The values are matched to the fields of FalconConfig by position, so their order here must
  // follow its declaration.
  FalconConfig config{record.ClientID,
                      record.ClientSecret,
                      record.MemberCID,
                      record.Cloud,
                      record.HostOverride,
                      record.BasePathOverride,
                      record.Debug || settings.debug,
                      settings.timeouts,
                      settings.retry};
  auto client = FalconClient::Create(std::move(config));
  if (!client) return tu::Wrap("failed to build CrowdStrike Client", client.error());
  return client;
}

// ---- Filters -----------------------------------------------------------------------

std::string BuildHostFilter(const storage::CrowdStrikeConfiguration& config) {
  // An empty type gives an empty filter, which QueryHosts still sends as a parameter; "managed"
  // gives entity_type:'managed'.
  if (config.HostEntityType.empty()) return "";
  return std::string(Trim(fmt::format("entity_type:'{}'", config.HostEntityType)));
}

// Surrounding blanks are ignored and the rest must match an entry exactly, including its case.
tu::Status ValidateFilter(const storage::CrowdStrikeConfiguration& config) {
  const std::string_view type = Trim(config.HostEntityType);
  if (!In(kEntityTypes, type))
    return tu::Failf(tu::ErrorKind::InvalidInput,
                     "invalid entity_type filter: '{}'.  Valid options are 'managed', "
                     "'unmanaged', or 'unsupported'",
                     type);
  return {};
}

// Joins the two settings into one FQL expression. Status "open,reopen" with severity "high" gives
// status:['open','reopen']+cve.severity:'HIGH'.
std::string BuildCVEFilter(const storage::CrowdStrikeConfiguration& config) {
  const std::string status = FqlList("status", Split(config.CVEStatus, ','));
  std::vector<std::string> severities = Split(config.CVESeverity, ',');
  for (std::string& s : severities) s = Upper(s);
  const std::string severity = FqlList("cve.severity", severities);
  // An unset list shows up as one empty quoted part. The test relies on Split giving a single
  // empty part for an empty text; an empty vector would yield "status:[]" and count as set.
  const bool has_status = status != "status:''";
  const bool has_severity = severity != "cve.severity:''";
  // The "+" means that both conditions must hold. Closed vulnerabilities are left out by default
  // only when neither setting is given: a severity alone puts no limit on the status.
  std::string filter;
  if (has_status && has_severity)
    filter = fmt::format("{}+{}", status, severity);
  else if (has_status)
    filter = status;
  else if (has_severity)
    filter = severity;
  else
    filter = "status:!['closed']";
  return std::string(Trim(filter));
}

// Checks the statuses first, then the severities, and reports the first part that is not in its
// list. Empty parts pass, since the empty text is in both lists.
tu::Status ValidateCVEFilter(const storage::CrowdStrikeConfiguration& config) {
  for (const std::string& part : Split(config.CVEStatus, ','))
    if (!In(kStates, Trim(part)))
      return tu::Failf(tu::ErrorKind::InvalidInput,
                       "invalid status filter: '{}'.  Valid options are 'open', 'reopen', "
                       "'closed', or 'expired'",
                       Trim(part));
  for (const std::string& part : Split(config.CVESeverity, ','))
    if (!In(kSeverities, Trim(part)))
      return tu::Failf(tu::ErrorKind::InvalidInput,
                       "invalid severity filter: '{}'.  Valid options are 'critical', 'high', "
                       "'medium', 'low', 'unknown', or 'none'",
                       Trim(part));
  return {};
}

// ---- Queries -----------------------------------------------------------------------

namespace {

// One page of records and its pagination block.
struct Page {
  // The array moved out of the answer; the fetch callback reads the pagination values itself and
  // does not pass them on.
  json resources;
};

// Returns a reference into body, which must outlive it, or to a static null when a level is
// missing or not an object. Int and Text read that null as 0 and "". The contains tests must come
// first, because operator[] on a const object needs the key to exist.
const json& Pagination(const json& body) {
  static const json none;
  if (!body.is_object() || !body.contains("meta") || !body["meta"].is_object()) return none;
  const json& meta = body["meta"];
  if (!meta.contains("pagination") || !meta["pagination"].is_object()) return none;
  return meta["pagination"];
}

// Anything but a JSON integer reads as 0, so "5" and 5.0 give 0 just as a missing key does.
int64_t Int(const json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Values that are not strings come back as their JSON text, so 42 gives "42"; a missing key and
// null both give "".
std::string Text(const json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool HasResources(const json& body) {
  return body.is_object() && body.contains("resources") && body["resources"].is_array() &&
         !body["resources"].empty();
}

}  // namespace

// Pages through the hosts with a cursor and makes one row per network interface that has a MAC
// address. Rows are returned only if every page arrived; one failed page fails the call.
tu::Result<std::vector<HostData>> QueryHosts(FalconClient& client, const std::string& filter) {
  // These belong to the fetch callback, which changes them from one call to the next; they are
  // declared before pages so that they outlive it.
  std::string cursor;
  int64_t received = 0, total = 0;
  bool first = true, more = true;
  PagedDownload<Page> pages({.description = "Downloading Host info", .unit = "Hosts"},
                            [&](PageContext& ctx) -> tu::Result<std::optional<Page>> {
                              if (!more) return std::nullopt;
                              std::vector<std::pair<std::string, std::string>> query = {
                                  {"filter", filter}, {"facet", "risk_factors"}, {"limit", "1000"}};
                              // The first request has no cursor; each later one sends the "after"
                              // value of the page before it.
                              if (!cursor.empty()) query.emplace_back("after", cursor);
                              auto answer = client.Get("/discover/combined/hosts/v1", query);
                              if (!answer) return std::unexpected(answer.error());
                              // An answer without records ends the download normally, unlike the
                              // failed request above.
                              if (!answer->json || !HasResources(*answer->json))
                                return std::nullopt;
                              const json& pagination = Pagination(*answer->json);
                              // The total is taken from the first page only and then serves as the
                              // stop mark for all later ones.
                              if (first) {
                                total = Int(pagination, "total");
                                ctx.SetTotal(total);
                                first = false;
                              }
                              if (total == 0) {
                                helpers::Info("    No new hosts to download");
                                return std::nullopt;
                              }
                              // Only "resources" is moved out. The "meta" part stays in the
                              // answer, so the pagination reference is still valid when the cursor
                              // is read below.
                              Page page{std::move((*answer->json)["resources"])};
                              received += static_cast<int64_t>(page.resources.size());
                              ctx.Add(static_cast<int64_t>(page.resources.size()));
                              cursor = Text(pagination, "after");
                              // With a total of 2500, pages of 1000, 1000 and 500 bring received
                              // to 2500 and end the paging. An empty cursor must end it as well,
                              // because the next request would go out without "after" and ask for
                              // the first page again.
                              more = received < total && !cursor.empty();
                              return page;
                            });
  std::vector<HostData> hosts;
  while (auto next = pages.Next()) {
    if (!*next) return tu::Wrap("failed to download Discover Host data", next->error());
    for (const json& host : (*next)->resources) {
      // Hosts without a current local address or with no counted addresses are dropped whole,
      // before their interfaces are looked at.
      if (Text(host, "current_local_ip").empty() || Int(host, "local_ips_count") <= 0) continue;
      const std::string status = Text(host, "entity_type");
      // This value becomes HostUID, which QueryVulns compares with the "aid" of a vulnerability.
      // Changing the choice here changes which vulnerabilities find their host.
      const std::string key = status == "managed" ? Text(host, "aid") : Text(host, "id");
      if (!host.contains("network_interfaces") || !host["network_interfaces"].is_array()) continue;
      for (const json& nic : host["network_interfaces"]) {
        // An entry that is not an object also reads as "" here and is skipped.
        const std::string mac = Text(nic, "mac_address");
        if (mac.empty()) continue;
        HostData row;
        row.IP = Text(nic, "local_ip");
        row.MAC = helpers::NormalizeMAC(mac);
        row.Hostname = Text(host, "hostname");
        row.HostUID = key;
        row.MachineDomain = Text(host, "machine_domain");
        row.OS_Version = Text(host, "os_version");
        row.Status = status;
        row.HostCriticality = Text(host, "criticality");
        row.CustomerID = Text(host, "cid");
        row.Desc = "Exposure Management";
        row.Source = "CrowdStrike";
        hosts.push_back(std::move(row));
      }
    }
  }
  return hosts;
}

// Pages through the vulnerabilities and joins each one to a host row by its "aid". The address
// comes from that host row, the name, domain and system from the vulnerability's own host_info.
tu::Result<std::vector<CVEdata>> QueryVulns(FalconClient& client, const std::string& filter,
                                            int64_t limit, const std::vector<HostData>& hosts) {
  std::string cursor;
  bool first = true, more = true;
  PagedDownload<Page> pages(
      {.description = "Downloading CVE info", .unit = "CVEs"},
      [&](PageContext& ctx) -> tu::Result<std::optional<Page>> {
        if (!more) return std::nullopt;
        std::vector<std::pair<std::string, std::string>> query = {{"filter", filter},
                                                                  {"facet", "cve"},
                                                                  {"facet", "host_info"},
                                                                  {"limit", std::to_string(limit)}};
        if (!cursor.empty()) query.emplace_back("after", cursor);
        auto answer = client.Get("/spotlight/combined/vulnerabilities/v1", query);
        if (!answer) return std::unexpected(answer.error());
        if (!answer->json || !HasResources(*answer->json)) return std::nullopt;
        const json& pagination = Pagination(*answer->json);
        // Used only for the progress bar and the message below; unlike in QueryHosts it does not
        // decide when to stop.
        const int64_t total = Int(pagination, "total");
        if (first) {
          ctx.SetTotal(total);
          first = false;
        }
        if (total == 0) helpers::Info("    No new CVEs to download");
        // Without this error a missing block would read as limit 0 and end the paging, and a
        // cut-off list would pass for a complete one.
        if (pagination.is_null())
          return tu::Fail("cannot paginate Vulnerabilities, pagination information missing");
        Page page{std::move((*answer->json)["resources"])};
        ctx.Add(static_cast<int64_t>(page.resources.size()));
        const int64_t page_limit = Int(pagination, "limit");
        cursor = Text(pagination, "after");
        // A page shorter than the limit the server reports is the last: with limit 5000, a page of
        // 5000 goes on if there is a cursor, and one of 1200 stops. A limit that is missing or 0
        // stops too.
        more = static_cast<int64_t>(page.resources.size()) >= page_limit && page_limit > 0 &&
               !cursor.empty();
        return page;
      });
  // The last row of a host key wins (its last interface's address).
  std::map<std::string, const HostData*, std::less<>> by_key;
  // The map points into hosts instead of copying the rows, so that vector must stay unchanged
  // until the loop below is done.
  for (const HostData& host : hosts) by_key[host.HostUID] = &host;
  std::vector<CVEdata> vulns;
  while (auto next = pages.Next()) {
    if (!*next) return tu::Wrap("failed to download CrowdStrike CVE data", next->error());
    for (const json& vuln : (*next)->resources) {
      const std::string aid = Text(vuln, "aid");
      auto host = by_key.find(aid);
      // A vulnerability whose host is not among the rows is dropped, so the host filter narrows
      // the CVE rows as well.
      if (host == by_key.end()) continue;
      // The two arms differ in kind, so the result is a temporary copy whose life the reference
      // extends. When the key is missing it is null, and Text then gives "" for each field.
      const json& info =
          vuln.is_object() && vuln.contains("host_info") ? vuln["host_info"] : json();
      const json& cve = vuln.is_object() && vuln.contains("cve") ? vuln["cve"] : json();
      CVEdata row;
      row.IP = host->second->IP;
      row.Hostname = Text(info, "hostname");
      row.MachineDomain = Text(info, "machine_domain");
      row.OSVersion = Text(info, "os_version");
      row.HostCriticality = Text(info, "asset_criticality");
      row.HostUID = aid;
      row.CustomerID = Text(vuln, "cid");
      row.CVE_List = Text(cve, "id");
      row.Source = "CrowdStrike";
      vulns.push_back(std::move(row));
    }
  }
  return vulns;
}

// ---- The run -------------------------------------------------------------------------

namespace {

// The file name a sibling integration of the policy keeps in the shared
// folder, or its default.
std::string SiblingFile(const storage::PolicyCFG& policy, std::string_view name,
                        std::string_view fallback) {
  // The first row with this name and a file name that is not empty wins.
  for (const storage::IntegrationDetails& row : policy.Integrations)
    if (row.Name == name && !row.Vars.FileName.empty()) return row.Vars.FileName;
  return std::string(fallback);
}

// Deletes what no CrowdStrike integration of the policy keeps in the shared
// folder (and no ".bak" copy); failures are logged only.
void CleanSharedFolder(const VendorCall& call, const storage::CrowdStrikeConfiguration& config) {
  // The sibling integrations' files are listed under their name plus suffix. A file that any of
  // them must keep in this folder has to be listed here, or the next successful hosts run deletes
  // it.
  const std::vector<std::string> keep = {
      config.HostsFilename,
      config.CVEFilename,
      "suricata.rules.tar.gz",
      "crowdstrike.dat",
      SiblingFile(call.policy, "CrowdStrikeSuricata", "crowdstrike.rules") +
          std::string(kSuricataSuffix),
      SiblingFile(call.policy, "CrowdStrikeYara", "crowdstrike.yar") + std::string(kYaraSuffix),
  };
  // With the error_code forms, a folder that cannot be opened or read ends the loop instead of
  // throwing, and the cause is logged after it.
  std::error_code ec;
  for (fs::directory_iterator it(call.details.Vars.Dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Matches anywhere in the name, so "hosts.bak" and "hosts.bak.1" both stay.
    if (name.find(".bak") != std::string::npos) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (!it->is_regular_file()) continue;
    if (auto removed = helpers::DeleteFile(it->path()); !removed)
      helpers::LogError("cleaning up old filename", removed.error());
  }
  if (ec) helpers::LogError("cleaning up old filename", tu::Error(ec.message()));
}

// Checks, queries, writes and cleans up in that order. Each step returns on failure, so a later
// step can count on the earlier ones having succeeded.
tu::Status RunHosts(const VendorCall& call) {
  const storage::CrowdStrikeConfiguration& config = call.policy.CrowdStrike;
  if (config.ClientID.empty() || config.ClientSecret.empty())
    return tu::Failf(tu::ErrorKind::InvalidInput,
                     "missing CrowdStrike Client ID or Secret for policy: {}", call.policy.Name);
  auto client = GetClient(config, call.settings);
  if (!client) return tu::Wrap("get CrowdStrike Client", client.error());
  // With both outputs off the run succeeds without a query, a write or a cleanup, but only after
  // the client could be built.
  if (!config.HostsEnabled && !config.CVEEnabled) return {};

  const std::string host_filter = BuildHostFilter(config);
  // Comes before the first query, so a wrong entity type ends the run without a host request.
  TU_TRY_WRAP("validate filter for Host", ValidateFilter(config));
  // Asked for even when only CVEs are enabled, because QueryVulns takes the addresses from these
  // rows and drops vulnerabilities without a matching host.
  auto hosts = QueryHosts(*client, host_filter);
  if (!hosts) return tu::Wrap("query discover", hosts.error());
  // Both queries come first: a failure of either leaves both files of the
  // last good run in place.
  std::vector<CVEdata> vulns;
  if (config.CVEEnabled) {
    const std::string cve_filter = BuildCVEFilter(config);
    TU_TRY_WRAP("validate filter for CVE", ValidateCVEFilter(config));
    // Only 0 selects the default of 5000; any other value is passed on as it is.
    const int64_t limit = config.CVERequestLimit == 0 ? 5000 : config.CVERequestLimit;
    auto queried = QueryVulns(*client, cve_filter, limit, *hosts);
    if (!queried) return tu::Wrap("query vulns", queried.error());
    vulns = std::move(*queried);
  }
  // The first file pair is for hosts and the second for vulnerabilities.
  const storage::IntegrationVars& vars = call.details.Vars;
  if (config.HostsEnabled)
    TU_TRY_WRAP("process host data",
                ProcessHostData(call.details, vars.FileName, vars.FilePath, *hosts));
  if (config.CVEEnabled && vars.FileName2.empty())
    return tu::Fail("process CVE data: no vulnerability file name in the integration's row");
  if (config.CVEEnabled)
    TU_TRY_WRAP("process CVE data",
                ProcessCVEData(call.details, vars.FileName2, vars.FilePath2, vulns));
  // Reached only when the enabled files were written, so a failed run deletes nothing from the
  // shared folder.
  CleanSharedFolder(call, config);
  return {};
}

}  // namespace

// Turns the status of RunHosts into the result type of the dispatch table, with the error passed
// on unchanged.
VendorResult ProcessHosts(const VendorCall& call) {
  if (auto done = RunHosts(call); !done) return {false, std::unexpected(done.error())};
  return {true, {}};
}

}  // namespace integrations::crowdstrike
