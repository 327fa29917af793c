/*
 * Downloads indicators and Suricata and YARA rules from Analyst1 and writes each kind to one file.
 * The Process functions pick the retry policy, the Run functions supply two callbacks, and RunFeed
 * keeps the common order: check settings, get a token, fetch pages, write, revoke the token. Fetch
 * hands each page to `consume`, which gathers results in memory; `write` runs once after the last
 * page, so a failed download leaves the output file as it was. Session holds the current token,
 * which Fetch renews when the server answers 401.
 */
#include "integrations/analyst1/analyst1.h"

#include <cctype>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "integrations/paged_download.h"
#include "storage/config_records.h"
#include "zeek/input_data.h"

namespace integrations::analyst1 {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The settings the three integrations share.
struct Feed {
  std::string client_id;
  std::string client_secret;
  std::string encrypted_client_secret;
  std::string url;
  bool debug = false;
  bool ignore_tls = false;
  int64_t request_limit = 0;
  int64_t sensor_id = 0;
};

// The configuration types have these settings under the same names but each has its own sensor id
// field, so the caller passes that one. The values fill Feed by position: swapping two strings
// here or in Feed would still compile.
template <class Config>
Feed FeedOf(const Config& c, int64_t sensor_id) {
  return {c.ClientId, c.ClientSecret, c.EncryptedClientSecret, c.URL,
          c.Debug,    c.IgnoreTLS,    c.RequestLimit,          sensor_id};
}

// What differs between the three integrations.
struct Kind {
  std::string_view request;      // page path: sensor id, page size, page number
  std::string_view progress;     // progress bar text
  std::string_view unit;         // progress bar unit
  std::string_view nothing_new;  // INFO on an empty page
  std::string_view transport;    // a request that got no answer
  std::string_view fetch;        // "failed to fetch ..."
  std::string_view process;      // "processing ..."
};

// These texts are formatted through fmt::runtime, so their placeholders are not checked at compile
// time. Sensor 7 with the default page size gives for page 2:
// /api/1_1/sensors/7/indicators?expand=sources&pageSize=1000&page=2.
constexpr Kind kIndicators{"/api/1_1/sensors/{}/indicators?expand=sources&pageSize={}&page={}",
                           "Downloading Indicators",
                           "Indicators",
                           "No new indicators to download",
                           "getting Analyst1 Indicators after {} retries",
                           "failed to fetch indicators",
                           "processing indicators"};
constexpr Kind kSuricata{"/api/1_1/sensors/{}/rules?type=SURICATA&pageSize={}&page={}",
                         "Downloading Suricata Rules",
                         "Rules",
                         "No new rules to download",
                         "getting Analyst1 Suricata rules",
                         "failed to fetch Suricata rules",
                         "processing Suricata rules"};
constexpr Kind kYara{"/api/1_1/sensors/{}/rules?type=YARA&pageSize={}&page={}",
                     "Downloading YARA Rules",
                     "Rules",
                     "No new rules to download",
                     "getting Analyst1 YARA rules",
                     "failed to fetch YARA rules",
                     "processing YARA rules"};

tu::Error StatusError(const helpers::HttpResponse& r) {
  return tu::Error(fmt::format("status code: {}\n {}", r.status, r.body));
}

// The client with the current bearer token.
class Session {
 public:
  // Keeps a reference to the feed, which must outlive the session. In RunFeed it is that
  // function's own copy, with the resolved secret already in it.
  Session(helpers::HttpClient http, const Feed& feed) : http_(std::move(http)), feed_(feed) {}

  helpers::HttpClient& Http() { return http_; }

  // Asks for a new token with the client id and secret and hands it to http_ for the requests that
  // follow. Called at the start of a run and again by Fetch after a 401; on failure the previous
  // token stays in token_.
  tu::Status GetBearerToken() {
    helpers::HttpRequest request;
    request.method = "POST";
    request.url = "/oauth2/token";
    request.form = {{"grant_type", "client_credentials"},
                    {"client_id", feed_.client_id},
                    {"client_secret", feed_.client_secret}};
    auto response = http_.Do(request);
    if (!response) return tu::Wrap("getting Analyst1 token", response.error());
    if (response->status != 200) return std::unexpected(StatusError(*response));
    // With exceptions turned off, bad JSON gives a discarded value, which ends in the same error
    // below as a missing token.
    const json body = json::parse(response->body, nullptr, false);
    auto token = body.is_object() ? body.find("access_token") : body.end();
    if (body.is_discarded() || !body.is_object() || token == body.end() || !token->is_string())
      return tu::Failf("unmarshaling token response: no access_token in the answer");
    token_ = token->get<std::string>();
    http_.SetBearerToken(token_);
    return {};
  }

  // Revokes the token held now; one that a renewal has replaced is not sent. token_ is cleared
  // only after a 200 answer.
  tu::Status RevokeBearerToken() {
    helpers::HttpRequest request;
    request.method = "POST";
    request.url = "/oauth2/revoke";
    request.form = {{"token_type_hint", "access_token"},
                    {"client_id", feed_.client_id},
                    {"client_secret", feed_.client_secret},
                    {"token", token_}};
    auto response = http_.Do(request);
    if (!response) return tu::Wrap("revoking Analyst1 token", response.error());
    if (response->status != 200) return std::unexpected(StatusError(*response));
    token_.clear();
    http_.SetBearerToken("");
    return {};
  }

 private:
  helpers::HttpClient http_;
  const Feed& feed_;
  std::string token_;
};

// Pages through the sensor's content, handing each decoded page with results
// to `consume` on the calling thread. Errors: "<kind.fetch>: <cause>".
tu::Status Fetch(Session& session, const Feed& feed, const Kind& kind, const RetryPolicy& retry,
                 const std::function<tu::Status(const json&)>& consume) {
  // A configured 0 means 1000 results per page. With 2500 results that makes three pages, of 1000,
  // 1000 and 500.
  const int64_t limit = feed.request_limit == 0 ? 1000 : feed.request_limit;
  int64_t page = 1;
  bool done = false;
  PagedDownload<json> pages(
      {.description = std::string(kind.progress), .unit = std::string(kind.unit)},
      [&](PageContext& ctx) -> tu::Result<std::optional<json>> {
        // Set along with the last page, so no extra request is needed to find out that nothing
        // follows.
        if (done) return std::nullopt;
        helpers::HttpRequest request;
        request.url = fmt::format(fmt::runtime(kind.request), feed.sensor_id, limit, page);
        // `renewed` starts anew for each page, so a long download can renew its token several
        // times. A second 401 on the same page ends in the status error below.
        for (bool renewed = false;;) {
          auto response = session.Http().Do(request);
          if (!response)
            return tu::Wrap(fmt::format(fmt::runtime(kind.transport), retry.retries + 1),
                            response.error());
          // An expired token: a new one, and the same page again (once).
          if (response->status == 401 && !renewed) {
            renewed = true;
            if (auto token = session.GetBearerToken(); !token)
              return tu::Wrap("getting bearer token", token.error());
            continue;
          }
          if (response->status != 200) return std::unexpected(StatusError(*response));
          json body = json::parse(response->body, nullptr, false);
          if (body.is_discarded() || !body.is_object())
            return tu::Failf("decoding page {}: not a JSON object", page);
          auto results = body.find("results");
          // An empty page ends the download without an error, on page 1 as well as later.
          if (results == body.end() || results->is_null() || results->empty()) {
            helpers::Info("{}", kind.nothing_new);
            return std::nullopt;
          }
          if (!results->is_array()) return tu::Failf("decoding page {}: results is no list", page);
          if (page == 1) ctx.SetTotal(body.value("totalResults", int64_t{0}));
          ctx.Add(static_cast<int64_t>(results->size()));
          // With totalPages 3 this turns true on page 3. A missing count reads as 0, so the first
          // page is then also the last.
          done = page >= body.value("totalPages", int64_t{0});
          ++page;
          return body;
        }
      });
  while (auto item = pages.Next()) {
    if (!*item) {
      helpers::LogNewLine();
      return tu::Wrap(kind.fetch, item->error());
    }
    if (auto consumed = consume(**item); !consumed) return tu::Wrap(kind.fetch, consumed.error());
  }
  return {};
}

// The run shared by the three integrations: checks, client, token, fetch,
// write, revoke.
VendorResult RunFeed(const VendorCall& call, Feed feed, const Kind& kind, const RetryPolicy& retry,
                     const std::function<tu::Status(const json&)>& consume,
                     const std::function<tu::Status()>& write) {
  auto fail = [](const tu::Error& e) { return VendorResult{false, std::unexpected(e)}; };
  const std::string& policy = call.policy.Name;
  // `feed` is taken by value because the resolved secret is stored in it. Settings are checked
  // before the first request goes out.
  auto secret = encryption::ResolveSecret(feed.client_secret, feed.encrypted_client_secret,
                                          "encrypted_client_secret");
  if (!secret) return fail(secret.error().Wrap("reading the Analyst1 Client Secret"));
  feed.client_secret = std::move(*secret);
  if (feed.client_id.empty() || feed.client_secret.empty())
    return fail(tu::Error("missing Analyst1 Client ID or Secret for policy: " + policy));
  if (feed.url.empty()) return fail(tu::Error("missing Analyst1 Base URL for policy: " + policy));
  auto http = GetClient(feed.debug || call.settings.debug, feed.ignore_tls, feed.url,
                        call.settings.timeouts, retry);
  if (!http) return fail(http.error().Wrap("getting Analyst1 client"));
  Session session(std::move(*http), feed);
  if (auto token = session.GetBearerToken(); !token)
    return fail(token.error().Wrap("getting Bearer token"));
  // From here a token exists, so each way out tries to revoke it. After a failure the outcome of
  // the revoke is dropped, so that the caller sees the first cause.
  if (auto fetched = Fetch(session, feed, kind, retry, consume); !fetched) {
    (void)session.RevokeBearerToken();
    return fail(fetched.error().Wrap(kind.process));
  }
  if (auto written = write(); !written) {
    (void)session.RevokeBearerToken();
    return fail(written.error());
  }
  // The file is already in place at this point; a failed revoke still makes the run return an
  // error.
  if (auto revoked = session.RevokeBearerToken(); !revoked)
    return fail(revoked.error().Wrap("revoking Bearer token"));
  return {true, {}};
}

// Gathers the rule texts of all pages into one string, with a line break after each, and writes it
// as one file. When no rules arrive the text stays empty and is still written.
VendorResult RunRules(const VendorCall& call, const Feed& feed, const Kind& kind,
                      const RetryPolicy& retry, std::string_view write_context) {
  std::string text;
  auto consume = [&](const json& page) -> tu::Status {
    // The JSON calls throw on a value of an unexpected type. The exception becomes an error here,
    // which ends the download before anything is written.
    try {
      for (const json& rule : page.at("results"))
        text += helpers::RemoveEscapeCharacters(rule.value("ruleDefinition", std::string{})) + "\n";
    } catch (const json::exception& e) {
      return tu::Failf("decoding rules: {}", e.what());
    }
    return {};
  };
  auto write = [&]() -> tu::Status {
    if (auto written = helpers::WriteFileAtomic(call.details.Vars.FilePath, text); !written)
      return tu::Wrap(write_context, written.error());
    return {};
  };
  return RunFeed(call, feed, kind, retry, consume, write);
}

// Maps an indicator type to its notice switch; "ip" stands for IPv4. The seven names match kTypes
// in IOCsToIntelData, so a type added there needs a line here too, or its rows are marked "F".
bool NoticeFor(const storage::Analyst1IndicatorConfiguration& cfg, std::string_view type) {
  if (type == "ip") return cfg.DoNoticeIPv4;
  if (type == "ipv6") return cfg.DoNoticeIPv6;
  if (type == "file") return cfg.DoNoticeFile;
  if (type == "email") return cfg.DoNoticeEmail;
  if (type == "domain") return cfg.DoNoticeDomain;
  if (type == "httpRequest") return cfg.DoNoticeHttpRequest;
  if (type == "url") return cfg.DoNoticeURL;
  return false;
}

// A member object's "name" (or `key`) as text; "" when missing or null.
std::string Inner(const json& o, const char* member, const char* key = "name") {
  // find on a value that is not an object gives end(), so a member of another type also yields an
  // empty text. An inner value that is not a string makes get throw, which IOCsToIntelData
  // catches.
  auto it = o.find(member);
  if (it == o.end() || it->is_null()) return {};
  auto inner = it->find(key);
  if (inner == it->end() || inner->is_null()) return {};
  return inner->get<std::string>();
}

}  // namespace

// Reduces a URL to its host plus path and query, without scheme, user, port and fragment:
// user@host:8080/a?b=1#top gives host/a?b=1. Nothing is returned when the text holds blanks or
// control characters, when a bracket is not closed, or when no host is left.
std::optional<std::string> URLIndicator(std::string_view url) {
  for (char c : url)
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
      return std::nullopt;
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  // Cut before the path is looked for, since a fragment may itself hold / or ?.
  if (auto fragment = rest.find('#'); fragment != std::string_view::npos)
    rest = rest.substr(0, fragment);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  const std::string_view path_query = end == std::string_view::npos ? "" : rest.substr(end);
  // Searched in the authority alone, because a path or query may hold @ too.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 address holds colons itself, so the brackets are handled before the port: [::1]:443
  // gives ::1.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  return std::string(host) + std::string(path_query);
}

// Makes one row per source of each indicator: two sources give two rows that differ just in
// MetaSource, and an indicator without sources gives none. A JSON exception fails the whole page,
// including the rows already made from it.
tu::Result<std::vector<IntelIndicator>> IOCsToIntelData(
    const json& page, const storage::Analyst1IndicatorConfiguration& cfg) {
  static const std::set<std::string, std::less<>> kTypes = {
      "domain", "email", "file", "httpRequest", "ip", "ipv6", "url"};
  std::vector<IntelIndicator> out;
  try {
    for (const json& r : page.at("results")) {
      const std::string type = r.value("type", std::string{});
      if (!kTypes.contains(type)) continue;
      std::string value = Inner(r, "value");
      if (type == "url") {
        auto indicator = URLIndicator(value);
        // A URL that yields no host drops this indicator, not the page.
        if (!indicator) continue;
        value = std::move(*indicator);
      }
      std::string associated;
      const std::pair<const char*, const char*> groups[] = {{"actors", "Actor:"},
                                                            {"attackPatterns", "Attack Pattern:"},
                                                            {"malwares", "Malware:"},
                                                            {"targets", "Target:"}};
      // Actors A and B and a malware M give "Actor:A; Actor:B; Malware:M".
      for (const auto& [member, label] : groups) {
        auto list = r.find(member);
        if (list == r.end() || list->is_null()) continue;
        for (const json& entry : *list) {
          if (!associated.empty()) associated += "; ";
          associated += label + entry.value("name", std::string{});
        }
      }
      std::string description = Inner(r, "description");
      // Keeps the description free of line breaks: each becomes a comma and a blank. The step of 2
      // skips the text just put in.
      for (size_t pos = 0; (pos = description.find('\n', pos)) != std::string::npos; pos += 2)
        description.replace(pos, 1, ", ");
      // Stays false when the member is missing or is no object, so the verdict is then
      // "malicious".
      bool benign = false;
      if (auto b = r.find("benign"); b != r.end() && b->is_object())
        benign = b->value("value", false);
      // contains comes first because operator[] on a const object needs the key to exist. Without
      // an id, MetaUrl ends in "/indicators/".
      const std::string id = r.contains("id") && !r["id"].is_null()
                                 ? std::to_string(r["id"].get<int64_t>())
                                 : std::string{};
      auto sources = r.find("sources");
      if (sources == r.end() || sources->is_null()) continue;
      for (const json& source : *sources) {
        IntelIndicator in;
        in.Indicator = value;
        in.IndicatorType = std::string(ZeekIntelType(type).value_or(""));
        in.OtherType = type;
        in.MetaSource = source.value("title", std::string{});
        in.MetaDesc = description;
        in.MetaUrl = cfg.URL + "/indicators/" + id;
        in.MetaDoNotice = NoticeFor(cfg, type) ? "T" : "F";
        in.MetaRiskScore = Inner(r, "indicatorRiskScore");
        in.MetaVerdict = benign ? "benign" : "malicious";
        in.MetaConfidence = Inner(r, "confidenceLevel", "value");
        in.MetaFirstSeen = Inner(r, "activityRange", "startDate");
        in.MetaLastSeen = Inner(r, "activityRange", "endDate");
        in.MetaAssociated = associated;
        out.push_back(std::move(in));
      }
    }
  } catch (const json::exception& e) {
    return tu::Failf("decoding indicators: {}", e.what());
  }
  return out;
}

VendorResult RunIndicators(const VendorCall& call, const RetryPolicy& retry) {
  const storage::Analyst1IndicatorConfiguration& cfg = call.policy.Analyst1Indicator;
  std::vector<IntelIndicator> indicators;
  auto consume = [&](const json& page) -> tu::Status {
    auto converted = IOCsToIntelData(page, cfg);
    if (!converted) {
      // A page that cannot be converted is logged and left out. Success is returned so that the
      // remaining pages are still fetched, unlike in RunRules, where such a page ends the run.
      helpers::LogError("converting IOCs to intel:", converted.error());
      return {};
    }
    indicators.insert(indicators.end(), std::make_move_iterator(converted->begin()),
                      std::make_move_iterator(converted->end()));
    return {};
  };
  auto write = [&]() -> tu::Status {
    auto intel = ConvertIntelIndicatorToZeek(indicators, "Analyst1Indicator", std::nullopt);
    if (!intel) return std::unexpected(intel.error());
    // The whole text is built in memory first, so a conversion error comes up before the output
    // file is touched.
    std::ostringstream text;
    if (auto written = zeek::WriteInput(text, intel->fields, intel->data); !written)
      return tu::Wrap("writing indicator data to intel file", written.error());
    const fs::path file = call.details.Vars.FilePath;
    if (auto made = helpers::MakeDirs(file.parent_path()); !made)
      return tu::Wrap("creating directory", made.error());
    if (auto written = helpers::WriteFileAtomic(file, text.str()); !written)
      return tu::Wrap("writing indicator data to intel file", written.error());
    return {};
  };
  return RunFeed(call, FeedOf(cfg, cfg.IntelSensorId), kIndicators, retry, consume, write);
}

// The two rule feeds share RunRules and differ in sensor id, Kind and the text put before a write
// error.
VendorResult RunSuricata(const VendorCall& call, const RetryPolicy& retry) {
  const auto& cfg = call.policy.Analyst1Suricata;
  return RunRules(call, FeedOf(cfg, cfg.SuricataSensorId), kSuricata, retry,
                  "process Suricata rules");
}

VendorResult RunYara(const VendorCall& call, const RetryPolicy& retry) {
  const auto& cfg = call.policy.Analyst1Yara;
  return RunRules(call, FeedOf(cfg, cfg.YaraSensorId), kYara, retry, "process YARA rules");
}

// Indicator pages: three attempts, 1 s then 2 s apart; rule pages: one.
VendorResult ProcessIndicators(const VendorCall& call) {
  return RunIndicators(call, {.retries = 2,
                              .first_wait = std::chrono::milliseconds(1000),
                              .max_wait = std::chrono::milliseconds(2000)});
}
VendorResult ProcessSuricata(const VendorCall& call) {
  return RunSuricata(call, {.retries = 0});
}
VendorResult ProcessYara(const VendorCall& call) {
  return RunYara(call, {.retries = 0});
}

}  // namespace integrations::analyst1
