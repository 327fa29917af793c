/*
 * Uploads files to a single sensor by way of the Zarvex server and works out which sensors of a
 * policy can be reached. The push methods differ in the API path, form field and signed flag they
 * hand to Upload, which builds the PUT, sends it through the object's own client and judges the
 * result by status code. GetPolicySensors makes two GETs, the policy and the connection list, and
 * keeps the uids found in both. It takes the policy's ID from the client, so login and
 * GetSensorPolicyID have to come first.
 */
#include "pushContent/zarvexSensor/zarvex_sensor.h"

#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/log.h"

namespace pushContent::zarvexSensor {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::unexpected<tu::Error> StatusFailure(std::string_view what, const helpers::HttpResponse& r) {
  return tu::Failf(tu::ErrorKind::Network, "{}, Status code: {}\n {}", what, r.status, r.body);
}

// GET of a JSON answer from the server with the client's token.
tu::Result<json> GetJSON(zarvex::Zarvex& client, const std::string& path) {
  helpers::HttpRequest req;
  req.url = path;
  auto resp = client.Send(std::move(req));
  if (!resp) return tu::Wrap("request failed", resp.error());
  if (resp->status != 200) return StatusFailure("upload failed", *resp);
  // Exceptions are turned off for the parse: a malformed body yields a discarded value, which
  // becomes an ordinary error result instead of a throw.
  json doc = json::parse(resp->body, nullptr, false);
  if (doc.is_discarded())
    return tu::Failf(tu::ErrorKind::InvalidInput, "decoding answer of {}: not JSON", path);
  return doc;
}

// A missing key and a value that is not a string both give "", so a uid sent as a number counts as
// no uid.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The client is copied here, so it must already hold its token; a later login on the caller's
// client does not reach this object.
ZarvexSensor::ZarvexSensor(std::string policy_name, std::string name, std::string uid,
                           const zarvex::Zarvex& client)
    : policy_name_(std::move(policy_name)),
      name_(std::move(name)),
      uid_(std::move(uid)),
      client_(client) {}

tu::Status ZarvexSensor::PushContent(const std::string& local_path, const std::string& api_path) {
  return Upload(local_path, api_path, "file", false);
}

tu::Status ZarvexSensor::PushIntel(const std::string& local_path) {
  TU_TRY_WRAP("push Intel failed", Upload(local_path, "/api/bro/intel", "file", false));
  return {};
}

tu::Status ZarvexSensor::PushInput(const std::string& local_path) {
  // Directories are dropped: /data/in/hosts.txt goes to /api/bro/input/hosts.txt, so equal base
  // names from different directories share one destination.
  const std::string api = "/api/bro/input/" + fs::path(local_path).filename().string();
  TU_TRY_WRAP("push Input failed", Upload(local_path, api, "file", false));
  return {};
}

tu::Status ZarvexSensor::PushPackage(const std::string& local_path) {
  TU_TRY_WRAP("push package bundle failed",
              Upload(local_path, "/api/bro/packages/bundle", "bundle", true));
  return {};
}

tu::Status ZarvexSensor::Upload(const std::string& local_path, const std::string& api_path,
                                const std::string& field, bool bundle) {
  const std::string base = fs::path(local_path).filename().string();
  helpers::Info("Upload {} to {}", local_path, name_);
  // Checked before the request is built, so an unreadable file fails without any traffic to the
  // server.
  TU_TRY(CheckReadable(local_path));
  // Path elements joined with single "/".
  std::string path = "/zarvex/v1/sensor/instance/" + uid_;
  // "api/bro/intel" and "/api/bro/intel" thus end in the same URL path.
  if (!api_path.starts_with("/")) path += "/";
  path += api_path;

  helpers::HttpRequest req;
  req.method = "PUT";
  req.url = path;
  if (bundle) req.query.push_back({"signed", "true"});
  req.multipart.push_back({.name = field, .file = local_path, .filename = base});
  auto resp = client_.Send(std::move(req));
  if (!resp) return tu::Wrap("file upload failed", resp.error());
  // 202 means accepted but not finished. The poll is what can still turn a later failure into an
  // error; without a Location there is nothing to poll and the push counts as delivered.
  if (resp->status == 202) {
    const std::string location = resp->Header("Location").value_or("");
    helpers::Info("Waiting on {} status, from {}, {}", base, name_, location);
    if (!location.empty()) TU_TRY(client_.Wait(location));
  } else if (resp->status != 200) {
    return StatusFailure("upload failed", *resp);
  } else if (client_.settings.verbose) {
    helpers::Verbose("{}", resp->body);
  }
  // The server forwards uploads but offers no way to read a file back.
  last_delivery_ =
      UnverifiedDelivery(local_path, "not verifiable: the Zarvex server offers no read-back");
  return {};
}

tu::Result<std::vector<ManagedSensor>> GetPolicySensors(zarvex::Zarvex& client) {
  auto policy = GetJSON(client, fmt::format("/zarvex/v1/sensor/policy/{}", client.SensorPolicy.ID));
  if (!policy) return std::unexpected(policy.error());
  std::vector<ManagedSensor> listed;
  // An answer without a groups array gives an empty list, not an error.
  if (auto groups = policy->find("groups"); groups != policy->end() && groups->is_array()) {
    for (const auto& g : *groups) {
      if (!g.is_object()) continue;
      auto sensors = g.find("sensors");
      if (sensors == g.end() || !sensors->is_array()) continue;
      for (const auto& s : *sensors)
        if (s.is_object()) listed.push_back({Text(s, "name"), Text(s, "uid")});
    }
  }

  auto status = GetJSON(client, "/zarvex/v1/class/sensor/list");
  if (!status) return tu::Wrap("getting Zarvex connected sensors", status.error());
  // A set, because the status list is used for membership tests while the order comes from the
  // policy.
  std::set<std::string> connected;
  if (status->is_array())
    for (const auto& s : *status)
      if (s.is_object() && s.value("connected", false)) connected.insert(Text(s, "uid"));

  std::vector<ManagedSensor> out;
  // With a, b, c in the policy and c, a, d connected, the result is a, c. The empty uid is refused
  // because Text also returns "" for connected entries without one, and the two would match.
  for (auto& s : listed)
    if (!s.uid.empty() && connected.contains(s.uid)) out.push_back(std::move(s));
  return out;
}

}  // namespace pushContent::zarvexSensor
