/*
 * Turns a SentinelOne console's agents, network devices and application risks into host and CVE
 * rows for one policy. Run checks the settings, builds the client and drives the downloads one
 * after another through a shared Session. DownloadAll does the paging: a fetch function produces
 * decoded pages, and a callback passes their items to the mapping functions, which append to
 * vectors owned by the caller. The agents must come first, because their CVE stubs decide which
 * reported risks become rows. Writing starts once the last download has succeeded, and leftover
 * files are removed after that.
 */
#include "integrations/sentinelone/sentinelone.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "encryption/encryption.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "integrations/host_data.h"
#include "integrations/paged_download.h"
#include "integrations/sentinelone/answers.h"
#include "storage/config_records.h"

namespace integrations::sentinelone {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultLimit = 1000;
// Counted in bytes before the "..." that AnswerText appends, so a text that was cut is 1027 bytes
// long.
constexpr size_t kMaxAnswerText = 1024;

// One kind of list request and the texts of its download.
struct ListRequest {
  std::string_view path;
  std::vector<std::pair<std::string, std::string>> query;  // beside limit and cursor
  // Prefixes the errors raised inside the fetch function. The consuming loop wraps
  // download_context around them, so a message reads from the outer step to the inner cause.
  std::string_view worker_context;                         // "getting Hosts details from Agents"
  std::string_view download_context;                       // "failed to download Host data"
  std::string_view description;
  std::string_view unit;
  // Logged when the first page has no items; a later empty page passes without a message.
  std::string_view nothing_new;
};

const ListRequest kAgents{"/web/api/v2.1/agents",
                          {},
                          "getting Hosts details from Agents",
                          "failed to download Host data",
                          "Downloading Hosts",
                          "Hosts",
                          " No new Hosts to download"};
// The managedStates filter is sent with each page's request, together with the cursor, not just
// with the first.
const ListRequest kNetworkDiscovery{"/web/api/v2.1/ranger/table-view",
                                    {{"managedStates", "Unknown,Unsecured,Unsupported"}},
                                    "getting Hosts details from Network Discovery",
                                    "failed to download Host data from Network Discovery",
                                    "Downloading Hosts",
                                    "Hosts",
                                    " No new Hosts to download"};
const ListRequest kRogues{"/web/api/v2.1/rogues/table-view",
                          {},
                          "getting Hosts details from Rouges",
                          "failed to download Host data",
                          "Downloading Hosts",
                          "Rouges",
                          " No new Hosts to download"};
const ListRequest kRisks{"/web/api/v2.1/application-management/risks",
                         {},
                         "getting CVE details from Application Risk",
                         "failed to download CVE data from Application Management Risks",
                         "Downloading Application Management Risks",
                         "CVE",
                         " No new CVE to download"};
constexpr std::string_view kSettingsPath = "/web/api/v2.1/ranger/settings";

// What a refused answer says: its body (or, when it has none, its status),
// cut to a readable length.
std::string AnswerText(const helpers::HttpResponse& answer) {
  std::string text = answer.body.empty() ? answer.status_text : answer.body;
  if (text.size() > kMaxAnswerText) text = text.substr(0, kMaxAnswerText) + "...";
  return text;
}

// What the downloads of one run share. The client belongs to Run and is only referenced here, so a
// Session must not outlive it.
struct Session {
  helpers::HttpClient& client;
  int64_t limit;
  int progress_fd;
};

// Downloads every page of `request` on a worker thread and hands each page's
// items to `consume` on this thread. The first error ends the download; what
// was received is then of no use to the caller.
template <class Item>
tu::Status DownloadAll(Session& s, const ListRequest& request,
                       tu::Result<Page<Item>> (*decode)(std::string_view),
                       const std::function<void(const std::vector<Item>&)>& consume) {
  const std::string worker_context(request.worker_context);
  // These variables carry the paging position from one fetch call to the next. The lambda captures
  // them by reference, so they must stay declared before `pages`, which is then destroyed ahead of
  // them.
  std::string cursor;
  bool first = true;
  bool last = false;
  auto fetch = [&](PageContext& ctx) -> tu::Result<std::optional<Page<Item>>> {
    // The last page still has to be delivered, so its arrival only sets the flag, and the call
    // after it ends the download.
    if (last) return std::nullopt;
    helpers::HttpRequest get{.url = std::string(request.path)};
    get.query.emplace_back("limit", std::to_string(s.limit));
    for (const auto& q : request.query) get.query.push_back(q);
    // With three pages, the requests carry no cursor, then the one from page one, then the one
    // from page two.
    if (!first) get.query.emplace_back("cursor", cursor);
    auto answer = s.client.Do(get);
    if (!answer) return tu::Wrap(worker_context, answer.error());
    // A 401 gets its own kind, so callers can tell a rejected key from other refusals without
    // reading the message.
    if (answer->status >= 400)
      return tu::Fail(fmt::format("{}: {}", worker_context, AnswerText(*answer)),
                      answer->status == 401 ? tu::ErrorKind::Unauthorized : tu::ErrorKind::Other);
    auto page = decode(answer->body);
    if (!page) return tu::Wrap(worker_context, page.error());
    // The expected total is taken from the first page alone; Add below then counts the items of
    // each page towards it.
    if (first) {
      ctx.SetTotal(page->total_items);
      if (page->data.empty()) helpers::Info("{}", request.nothing_new);
      first = false;
    }
    ctx.Add(static_cast<int64_t>(page->data.size()));
    // An empty next cursor is dealt with first, so the repeat test cannot fire on page one, where
    // `cursor` is still empty. If page one returns "A" and the request sent with "A" returns "A"
    // again, the download fails.
    if (page->next_cursor.empty()) {
      last = true;
    } else if (page->next_cursor == cursor) {
      // A console that hands back the cursor it was given would be asked for
      // the same page for ever.
      return tu::Failf("{}: the console repeated the cursor {}", worker_context, cursor);
    }
    // Overwritten only here because the repeat test needs the old value. The page handed on loses
    // its cursor, which the consuming loop does not read.
    cursor = std::move(page->next_cursor);
    return std::optional<Page<Item>>(std::move(*page));
  };

  PagedDownload<Page<Item>> pages({.description = std::string(request.description),
                                   .unit = std::string(request.unit),
                                   .progress_fd = s.progress_fd},
                                  fetch);
  // An empty optional marks the end; otherwise the element holds a page or an error. Pages
  // consumed before an error have already reached the caller's vectors.
  while (auto next = pages.Next()) {
    if (!*next) {
      helpers::LogNewLine();
      return tu::Wrap(request.download_context, next->error());
    }
    consume((*next)->data);
  }
  return {};
}

// With a null `stubs`, only host rows are collected.
tu::Status QuerySentinelOneAgents(Session& s, std::vector<HostData>& hosts,
                                  std::vector<CVEdata>* stubs) {
  return DownloadAll<Agent>(s, kAgents, &DecodeAgents, [&](const std::vector<Agent>& agents) {
    MapAgents(agents, hosts, stubs);
  });
}

tu::Result<bool> IsNetworkDiscoveryEnabled(Session& s) {
  auto answer = s.client.Do({.url = std::string(kSettingsPath)});
  // Getting no answer fails the run, unlike a refusal, which selects the rogue devices.
  if (!answer) return std::unexpected(answer.error());
  // A refused settings request means the account has no Network Discovery to
  // offer: the rogue devices are used instead.
  if (answer->status >= 400) return false;
  return DecodeNetworkDiscoveryEnabled(answer->body);
}

tu::Status QuerySentinelOneNetworkDiscovery(Session& s, std::vector<HostData>& hosts) {
  return DownloadAll<DiscoveredDevice>(
      s, kNetworkDiscovery, &DecodeDiscoveredDevices,
      [&](const std::vector<DiscoveredDevice>& devices) { MapDiscoveredDevices(devices, hosts); });
}

tu::Status QuerySentinelOneRouges(Session& s, std::vector<HostData>& hosts) {
  return DownloadAll<RogueDevice>(
      s, kRogues, &DecodeRogues,
      [&](const std::vector<RogueDevice>& devices) { MapRogues(devices, hosts); });
}

tu::Result<std::vector<CVEdata>> QuerySentinelOneAppMgmtRisk(Session& s,
                                                             std::vector<CVEdata> stubs) {
  EndpointCVEs cves;
  // Fill has to wait for the last page, because the risks of one endpoint can be spread over
  // several pages.
  TU_TRY(DownloadAll<Risk>(s, kRisks, &DecodeRisks,
                           [&](const std::vector<Risk>& risks) { cves.Add(risks); }));
  return cves.Fill(std::move(stubs));
}

// Removes from the integration's folder what no current setting names
// (files of earlier names), keeping backups (".bak").
void CleanUp(const storage::IntegrationVars& vars,
             const storage::SentinelOneConfiguration& config) {
  auto names = helpers::ListFiles(vars.Dir);
  if (!names) {
    helpers::LogError("cleaning up old filename", names.error());
    return;
  }
  // These names are kept whether or not their kind of data is enabled: with CVEs switched off, the
  // CVE file of an earlier run stays.
  const std::string keep[] = {config.HostsFilename, config.CVEFilename, vars.FileName,
                              vars.FileName2};
  for (const std::string& name : *names) {
    if (std::find(std::begin(keep), std::end(keep), name) != std::end(keep)) continue;
    // The text may stand anywhere in the name, so "hosts.bak.1" is kept too.
    if (name.find(".bak") != std::string::npos) continue;
    if (auto removed = helpers::DeleteFile(fs::path(vars.Dir) / name); !removed)
      helpers::LogError("cleaning up old filename", removed.error());
  }
}

tu::Status Run(const VendorCall& call, int progress_fd) {
  const storage::SentinelOneConfiguration& config = call.policy.SentinelOne;
  const storage::IntegrationVars& vars = call.details.Vars;
  if (config.URL.empty())
    return tu::Failf("missing SentinelOne URL for policy: {}", call.policy.Name);
  // The credentials are checked before the enabled flags, so a policy with hosts and CVEs both
  // switched off still fails when its key is missing.
  auto key = encryption::ResolveSecret(config.APIKey, config.EncryptedAPIKey, "encrypted_api_key");
  if (!key) return tu::Wrap("reading the SentinelOne API Key", key.error());
  if (key->empty())
    return tu::Failf("missing SentinelOne API Key for policy: {}", call.policy.Name);

  // The configured URL is the client's base, which is why the request paths in this integration
  // are relative.
  auto client = GetClient(config.ClientDebug || call.settings.debug, false, config.URL,
                          call.settings.timeouts, call.settings.retry);
  if (!client) return tu::Wrap("getting SentinelOne client", client.error().Wrap("getting client"));
  client->SetBearerToken(std::move(*key));

  if (!config.HostsEnabled && !config.CVEEnabled) return {};
  // Checked ahead of the downloads, as the missing name would otherwise surface only after they
  // had all run.
  if (config.CVEEnabled && (vars.FileName2.empty() || vars.FilePath2.empty()))
    return tu::Fail("process CVE data: the integration has no CVE file name");

  Session session{*client, config.RequestLimit > 0 ? config.RequestLimit : kDefaultLimit,
                  progress_fd};

  // Everything is downloaded before anything is written, so a failure leaves
  // both files of the last good run in place.
  std::vector<HostData> hosts;
  std::vector<CVEdata> stubs;
  // Agents are fetched even when only CVEs are wanted, since the stubs come from them; the host
  // rows then stay unwritten.
  TU_TRY_WRAP("querying SentinelOne Agents",
              QuerySentinelOneAgents(session, hosts, config.CVEEnabled ? &stubs : nullptr));

  if (config.HostsEnabled) {
    auto discovery = IsNetworkDiscoveryEnabled(session);
    if (!discovery) return tu::Wrap("checking if network discovery is enabled", discovery.error());
    // Both branches append to `hosts`, behind the agents' rows already there.
    if (*discovery) {
      helpers::Info("** start fetching host details from SentinelOne Network Discovery **");
      TU_TRY_WRAP("querying SentinelOne Network Discovery",
                  QuerySentinelOneNetworkDiscovery(session, hosts));
    } else {
      helpers::Info("** start fetching host details from SentinelOne Rouges **");
      TU_TRY_WRAP("querying SentinelOne Rouges", QuerySentinelOneRouges(session, hosts));
    }
  }

  std::vector<CVEdata> vulns;
  if (config.CVEEnabled) {
    auto filled = QuerySentinelOneAppMgmtRisk(session, std::move(stubs));
    if (!filled) return tu::Wrap("querying SentinelOne application risks CVE", filled.error());
    vulns = std::move(*filled);
  }

  if (config.HostsEnabled)
    TU_TRY_WRAP("processing host data",
                ProcessHostData(call.details, vars.FileName, vars.FilePath, hosts));
  if (config.CVEEnabled)
    TU_TRY_WRAP("process CVE data",
                ProcessCVEData(call.details, vars.FileName2, vars.FilePath2, vulns));

  // Reached only when the enabled writes have succeeded, so a failed run deletes nothing.
  CleanUp(vars, config);
  return {};
}

}  // namespace

VendorResult ProcessIntegration(const VendorCall& call) {
  // Descriptor 2 is standard error.
  return ProcessIntegration(call, 2);
}

VendorResult ProcessIntegration(const VendorCall& call, int progress_fd) {
  tu::Status ran = Run(call, progress_fd);
  // Braced initialisers are evaluated left to right, so the flag is read before the status is
  // moved from.
  return {ran.has_value(), std::move(ran)};
}

}  // namespace integrations::sentinelone
