/*
 * Pushes rules, intel, packages, YARA and input files to a sensor server over REST and GraphQL,
 * and points the server's policies at them. Requests go through Zarvex::Send, which creates the
 * HTTP client on first use and adds the token that Login stored. The policy lookups must come
 * before the updates, because they fill the ids, descriptions and source lists that the update
 * bodies send back. The version switches choose which policy endpoints are used. REST pushes
 * upload first and then write the returned id into a policy, while YARA and input pushes send file
 * and change in one request.
 */
#include "pushContent/zarvex/zarvex.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/log.h"
#include "pushContent/applianceSensor/appliance_sensor.h"

namespace pushContent::zarvex {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Ties a file's base name to its member in a policy body and to the path it is uploaded to. The
// pointers refer to string literals, so nothing here is owned or freed.
struct SuricataFile {
  const char* name;
  const char* key;
  const char* store;
};

// The one table behind SuricataFileKey and SuricataStore. A file name without a row is refused by
// UploadSuricata and skipped by UpdateSuricataPolicy, so supporting another file means adding a
// row here.
constexpr SuricataFile kSuricataFiles[] = {
    {"suricata.rules", "suricata-file-id", "/zarvex/v1/filemgr/stores/suricata"},
    {"suricata.yaml", "suricata-yaml-file-id", "/zarvex/v1/filemgr/stores/suricata-yaml"},
    {"threshold.config", "suricata-threshold-file-id",
     "/zarvex/v1/filemgr/stores/suricata-threshold"},
    {"classification.config", "suricata-classification-file-id",
     "/zarvex/v1/filemgr/stores/suricata-classification"},
    {"reference.config", "suricata-reference-file-id",
     "/zarvex/v1/filemgr/stores/suricata-reference"},
};

// An id the server may send as a number or as decimal text.
int64_t IdOf(const json& v) {
  // True for signed and unsigned integers alike; a floating-point value such as 12.0 matches
  // neither branch and ends as 0.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be digits: "12a" stops at the "a" and gives 0, and so does a number too
    // large for int64_t.
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  // 0 doubles as "no id" throughout, which is why the upload methods test for it after reading an
  // answer.
  return 0;
}

// The "id" of an answer's object; 0 when it has none.
int64_t IdIn(const json& obj) {
  // find() on a value that is not an object returns end(), so an array or a number gives 0 here
  // instead of throwing.
  auto it = obj.find("id");
  return it != obj.end() ? IdOf(*it) : 0;
}

// A missing member, a null and a value of another type all give the empty string, so callers can't
// tell these apart from a member that is really empty.
std::string StringOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// With exceptions off, the parser reports bad text, an empty body included, as a discarded value.
// That becomes an ordinary error here, quoting at most the first 200 bytes of the body.
tu::Result<json> ParseJSON(const std::string& body) {
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded())
    return tu::Failf(tu::ErrorKind::InvalidInput, "decoding answer: not JSON: {}",
                     body.substr(0, 200));
  return doc;
}

std::unexpected<tu::Error> StatusFailure(std::string_view what, const helpers::HttpResponse& r) {
  return tu::Failf(tu::ErrorKind::Network, "{}, Status code: {}\n {}", what, r.status, r.body);
}

// The answer of a request when its status is one of `ok`; another status
// fails "<what>, Status code: <n>\n <body>".
tu::Result<helpers::HttpResponse> Expect(tu::Result<helpers::HttpResponse> resp,
                                         std::initializer_list<int> ok, std::string_view what) {
  // A failed request is passed on untouched: `resp` is tested first, so the status is read only
  // when there is an answer.
  if (resp && std::find(ok.begin(), ok.end(), resp->status) == ok.end())
    return StatusFailure(what, *resp);
  return resp;
}

// The JSON answer of a request that must answer 200.
tu::Result<json> JSONOf200(tu::Result<helpers::HttpResponse> resp) {
  // After this step a transport failure and a status other than 200 look the same to the check
  // below.
  resp = Expect(std::move(resp), {200}, "request failed");
  if (!resp) return std::unexpected(resp.error());
  return ParseJSON(resp->body);
}

// Sends a multipart upload; the answer must be 200 or 201 (its body logged
// with -v) and JSON. Errors: "file upload failed: <cause>" (sending or
// decoding), "upload failed, Status code: <n>\n <body>".
tu::Result<json> UploadAnswer(Zarvex& server, helpers::HttpRequest req) {
  auto resp = server.Send(std::move(req));
  if (!resp) return tu::Wrap("file upload failed", resp.error());
  resp = Expect(std::move(resp), {200, 201}, "upload failed");
  if (!resp) return std::unexpected(resp.error());
  if (server.settings.verbose) helpers::Verbose("{}", resp->body);
  auto doc = ParseJSON(resp->body);
  if (!doc) return tu::Wrap("file upload failed", doc.error());
  return doc;
}

// "context, cause" as the client's messages join them.
std::unexpected<tu::Error> Comma(std::string_view context, const tu::Error& e) {
  // The text is rebuilt but the kind is kept, so a caller that branches on the error kind still
  // sees the original one.
  return std::unexpected<tu::Error>(tu::Error(fmt::format("{}, {}", context, e.What()), e.Kind()));
}

// The first object named `name` in a policy list the server answered.
// Error: "<kind> policy: <name> is not a policy in Zarvex".
tu::Result<const json*> PolicyNamed(const json& list, std::string_view kind,
                                    const std::string& name) {
  // The returned pointer leads into `list`, so the document it belongs to must stay alive while
  // the result is used. A value that is not an array, such as the null from ListAt, has no entries
  // and ends as NotFound.
  if (list.is_array())
    for (const auto& entry : list)
      if (entry.is_object() && StringOf(entry, "name") == name) return &entry;
  return tu::Failf(tu::ErrorKind::NotFound, "{} policy: {} is not a policy in Zarvex", kind, name);
}

// The list at doc.<outer>.<inner> of a GraphQL answer; where there is none,
// a null value (no elements).
const json& ListAt(const json& doc, const char* outer, const char* inner) {
  // Static because a reference to it is returned. A default json value is null, and a loop over
  // null runs zero times, so callers can iterate without a check.
  static const json kNone;
  auto a = doc.find(outer);
  if (a == doc.end() || !a->is_object()) return kNone;
  auto b = a->find(inner);
  return b != a->end() && b->is_array() ? *b : kNone;
}

// Reads one entry of a policy's source list. UpdateSuricataPolicy writes the whole list back
// through SourceToJSON, so a member that should survive that round trip has to be handled in both
// functions.
SuricataSource SourceFromJSON(const json& j) {
  SuricataSource s;
  if (auto it = j.find("id"); it != j.end()) s.id = IdOf(*it);
  s.name = StringOf(j, "name");
  s.entityType = StringOf(j, "entityType");
  s.notes = StringOf(j, "notes");
  s.url = StringOf(j, "url");
  s.enabled = j.value("enabled", false);
  if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
    // Each header maps to a list of values. Values that are not strings are dropped, and a header
    // whose value is not an array gets no entry at all.
    for (auto& [k, v] : it->items()) {
      if (v.is_array())
        for (const auto& x : v)
          if (x.is_string()) s.headers[k].push_back(x.get<std::string>());
    }
  }
  if (auto it = j.find("fileId"); it != j.end()) s.fileId = IdOf(*it);
  s.filename = StringOf(j, "filename");
  return s;
}

json SourceToJSON(const SuricataSource& s) {
  json j = {{"id", s.id},       {"name", s.name}, {"entityType", s.entityType},
            {"notes", s.notes}, {"url", s.url},   {"enabled", s.enabled}};
  // The optional members are left out when empty or 0, so a source that has no file is sent
  // without a "fileId" instead of with an id of 0.
  if (!s.headers.empty()) j["headers"] = s.headers;
  if (s.fileId != 0) j["fileId"] = s.fileId;
  if (!s.filename.empty()) j["filename"] = s.filename;
  return j;
}

// The GraphQL errors of an answer, printed as a list of their messages.
std::string PrintErrors(const json& errors) {
  // An error without a message adds an empty string. Two errors "a" and "b" print as "[a b]".
  std::vector<std::string> messages;
  for (const auto& e : errors) messages.push_back(StringOf(e, "message"));
  return fmt::format("[{}]", fmt::join(messages, " "));
}

// The GraphQL mutation `name` of the field named like it with a lower-case
// first letter, taking `$input` of type `input_type` and answering
// `selection`: "mutation CreateIntel($input: NewIntel!) { createIntel(input:
// $input) { name id fileID } }".
std::string Mutation(std::string_view name, std::string_view input_type,
                     std::string_view selection) {
  std::string field(name);
  // `name` must not be empty. The cast to unsigned char is needed because tolower is undefined for
  // negative char values.
  field[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(field[0])));
  // fmt writes a doubled brace as a single one, so "{{ {} }}" becomes the selection between plain
  // braces.
  return fmt::format("mutation {}($input: {}!) {{ {}(input: $input) {{ {} }} }}", name, input_type,
                     field, selection);
}

// The `operations` part of a GraphQL upload: the mutation `name` with `input`
// as variables.input.
std::string UploadOperation(std::string_view name, std::string_view input_type,
                            std::string_view selection, json input) {
  // A braced list of pairs that start with a string becomes a JSON object. The extra braces around
  // "input" matter: without them, "variables" would be the array ["input", ...] instead of an
  // object with one member.
  json op = {{"operationName", name},
             {"query", Mutation(name, input_type, selection)},
             {"variables", {{"input", std::move(input)}}}};
  return op.dump();
}

// Shared by both `file` selections in the YARA query text, so the two ask for the same members.
constexpr char kFileFields[] = "id name hash sizeBytes";

// Formatted once, on the first call, and then returned by reference. {0} is used twice, for the
// source's own file and for the file of each ruleset.
const std::string& YaraSourceSelection() {
  static const std::string s = fmt::format(
      "id name description enabled namespace fileID file {{ {0} }} "
      "rulesets {{ inUse id name description file {{ {0} }} fileID sources isProcessing "
      "processingError createdAt createdBy updatedAt updatedBy }} "
      "interval inUse createdAt createdBy updatedAt updatedBy",
      kFileFields);
  return s;
}

// Used as a format argument and never as a format string, so its braces are written singly, unlike
// those in YaraSourceSelection.
constexpr char kFileSourceSelection[] =
    "alias createdAt createdBy description enabled file { id name hash sizeBytes tenantID } "
    "fileId id name tenantID type updatedAt updatedBy";

// "lab-05-Mar-2025-14:07.bundle": the sensor policy name and the local time.
std::string BundleName(const std::string& policy) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // localtime_r fills this local struct, whereas localtime would return a buffer shared between
  // threads.
  std::tm tm{};
  localtime_r(&now, &tm);
  // Fixed English names keep the bundle name independent of the process locale, which strftime's
  // month names would follow.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900, so 125 prints as 2025. The name is precise to the minute: two
  // bundles for one policy within the same minute get the same name.
  return fmt::format("{}-{:02}-{}-{:04}-{:02}:{:02}.bundle", policy, tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

}  // namespace

// Maps a version to the endpoints in use. 27.7 sets only sensor_policy_suricata; 27.8 only
// suricata_policy; 27.9 to 27.13 add sensor_policy_intel to that; 28.0 has suricata_policy and
// intel_policy; 28.3 adds input_framework. The two sensor_policy switches are never on together,
// and sensor_policy_suricata never together with suricata_policy. Versions 1 to 26 set none of
// them.
Switches SwitchesForVersion(int64_t major, int64_t minor) {
  // Major version 0 counts as newer than all releases: it turns on the same three switches as
  // 28.3.
  const bool dev = major == 0;
  Switches s;
  s.suricata_policy = dev || major >= 28 || (major == 27 && minor >= 8);
  s.intel_policy = dev || major >= 28;
  s.sensor_policy_intel = major == 27 && minor >= 9 && minor <= 13;
  s.sensor_policy_suricata = major == 27 && minor < 8;
  s.input_framework = dev || major > 28 || (major == 28 && minor >= 3);
  return s;
}

// Takes the first two dot-separated parts and ignores the rest: "27.10.3" gives {27, 10}. "27"
// fails for want of a minor part, and "27.8-rc" fails because the second part is not purely
// decimal.
tu::Result<std::pair<int64_t, int64_t>> ParseServerVersion(const std::string& text) {
  int64_t parts[2] = {0, 0};
  size_t pos = 0;
  for (int i = 0; i < 2; ++i) {
    size_t end = text.find('.', pos);
    // Only the major part must be followed by a dot; the minor part may run to the end of the
    // text.
    if (i == 0 && end == std::string::npos)
      return tu::Failf(tu::ErrorKind::InvalidInput,
                       "error retrieving Zarvex Info, no minor version in \"{}\"", text);
    if (end == std::string::npos) end = text.size();
    const char* b = text.data() + pos;
    const char* e = text.data() + end;
    auto [p, ec] = std::from_chars(b, e, parts[i]);
    // from_chars accepts a leading minus, hence the test for a negative value. b == e catches an
    // empty part, as in "27." or ".8", and p != e catches trailing characters.
    if (b == e || ec != std::errc() || p != e || parts[i] < 0)
      return tu::Failf(tu::ErrorKind::InvalidInput,
                       "error retrieving Zarvex Info, \"{}\" is not a decimal version part",
                       std::string(b, e));
    pos = end + 1;
  }
  return std::pair{parts[0], parts[1]};
}

// Expects a bare file name, compared exactly and with case; a path finds nothing. Empty means the
// file has no member in a policy body.
std::string SuricataFileKey(const std::string& base_name) {
  for (const auto& f : kSuricataFiles)
    if (base_name == f.name) return f.key;
  return {};
}

// Follows the same matching as SuricataFileKey; UploadSuricata turns the empty result into an
// error before anything is sent.
std::string SuricataStore(const std::string& base_name) {
  for (const auto& f : kSuricataFiles)
    if (base_name == f.name) return f.store;
  return {};
}

// Only the policy names are known from the configuration. The ids come from the lookups, which
// must run before a method that builds a URL from them.
Zarvex::Zarvex(storage::ZarvexCFG cfg, const PushSettings& s) : CFG(std::move(cfg)), settings(s) {
  SensorPolicy.Name = CFG.SensorPolicyName;
  SuricataPolicy.Name = CFG.SuricataPolicyName;
}

// Copies the session state, token included, so the copy needs no login of its own. `client_` is
// left out on purpose of ownership: the copy creates its own client on its first Send. A field
// added to the class must be added here too, or copies will get its default value.
Zarvex::Zarvex(const Zarvex& o)
    : Sensor(),
      CFG(o.CFG),
      settings(o.settings),
      switches(o.switches),
      Token(o.Token),
      ServerVersion(o.ServerVersion),
      MajorVersion(o.MajorVersion),
      MinorVersion(o.MinorVersion),
      SensorPolicy(o.SensorPolicy),
      SuricataPolicy(o.SuricataPolicy),
      IntelPolicy(o.IntelPolicy) {}

Zarvex::~Zarvex() = default;

std::string Zarvex::URL(const std::string& path) const {
  return SensorBaseURL(CFG.IP) + path;
}

tu::Result<helpers::HttpResponse> Zarvex::Send(helpers::HttpRequest req) {
  // Created on the first request and kept, so the address, TLS setting and options read at that
  // moment hold for all later requests of this object.
  if (!client_) {
    auto options = SensorClientOptions(CFG.IP, CFG.IgnoreTLS, settings);
    if (!options) return tu::Wrap("Error getting client", options.error());
    // Server paths are made absolute below from the address as given; any
    // other URL (a status poll's Location) is requested as it comes.
    options->base_url.clear();
    client_ = std::make_unique<helpers::HttpClient>(std::move(*options));
  }
  // Paths on this server start with "/" and get the server's base address; a full URL, such as the
  // one Wait follows, stays as it is.
  if (req.url.starts_with("/")) req.url = URL(req.url);
  // Empty until Login succeeds, so the login request itself carries no token.
  if (!Token.empty()) req.bearer_token = Token;
  return client_->Do(req);
}

// Wraps only a failure to get an answer. The status is not examined here; callers pass the result
// to Expect or JSONOf200 with the codes they accept.
tu::Result<helpers::HttpResponse> Zarvex::SendJSON(const std::string& method,
                                                   const std::string& path,
                                                   const std::string& body) {
  helpers::HttpRequest req;
  req.method = method;
  req.url = path;
  req.body = body;
  req.headers.push_back({"Content-Type", "application/json"});
  auto resp = Send(std::move(req));
  if (!resp) return tu::Wrap("request failed", resp.error());
  return resp;
}

// Gets a token and stores it for Send to add to later requests. If the password can't be resolved,
// an earlier token stays in place; a failure after that point leaves the token empty.
tu::Status Zarvex::Login() {
  auto password = encryption::ResolvePassword(CFG.Password, CFG.EncryptedPass);
  if (!password) return std::unexpected(password.error());
  // Cleared before sending, so that a repeated login doesn't present the old token.
  Token.clear();
  helpers::HttpRequest req;
  req.method = "POST";
  req.url = "/zarvex/v1/login";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = json{{"Username", CFG.Username}, {"Password", *password}}.dump();
  auto resp = Send(std::move(req));
  if (!resp) return tu::Wrap("login failed", resp.error());
  resp = Expect(std::move(resp), {200}, "login failed");
  if (!resp) return std::unexpected(resp.error());
  auto doc = ParseJSON(resp->body);
  if (!doc) return tu::Wrap("login failed", doc.error());
  Token = StringOf(*doc, "token");
  // A 200 answer without a usable token counts as a failure; otherwise later requests would go out
  // unauthenticated and fail with a less helpful message.
  if (Token.empty()) return tu::Failf(tu::ErrorKind::Network, "login failed: no token in answer");
  return {};
}

// Stores the version text and its two numbers but leaves `switches` alone; those have to be set
// from the numbers separately, before the policy methods consult them. When the text can't be
// parsed, MajorVersion and MinorVersion keep their previous values.
tu::Status Zarvex::Version() {
  auto resp = Expect(SendJSON("GET", "/zarvex/v1/info", ""), {200}, "request failed");
  if (!resp) return std::unexpected(resp.error());
  if (settings.verbose) helpers::Verbose("{}", resp->body);
  auto doc = ParseJSON(resp->body);
  if (!doc) return tu::Wrap("parsing version info", doc.error());
  ServerVersion = StringOf(*doc, "server_version");
  auto parsed = ParseServerVersion(ServerVersion);
  if (!parsed) return tu::Wrap("parsing version info", parsed.error());
  MajorVersion = parsed->first;
  MinorVersion = parsed->second;
  return {};
}

// Finds the configured policy by exact name in the server's list. GetSensorPolicyDetails builds
// its URL from the id stored here, so this call comes first.
tu::Status Zarvex::GetSensorPolicyID() {
  auto doc = JSONOf200(SendJSON("GET", "/zarvex/v1/sensor/policy/list", ""));
  if (!doc) return std::unexpected(doc.error());
  auto found = PolicyNamed(*doc, "sensor", CFG.SensorPolicyName);
  if (!found) return std::unexpected(found.error());
  SensorPolicy.ID = IdIn(**found);
  SensorPolicy.Name = CFG.SensorPolicyName;
  SensorPolicy.Description = StringOf(**found, "description");
  return {};
}

// Loads the description and package settings that UpdatePolicyBundle sends back along with a new
// bundle. Without this step, that update would carry an outdated or empty package map.
tu::Status Zarvex::GetSensorPolicyDetails() {
  auto doc =
      JSONOf200(SendJSON("GET", fmt::format("/zarvex/v1/sensor/policy/{}", SensorPolicy.ID), ""));
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object())
    return tu::Failf(tu::ErrorKind::InvalidInput, "decoding answer: not a sensor policy");
  // Replaced only when the answer has an "id", so the id from the list survives an answer without
  // one.
  if (doc->contains("id")) SensorPolicy.ID = IdIn(*doc);
  SensorPolicy.Description = StringOf(*doc, "description");
  // Emptied first, so packages the server no longer lists don't linger after a second call.
  SensorPolicy.EnabledPackages.clear();
  // "packages.enabled" is a single key with a dot in it, not a path into a nested object.
  // UpdatePolicyBundle writes it in the same form.
  if (auto it = doc->find("packages.enabled"); it != doc->end() && it->is_object()) {
    for (auto& [k, v] : it->items())
      if (v.is_boolean()) SensorPolicy.EnabledPackages[k] = v.get<bool>();
  }
  return {};
}

// Does nothing and succeeds when the server version has no separate Suricata policies. Otherwise
// it fills the id, the RulesAutomation flag and the source list that UpdateSuricataPolicy works
// from.
tu::Status Zarvex::GetSuricataPolicyID() {
  if (!switches.suricata_policy) return {};
  auto doc = JSONOf200(SendJSON("GET", "/zarvex/v1/suricata/policies", ""));
  if (!doc) return std::unexpected(doc.error());
  auto found = PolicyNamed(*doc, "suricata", CFG.SuricataPolicyName);
  if (!found) return std::unexpected(found.error());
  const json& p = **found;
  SuricataPolicy.ID = IdIn(p);
  SuricataPolicy.Name = CFG.SuricataPolicyName;
  SuricataPolicy.RulesAutomation = p.value("rulesAutomation", false);
  // Without this, a second call would append each source again.
  SuricataPolicy.Sources.clear();
  if (auto it = p.find("sources"); it != p.end() && it->is_array())
    for (const auto& src : *it)
      if (src.is_object()) SuricataPolicy.Sources.push_back(SourceFromJSON(src));
  return {};
}

// Sends a GraphQL operation as JSON and returns its `data` as text. Errors:
// "request failed: <cause>", "request failed, Status code: ...", and
// "request failed, [<messages>]" for an answer with GraphQL errors.
tu::Result<std::string> Zarvex::GraphQL(const std::string& document, const std::string& variables) {
  json op = {{"query", document}};
  // The throwing form of parse is used here, so `variables` must be empty or valid JSON; callers
  // pass the output of dump() or "".
  if (!variables.empty()) op["variables"] = json::parse(variables);
  auto resp = Expect(SendJSON("POST", "/graph/query", op.dump()), {200, 201}, "request failed");
  if (!resp) return std::unexpected(resp.error());
  auto doc = ParseJSON(resp->body);
  if (!doc) return std::unexpected(doc.error());
  // GraphQL can return errors and partial data together. Testing for errors first makes such an
  // answer a failure; an empty error list is accepted.
  if (auto it = doc->find("errors"); it != doc->end() && it->is_array() && !it->empty())
    return tu::Failf(tu::ErrorKind::Network, "request failed, {}", PrintErrors(*it));
  if (!doc->contains("data") || !(*doc)["data"].is_object())
    return tu::Failf(tu::ErrorKind::Network, "request failed, no data in answer");
  // Callers get text and parse it again. They do so without an error check, since text produced by
  // dump() parses.
  return (*doc)["data"].dump();
}

tu::Status Zarvex::GetIntelPolicyIDs() {
  if (!switches.intel_policy) return {};
  static const std::string kQuery =
      "query IntelPolicies($input: IntelPolicyQuery) { intelPolicies(input: $input) { "
      "intelPolicies { id name intels { id name fileID description } } } }";
  // The search only narrows the answer; PolicyNamed below still demands an exact match of the
  // name.
  auto data = GraphQL(kQuery, json{{"input", {{"search", CFG.IntelPolicyName}}}}.dump());
  if (!data) return std::unexpected(data.error());
  // Must stay in scope to the end of the method, because `found` and `p` refer into it.
  const json doc = json::parse(*data);
  auto found =
      PolicyNamed(ListAt(doc, "intelPolicies", "intelPolicies"), "intel", CFG.IntelPolicyName);
  if (!found) return std::unexpected(found.error());
  const json& p = **found;
  IntelPolicy.ID = IdIn(p);
  // Reset so that a policy without an entry named kEntryName ends with 0, which tells PushIntel to
  // create one.
  IntelPolicy.IntelID = 0;
  // The last entry of that name counts.
  if (auto it = p.find("intels"); it != p.end() && it->is_array())
    for (const auto& intel : *it)
      if (intel.is_object() && StringOf(intel, "name") == kEntryName)
        IntelPolicy.IntelID = IdIn(intel);
  return {};
}

// Needs IntelPolicy.ID from GetIntelPolicyIDs. The new entry's id is kept in IntelPolicy, so a
// later push updates this entry instead of adding another.
tu::Status Zarvex::CreateIntelSource(int64_t file_id) {
  static const std::string kMutation = Mutation("CreateIntel", "NewIntel", "name id fileID");
  json vars = {{"input",
                {{"name", kEntryName},
                 {"enabled", true},
                 {"intelPolicyID", IntelPolicy.ID},
                 {"fileID", file_id}}}};
  auto data = GraphQL(kMutation, vars.dump());
  if (!data) return std::unexpected(data.error());
  const json doc = json::parse(*data);
  auto it = doc.find("createIntel");
  if (it == doc.end() || !it->is_object() || !it->contains("id"))
    return tu::Failf(tu::ErrorKind::Network, "request failed, no intel entry in answer");
  IntelPolicy.IntelID = IdIn(*it);
  return {};
}

// The selected fields of the answer are not read: success means that GraphQL() saw a good status,
// no errors and a data object.
tu::Status Zarvex::UpdateIntelFileID(int64_t intel_id, int64_t file_id) {
  static const std::string kMutation = Mutation("UpdateIntel", "UpdateIntel", "fileID name");
  auto data = GraphQL(kMutation, json{{"input", {{"id", intel_id}, {"fileID", file_id}}}}.dump());
  if (!data) return std::unexpected(data.error());
  return {};
}

tu::Result<StoredFile> Zarvex::UploadZarvexFile(const std::string& path, const std::string& store) {
  // Tested before the request is built, so an unreadable file fails without contacting the server.
  TU_TRY(CheckReadable(path));
  const std::string base = fs::path(path).filename().string();
  helpers::HttpRequest req;
  req.method = "POST";
  req.url = store;
  req.multipart.push_back({.name = "name", .value = base});
  // Sent under its base name, so the local directory is not part of what the server receives.
  req.multipart.push_back({.name = "content", .file = path, .filename = base});
  auto doc = UploadAnswer(*this, std::move(req));
  if (!doc) return std::unexpected(doc.error());
  StoredFile f;
  f.id = IdIn(*doc);
  f.name = StringOf(*doc, "name");
  f.hash = StringOf(*doc, "hash");
  // IdIn gives 0 for a missing or malformed id. Stopping here keeps that 0 from being written into
  // a policy as a file id.
  if (f.id == 0) return tu::Failf(tu::ErrorKind::Network, "file upload failed: no id in answer");
  return f;
}

// The base name alone selects the store: "rules/suricata.yaml" goes to the suricata-yaml store. A
// name that is not in the table fails before any request, with the same "uploading file, " prefix
// as a failed upload.
tu::Result<StoredFile> Zarvex::UploadSuricata(const std::string& path) {
  helpers::Info("Upload {} to Zarvex", path);
  const std::string store = SuricataStore(fs::path(path).filename().string());
  if (store.empty())
    return Comma("uploading file", tu::Error(fmt::format("unknown Suricata file {}", path),
                                             tu::ErrorKind::InvalidInput));
  auto f = UploadZarvexFile(path, store);
  if (!f) return Comma("uploading file", f.error());
  return f;
}

// Accepts 204 besides 200, since an update may be answered without a body; the body is only
// logged, never parsed.
tu::Status Zarvex::Put(const std::string& path, const std::string& body) {
  auto resp = Expect(SendJSON("PUT", path, body), {200, 204}, "request failed");
  if (!resp) return std::unexpected(resp.error());
  if (settings.verbose) helpers::Verbose("{}", resp->body);
  return {};
}

// Picks URL and body from the switches, with later branches overriding the URL. For file id 7:
// 27.10 with "suricata.rules" puts {"suricata-file-id": 7} to the Suricata policy; 27.10 with
// "intel.dat" puts "intel-file-id" under "configuration" to the sensor policy; 27.5 with
// "suricata.yaml" puts {"configuration": {"suricata-yaml-file-id": 7}} to the sensor policy's
// config.
tu::Status Zarvex::UpdatePolicyFileID(int64_t file_id, const std::string& name) {
  const std::string key = SuricataFileKey(name);
  std::string url = fmt::format("/zarvex/v1/suricata/{}", SuricataPolicy.ID);
  json obj = json::object();
  if (switches.suricata_policy && !key.empty()) obj[key] = file_id;
  if (switches.sensor_policy_intel && name == "intel.dat") {
    url = fmt::format("/zarvex/v1/sensor/policy/{}", SensorPolicy.ID);
    obj["configuration"] = {{"intel-file-id", file_id}};
    obj["name"] = SensorPolicy.Name;
  }
  if (switches.sensor_policy_suricata) {
    url = fmt::format("/zarvex/v1/sensor/policy/{}/config", SensorPolicy.ID);
    if (!key.empty()) obj["configuration"] = {{key, file_id}};
  }
  return Put(url, obj.dump());
}

// Takes base names mapped to the ids of files already uploaded and writes them into the policies.
// Each PUT that fails ends the call, and the PUTs before it stay applied. RulesAutomation and
// Sources must have been loaded by GetSuricataPolicyID.
tu::Status Zarvex::UpdateSuricataPolicy(const std::map<std::string, int64_t>& uploaded) {
  if (uploaded.empty()) {
    helpers::Info("No new files to upload");
    return {};
  }
  const std::string policy_url = fmt::format("/zarvex/v1/suricata/{}", SuricataPolicy.ID);
  json files = json::object();
  if (switches.suricata_policy) {
    for (const auto& [name, id] : uploaded) {
      const std::string key = SuricataFileKey(name);
      if (key.empty()) continue;
      // With automation on, the rules file is attached through the source list in the next block
      // and not as the policy's own rules file.
      if (name == "suricata.rules" && SuricataPolicy.RulesAutomation) continue;
      files[key] = id;
    }
    TU_TRY(Put(policy_url, files.dump()));
  }
  if (auto rules = uploaded.find("suricata.rules");
      SuricataPolicy.RulesAutomation && rules != uploaded.end()) {
    bool found = false;
    for (SuricataSource& s : SuricataPolicy.Sources) {
      // There is no early exit, so every source with this name gets the new file; sources with
      // other names are left as loaded.
      if (s.name != kEntryName) continue;
      s.fileId = rules->second;
      s.filename = "suricata.rules";
      found = true;
    }
    // Appended to the stored list as well, so a second call on this object finds the source and
    // only changes its file.
    if (!found) {
      SuricataSource s;
      s.name = kEntryName;
      s.entityType = "file";
      s.enabled = true;
      s.fileId = rules->second;
      SuricataPolicy.Sources.push_back(std::move(s));
    }
    // The complete list is sent, untouched sources included, not just the changed one.
    json sources = json::array();
    for (const SuricataSource& s : SuricataPolicy.Sources) sources.push_back(SourceToJSON(s));
    TU_TRY(Put(policy_url, json{{"sources", sources}}.dump()));
  }
  if (switches.sensor_policy_suricata) {
    // `files` is filled only under suricata_policy, which SwitchesForVersion never sets along with
    // this switch, so the body normally starts empty. An upload of "suricata.rules" with id 7 then
    // gives {"configuration": {"suricata-file-id": 7}}.
    json obj = files;
    json config = json::object();
    for (const auto& [name, id] : uploaded) {
      const std::string key = SuricataFileKey(name);
      if (!key.empty()) config[key] = id;
    }
    obj["configuration"] = config;
    TU_TRY(Put(fmt::format("/zarvex/v1/sensor/policy/{}/config", SensorPolicy.ID), obj.dump()));
  }
  return {};
}

// Stores the package on the server and returns its id; the sensor policy doesn't use it until
// UpdatePolicyBundle has run with that id. SensorPolicy.Name becomes part of the bundle's name.
tu::Result<int64_t> Zarvex::UploadNewBundle(const std::string& path) {
  TU_TRY(CheckReadable(path));
  const std::string base = fs::path(path).filename().string();
  helpers::HttpRequest req;
  req.method = "PUT";
  req.url = "/zarvex/v1/sensor/bundle";
  req.multipart.push_back({.name = "name", .value = BundleName(SensorPolicy.Name)});
  req.multipart.push_back(
      {.name = "description", .value = "Package created and managed by Tessarine-update"});
  req.multipart.push_back({.name = "file", .file = path, .filename = base});
  auto doc = UploadAnswer(*this, std::move(req));
  if (!doc) return std::unexpected(doc.error());
  const int64_t id = IdIn(*doc);
  if (id == 0) return tu::Failf(tu::ErrorKind::Network, "file upload failed: no id in answer");
  return id;
}

// Sends the name, description and package settings back with the new bundle id, so
// GetSensorPolicyDetails should have loaded them first. The dotted names are flat keys. Unlike
// Put, only 200 is accepted.
tu::Status Zarvex::UpdatePolicyBundle(int64_t bundle_id) {
  json obj = {{"bundle.id", bundle_id},
              {"name", SensorPolicy.Name},
              {"description", SensorPolicy.Description},
              {"packages.enabled", SensorPolicy.EnabledPackages}};
  auto resp = Expect(
      SendJSON("PUT", fmt::format("/zarvex/v1/sensor/policy/{}", SensorPolicy.ID), obj.dump()),
      {200}, "upload failed");
  if (!resp) return std::unexpected(resp.error());
  if (settings.verbose) helpers::Verbose("{}", resp->body);
  return {};
}

// Fills id and name and leaves the alias empty, as PushYARA matches by name. An answer without a
// list gives an empty result, not an error, and then PushYARA creates a source.
tu::Result<std::vector<GraphSource>> Zarvex::GetYaraSources() {
  const std::string query = fmt::format(
      "query yaraSources {{ yaraSources {{ count sources {{ {} }} }} }}", YaraSourceSelection());
  auto data = GraphQL(query, "");
  if (!data) return tu::Wrap("getting yara sources", data.error());
  const json doc = json::parse(*data);
  std::vector<GraphSource> out;
  for (const auto& s : ListAt(doc, "yaraSources", "sources"))
    if (s.is_object()) out.push_back({IdIn(s), StringOf(s, "name"), {}});
  return out;
}

tu::Result<std::vector<GraphSource>> Zarvex::GetInputFrameworkSources() {
  const std::string query = fmt::format(
      "query FileSources($input: FileSourceQuery) {{ fileSources(input: $input) {{ sources {{ {} "
      "}} }} }}",
      kFileSourceSelection);
  // Restricted to the type that UploadOrUpdateInputFrameworkSourceFile sends, so a file source of
  // another type with the same alias is not requested.
  auto data = GraphQL(query, json{{"input", {{"type", "INPUT"}}}}.dump());
  if (!data) return tu::Wrap("getting Input sources", data.error());
  const json doc = json::parse(*data);
  std::vector<GraphSource> out;
  for (const auto& s : ListAt(doc, "fileSources", "sources"))
    if (s.is_object()) out.push_back({IdIn(s), StringOf(s, "name"), StringOf(s, "alias")});
  return out;
}

// A GraphQL multipart request: `operations`, `map` (the file goes to
// variables.input.file), then the file part "1" named by the local path.
tu::Status Zarvex::GraphUpload(const std::string& path, const std::string& operations) {
  TU_TRY(CheckReadable(path));
  helpers::HttpRequest req;
  req.method = "POST";
  req.url = "/graph/query";
  req.multipart.push_back({.name = "operations", .value = operations});
  // The key "1" must equal the name of the file part below; that is how the server finds which
  // part belongs to the variable.
  req.multipart.push_back({.name = "map", .value = R"({"1":["variables.input.file"]})"});
  req.multipart.push_back({.name = "1", .file = path, .filename = path});
  auto doc = UploadAnswer(*this, std::move(req));
  if (!doc) return std::unexpected(doc.error());
  // A refused operation still answers 200: its errors fail the upload.
  if (auto it = doc->find("errors"); it != doc->end() && it->is_array() && !it->empty())
    return tu::Failf(tu::ErrorKind::Network, "upload failed, {}", PrintErrors(*it));
  return {};
}

// `id` is used only for an update. On creation, "file" is null in the JSON and serves as the slot
// that GraphUpload's map assigns the uploaded part to.
tu::Status Zarvex::UploadOrUpdateYARASourceFile(const std::string& path, bool update, int64_t id,
                                                const std::string& name) {
  if (update)
    return GraphUpload(
        path,
        UploadOperation("UpdateYaraSource", "UpdateYaraSource", YaraSourceSelection(),
                        {{"id", id}, {"name", name}, {"namespace", CFG.YaraSourceNamespace}}));
  return GraphUpload(
      path,
      UploadOperation("CreateYaraSource", "NewYaraSource", YaraSourceSelection(),
                      {{"name", name}, {"namespace", CFG.YaraSourceNamespace}, {"file", nullptr}}));
}

// The source takes the file's base name while PushInput looks it up by alias, so pushing a
// differently named file under the same alias renames the existing source.
tu::Status Zarvex::UploadOrUpdateInputFrameworkSourceFile(const std::string& path, bool update,
                                                          int64_t id) {
  const std::string base = fs::path(path).filename().string();
  if (update)
    return GraphUpload(path,
                       UploadOperation("UpdateFileSource", "UpdateFileSource", kFileSourceSelection,
                                       {{"id", id},
                                        {"name", base},
                                        {"alias", CFG.InputFrameworkAlias},
                                        {"type", "INPUT"},
                                        {"enabled", true}}));
  return GraphUpload(path,
                     UploadOperation("CreateFileSource", "NewFileSource", kFileSourceSelection,
                                     {{"enabled", true},
                                      {"name", base},
                                      {"alias", CFG.InputFrameworkAlias},
                                      {"description", "Created by Tessarine Update"},
                                      {"type", "INPUT"},
                                      {"file", nullptr}}));
}

// Polls a status URL, following each Location header, until an answer comes without one. An answer
// of 400 or above is an error; running out of polls is only a warning and still returns success,
// so success doesn't prove that the server has finished.
tu::Status Zarvex::Wait(std::string url) {
  // The setting serves as a number of polls, so it equals seconds only when poll_interval is one
  // second. A value of 3 means three requests with two pauses between them; 0 or less still makes
  // one request.
  const int64_t polls = std::max<int64_t>(1, settings.upload_wait_seconds);
  for (int64_t n = 1;; ++n) {
    if (settings.verbose) helpers::Verbose("Waiting on {}", url);
    helpers::HttpRequest req;
    req.url = url;
    req.headers.push_back({"Content-Type", "application/json"});
    auto resp = Send(std::move(req));
    if (!resp) return tu::Wrap("failed", resp.error());
    if (resp->status >= 400) return StatusFailure("status poll failed", *resp);
    auto next = resp->Header("Location");
    if (!next) {
      if (resp->status == 200)
        helpers::Info("Sensor status: {}", resp->body);
      else
        helpers::Info("Sensor status: \n{}", resp->status_text);
      return {};
    }
    if (n >= polls) {
      helpers::Warning("Sensor status: Taking too long to get status from {}\n", url);
      return {};
    }
    std::this_thread::sleep_for(settings.poll_interval);
    // The next poll goes to the address just received, which may differ from the one polled
    // before.
    url = *next;
  }
}

tu::Status Zarvex::PushContent(const std::string&, const std::string&) {
  return {};
}
// Sends nothing and reports success; Suricata files reach the server through UploadSuricata and
// UpdateSuricataPolicy.
tu::Status Zarvex::PushSuricata(const std::string&) {
  return {};
}

// Uploads to the intel store, then makes the policies use the file. The id must exist before a
// policy can refer to it, so a failed upload leaves the policies unchanged.
tu::Status Zarvex::PushIntel(const std::string& local_path) {
  helpers::Info("Upload {} to Zarvex", local_path);
  auto f = UploadZarvexFile(local_path, kIntelStore);
  if (!f) return Comma("uploading file", f.error());
  // Compares the name the server answered, not the local one. Files with other names are stored
  // and nothing more.
  if (f->name != "intel.dat") return {};
  if (!switches.intel_policy && !switches.sensor_policy_intel) return {};
  // 0 means that no entry was found by GetIntelPolicyIDs or created earlier. The new entry's id is
  // then used by the update below.
  if (switches.intel_policy && IntelPolicy.IntelID == 0) {
    helpers::Info("Creating Intel source for Intel policy {}", CFG.IntelPolicyName);
    TU_TRY_WRAP("creating intel source", CreateIntelSource(f->id));
  }
  // The intel entry (through an intel policy), then the policy's file id.
  tu::Status st;
  // `st` starts as success, so without an intel policy the next step still runs; if this update
  // fails, the next step is skipped and its error is reported.
  if (switches.intel_policy) st = UpdateIntelFileID(IntelPolicy.IntelID, f->id);
  if (st) st = UpdatePolicyFileID(f->id, f->name);
  if (!st) return Comma("updating Zarvex Policy", st.error());
  return {};
}

// Uploads first because the policy update needs the bundle's id. If that update fails, the
// uploaded bundle is not removed and the policy isn't known to use it.
tu::Status Zarvex::PushPackage(const std::string& local_path) {
  helpers::Info("Upload {} to Zarvex", local_path);
  auto id = UploadNewBundle(local_path);
  if (!id) return tu::Wrap("uploading new bundle", id.error());
  if (auto st = UpdatePolicyBundle(*id); !st)
    return tu::Failf(st.error().Kind(), "updating bundle ID for {}:  {}", SensorPolicy.Name,
                     st.error().What());
  return {};
}

// Updates the first source with the configured name and creates one only when there is none, so
// repeated pushes don't pile up sources.
tu::Status Zarvex::PushYARA(const std::string& local_path) {
  auto sources = GetYaraSources();
  if (!sources) return tu::Wrap("getting YARA sources", sources.error());
  for (const GraphSource& s : *sources) {
    if (s.name != CFG.YaraSourceName) continue;
    TU_TRY_WRAP("updating YARA source",
                UploadOrUpdateYARASourceFile(local_path, true, s.id, CFG.YaraSourceName));
    return {};
  }
  TU_TRY_WRAP("pushing YARA source",
              UploadOrUpdateYARASourceFile(local_path, false, 0, CFG.YaraSourceName));
  return {};
}

// Works like PushYARA, but recognises its source by alias, because the source's name changes with
// the file.
tu::Status Zarvex::PushInput(const std::string& local_path) {
  const std::string base = fs::path(local_path).filename().string();
  auto sources = GetInputFrameworkSources();
  if (!sources) return tu::Wrap("getting Input sources", sources.error());
  for (const GraphSource& s : *sources) {
    if (s.alias != CFG.InputFrameworkAlias) continue;
    helpers::Info("updating Input source: {}", base);
    TU_TRY_WRAP("updating Input source",
                UploadOrUpdateInputFrameworkSourceFile(local_path, true, s.id));
    return {};
  }
  helpers::Info("pushing Input source: {}", base);
  TU_TRY_WRAP("pushing Input source", UploadOrUpdateInputFrameworkSourceFile(local_path, false, 0));
  return {};
}

}  // namespace pushContent::zarvex
