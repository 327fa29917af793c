#include "pushContent/zarvex/zarvex.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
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

struct SuricataFile {
  const char* name;
  const char* key;
  const char* store;
};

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
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return 0;
}

std::string StringOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

// The JSON answer of a request that must answer 200.
tu::Result<json> JSONOf200(const tu::Result<helpers::HttpResponse>& resp) {
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("request failed", *resp);
  return ParseJSON(resp->body);
}

// "context, cause" as the client's messages join them.
std::unexpected<tu::Error> Comma(std::string_view context, const tu::Error& e) {
  return std::unexpected<tu::Error>(tu::Error(fmt::format("{}, {}", context, e.What()), e.Kind()));
}

tu::Status CheckReadable(const std::string& path) {
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    return {};
  }
  return tu::Failf(tu::ErrorKind::Io, "opening {}: {}", path, std::strerror(errno));
}

SuricataSource SourceFromJSON(const json& j) {
  SuricataSource s;
  if (auto it = j.find("id"); it != j.end()) s.id = IdOf(*it);
  s.name = StringOf(j, "name");
  s.entityType = StringOf(j, "entityType");
  s.notes = StringOf(j, "notes");
  s.url = StringOf(j, "url");
  s.enabled = j.value("enabled", false);
  if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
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
  if (!s.headers.empty()) j["headers"] = s.headers;
  if (s.fileId != 0) j["fileId"] = s.fileId;
  if (!s.filename.empty()) j["filename"] = s.filename;
  return j;
}

// The GraphQL errors of an answer, printed as a list of their messages.
std::string PrintErrors(const json& errors) {
  std::vector<std::string> messages;
  for (const auto& e : errors) messages.push_back(StringOf(e, "message"));
  return fmt::format("[{}]", fmt::join(messages, " "));
}

constexpr char kFileFields[] = "id name hash sizeBytes";

const std::string& YaraSourceSelection() {
  static const std::string s = fmt::format(
      "id name description enabled namespace fileID file {{ {0} }} "
      "rulesets {{ inUse id name description file {{ {0} }} fileID sources isProcessing "
      "processingError createdAt createdBy updatedAt updatedBy }} "
      "interval inUse createdAt createdBy updatedAt updatedBy",
      kFileFields);
  return s;
}

constexpr char kFileSourceSelection[] =
    "alias createdAt createdBy description enabled file { id name hash sizeBytes tenantID } "
    "fileId id name tenantID type updatedAt updatedBy";

// "lab-05-Mar-2025-14:07.bundle": the sensor policy name and the local time.
std::string BundleName(const std::string& policy) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}-{:02}-{}-{:04}-{:02}:{:02}.bundle", policy, tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

}  // namespace

Switches SwitchesForVersion(int64_t major, int64_t minor) {
  const bool dev = major == 0;
  Switches s;
  s.suricata_policy = dev || major >= 28 || (major == 27 && minor >= 8);
  s.intel_policy = dev || major >= 28;
  s.sensor_policy_intel = major == 27 && minor >= 9 && minor <= 13;
  s.sensor_policy_suricata = major == 27 && minor < 8;
  s.input_framework = dev || major > 28 || (major == 28 && minor >= 3);
  return s;
}

tu::Result<std::pair<int64_t, int64_t>> ParseServerVersion(const std::string& text) {
  int64_t parts[2] = {0, 0};
  size_t pos = 0;
  for (int i = 0; i < 2; ++i) {
    size_t end = text.find('.', pos);
    if (i == 0 && end == std::string::npos)
      return tu::Failf(tu::ErrorKind::InvalidInput,
                       "error retrieving Zarvex Info, no minor version in \"{}\"", text);
    if (end == std::string::npos) end = text.size();
    const char* b = text.data() + pos;
    const char* e = text.data() + end;
    auto [p, ec] = std::from_chars(b, e, parts[i]);
    if (b == e || ec != std::errc() || p != e || parts[i] < 0)
      return tu::Failf(tu::ErrorKind::InvalidInput,
                       "error retrieving Zarvex Info, \"{}\" is not a decimal version part",
                       std::string(b, e));
    pos = end + 1;
  }
  return std::pair{parts[0], parts[1]};
}

std::string SuricataFileKey(const std::string& base_name) {
  for (const auto& f : kSuricataFiles)
    if (base_name == f.name) return f.key;
  return {};
}

std::string SuricataStore(const std::string& base_name) {
  for (const auto& f : kSuricataFiles)
    if (base_name == f.name) return f.store;
  return {};
}

Zarvex::Zarvex(storage::ZarvexCFG cfg, const PushSettings& s) : CFG(std::move(cfg)), settings(s) {
  SensorPolicy.Name = CFG.SensorPolicyName;
  SuricataPolicy.Name = CFG.SuricataPolicyName;
}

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
  if (!client_) {
    helpers::ClientOptions options;
    options.debug = settings.debug;
    options.verify_tls = !CFG.IgnoreTLS;
    options.retries = settings.http_retries;
    options.retry_wait_min = settings.retry_wait_min;
    options.retry_wait_max = settings.retry_wait_max;
    options.timeouts = settings.http_timeouts;
    auto base = helpers::NormalizeBaseURL(SensorBaseURL(CFG.IP));
    if (!base) {
      helpers::Error("Error getting client: {}", base.error());
      return tu::Wrap("Error getting client", base.error());
    }
    client_ = std::make_unique<helpers::HttpClient>(std::move(options));
  }
  if (req.url.starts_with("/")) req.url = URL(req.url);
  if (!Token.empty()) req.bearer_token = Token;
  return client_->Do(req);
}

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

tu::Status Zarvex::Login() {
  auto password = encryption::ResolvePassword(CFG.Password, CFG.EncryptedPass);
  if (!password) return std::unexpected(password.error());
  Token.clear();
  helpers::HttpRequest req;
  req.method = "POST";
  req.url = "/zarvex/v1/login";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = json{{"Username", CFG.Username}, {"Password", *password}}.dump();
  auto resp = Send(std::move(req));
  if (!resp) return tu::Wrap("login failed", resp.error());
  if (resp->status != 200) return StatusFailure("login failed", *resp);
  auto doc = ParseJSON(resp->body);
  if (!doc) return tu::Wrap("login failed", doc.error());
  Token = StringOf(*doc, "token");
  if (Token.empty()) return tu::Failf(tu::ErrorKind::Network, "login failed: no token in answer");
  return {};
}

tu::Status Zarvex::Version() {
  auto resp = SendJSON("GET", "/zarvex/v1/info", "");
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("request failed", *resp);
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

tu::Status Zarvex::GetSensorPolicyID() {
  auto doc = JSONOf200(SendJSON("GET", "/zarvex/v1/sensor/policy/list", ""));
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_array()) {
    for (const auto& p : *doc) {
      if (!p.is_object() || StringOf(p, "name") != CFG.SensorPolicyName) continue;
      SensorPolicy.ID = p.contains("id") ? IdOf(p["id"]) : 0;
      SensorPolicy.Name = CFG.SensorPolicyName;
      SensorPolicy.Description = StringOf(p, "description");
      return {};
    }
  }
  return tu::Failf(tu::ErrorKind::NotFound, "sensor policy: {} is not a policy in Zarvex",
                   CFG.SensorPolicyName);
}

tu::Status Zarvex::GetSensorPolicyDetails() {
  auto doc =
      JSONOf200(SendJSON("GET", fmt::format("/zarvex/v1/sensor/policy/{}", SensorPolicy.ID), ""));
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object())
    return tu::Failf(tu::ErrorKind::InvalidInput, "decoding answer: not a sensor policy");
  if (doc->contains("id")) SensorPolicy.ID = IdOf((*doc)["id"]);
  SensorPolicy.Description = StringOf(*doc, "description");
  SensorPolicy.EnabledPackages.clear();
  if (auto it = doc->find("packages.enabled"); it != doc->end() && it->is_object()) {
    for (auto& [k, v] : it->items())
      if (v.is_boolean()) SensorPolicy.EnabledPackages[k] = v.get<bool>();
  }
  return {};
}

tu::Status Zarvex::GetSuricataPolicyID() {
  if (!switches.suricata_policy) return {};
  auto doc = JSONOf200(SendJSON("GET", "/zarvex/v1/suricata/policies", ""));
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_array()) {
    for (const auto& p : *doc) {
      if (!p.is_object() || StringOf(p, "name") != CFG.SuricataPolicyName) continue;
      SuricataPolicy.ID = p.contains("id") ? IdOf(p["id"]) : 0;
      SuricataPolicy.Name = CFG.SuricataPolicyName;
      SuricataPolicy.RulesAutomation = p.value("rulesAutomation", false);
      SuricataPolicy.Sources.clear();
      if (auto it = p.find("sources"); it != p.end() && it->is_array())
        for (const auto& src : *it)
          if (src.is_object()) SuricataPolicy.Sources.push_back(SourceFromJSON(src));
      return {};
    }
  }
  return tu::Failf(tu::ErrorKind::NotFound, "suricata policy: {} is not a policy in Zarvex",
                   CFG.SuricataPolicyName);
}

// Sends a GraphQL operation as JSON and returns its `data` as text. Errors:
// "request failed: <cause>", "request failed, Status code: ...", and
// "request failed, [<messages>]" for an answer with GraphQL errors.
tu::Result<std::string> Zarvex::GraphQL(const std::string& document, const std::string& variables) {
  json op = {{"query", document}};
  if (!variables.empty()) op["variables"] = json::parse(variables);
  auto resp = SendJSON("POST", "/graph/query", op.dump());
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200 && resp->status != 201) return StatusFailure("request failed", *resp);
  auto doc = ParseJSON(resp->body);
  if (!doc) return std::unexpected(doc.error());
  if (auto it = doc->find("errors"); it != doc->end() && it->is_array() && !it->empty())
    return tu::Failf(tu::ErrorKind::Network, "request failed, {}", PrintErrors(*it));
  if (!doc->contains("data") || !(*doc)["data"].is_object())
    return tu::Failf(tu::ErrorKind::Network, "request failed, no data in answer");
  return (*doc)["data"].dump();
}

tu::Status Zarvex::GetIntelPolicyIDs() {
  if (!switches.intel_policy) return {};
  static const std::string kQuery =
      "query IntelPolicies($input: IntelPolicyQuery) { intelPolicies(input: $input) { "
      "intelPolicies { id name intels { id name fileID description } } } }";
  auto data = GraphQL(kQuery, json{{"input", {{"search", CFG.IntelPolicyName}}}}.dump());
  if (!data) return std::unexpected(data.error());
  const json doc = json::parse(*data);
  const json* list = nullptr;
  if (auto a = doc.find("intelPolicies"); a != doc.end() && a->is_object())
    if (auto b = a->find("intelPolicies"); b != a->end() && b->is_array()) list = &*b;
  if (list) {
    for (const auto& p : *list) {
      if (!p.is_object() || StringOf(p, "name") != CFG.IntelPolicyName) continue;
      IntelPolicy.ID = p.contains("id") ? IdOf(p["id"]) : 0;
      IntelPolicy.IntelID = 0;
      if (auto it = p.find("intels"); it != p.end() && it->is_array())
        for (const auto& intel : *it)
          if (intel.is_object() && StringOf(intel, "name") == kEntryName)
            IntelPolicy.IntelID = intel.contains("id") ? IdOf(intel["id"]) : 0;
      return {};
    }
  }
  return tu::Failf(tu::ErrorKind::NotFound, "intel policy: {} is not a policy in Zarvex",
                   CFG.IntelPolicyName);
}

tu::Status Zarvex::CreateIntelSource(int64_t file_id) {
  static const std::string kMutation =
      "mutation CreateIntel($input: NewIntel!) { createIntel(input: $input) { name id fileID } }";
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
  IntelPolicy.IntelID = IdOf((*it)["id"]);
  return {};
}

tu::Status Zarvex::UpdateIntelFileID(int64_t intel_id, int64_t file_id) {
  static const std::string kMutation =
      "mutation UpdateIntel($input: UpdateIntel!) { updateIntel(input: $input) { fileID name } }";
  auto data = GraphQL(kMutation, json{{"input", {{"id", intel_id}, {"fileID", file_id}}}}.dump());
  if (!data) return std::unexpected(data.error());
  return {};
}

tu::Result<StoredFile> Zarvex::UploadZarvexFile(const std::string& path, const std::string& store) {
  TU_TRY(CheckReadable(path));
  const std::string base = fs::path(path).filename().string();
  helpers::HttpRequest req;
  req.method = "POST";
  req.url = store;
  req.multipart.push_back({.name = "name", .value = base});
  req.multipart.push_back({.name = "content", .file = path, .filename = base});
  auto resp = Send(std::move(req));
  if (!resp) return tu::Wrap("file upload failed", resp.error());
  if (resp->status != 200 && resp->status != 201) return StatusFailure("upload failed", *resp);
  if (settings.verbose) helpers::Verbose("{}", resp->body);
  auto doc = ParseJSON(resp->body);
  if (!doc) return tu::Wrap("file upload failed", doc.error());
  StoredFile f;
  if (doc->contains("id")) f.id = IdOf((*doc)["id"]);
  f.name = StringOf(*doc, "name");
  f.hash = StringOf(*doc, "hash");
  if (f.id == 0) return tu::Failf(tu::ErrorKind::Network, "file upload failed: no id in answer");
  return f;
}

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

tu::Status Zarvex::Put(const std::string& path, const std::string& body) {
  auto resp = SendJSON("PUT", path, body);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200 && resp->status != 204) return StatusFailure("request failed", *resp);
  if (settings.verbose) helpers::Verbose("{}", resp->body);
  return {};
}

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
      if (name == "suricata.rules" && SuricataPolicy.RulesAutomation) continue;
      files[key] = id;
    }
    TU_TRY(Put(policy_url, files.dump()));
  }
  if (auto rules = uploaded.find("suricata.rules");
      SuricataPolicy.RulesAutomation && rules != uploaded.end()) {
    bool found = false;
    for (SuricataSource& s : SuricataPolicy.Sources) {
      if (s.name != kEntryName) continue;
      s.fileId = rules->second;
      s.filename = "suricata.rules";
      found = true;
    }
    if (!found) {
      SuricataSource s;
      s.name = kEntryName;
      s.entityType = "file";
      s.enabled = true;
      s.fileId = rules->second;
      SuricataPolicy.Sources.push_back(std::move(s));
    }
    json sources = json::array();
    for (const SuricataSource& s : SuricataPolicy.Sources) sources.push_back(SourceToJSON(s));
    TU_TRY(Put(policy_url, json{{"sources", sources}}.dump()));
  }
  if (switches.sensor_policy_suricata) {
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
  auto resp = Send(std::move(req));
  if (!resp) return tu::Wrap("file upload failed", resp.error());
  if (resp->status != 200 && resp->status != 201) return StatusFailure("upload failed", *resp);
  if (settings.verbose) helpers::Verbose("{}", resp->body);
  auto doc = ParseJSON(resp->body);
  if (!doc) return tu::Wrap("file upload failed", doc.error());
  const int64_t id = doc->contains("id") ? IdOf((*doc)["id"]) : 0;
  if (id == 0) return tu::Failf(tu::ErrorKind::Network, "file upload failed: no id in answer");
  return id;
}

tu::Status Zarvex::UpdatePolicyBundle(int64_t bundle_id) {
  json obj = {{"bundle.id", bundle_id},
              {"name", SensorPolicy.Name},
              {"description", SensorPolicy.Description},
              {"packages.enabled", SensorPolicy.EnabledPackages}};
  auto resp =
      SendJSON("PUT", fmt::format("/zarvex/v1/sensor/policy/{}", SensorPolicy.ID), obj.dump());
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) return StatusFailure("upload failed", *resp);
  if (settings.verbose) helpers::Verbose("{}", resp->body);
  return {};
}

tu::Result<std::vector<GraphSource>> Zarvex::GetYaraSources() {
  const std::string query = fmt::format(
      "query yaraSources {{ yaraSources {{ count sources {{ {} }} }} }}", YaraSourceSelection());
  auto data = GraphQL(query, "");
  if (!data) return tu::Wrap("getting yara sources", data.error());
  const json doc = json::parse(*data);
  std::vector<GraphSource> out;
  if (auto a = doc.find("yaraSources"); a != doc.end() && a->is_object())
    if (auto b = a->find("sources"); b != a->end() && b->is_array())
      for (const auto& s : *b)
        if (s.is_object())
          out.push_back({s.contains("id") ? IdOf(s["id"]) : 0, StringOf(s, "name"), {}});
  return out;
}

tu::Result<std::vector<GraphSource>> Zarvex::GetInputFrameworkSources() {
  const std::string query = fmt::format(
      "query FileSources($input: FileSourceQuery) {{ fileSources(input: $input) {{ sources {{ {} "
      "}} }} }}",
      kFileSourceSelection);
  auto data = GraphQL(query, json{{"input", {{"type", "INPUT"}}}}.dump());
  if (!data) return tu::Wrap("getting Input sources", data.error());
  const json doc = json::parse(*data);
  std::vector<GraphSource> out;
  if (auto a = doc.find("fileSources"); a != doc.end() && a->is_object())
    if (auto b = a->find("sources"); b != a->end() && b->is_array())
      for (const auto& s : *b)
        if (s.is_object())
          out.push_back(
              {s.contains("id") ? IdOf(s["id"]) : 0, StringOf(s, "name"), StringOf(s, "alias")});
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
  req.multipart.push_back({.name = "map", .value = R"({"1":["variables.input.file"]})"});
  req.multipart.push_back({.name = "1", .file = path, .filename = path});
  auto resp = Send(std::move(req));
  if (!resp) return tu::Wrap("file upload failed", resp.error());
  if (resp->status != 200 && resp->status != 201) return StatusFailure("upload failed", *resp);
  if (settings.verbose) helpers::Verbose("{}", resp->body);
  // A refused operation still answers 200: its errors fail the upload.
  auto doc = ParseJSON(resp->body);
  if (!doc) return tu::Wrap("file upload failed", doc.error());
  if (auto it = doc->find("errors"); it != doc->end() && it->is_array() && !it->empty())
    return tu::Failf(tu::ErrorKind::Network, "upload failed, {}", PrintErrors(*it));
  return {};
}

tu::Status Zarvex::UploadOrUpdateYARASourceFile(const std::string& path, bool update, int64_t id,
                                                const std::string& name) {
  json op;
  if (update) {
    op["operationName"] = "UpdateYaraSource";
    op["query"] = fmt::format(
        "mutation UpdateYaraSource($input: UpdateYaraSource!) {{ updateYaraSource(input: $input) "
        "{{ {} }} }}",
        YaraSourceSelection());
    op["variables"] = {
        {"input", {{"id", id}, {"name", name}, {"namespace", CFG.YaraSourceNamespace}}}};
  } else {
    op["operationName"] = "CreateYaraSource";
    op["query"] = fmt::format(
        "mutation CreateYaraSource($input: NewYaraSource!) {{ createYaraSource(input: $input) {{ "
        "{} }} }}",
        YaraSourceSelection());
    op["variables"] = {
        {"input", {{"name", name}, {"namespace", CFG.YaraSourceNamespace}, {"file", nullptr}}}};
  }
  return GraphUpload(path, op.dump());
}

tu::Status Zarvex::UploadOrUpdateInputFrameworkSourceFile(const std::string& path, bool update,
                                                          int64_t id) {
  const std::string base = fs::path(path).filename().string();
  json op;
  if (update) {
    op["operationName"] = "UpdateFileSource";
    op["query"] = fmt::format(
        "mutation UpdateFileSource($input: UpdateFileSource!) {{ updateFileSource(input: $input) "
        "{{ {} }} }}",
        kFileSourceSelection);
    op["variables"] = {{"input",
                        {{"id", id},
                         {"name", base},
                         {"alias", CFG.InputFrameworkAlias},
                         {"type", "INPUT"},
                         {"enabled", true}}}};
  } else {
    op["operationName"] = "CreateFileSource";
    op["query"] = fmt::format(
        "mutation CreateFileSource($input: NewFileSource!) {{ createFileSource(input: $input) {{ "
        "{} }} }}",
        kFileSourceSelection);
    op["variables"] = {{"input",
                        {{"enabled", true},
                         {"name", base},
                         {"alias", CFG.InputFrameworkAlias},
                         {"description", "Created by Tessarine Update"},
                         {"type", "INPUT"},
                         {"file", nullptr}}}};
  }
  return GraphUpload(path, op.dump());
}

tu::Status Zarvex::Wait(std::string url) {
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
    url = *next;
  }
}

tu::Status Zarvex::PushContent(const std::string&, const std::string&) {
  return {};
}
tu::Status Zarvex::PushSuricata(const std::string&) {
  return {};
}

tu::Status Zarvex::PushIntel(const std::string& local_path) {
  helpers::Info("Upload {} to Zarvex", local_path);
  auto f = UploadZarvexFile(local_path, kIntelStore);
  if (!f) return Comma("uploading file", f.error());
  if (f->name != "intel.dat") return {};
  if (switches.intel_policy) {
    if (IntelPolicy.IntelID == 0) {
      helpers::Info("Creating Intel source for Intel policy {}", CFG.IntelPolicyName);
      TU_TRY_WRAP("creating intel source", CreateIntelSource(f->id));
    }
    if (auto st = UpdateIntelFileID(IntelPolicy.IntelID, f->id); !st)
      return Comma("updating Zarvex Policy", st.error());
    if (auto st = UpdatePolicyFileID(f->id, f->name); !st)
      return Comma("updating Zarvex Policy", st.error());
  } else if (switches.sensor_policy_intel) {
    if (auto st = UpdatePolicyFileID(f->id, f->name); !st)
      return Comma("updating Zarvex Policy", st.error());
  }
  return {};
}

tu::Status Zarvex::PushPackage(const std::string& local_path) {
  helpers::Info("Upload {} to Zarvex", local_path);
  auto id = UploadNewBundle(local_path);
  if (!id) return tu::Wrap("uploading new bundle", id.error());
  if (auto st = UpdatePolicyBundle(*id); !st)
    return tu::Failf(st.error().Kind(), "updating bundle ID for {}:  {}", SensorPolicy.Name,
                     st.error().What());
  return {};
}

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
