#include "integrations/otx/otx.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/log.h"
#include "integrations/intel_feed.h"
#include "integrations/paged_download.h"
#include "storage/config_records.h"

namespace integrations::otx {

namespace {

using nlohmann::json;

constexpr int64_t kDefaultLimit = 10000;

// The ten types the policy switches; everything else passes unless it is
// one of the three never kept.
struct TypeFlags {
  const char* name;
  bool included;
  bool notice;
};

std::vector<TypeFlags> Flags(const storage::OTXconfig& c) {
  return {{"URL", c.IndicatorTypeURL, c.DoNoticeURL},
          {"hostname", c.IndicatorTypeHostname, c.DoNoticeHostname},
          {"domain", c.IndicatorTypeDomain, c.DoNoticeDomain},
          {"IPv4", c.IndicatorTypeIPv4, c.DoNoticeIPv4},
          {"FileHash-MD5", c.IndicatorTypeMD5, c.DoNoticeMD5},
          {"FileHash-SHA1", c.IndicatorTypeSHA1, c.DoNoticeSHA1},
          {"FileHash-SHA256", c.IndicatorTypeSHA256, c.DoNoticeSHA256},
          {"FileHash-IMPHASH", c.IndicatorTypeIMPHASH, c.DoNoticeIMPHASH},
          {"SSLCertFingerprint", c.IndicatorTypeSSLCert, c.DoNoticeSSLCert},
          {"email", c.IndicatorTypeEmail, c.DoNoticeEmail}};
}

bool Kept(const std::vector<TypeFlags>& flags, std::string_view type) {
  if (type == "YARA" || type == "CVE" || type == "BitcoinAddress") return false;
  for (const TypeFlags& f : flags)
    if (type == f.name) return f.included;
  return true;
}

storage::Time TimeOf(const json& object, std::string_view key) {
  return ParseDateTime(Text(object, key)).value_or(storage::Time{});
}

std::string OneLine(std::string text) {
  if (text.empty()) return "-";
  for (char& ch : text)
    if (ch == '\n') ch = ' ';
  return text;
}

// A `next` link is followed only on the configured service address, so
// the key header never goes elsewhere.
bool SameService(std::string_view next, std::string_view base) {
  if (next.starts_with("/")) return true;
  return next.starts_with(base) &&
         (next.size() == base.size() || next[base.size()] == '/' || next[base.size()] == '?');
}

}  // namespace

tu::Result<SubscriptionsDetail> DecodeSubscriptions(std::string_view body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object())
    return tu::Fail("decoding subscription page: the answer is not a JSON object");
  auto it = doc.find("results");
  if (it != doc.end() && !it->is_array() && !it->is_null())
    return tu::Fail("decoding subscription page: \"results\" is not a list");
  SubscriptionsDetail page;
  page.count = Int(doc, "count");
  page.next = Text(doc, "next");
  if (it != doc.end() && it->is_array())
    for (json& pulse : *it)
      if (pulse.is_object()) page.results.push_back(std::move(pulse));
  return page;
}

OTXPulse PulseDetailToOTXPulse(const json& pulse, const storage::OTXconfig& c, storage::Time now) {
  OTXPulse out;
  out.ID = Text(pulse, "id");
  out.Name = Text(pulse, "name");
  out.Description = Text(pulse, "description");
  out.AuthorName = Text(pulse, "author_name");
  out.Modified = TimeOf(pulse, "modified");
  out.Created = TimeOf(pulse, "created");
  const std::vector<TypeFlags> flags = Flags(c);
  for (const json& ind : Array(pulse, "indicators")) {
    const std::string type = Text(ind, "type");
    if (!Kept(flags, type)) continue;
    auto zeek_type = ZeekIntelType(type);
    if (!zeek_type) {
      ++out.unknown_type;
      continue;
    }
    IntelIndicator r;
    r.Indicator = Text(ind, "indicator");
    if (type == "URL") {
      auto value = HostPathQuery(r.Indicator);
      if (!value) {
        ++out.bad_url;
        continue;
      }
      r.Indicator = std::move(*value);
    }
    r.IndicatorType = *zeek_type;
    r.OtherType = type;
    r.MetaSource = out.Name;
    r.MetaDesc = OneLine(Text(ind, "description"));
    r.MetaUrl = "AlienVault";
    r.CreatedDate = TimeOf(ind, "created");
    r.PublishedDate =
        std::chrono::duration_cast<std::chrono::seconds>(r.CreatedDate.time_since_epoch()).count();
    r.ModifiedDate = out.Modified;
    r.OtherID = out.ID;
    r.DateAdded = now;
    out.Indicators.push_back(std::move(r));
  }
  return out;
}

tu::Status QueryOTXLocalDB(const VendorCall& call, SqliteDBIntel& db) {
  const storage::OTXconfig& c = call.policy.OTX;
  LocalIndicatorQuery q;
  TypeSet included;
  for (const TypeFlags& f : Flags(c)) {
    if (f.included) included.insert(f.name);
    if (f.notice) q.doNoticeTypes.insert(f.name);
  }
  q.includeTypes = std::move(included);
  q.historyDays = c.UseHistory;
  q.sourceName = "AlienVault OTX";
  auto written = db.WriteLocalIndicators(q, call.details.Vars.WorkingFilePath);
  if (!written) return tu::Wrap("querying OTX database", written.error());
  return {};
}

tu::Status DeleteOTXLocalDBrecords(const storage::OTXconfig& c, SqliteDBIntel& db) {
  auto removed = db.DeleteIndicatorDataAsTime("modified_date", c.MaxHistory);
  if (!removed) return tu::Wrap("deleting records from the OTX DB", removed.error());
  helpers::Verbose("Removed {} records older than {} days from the OTX DB", *removed, c.MaxHistory);
  return {};
}

VendorResult ProcessIntegration(const VendorCall& call) {
  const RetryPolicy& retry = call.settings.retry;
  const storage::OTXconfig& c = call.policy.OTX;
  const storage::IntegrationState& state = call.details.State;
  const storage::Time now = call.settings.now;
  auto key = encryption::ResolveSecret(c.APIKey, c.EncryptedAPIKey, "encrypted_api_key");
  if (!key) return {false, tu::Wrap("reading the AlienVault OTX API Key", key.error())};
  if (key->empty())
    return {false, tu::Failf("missing AlienVault OTX API Key for policy: {}", call.policy.Name)};

  auto db = OpenIntelDB(std::filesystem::path(call.details.Vars.Dir) / "alienvaultotx.db");
  if (!db) return {false, tu::Wrap("opening local DB", db.error())};

  const storage::Time start = HistoryStart(state.PreviousHistorySetting != c.DownloadHistory,
                                           state.LastRun, c.DownloadHistory, now);
  const std::string since = RFC3339(start);
  helpers::Verbose("Downloading OTX Threat Intel since {}", since);

  auto client =
      GetClient(c.Debug || call.settings.debug, false, c.URL, call.settings.timeouts, retry);
  if (!client)
    return {false, tu::Wrap("getting OTX client", client.error().Wrap("getting client"))};
  client->AddDefaultHeader("X-OTX-API-KEY", *key);
  const std::string base = client->Options().base_url;

  bool failed = false;
  bool received = false;
  int64_t added = 0, unknown = 0, bad_url = 0;
  // The pulses of a run are stored in one transaction, each pulse in a
  // savepoint of its own (a pulse that cannot be stored leaves the others):
  // one commit, and one sync of the file, per run instead of per pulse.
  auto stored_all = db->BulkTransaction([&]() -> tu::Status {
    bool first = true;
    std::string next;
    PagedDownload<SubscriptionsDetail> pages(
        {.description = "Downloading Pulses",
         .unit = "pulses",
         .nothing_new = "    No new pulses to download"},
        [&](PageContext& ctx) -> tu::Result<std::optional<SubscriptionsDetail>> {
          if (!first && next.empty()) return std::nullopt;
          helpers::HttpRequest req;
          req.secret_headers = {"X-OTX-API-KEY"};
          if (first) {
            req.url = "/api/v1/pulses/subscribed";
            req.query = {
                {"modified_since", since},
                {"limit", fmt::format("{}", c.RequestLimit > 0 ? c.RequestLimit : kDefaultLimit)}};
          } else {
            if (!SameService(next, base))
              return tu::Failf("next page link {} leaves the service address {}",
                               helpers::RedactURL(next), base);
            req.url = next;
            if (next.find("modified_since=") == std::string::npos)
              req.query = {{"modified_since", since}};
          }
          auto resp = client->Do(req);
          if (!resp) return std::unexpected(resp.error());
          if (resp->status >= 400)
            return tu::Failf("error resp getting subscription details: {}", resp->body);
          auto page = DecodeSubscriptions(resp->body);
          if (!page) return std::unexpected(page.error());
          if (first) ctx.SetTotal(page->count);
          ctx.Add(static_cast<int64_t>(page->results.size()));
          first = false;
          next = page->next;
          return std::optional<SubscriptionsDetail>(std::move(*page));
        });
    while (auto item = pages.Next()) {
      if (!*item) {
        helpers::LogNewLine();
        helpers::LogError("failed to download OTX Pulses:", item->error());
        failed = true;
        continue;
      }
      for (const json& pulse : (*item)->results) {
        received = true;
        OTXPulse converted = PulseDetailToOTXPulse(pulse, c, now);
        unknown += converted.unknown_type;
        bad_url += converted.bad_url;
        auto stored = db->AddIntelIndicatorDataOtherID(converted.Indicators);
        if (!stored) {
          helpers::LogError("writing indicators to db", stored.error());
          continue;
        }
        added += *stored;
      }
    }
    return tu::Ok();
  });
  if (!stored_all) {
    helpers::LogError("writing indicators to db", stored_all.error());
    failed = true;
    added = 0;
  }
  if (unknown > 0 || bad_url > 0)
    helpers::Info(
        "Skipped {} OTX indicators of a type without a Zeek intel type and {} URL "
        "indicators that do not parse",
        unknown, bad_url);
  helpers::Verbose("Added {} new records to the OTX DB since {}", added,
                   SinceText(start, state.LastRun, now, received));

  if (auto q = QueryOTXLocalDB(call, *db); !q)
    helpers::LogError("querying local OTX db:", q.error());
  if (auto d = DeleteOTXLocalDBrecords(c, *db); !d)
    helpers::LogError("deleting old db records:", d.error());
  return {!failed, {}};
}

}  // namespace integrations::otx
