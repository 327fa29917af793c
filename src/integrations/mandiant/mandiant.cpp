/*
 * Brings Mandiant indicators into a local SQLite store and writes the Zeek intel file from that
 * store. ProcessIntegration resolves the secret, opens the database, chooses the start of the
 * window, logs in for a bearer token and then follows the `next` token from page to page.
 * IOCsToIntelData turns a page into rows, and after the download the file is written and old rows
 * are expired. Problems before the download end the run, while a failed page still lets the file
 * be written from what is stored. UseThreatScore selects between two score modes and affects the
 * query, the conversion and the file's thresholds alike.
 */
#include "integrations/mandiant/mandiant.h"

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/log.h"
#include "helpers/version.h"
#include "integrations/intel_feed.h"
#include "integrations/local_intel.h"
#include "storage/config_records.h"

namespace integrations::mandiant {

namespace {

using nlohmann::json;

constexpr std::string_view kDesc = "Mandiant Threat Intelligence";
constexpr std::string_view kPortal = "https://advantage.mandiant.com";
// FullDownload compares this with the state's Details; any other text there forces a full download
// in threat score mode.
constexpr std::string_view kThreatScore = "Threat Score";
// Used when the policy's RequestLimit is zero or negative.
constexpr int64_t kDefaultPageSize = 1000;

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// A list of the answer; anything else reads as an empty list.
JsonValue List(JsonValue v) {
  // Without this an object in the place of a list would be walked member by member, since
  // JsonValue iterates and sizes objects too.
  return v.IsArray() ? v : JsonValue();
}

// "ID:<a>, Name:<b>; ID:..." over a list of objects.
std::string Described(JsonValue list,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  // A missing field keeps its label with nothing after the colon, so an item with id 7 and no name
  // gives "ID:7, Name:". An empty list gives "".
  std::string out;
  bool first_item = true;
  for (JsonValue item : List(list)) {
    if (!first_item) out += "; ";
    first_item = false;
    bool first = true;
    for (const auto& [label, key] : labels) {
      if (!first) out += ", ";
      first = false;
      out += label;
      out += ':';
      out += item[key].Text();
    }
  }
  return out;
}

// IOCsToIntelData makes one copy of an indicator's records for each of these.
struct SourceGroup {
  std::string name;
  std::vector<std::string> categories;
};

// The indicator's sources grouped by source_name in first-seen order, each
// with the union of its categories.
std::vector<SourceGroup> Groups(JsonValue indicator) {
  std::vector<SourceGroup> groups;
  JsonValue sources = List(indicator["sources"]);
  groups.reserve(sources.Size());
  for (JsonValue source : sources) {
    // Sources A[x], B[y], A[x,z] become A[x,z] and B[y]: the second A finds the first group and
    // adds just z.
    std::string name = source["source_name"].Text();
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const SourceGroup& g) { return g.name == name; });
    if (it == groups.end()) {
      groups.push_back({std::move(name), source["category"].Texts()});
      continue;
    }
    for (std::string& c : source["category"].Texts())
      if (std::find(it->categories.begin(), it->categories.end(), c) == it->categories.end())
        it->categories.push_back(std::move(c));
  }
  return groups;
}

bool HashEnabled(const storage::MandiantThreatIntel& c, std::string_view type) {
  if (type == "md5") return c.IndicatorTypeMD5;
  if (type == "sha1") return c.IndicatorTypeSHA1;
  if (type == "sha256") return c.IndicatorTypeSHA256;
  // Other hash types pass here; the lookup of the Zeek type decides later whether they are kept.
  return true;
}

std::optional<storage::Time> TimeOf(JsonValue indicator, std::string_view key) {
  JsonValue v = indicator[key];
  // A field that is missing or not a string is parsed as empty text, so a bad date costs the
  // indicator its time but not its place in the page.
  return ParseDateTime(v.IsString() ? v.Str() : std::string_view());
}

std::string TimeText(const std::optional<storage::Time>& t) {
  return t ? RFC3339(*t) : "";
}

// The records a page converts into, per indicator.
int64_t RecordCount(JsonValue indicator) {
  // This feeds the progress display and is taken before type switches and source groups apply. An
  // indicator with three hashes counts 3 even when md5 is switched off or two sources double its
  // rows.
  const std::size_t hashes = List(indicator["associated_hashes"]).Size();
  return hashes > 0 ? static_cast<int64_t>(hashes) : 1;
}

int64_t PageSize(const storage::MandiantThreatIntel& c) {
  return c.RequestLimit > 0 ? c.RequestLimit : kDefaultPageSize;
}

// The client with a bearer token.
tu::Result<helpers::HttpClient> LoggedInClient(const storage::MandiantThreatIntel& c,
                                               const std::string& secret, const VendorCall& call,
                                               const RetryPolicy& retry) {
  // Exchanges the key ID and secret for a token with an OAuth client credentials request. The same
  // client is then returned with the token set, so later requests made with it carry the token.
  auto client =
      GetClient(c.Debug || call.settings.debug, false, c.URL, call.settings.timeouts, retry);
  if (!client) return tu::Wrap("getting Mandiant client", client.error().Wrap("getting client"));
  helpers::HttpRequest req;
  req.method = "POST";
  req.url = "/token";
  req.auth.username = c.KeyID;
  req.auth.password = secret;
  req.form = {{"grant_type", "client_credentials"}, {"scope", ""}};
  req.headers = {{"Accept", "application/json"}, {"X-App-Name", helpers::UserAgent()}};
  auto resp = client->Do(req);
  if (!resp)
    return tu::Wrap("getting Mandiant login token", resp.error().Wrap("getting Bearer token"));
  // Stricter than the page requests: any status but 200 ends the login, with the body in the
  // error.
  if (resp->status != 200)
    return tu::Failf("getting Mandiant login token: status code: {}\n {}", resp->status,
                     resp->body);
  std::string token;
  try {
    // Text yields "" for a missing or null field, so the parse is what can throw here and the
    // empty token is tested separately below.
    token = Text(json::parse(resp->body), "access_token");
  } catch (const json::exception& e) {
    return tu::Failf("getting Mandiant login token: decoding token answer: {}", e.what());
  }
  if (token.empty()) return tu::Fail("getting Mandiant login token: no access_token in answer");
  client->SetBearerToken(std::move(token));
  return std::move(*client);
}

}  // namespace

tu::Result<IOCs> DecodeIOCs(std::string_view body) {
  auto doc = JsonDoc::Parse(body);
  if (!doc || !doc->Root().IsObject())
    return tu::Fail("decoding indicator page: the answer is not a JSON object");
  JsonValue list = doc->Root()["indicators"];
  // A missing or null list is accepted as an empty page; any other kind that is not an array is an
  // error.
  if (!list.IsArray() && !list.IsNull())
    return tu::Fail("decoding indicator page: \"indicators\" is not a list");
  IOCs page;
  // A missing token reads as "", which ProcessIntegration takes as the end of the download.
  page.next = doc->Root()["next"].Text();
  page.indicators.reserve(list.Size());
  // Entries that are not objects are left out, so the conversion can rely on objects.
  for (JsonValue item : list)
    if (item.IsObject()) page.indicators.push_back(item);
  // The collected values point into the document's heap store, which the move hands over
  // unchanged. The document has to travel with the page, or `indicators` would dangle.
  page.doc = std::move(*doc);
  return page;
}

// Converts in two steps: an indicator first becomes one record per enabled hash, or a single
// record when it has no hashes, and these are then repeated for each source group. Two hashes and
// two sources give four rows. An indicator without sources gives none, because the source loop is
// what fills the output.
std::vector<IntelIndicator> IOCsToIntelData(const IOCs& page, const storage::MandiantThreatIntel& c,
                                            storage::Time now, Skipped& skipped) {
  std::vector<IntelIndicator> out;
  out.reserve(page.indicators.size());
  for (JsonValue ind : page.indicators) {
    IntelIndicator base;
    base.MetaDesc = kDesc;
    base.MetaUrl = kPortal;
    const auto first_seen = TimeOf(ind, "first_seen");
    base.MetaFirstSeen = TimeText(first_seen);
    base.MetaLastSeen = TimeText(TimeOf(ind, "last_seen"));
    base.MetaAssociated =
        Described(ind["attributed_associations"], {{"ID", "id"}, {"Name", "name"}});
    base.MetaReports = Described(ind["reports"], {{"ID", "report_id"}, {"Type", "type"}});
    base.MetaCampaigns =
        Described(ind["campaigns"], {{"ID", "id"}, {"Name", "name"}, {"Title", "title"}});
    // Without a readable first_seen the date is the clock's epoch and PublishedDate becomes 0,
    // while MetaFirstSeen stays empty.
    base.CreatedDate = first_seen.value_or(storage::Time{});
    base.PublishedDate =
        std::chrono::duration_cast<std::chrono::seconds>(base.CreatedDate.time_since_epoch())
            .count();
    base.ModifiedDate = TimeOf(ind, "last_updated").value_or(storage::Time{});
    base.DateAdded = now;
    // The modes read different fields. With threat scores the category belongs to the indicator;
    // otherwise it comes from the source group and is set in the loop at the end.
    if (c.UseThreatScore) {
      JsonValue rating = ind["threat_rating"];
      JsonValue verdict = ind["verdict_simple"];
      base.MetaConfidence = rating["confidence_score"].Text();
      base.MetaThreatScore = rating["threat_score"].Text();
      base.MetaVerdict = verdict["verdict"].Text();
      base.MetaVerdictSource = verdict["verdict_source"].Text();
      base.MetaCategory = Joined(ind["category"].Texts(), ", ");
    } else {
      base.MetaConfidence = ind["mscore"].Text();
    }

    // The records of one group before their source is set.
    std::vector<IntelIndicator> records;
    JsonValue hashes = List(ind["associated_hashes"]);
    // Once there are associated hashes, the indicator's own type, value and id are not used. If
    // all of its hashes are switched off, it yields no rows.
    if (!hashes.Empty()) {
      for (JsonValue hash : hashes) {
        std::string type = hash["type"].Text();
        if (!HashEnabled(c, type)) continue;
        IntelIndicator& r = records.emplace_back(base);
        r.Indicator = hash["value"].Text();
        r.OtherType = std::move(type);
        r.OtherID = hash["id"].Text();
      }
    } else {
      std::string type = ind["type"].Text();
      // Types switched off are dropped without counting as skipped. Other types, fqdn among them,
      // go on to the store, and QueryMandiantLocalDB applies their switches when the file is
      // written.
      if ((type == "ipv4" && !c.IndicatorTypeIPv4) || (type == "url" && !c.IndicatorTypeURL))
        continue;
      std::string value = ind["value"].Text();
      if (type == "url") {
        auto reduced = HostPathQuery(value);
        if (!reduced) {
          // Counted once per indicator, and the `continue` abandons it before its sources are
          // looked at.
          ++skipped.bad_url;
          continue;
        }
        value = std::move(*reduced);
      }
      // `base` can be moved because this branch makes a single record; the hash branch above has
      // to copy it for each hash.
      IntelIndicator& r = records.emplace_back(std::move(base));
      r.OtherType = std::move(type);
      r.OtherID = ind["id"].Text();
      r.Indicator = std::move(value);
    }

    for (IntelIndicator& r : records) {
      auto zeek_type = ZeekIntelType(r.OtherType);
      if (!zeek_type) {
        // Counted before the records are multiplied by source, so one unknown hash adds 1 however
        // many sources it has. Its IndicatorType stays empty, which marks it for the removal
        // below.
        ++skipped.unknown_type;
        continue;
      }
      r.IndicatorType = *zeek_type;
    }
    // Done after the loop because erasing inside it would invalidate the iteration.
    std::erase_if(records, [](const IntelIndicator& r) { return r.IndicatorType.empty(); });

    std::vector<SourceGroup> groups = Groups(ind);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const bool last = g + 1 == groups.size();
      for (IntelIndicator& r : records) {
        // Earlier groups copy the records and the last one moves them. Moving any sooner would
        // leave emptied records for the groups that follow.
        IntelIndicator& added = last ? out.emplace_back(std::move(r)) : out.emplace_back(r);
        added.MetaSource = groups[g].name;
        if (!c.UseThreatScore) added.MetaCategory = Joined(groups[g].categories, ", ");
      }
    }
  }
  return out;
}

bool FullDownload(const storage::IntegrationState& state, const storage::MandiantThreatIntel& c) {
  // The stored rows cannot stand in for a full window when the history length has changed, when
  // the last run failed, or when threat scores are wanted but the last state was not recorded in
  // that mode.
  return state.PreviousHistorySetting != c.DownloadHistory || !state.Successful ||
         (c.UseThreatScore && state.Details != kThreatScore);
}

std::vector<std::pair<std::string, std::string>> FirstPageQuery(
    const storage::MandiantThreatIntel& c, storage::Time start) {
  // The start goes out in whole Unix seconds: 2025-03-05T14:07:09Z becomes 1741183629.
  const std::string epoch = fmt::format(
      "{}", std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
  const std::string limit = fmt::format("{}", PageSize(c));
  const std::string osint = c.ExcludeOSint ? "True" : "False";
  // These switches request the rating, verdict and category fields that IOCsToIntelData reads in
  // this mode. The minimum score here limits what is downloaded; the one for the file is set in
  // QueryMandiantLocalDB.
  if (c.UseThreatScore)
    return {{"include_campaigns", "true"},
            {"include_reports", "true"},
            {"include_threat_rating", "true"},
            {"include_misp", "false"},
            {"include_category", "true"},
            {"include_verdict_simple", "true"},
            {"include_attribution", "true"},
            {"start_epoch", epoch},
            {"limit", limit},
            {"gte_threatscore", fmt::format("{}", c.TScoreDownload)},
            {"exclude_osint", osint}};
  return {{"include_campaigns", "true"},
          {"include_reports", "true"},
          {"start_epoch", epoch},
          {"limit", limit},
          {"gte_mscore", fmt::format("{}", c.MScoreDownload)},
          {"exclude_osint", osint}};
}

tu::Status QueryMandiantLocalDB(const VendorCall& call, SqliteDBIntel& db) {
  const storage::MandiantThreatIntel& c = call.policy.MandiantThreatIntel;
  // The names must match the OtherType text written by IOCsToIntelData, because the file's rows
  // are selected by it.
  const TypeSwitch types[] = {{"url", c.IndicatorTypeURL, c.DoNoticeURL},
                              {"fqdn", c.IndicatorTypeFQDN, c.DoNoticeFQDN},
                              {"ipv4", c.IndicatorTypeIPv4, c.DoNoticeIPv4},
                              {"md5", c.IndicatorTypeMD5, c.DoNoticeMD5},
                              {"sha1", c.IndicatorTypeSHA1, c.DoNoticeSHA1},
                              {"sha256", c.IndicatorTypeSHA256, c.DoNoticeSHA256}};
  LocalIndicatorQuery q = SwitchedTypesQuery(types, c.UseHistory, "Mandiant");
  q.useThreatScore = c.UseThreatScore;
  // Both thresholds must be on the scale of the chosen mode, so they switch together with
  // useThreatScore.
  q.minScore = c.UseThreatScore ? c.TScoreUse : c.MScoreUse;
  q.doNoticeMin = c.UseThreatScore ? c.DNtScore : c.DNmScore;
  return WriteIntelFile(db, q, call.details.Vars.WorkingFilePath, "Mandiant");
}

tu::Status DeleteMandiantLocalDBrecords(const storage::MandiantThreatIntel& c, SqliteDBIntel& db) {
  return ExpireIndicators(db, RowAge::kModified, c.MaxHistory, "Mandiant", helpers::Level::Info);
}

VendorResult ProcessIntegration(const VendorCall& call) {
  const RetryPolicy& retry = call.settings.retry;
  const storage::MandiantThreatIntel& c = call.policy.MandiantThreatIntel;
  const storage::IntegrationState& state = call.details.State;
  // One fixed time serves the whole run, so the window's start, the rows' DateAdded and the
  // closing log line agree.
  const storage::Time now = call.settings.now;
  auto secret =
      encryption::ResolveSecret(c.KeySecret, c.EncryptedKeySecret, "encrypted_key_secret");
  if (!secret) return {false, tu::Wrap("reading the Mandiant Key Secret", secret.error())};
  if (c.KeyID.empty() || secret->empty())
    return {false, tu::Failf("missing Mandiant Key ID or Secret for policy: {}", call.policy.Name)};

  // Opened before the login, so a database that cannot be opened ends the run without a request to
  // the service.
  auto db = OpenIntelDB(std::filesystem::path(call.details.Vars.Dir) / "mandiantthreatintel.db");
  if (!db) return {false, tu::Wrap("opening local DB", db.error())};

  const storage::Time start =
      HistoryStart(FullDownload(state, c), state.LastRun, c.DownloadHistory, now);
  helpers::Info("Downloading Mandiant Threat Intel since {}", RFC3339(start));

  auto client = LoggedInClient(c, *secret, call, retry);
  if (!client) return {false, std::unexpected(client.error())};

  // The fetch function runs on the download's worker and alone uses `first`, `next` and the
  // client; the store function alone writes `received` and `skipped`. Keep this split, as no lock
  // guards them.
  bool received = false;
  Skipped skipped;
  bool first = true;
  std::string next;
  // Each page is stored in a savepoint of its own: a page that cannot be
  // stored leaves the others.
  const StoredPages stored = StorePages<IOCs>(
      *db,
      {.description = "Downloading Indicators",
       .unit = "IOCs",
       .nothing_new = "    No new IOCs to download"},
      [&](PageContext& ctx) -> tu::Result<std::optional<IOCs>> {
        // The first request has no token yet, so an empty `next` means the end just for later
        // calls.
        if (!first && next.empty()) return std::nullopt;
        helpers::HttpRequest req;
        req.url = "/v4/indicator";
        req.headers = {{"Accept", "application/json"}};
        if (first)
          req.query = FirstPageQuery(c, start);
        else
          req.query = {{"next", next}};
        auto resp = client->Do(req);
        if (!resp) return std::unexpected(resp.error());
        if (resp->status > 399)
          return tu::Failf("getting indicator details: {} {}", resp->status_text, resp->body);
        auto page = DecodeIOCs(resp->body);
        if (!page) return std::unexpected(page.error());
        int64_t count = 0;
        for (JsonValue ind : page->indicators) count += RecordCount(ind);
        // An empty first page sets the total to 0; an empty later page merely adds 0.
        if (first && count == 0) ctx.SetTotal(0);
        ctx.Add(count);
        // The paging state moves on after the page has been decoded, so a failed request leaves it
        // as it was. The token must be copied before the page is moved out in the return.
        first = false;
        next = page->next;
        return std::optional<IOCs>(std::move(*page));
      },
      "failed to download indicators:",
      [&](const IOCs& page) {
        // Set as soon as a page arrives, even if none of its indicators ends up as a row;
        // SinceText depends on it.
        received = true;
        return AddedOrLogged(db->AddIntelIndicatorData(IOCsToIntelData(page, c, now, skipped)));
      });
  LogSkipped("Mandiant", "url", skipped.unknown_type, skipped.bad_url);
  helpers::Info("Added {} new records to the Mandiant DB since {}", stored.added,
                SinceText(start, state.LastRun, now, received));

  // The file is written before old rows are removed, and it is written after a failed download
  // too. The outcome of both steps goes to the log and does not alter the result.
  helpers::LogError("querying local Mandiant db:", QueryMandiantLocalDB(call, *db));
  helpers::LogError("deleting old db records:", DeleteMandiantLocalDBrecords(c, *db));
  // Success depends on the pages and the transaction alone. A failed page is already logged, so no
  // error is passed along with it.
  return {!stored.failed, {}};
}

}  // namespace integrations::mandiant
