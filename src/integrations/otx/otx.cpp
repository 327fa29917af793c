/*
 * Downloads the pulses changed since a start time, converts their indicators into store records
 * and rewrites the intel file from the store. ProcessIntegration hands StorePages two functions:
 * one requests a page, following `next` links, and decodes it with DecodeSubscriptions; the other
 * converts each pulse with PulseDetailToOTXPulse and stores its records. The Flags table serves
 * both the filter on what is stored and the query behind the file. Rewriting the file and deleting
 * old rows follow the download whether it succeeded or not.
 */
#include "integrations/otx/otx.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/log.h"
#include "integrations/intel_feed.h"
#include "integrations/local_intel.h"
#include "storage/config_records.h"

namespace integrations::otx {

namespace {

using nlohmann::json;

constexpr int64_t kDefaultLimit = 10000;

// The ten types the policy switches; everything else passes unless it is
// one of the three never kept.
std::vector<TypeSwitch> Flags(const storage::OTXconfig& c) {
  // Kept compares these names exactly, case included, with the type strings the service sends. A
  // name spelled differently here would no longer match, and its type would pass regardless of the
  // switch.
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

// A listed type follows its switch and an unlisted one passes; whether it can be stored at all is
// decided later by ZeekIntelType.
bool Kept(const std::vector<TypeSwitch>& flags, std::string_view type) {
  if (type == "YARA" || type == "CVE" || type == "BitcoinAddress") return false;
  for (const TypeSwitch& f : flags)
    if (type == f.name) return f.included;
  return true;
}

// A missing or unreadable time becomes the default storage::Time, the epoch, rather than an error,
// so one bad date does not lose the record.
storage::Time TimeOf(const json& object, std::string_view key) {
  return ParseDateTime(Text(object, key)).value_or(storage::Time{});
}

// An empty description becomes "-", Zeek's mark for an unset field. Newlines become spaces because
// a record takes one line in an intel file.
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
  // The character after the base must be '/' or '?', or the link must end there. A plain prefix
  // test would also accept a longer host name that merely begins with the base.
  return next.starts_with(base) &&
         (next.size() == base.size() || next[base.size()] == '/' || next[base.size()] == '?');
}

}  // namespace

tu::Result<SubscriptionsDetail> DecodeSubscriptions(std::string_view body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object())
    return tu::Fail("decoding subscription page: the answer is not a JSON object");
  auto it = doc.find("results");
  // A missing or null list counts as an empty page; only a value of another type is refused.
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
  const std::vector<TypeSwitch> flags = Flags(c);
  for (const json& ind : Array(pulse, "indicators")) {
    const std::string type = Text(ind, "type");
    if (!Kept(flags, type)) continue;
    auto zeek_type = ZeekIntelType(type);
    if (!zeek_type) {
      // Counts only types that passed Kept; types that are switched off are left out silently and
      // do not show up in the skipped totals.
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
    // Taken from the pulse, not the indicator, so the records of one pulse share one modification
    // time when DeleteOTXLocalDBrecords expires rows by RowAge::kModified.
    r.ModifiedDate = out.Modified;
    r.OtherID = out.ID;
    r.DateAdded = now;
    out.Indicators.push_back(std::move(r));
  }
  return out;
}

tu::Status QueryOTXLocalDB(const VendorCall& call, SqliteDBIntel& db) {
  const storage::OTXconfig& c = call.policy.OTX;
  return WriteIntelFile(db, SwitchedTypesQuery(Flags(c), c.UseHistory, "AlienVault OTX"),
                        call.details.Vars.WorkingFilePath, "OTX");
}

tu::Status DeleteOTXLocalDBrecords(const storage::OTXconfig& c, SqliteDBIntel& db) {
  return ExpireIndicators(db, RowAge::kModified, c.MaxHistory, "OTX", helpers::Level::Verbose);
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

  // The first argument is true when the history setting differs from the previous one, since a
  // window starting at the last run would not cover a newly widened history.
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

  // The storing function changes received, unknown and bad_url, the requesting one first and next;
  // neither uses the other's.
  bool received = false;
  int64_t unknown = 0, bad_url = 0;
  bool first = true;
  std::string next;
  // Each pulse is stored in a savepoint of its own: a pulse that cannot be
  // stored leaves the others.
  const StoredPages stored = StorePages<SubscriptionsDetail>(
      *db,
      {.description = "Downloading Pulses",
       .unit = "pulses",
       .nothing_new = "    No new pulses to download"},
      [&](PageContext& ctx) -> tu::Result<std::optional<SubscriptionsDetail>> {
        // next is empty before the first request as well, so first is needed to tell the start of
        // the list from its end.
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
          // A link that lacks the start time is given it again, so that later pages ask for the
          // same window as the first.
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
        // The position moves only after a page has been decoded, so a failed request above leaves
        // first and next as they were.
        first = false;
        next = page->next;
        return std::optional<SubscriptionsDetail>(std::move(*page));
      },
      "failed to download OTX Pulses:",
      [&](const SubscriptionsDetail& page) {
        int64_t added = 0;
        for (const json& pulse : page.results) {
          // Set by any pulse, even one whose indicators are all left out, since SinceText is told
          // whether something came in, not whether it was stored.
          received = true;
          OTXPulse converted = PulseDetailToOTXPulse(pulse, c, now);
          unknown += converted.unknown_type;
          bad_url += converted.bad_url;
          added += AddedOrLogged(db->AddIntelIndicatorDataOtherID(converted.Indicators));
        }
        return added;
      });
  LogSkipped("OTX", "URL", unknown, bad_url);
  helpers::Verbose("Added {} new records to the OTX DB since {}", stored.added,
                   SinceText(start, state.LastRun, now, received));

  // A failure of either step is only logged; the result returned below depends on the download
  // alone.
  helpers::LogError("querying local OTX db:", QueryOTXLocalDB(call, *db));
  helpers::LogError("deleting old db records:", DeleteOTXLocalDBrecords(c, *db));
  return {!stored.failed, {}};
}

}  // namespace integrations::otx
