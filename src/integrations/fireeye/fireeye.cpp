/*
 * Fetches indicator messages with one signed HTTP request, adds them to a local store and rebuilds
 * the policy's intel file from that store. ProcessIntegration drives the run: it resolves the
 * keys, opens the store, works out the window, sends the request and passes the body to
 * RespToIntel. The table built by Fields is shared by the conversion and the file query, so the
 * type names put on records are the ones the query switches on or off. An error up to and
 * including the storing of records ends the run; later ones are only logged.
 */
#include "integrations/fireeye/fireeye.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/log.h"
#include "integrations/intel_feed.h"
#include "integrations/local_intel.h"
#include "storage/config_records.h"

namespace integrations::fireeye {

namespace {

using nlohmann::json;

// Goes out as the Accept header and is also part of the signed text, so both uses must stay the
// same string.
constexpr std::string_view kAccept = "application/json";
constexpr std::string_view kSource = "FireEye Threat Intelligence";

// One message field taken as an indicator.
struct FieldMap {
  const char* key;         // the message field
  const char* other_type;  // OtherType, the type filter's key
  const char* zeek_type;
  // Read twice: the conversion skips a field that is switched off, and the query for the intel
  // file gets the same switch.
  bool included;
  // Has no effect on the stored records; only the query for the intel file uses it.
  bool notice;
};

// Builds the table anew from the policy's settings on each call. Several rows share a Zeek type
// (ip and sourceIp are both Intel::ADDR), so only other_type tells their records apart. Changing
// one of those names would part the new records from the ones already stored under the old name.
std::vector<FieldMap> Fields(const storage::ISightPartner& c) {
  return {
      {"ip", "IP", "Intel::ADDR", c.IndicatorTypeIP, c.DoNoticeIP},
      {"sourceIp", "SourceIP", "Intel::ADDR", c.IndicatorTypeSourceIP, c.DoNoticeSourceIP},
      {"domain", "Domain", "Intel::DOMAIN", c.IndicatorTypeDomain, c.DoNoticeDomain},
      {"sourceDomain", "SourceDomain", "Intel::DOMAIN", c.IndicatorTypeSourceDomain,
       c.DoNoticeSourceDomain},
      {"senderAddress", "SenderAddress", "Intel::EMAIL", c.IndicatorTypeSenderAddress,
       c.DoNoticeSenderAddress},
      {"url", "URL", "Intel::URL", c.IndicatorTypeURL, c.DoNoticeURL},
      {"md5", "Md5", "Intel::FILE_HASH", c.IndicatorTypeMD5, c.DoNoticeMD5},
      {"sha1", "Sha1", "Intel::FILE_HASH", c.IndicatorTypeSHA1, c.DoNoticeSHA1},
      {"sha256", "Sha256", "Intel::FILE_HASH", c.IndicatorTypeSHA256, c.DoNoticeSHA256},
      {"userAgent", "UserAgent", "Intel::IN_USER_AGENT_HEADER", c.IndicatorTypeUserAgent,
       c.DoNoticeUserAgent},
      {"fuzzyHash", "FuzzyHash", "Intel::FILE_HASH", c.IndicatorTypeFuzzyHash, c.DoNoticeFuzzyHash},
      {"fileName", "FileName", "Intel::FILE_NAME", c.IndicatorTypeFilename, c.DoNoticeFilename}};
}

// The cast drops the fraction of a second, so for a time after 1970 the request's window opens
// slightly early and not late.
int64_t Seconds(storage::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The time zone is that of the process, and the day and month names follow its C locale.
// localtime_r fills the caller's struct, so no static buffer is shared.
std::string DateText(storage::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  // strftime returns 0 when the text does not fit, which would give an empty string; in the C
  // locale the text is 30 characters, well within the buffer.
  const size_t n = std::strftime(buf, sizeof(buf), "%a %b %d %H:%M:%S %z %Y", &local);
  return std::string(buf, n);
}

// The parts are joined without separators: since 1700000000 and version "2" begin the text as
// "/view/iocs?since=17000000002application/json", followed by the date. Each part must match what
// the request carries, or the two sides hash different texts.
std::string Signature(int64_t since, std::string_view accept_version, std::string_view date,
                      std::string_view private_key) {
  const std::string message =
      fmt::format("/view/iocs?since={}{}{}{}", since, accept_version, kAccept, date);
  // Sized for the largest digest OpenSSL has; SHA-256 sets len to 32, so the result has 64 hex
  // digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), private_key.data(), static_cast<int>(private_key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

tu::Result<std::vector<IntelIndicator>> RespToIntel(std::string_view body,
                                                    const storage::ISightPartner& c,
                                                    storage::Time now, size_t& messages) {
  // Set before the first return, so the caller reads a defined count on failure too.
  messages = 0;
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object())
    return tu::Fail("no response from iSight request: the answer is not a JSON object");
  // An absent or null "message" is a valid answer with no records; a value of another kind, such
  // as a string, is an error.
  auto it = doc.find("message");
  if (it != doc.end() && !it->is_array() && !it->is_null())
    return tu::Fail("no response from iSight request: \"message\" is not a list");
  std::vector<IntelIndicator> out;
  if (it == doc.end() || !it->is_array()) return out;
  const std::vector<FieldMap> fields = Fields(c);
  // Counts the list's entries, including those the loop passes over because they are not objects,
  // so it can differ from the number of records.
  messages = it->size();
  for (const json& msg : *it) {
    if (!msg.is_object()) continue;
    // Holds what the records of one message have in common. A message with both an ip and an md5,
    // both switched on, gives two records with the same title, link and dates.
    IntelIndicator base;
    base.MetaSource = kSource;
    base.MetaDesc = Text(msg, "title");
    base.MetaUrl = Text(msg, "webLink");
    base.PublishedDate = Int(msg, "publishDate");
    // The publish date is taken as seconds since the Unix epoch: 86400 becomes 1970-01-02 00:00
    // UTC. The modified date gets the same value.
    base.CreatedDate = storage::Time{} + std::chrono::seconds(base.PublishedDate);
    base.ModifiedDate = base.CreatedDate;
    base.DateAdded = now;
    for (const FieldMap& f : fields) {
      if (!f.included) continue;
      std::string value = Text(msg, f.key);
      if (value.empty()) continue;
      IntelIndicator r = base;
      r.Indicator = std::move(value);
      r.OtherType = f.other_type;
      r.IndicatorType = f.zeek_type;
      out.push_back(std::move(r));
    }
  }
  return out;
}

tu::Status QueryFireEyeLocalDB(const VendorCall& call, SqliteDBIntel& db) {
  const storage::ISightPartner& c = call.policy.FireEye;
  std::vector<TypeSwitch> types;
  // Types that are switched off are passed along with their flag false, not left out, so the query
  // sees the whole table.
  for (const FieldMap& f : Fields(c)) types.push_back({f.other_type, f.included, f.notice});
  return WriteIntelFile(db, SwitchedTypesQuery(types, c.UseHistory, "FireEye"),
                        call.details.Vars.WorkingFilePath, "FireEye");
}

tu::Status DeleteFireEyeLocalDBrecords(const storage::ISightPartner& c, SqliteDBIntel& db) {
  return ExpireIndicators(db, RowAge::kPublished, c.MaxHistory, "FireEye", helpers::Level::Verbose);
}

VendorResult ProcessIntegration(const VendorCall& call) {
  const RetryPolicy& retry = call.settings.retry;
  const storage::ISightPartner& c = call.policy.FireEye;
  const storage::IntegrationState& state = call.details.State;
  const storage::Time now = call.settings.now;
  helpers::Warning(
      "*** The FireEye integration has been replaced with the Mandiant integration and will be "
      "removed starting in Tessarine-update v1.16.0. ***");
  auto private_key =
      encryption::ResolveSecret(c.PrivateKey, c.EncryptedPrivateKey, "encrypted_private_key");
  if (!private_key)
    return {false, tu::Wrap("reading the FireEye Private Key", private_key.error())};
  // Checked after the secret is resolved, so an empty key is caught whichever setting it came
  // from, and before the store is opened.
  if (c.PublicKey.empty() || private_key->empty())
    return {false,
            tu::Failf("missing FireEye Public or Private Key for policy: {}", call.policy.Name)};

  auto db = OpenIntelDB(std::filesystem::path(call.details.Vars.Dir) / "fireeye.db");
  if (!db) return {false, tu::Wrap("opening local FireEye DB", db.error())};

  // The first argument tells whether download_history differs from the value in the recorded
  // state. That state is only read here; this function does not update it.
  const storage::Time start = HistoryStart(state.PreviousHistorySetting != c.DownloadHistory,
                                           state.LastRun, c.DownloadHistory, now);
  const std::string start_text = RFC3339(start);
  helpers::Verbose("Downloading FireEye iSight Threat Intel since {}", start_text);

  auto client =
      GetClient(c.Debug || call.settings.debug, false, c.URL, call.settings.timeouts, retry);
  if (!client)
    return {false, tu::Wrap("getting FireEye client", client.error().Wrap("getting client"))};
  // The window start and the date are each computed once and used for both the signature and the
  // request. Computing the date a second time could cross a second boundary and make the header
  // differ from the signed text.
  const int64_t since = Seconds(start);
  const std::string date = DateText(now);
  helpers::HttpRequest req;
  req.url = "/view/iocs";
  req.query = {{"since", fmt::format("{}", since)}};
  req.headers = {{"Accept", std::string(kAccept)},
                 {"X-App-Name", "IOCS_Zeek"},
                 {"Accept-Version", c.AcceptVersion},
                 {"X-Auth", c.PublicKey},
                 {"X-Auth-Hash", Signature(since, c.AcceptVersion, date, *private_key)},
                 {"Date", date}};
  req.secret_headers = {"X-Auth", "X-Auth-Hash"};

  auto resp = client->Do(req);
  if (!resp) return {false, tu::Wrap("downloading FireEye data", resp.error())};
  if (resp->status >= 400)
    return {false, tu::Failf("downloading FireEye data: error resp getting message details: {}",
                             resp->status_text)};
  // Both stay empty on a 204, and the steps below still run: the log reports 0 messages, and the
  // file is rebuilt from what the store already holds.
  std::vector<IntelIndicator> records;
  size_t messages = 0;
  if (resp->status == 204) {
    helpers::Info("No new FireEye Threat Intelligence since last download on {}", start_text);
  } else {
    auto converted = RespToIntel(resp->body, c, now, messages);
    if (!converted) return {false, tu::Wrap("downloading FireEye data", converted.error())};
    records = std::move(*converted);
  }
  helpers::Info("converting {} messages to intel", messages);
  auto stored = db->AddIntelIndicatorData(records);
  if (!stored) return {false, tu::Wrap("writing indicators to db", stored.error())};
  helpers::Info("new records: {}", *stored);
  helpers::Verbose("Added {} new records to the FireEye DB since {}", *stored,
                   SinceText(start, state.LastRun, now, !records.empty()));

  // The new records are stored by now, so a failure in either step is logged and the run still
  // reports success. The file is written before old records are removed, so this removal shows
  // only in the next run's file.
  helpers::LogError("querying local FireEye database", QueryFireEyeLocalDB(call, *db));
  helpers::LogError("deleting old FireEye records", DeleteFireEyeLocalDBrecords(c, *db));
  return {true, {}};
}

}  // namespace integrations::fireeye
