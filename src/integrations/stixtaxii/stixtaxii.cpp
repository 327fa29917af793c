/*
 * Downloads the indicators of one TAXII 2.1 collection and writes them as a Zeek intel file. Run
 * validates its own copy of the settings; FindAPIRoots then lists the server's roots, and
 * FindCollection stores the matching root and collection id in that copy, from which the objects
 * URL is built. The requests go through GetJSON, which checks status, content type and JSON.
 * ConvertObject turns each object into an indicator with the help of ParsePattern or gives a
 * reason for skipping it, so a bad object costs one row while a bad page fails the run. The file
 * is written after the last page.
 */
#include "integrations/stixtaxii/stixtaxii.h"

#include <array>
#include <ctime>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "integrations/paged_download.h"
#include "storage/config_records.h"
#include "zeek/input_data.h"

namespace integrations::stixtaxii {

namespace fs = std::filesystem;
using json = nlohmann::json;
using storage::STIXTAXIIConfiguration;

namespace {

constexpr std::string_view kMediaType = "application/taxii+json;version=2.1";

// Ties one pattern form to the kind name given to ZeekIntelType and to the setting that enables
// it. The setting is a pointer to member, so the table holds no values and is read against the
// configuration passed to ParsePattern. One setting can govern several rows: the file hash switch
// covers MD5, SHA-256 and SHA-1, and the IP address switch covers IPv4 and IPv6.
struct PatternRow {
  std::string_view kind;
  bool STIXTAXIIConfiguration::*enabled;
  // Each expression has one capture group, the indicator's value. Brackets and spacing must fit
  // exactly: "[url:value = 'x']" matches, "[url:value='x']" does not.
  const char* expression;
};

// The comparison forms, in the order they are tried.
const std::array<PatternRow, 10> kPatternRows = {{
    {"domain", &STIXTAXIIConfiguration::IndicatorTypeDomain, R"(\[domain-name:value = '([^']*)'])"},
    {"FileHash-MD5", &STIXTAXIIConfiguration::IndicatorTypeFileHash,
     R"(\[file:hashes\.MD5 = '([A-Fa-f0-9]+)'])"},
    {"FileHash-SHA256", &STIXTAXIIConfiguration::IndicatorTypeFileHash,
     R"(\[file:hashes\.'SHA-256' = '([A-Fa-f0-9]+)'])"},
    {"FileHash-SHA1", &STIXTAXIIConfiguration::IndicatorTypeFileHash,
     R"(\[file:hashes\.'SHA-1' = '([A-Fa-f0-9]+)'])"},
    {"file_name", &STIXTAXIIConfiguration::IndicatorTypeFileName, R"(\[file:name = '([^']*)'])"},
    {"email", &STIXTAXIIConfiguration::IndicatorTypeEmailAddress,
     R"(\[email-addr:value = '([^']+)'])"},
    {"url", &STIXTAXIIConfiguration::IndicatorTypeURL, R"(\[url:value = '([^']+)'])"},
    {"IPv4", &STIXTAXIIConfiguration::IndicatorTypeIPAddress, R"(\[ipv4-addr:value = '([^']+)'])"},
    {"IPv6", &STIXTAXIIConfiguration::IndicatorTypeIPAddress, R"(\[ipv6-addr:value = '([^']+)'])"},
    {"username", &STIXTAXIIConfiguration::IndicatorTypeUserName,
     R"(\[user-account:account_login = '([^\]]+)'])"},
}};

// Compiles the table once, on first use; concurrent first callers wait for that one
// initialisation. Entry i belongs to kPatternRows[i], which ParsePattern relies on. The
// expressions are held by pointer because RE2 objects cannot be copied into a vector.
const std::vector<std::unique_ptr<RE2>>& Compiled() {
  static const std::vector<std::unique_ptr<RE2>> compiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    for (const PatternRow& row : kPatternRows) out.push_back(std::make_unique<RE2>(row.expression));
    return out;
  }();
  return compiled;
}

// Member access that tolerates a missing or null member and refuses a
// member of the wrong type (json::type_error, turned into Malformed).
std::string Text(const json& o, const char* key) {
  // On a value that is not an object, find returns end(), so a stray string or number in place of
  // an object reads as empty here instead of throwing.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  return it->get<std::string>();
}
int64_t Number(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number()) throw json::type_error::create(302, "number expected", &*it);
  // A fractional number is cut towards zero: 85.7 gives 85.
  return it->get<int64_t>();
}
std::string Joined(const json& o, const char* key, std::string_view sep) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  std::string out;
  // ["a", "b"] with ";" becomes "a;b". The library iterates a plain value as a sequence of one, so
  // a lone string is accepted as well; an item that is not a string throws.
  for (const json& item : *it) {
    if (!out.empty()) out += sep;
    out += item.get<std::string>();
  }
  return out;
}

std::string NoticeFlag(const STIXTAXIIConfiguration& cfg, int64_t confidence) {
  // The threshold itself counts: with a minimum of 80, a confidence of 80 gives "T" and 79 gives
  // "F". A missing confidence has been read as 0 by then.
  return cfg.DoNotice && confidence >= cfg.MinConfidenceScoreDoNotice ? "T" : "F";
}

// Builds the row from a plain STIX indicator, whose fields sit at the top level of the object. A
// field of the wrong type throws out of here and is caught in ConvertObject.
IntelIndicator FromSTIX(const json& o, const PatternMatch& m, const STIXTAXIIConfiguration& cfg) {
  IntelIndicator in;
  in.Indicator = m.value;
  // A kind without a Zeek type leaves this field empty and raises no error.
  in.IndicatorType = std::string(ZeekIntelType(m.kind).value_or(""));
  in.OtherType = Text(o, "pattern_type");
  // Only the first reference is used. When the list is missing, empty or not an array, source and
  // URL stay empty.
  if (auto refs = o.find("external_references");
      refs != o.end() && refs->is_array() && !refs->empty()) {
    in.MetaSource = Text(refs->front(), "source_name");
    in.MetaUrl = Text(refs->front(), "url");
  }
  in.MetaDesc = Text(o, "description");
  const int64_t confidence = Number(o, "confidence");
  in.MetaDoNotice = NoticeFlag(cfg, confidence);
  in.MetaConfidence = std::to_string(confidence);
  return in;
}

// Builds the row from the layout that nests the indicator in "sourceData". Description, confidence
// and indicator types come from that inner object `source`, while feed type, source name,
// reputation and kill chain come from the outer `o`.
IntelIndicator FromRecordedFuture(const json& o, const json& source, const PatternMatch& m,
                                  const STIXTAXIIConfiguration& cfg) {
  IntelIndicator in;
  in.Indicator = m.value;
  in.IndicatorType = std::string(ZeekIntelType(m.kind).value_or(""));
  in.OtherType = Text(o, "typeOfFeed");
  in.MetaSource = Text(o, "source");
  in.MetaDesc = Text(source, "description");
  const int64_t confidence = Number(source, "confidence");
  in.MetaDoNotice = NoticeFlag(cfg, confidence);
  in.MetaConfidence = std::to_string(confidence);
  in.MetaVerdict = Text(o, "reputation");
  in.MetaCategory = Joined(source, "indicator_types", ";");
  in.MetaKillChain = Joined(o, "killChainPhases", "; ");
  return in;
}

// The client, and the basic authentication every request carries when no
// access token is set (the token is the client's bearer token).
struct Client {
  helpers::HttpClient http;
  helpers::HttpAuth auth;
};

// A status error: "status code: <n>\n <body>".
tu::Error StatusError(const helpers::HttpResponse& r) {
  return tu::Error(fmt::format("status code: {}\n {}", r.status, r.body));
}

// GETs a TAXII resource and decodes its JSON body. An answer that is not
// JSON (an HTML page, a cut body) or has another content type fails.
tu::Result<json> GetJSON(Client& client, helpers::HttpRequest request,
                         std::string_view request_context) {
  request.auth = client.auth;
  request.headers.push_back({"Content-Type", std::string(kMediaType)});
  request.headers.push_back({"Accept", std::string(kMediaType)});
  auto response = client.http.Do(request);
  if (!response) return tu::Wrap(request_context, response.error());
  // Other 2xx codes fail too, since the callers need a body to decode.
  if (response->status != 200) return std::unexpected(StatusError(*response));
  // A missing header reads as "" and is refused. Searching for "json" accepts plain
  // application/json as well as the TAXII media type.
  const std::string type = response->Header("Content-Type").value_or("");
  if (type.find("json") == std::string::npos)
    return tu::Failf("unexpected content type \"{}\" from {}", type, request.url);
  // The last argument makes parse return a discarded value instead of throwing. Requiring an
  // object lets callers use value() on the result, which throws on other JSON types.
  json body = json::parse(response->body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return tu::Failf("decoding the answer of {}: not a JSON object", request.url);
  return body;
}

tu::Result<Client> MakeClient(const VendorCall& call, const RetryPolicy& retry) {
  const STIXTAXIIConfiguration& cfg = call.policy.STIXTAXII;
  // The base URL is empty because the requests here carry their URL whole.
  auto http = GetClient(cfg.ClientDebug || call.settings.debug, cfg.IgnoreTLS, "",
                        call.settings.timeouts, retry);
  if (!http) return tu::Wrap("getting client", http.error());
  Client client{std::move(*http), {}};
  // The token takes precedence: when it is set, the password is not even decrypted.
  if (!cfg.AccessToken.empty()) {
    client.http.SetBearerToken(cfg.AccessToken);
  } else {
    auto password = encryption::ResolvePassword("", cfg.EncryptedPassword);
    if (!password) return std::unexpected(password.error());
    client.auth.username = cfg.Username;
    client.auth.password = std::move(*password);
  }
  return client;
}

tu::Result<std::vector<std::string>> FindAPIRoots(Client& client,
                                                  const STIXTAXIIConfiguration& cfg) {
  helpers::HttpRequest request;
  request.url = cfg.TAXIIServerURL;
  auto body = GetJSON(client, std::move(request), "finding API Root");
  if (!body) return std::unexpected(body.error());
  try {
    // A missing "api_roots" gives an empty list, leaving FindCollection nothing to visit. A null
    // or wrongly typed one throws and becomes a decoding error.
    return body->value("api_roots", std::vector<std::string>{});
  } catch (const json::exception& e) {
    return tu::Failf("decoding API roots: {}", e.what());
  }
}

// Sets APIRoot (the root's URL) and CollectionId from the last root holding
// a collection titled collection_name.
tu::Status FindCollection(Client& client, const std::vector<std::string>& roots,
                          STIXTAXIIConfiguration& cfg) {
  // The loop does not stop at a match, so an error from a later root still fails the search after
  // the collection has been found.
  for (const std::string& root : roots) {
    const std::string base = RootURL(cfg.TAXIIServerURL, root);
    helpers::HttpRequest request;
    // RootURL has removed a trailing slash from the root, so joining the path here does not double
    // it.
    request.url = base + "/collections/";
    auto body = GetJSON(client, std::move(request), "getting TAXII collections");
    if (!body) return std::unexpected(body.error());
    try {
      auto list = body->find("collections");
      if (list == body->end() || list->is_null()) continue;
      for (const json& c : *list) {
        // A collection without a title reads as "" and cannot match, because Run has refused an
        // empty collection_name.
        if (Text(c, "title") != cfg.CollectionName) continue;
        // A missing can_read counts as false. A matching collection that cannot be read ends the
        // search at once, even if another root has one with the same title.
        if (!c.value("can_read", false)) return tu::Failf("user doesn't have can_read permission");
        cfg.CollectionId = Text(c, "id");
        cfg.APIRoot = base;
      }
    } catch (const json::exception& e) {
      return tu::Failf("decoding collections: {}", e.what());
    }
  }
  return {};
}

// What the fetch function in Run hands over per request; it makes sure that `objects` is an array,
// possibly an empty one.
struct Page {
  json objects;
};

}  // namespace

std::optional<PatternMatch> ParsePattern(std::string_view pattern,
                                         const STIXTAXIIConfiguration& cfg) {
  // A compound pattern holds several values, but the partial match below would find just one:
  // "[url:value = 'a'] OR [url:value = 'b']" would yield only "a". The test looks at the plain
  // text, so a quoted value containing " OR " is refused as well.
  if (pattern.find(" OR ") != std::string_view::npos ||
      pattern.find(" AND ") != std::string_view::npos)
    return std::nullopt;
  const auto& compiled = Compiled();
  const re2::StringPiece text(pattern.data(), pattern.size());
  for (size_t i = 0; i < kPatternRows.size(); ++i) {
    const PatternRow& row = kPatternRows[i];
    // A pattern whose kind is switched off falls through to nullopt, and Run counts it as
    // unmapped.
    if (!(cfg.*row.enabled)) continue;
    std::string value;
    if (row.kind == "username") {
      // This row also requires the word "username" in the pattern. Once it is there, the row
      // returns a match in either case: the captured value, or the whole pattern when the
      // expression does not fit.
      if (pattern.find("username") == std::string_view::npos) continue;
      if (!RE2::PartialMatch(text, *compiled[i], &value)) value = std::string(pattern);
      return PatternMatch{std::string(row.kind), value};
    }
    if (RE2::PartialMatch(text, *compiled[i], &value))
      return PatternMatch{std::string(row.kind), value};
  }
  return std::nullopt;
}

// Chooses the reader by layout and reduces the outcome to an indicator or a skip reason. Unmapped
// means that no enabled row fits the pattern, a missing pattern included; Malformed means that the
// object or one of its fields has the wrong JSON type, such as a confidence of "high". Exceptions
// from the JSON library stop here, so the other objects of the page are still converted.
std::optional<IntelIndicator> ConvertObject(const json& object, bool recorded_future,
                                            const STIXTAXIIConfiguration& cfg, Skip* skipped) {
  Skip reason = Skip::None;
  std::optional<IntelIndicator> out;
  try {
    if (!object.is_object()) {
      reason = Skip::Malformed;
    } else if (recorded_future) {
      // `data` refers either to the nested object or to this empty one, so `empty` has to live as
      // long as `data` does. Without a "sourceData" object the pattern reads as "" and the object
      // is unmapped.
      const json empty = json::object();
      auto source = object.find("sourceData");
      const json& data = source != object.end() && source->is_object() ? *source : empty;
      if (auto m = ParsePattern(Text(data, "pattern"), cfg))
        out = FromRecordedFuture(object, data, *m, cfg);
      else
        reason = Skip::Unmapped;
    } else if (auto m = ParsePattern(Text(object, "pattern"), cfg)) {
      out = FromSTIX(object, *m, cfg);
    } else {
      reason = Skip::Unmapped;
    }
  } catch (const json::exception&) {
    out.reset();
    reason = Skip::Malformed;
  }
  if (skipped != nullptr) *skipped = reason;
  return out;
}

// Gives the UTC time `days` days before `now` with six decimals, as the added_after filter of the
// objects request.
std::string AddedAfter(std::chrono::system_clock::time_point now, int64_t days) {
  const auto when = now - std::chrono::hours(24 * days);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  int64_t fraction = micros % 1000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1
  // microsecond, seconds is 0 and fraction -1; the correction makes them -1 and 999999, which
  // prints as 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// Turns a root as the server lists it into a URL without its trailing slash. An absolute root
// stands on its own, while any other is appended to server_url.
std::string RootURL(std::string_view server_url, std::string_view root) {
  std::string_view r = root;
  if (r.starts_with("http://") || r.starts_with("https://")) {
    if (r.ends_with('/')) r.remove_suffix(1);
    return std::string(r);
  }
  // With the prefix and the trailing slash removed, "/taxii2/abc/" becomes "abc". No separator is
  // inserted on joining, so the slash before "abc" has to come from the end of server_url.
  if (r.starts_with("/taxii2/")) r.remove_prefix(std::string_view("/taxii2/").size());
  if (r.ends_with('/')) r.remove_suffix(1);
  return std::string(server_url) + std::string(r);
}

VendorResult Run(const VendorCall& call, const RetryPolicy& retry) {
  // A copy, because the request limit, the root and the collection id are filled in below while
  // the policy stays unchanged.
  STIXTAXIIConfiguration cfg = call.policy.STIXTAXII;
  // Every error names the policy; the dispatch row's prefix names the vendor.
  auto fail = [&](const tu::Error& e) {
    return VendorResult{false, std::unexpected(e.Wrap(fmt::format("policy {}", call.policy.Name)))};
  };
  if (cfg.CollectionName.empty()) return fail(tu::Error("collection_name is required"));
  if (cfg.TAXIIServerURL.empty()) return fail(tu::Error("taxii_server_url is required"));
  // Zero passes this check and means no time limit: added_after is then left out of the requests.
  if (cfg.SinceInDays < 0) return fail(tu::Error("since_in_days must be greater than 0"));
  if (cfg.AccessToken.empty() && (cfg.Username.empty() || cfg.EncryptedPassword.empty()))
    return fail(tu::Error(
        "no authentication provided, either an access token or username and encrypted password "
        "is mandatory"));
  // This default applies to a limit that is zero or negative.
  if (cfg.RequestLimit <= 0) cfg.RequestLimit = 10000;

  auto client = MakeClient(call, retry);
  if (!client) return fail(client.error().Wrap("getting STIXTAXII client"));
  auto roots = FindAPIRoots(*client, cfg);
  if (!roots) return fail(roots.error().Wrap("finding the API root of the TAXII server"));
  if (auto found = FindCollection(*client, *roots, cfg); !found)
    return fail(found.error().Wrap("getting collections of the TAXII server"));
  if (cfg.CollectionId.empty())
    return fail(
        tu::Error(fmt::format("collection {} not found on the TAXII server", cfg.CollectionName)));

  const std::string objects_url = cfg.APIRoot + "/collections/" + cfg.CollectionId + "/objects/";
  // Computed once from the run's own time, so each page is requested with the same filter.
  const std::string added_after =
      cfg.SinceInDays > 0 ? AddedAfter(call.settings.now, cfg.SinceInDays) : "";
  std::string next;
  // `next` is empty both before the first request and after the last page; this flag tells the two
  // apart.
  bool first = true;
  Client& http = *client;
  PagedDownload<Page> pages(
      {.description = "", .unit = "", .nothing_new = "", .progress_fd = -1},
      [&](PageContext&) -> tu::Result<std::optional<Page>> {
        if (!first && next.empty()) return std::nullopt;
        first = false;
        helpers::HttpRequest request;
        request.url = objects_url;
        request.query = {{"match[type]", "indicator"}, {"limit", std::to_string(cfg.RequestLimit)}};
        if (!added_after.empty()) request.query.emplace_back("added_after", added_after);
        if (!next.empty()) request.query.emplace_back("next", next);
        auto body = GetJSON(http, std::move(request), "getting STIXTAXII indicator objects");
        if (!body) return std::unexpected(body.error());
        Page page;
        auto objects = body->find("objects");
        if (objects != body->end() && !objects->is_null()) {
          if (!objects->is_array()) return tu::Failf("decoding objects page: objects is no list");
          page.objects = std::move(*objects);
        } else {
          page.objects = json::array();
        }
        const bool more = body->value("more", false);
        // A "next" value counts only while "more" is true. With more = true and next = "200", the
        // following request carries next=200; with more = false, or with no "next", the following
        // call ends the download.
        next = more ? body->value("next", std::string{}) : std::string{};
        // An empty page is only worth a warning; whether another request follows depends on
        // `next`.
        if (page.objects.empty())
          helpers::Warning("Unexpected empty response from STIX/TAXII Collection: {}",
                           cfg.CollectionName);
        return page;
      });

  std::vector<IntelIndicator> indicators;
  int64_t unmapped = 0;
  int64_t malformed = 0;
  while (auto item = pages.Next()) {
    if (!*item) return fail(item->error().Wrap("failed to download STIXTAXII Intel file"));
    const json& objects = (*item)->objects;
    // Skipped before front() is called below, which is undefined on an empty array.
    if (objects.empty()) continue;
    // The first object decides the layout for its whole page. An object without "sourceData" on a
    // page read this way has no pattern and is counted as unmapped.
    const bool recorded_future =
        objects.front().is_object() && objects.front().contains("sourceData");
    for (const json& object : objects) {
      Skip skipped = Skip::None;
      if (auto in = ConvertObject(object, recorded_future, cfg, &skipped))
        indicators.push_back(std::move(*in));
      else if (skipped == Skip::Malformed)
        ++malformed;
      else
        ++unmapped;
    }
  }
  if (unmapped + malformed > 0)
    helpers::Info(
        "Skipped {} STIX/TAXII objects: {} with a pattern that cannot be mapped, {} malformed",
        unmapped + malformed, unmapped, malformed);

  auto intel = ConvertIntelIndicatorToZeek(indicators, "STIXTAXII", std::nullopt);
  if (!intel) return fail(intel.error());
  // The text is built in memory first, so an error while formatting it leaves the file of an
  // earlier run untouched.
  std::ostringstream text;
  if (auto written = zeek::WriteInput(text, intel->fields, intel->data); !written)
    return fail(written.error().Wrap("error writing Intel file"));
  const fs::path file = call.details.Vars.FilePath;
  // The folder has to exist before the file can be written into it.
  if (auto made = helpers::MakeDirs(file.parent_path()); !made)
    return fail(made.error().Wrap("creating directory"));
  if (auto written = helpers::WriteFileAtomic(file, text.str()); !written)
    return fail(written.error().Wrap("error writing Intel file"));
  helpers::Info("Fetched {} STIX/TAXII Indicators", intel->data.size());
  return {true, {}};
}

// The entry point without a retry argument; it runs with a default-constructed policy.
VendorResult ProcessIntegration(const VendorCall& call) {
  return Run(call, RetryPolicy{});
}

}  // namespace integrations::stixtaxii
