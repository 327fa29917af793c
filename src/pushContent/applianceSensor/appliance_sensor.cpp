/*
 * Delivers files to a sensor by HTTP upload, with one helper, Upload, doing the work behind the
 * push methods. Those methods pick the API path, query and form field, and most put their own
 * context on the error. Upload checks the file and the account, takes the cached client, sends the
 * PUT and, after a 202, hands over to Wait, which follows the status resource. An upload that
 * succeeds ends by recording itself in last_delivery_; a failing one returns earlier and leaves
 * the previous record as it was.
 */
#include "pushContent/applianceSensor/appliance_sensor.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encryption/encryption.h"
#include "helpers/download.h"
#include "helpers/log.h"

namespace pushContent {

namespace {

namespace fs = std::filesystem;

using Query = std::vector<std::pair<std::string, std::string>>;

// One URL path element: unreserved characters kept, everything else
// percent-encoded.
std::string EscapePathElement(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: 0x80 and above then give a table index of 8 to 15 after the shift,
  // where a negative char would index before the table. A space (0x20) becomes "%20", since 0x20
  // >> 4 is 2 and 0x20 & 15 is 0.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "context, cause" as the sensor messages join them.
tu::Status Comma(std::string_view context, const tu::Error& e) {
  // The kind of the cause is carried over, so a caller can still tell invalid input from a network
  // failure.
  return std::unexpected<tu::Error>(tu::Error(fmt::format("{}, {}", context, e.What()), e.Kind()));
}

class ApplianceSensor final : public Sensor {
 public:
  ApplianceSensor(storage::SensorCFG cfg, const PushSettings& settings)
      : cfg_(std::move(cfg)), settings_(settings) {}

  // api_path is joined to the base URL as given, without escaping, so it has to start with "/" and
  // already be in URL form.
  tu::Status PushContent(const std::string& local_path, const std::string& api_path) override {
    return Upload(local_path, api_path, {}, "file");
  }

  tu::Status PushInput(const std::string& local_path) override {
    // With append_name the base name becomes the last path element: "my list.tsv" is sent to
    // /api/bro/input/my%20list.tsv.
    auto st = Upload(local_path, "/api/bro/input", {}, "file", /*append_name=*/true);
    if (!st) return tu::Wrap("push Input failed", st.error());
    return {};
  }

  tu::Status PushIntel(const std::string& local_path) override {
    auto st = Upload(local_path, "/api/bro/intel", {{"dry-run", "false"}}, "file");
    if (!st) return tu::Wrap("push Intel failed", st.error());
    return {};
  }

  tu::Status PushPackage(const std::string& local_path) override {
    Query query = {{"dry-run", "false"}, {"signed", cfg_.SignedBundle ? "true" : "false"}};
    auto st = Upload(local_path, "/api/bro/packages/bundle", query, "bundle");
    if (!st) return tu::Wrap("push package bundle failed", st.error());
    return {};
  }

  tu::Status PushSuricata(const std::string& local_path) override {
    const std::string name = fs::path(local_path).filename().string();
    tu::Status st;
    // The exact, case-sensitive base name picks the endpoint. The rules file goes to a fixed path,
    // while the configuration files share one endpoint and are told apart by the appended name.
    if (name == "suricata.rules") {
      st = Upload(local_path, "/api/suricata/ruleset", {}, "file");
    } else if (name == "suricata.yaml" || name == "reference.config" ||
               name == "threshold.config" || name == "classification.config") {
      st = Upload(local_path, "/api/upload/suricata", {}, "file", /*append_name=*/true);
    } else {
      // An unknown name fails here without a request, and still gets the context added below.
      st = tu::Failf(tu::ErrorKind::InvalidInput, "unknown Suricata file {}", name);
    }
    if (!st) return Comma("updating Suricata file", st.error());
    return {};
  }

  tu::Status PushYARA(const std::string&) override { return {}; }

 private:
  // Builds the client at the first call and returns a pointer into client_, valid as long as this
  // object lives. A failed build leaves client_ empty, so the next call tries again.
  tu::Result<helpers::HttpClient*> Client() {
    if (!client_) {
      auto options = SensorClientOptions(cfg_.IP, cfg_.IgnoreTLS, settings_);
      if (!options) return tu::Wrap("getting client", options.error());
      client_.emplace(std::move(*options));
    }
    return &*client_;
  }

  // Sends one file and returns success only once the sensor has accepted it. `field` is the form
  // field name the endpoint expects; `append_name` adds the escaped base name to the URL, while
  // the form part carries the name unescaped.
  tu::Status Upload(const std::string& local_path, const std::string& api_path, const Query& query,
                    const std::string& field, bool append_name = false) {
    const fs::path path(local_path);
    const std::string base_name = path.filename().string();
    helpers::Info("Upload {} to {}", local_path, cfg_.Name);

    std::string url = SensorBaseURL(cfg_.IP) + api_path;
    if (append_name) url.append("/").append(EscapePathElement(base_name));

    // Runs before the password is resolved and the client is built, so an unreadable file fails
    // without contacting the sensor.
    TU_TRY(CheckReadable(local_path));

    auto password = encryption::ResolvePassword(cfg_.Password, cfg_.EncryptedPass);
    if (!password) return std::unexpected(password.error());
    // Without an account the sensor can only refuse the upload.
    if (cfg_.Username.empty() || password->empty())
      return tu::Failf(tu::ErrorKind::InvalidInput, "missing username or password for sensor: {}",
                       cfg_.Name);
    auto client = Client();
    if (!client) return std::unexpected(client.error());

    helpers::HttpRequest req;
    req.method = "PUT";
    req.url = url;
    req.query = query;
    req.auth.username = cfg_.Username;
    req.auth.password = *password;
    helpers::MultipartPart part;
    part.name = field;
    part.file = path;
    part.filename = base_name;
    req.multipart.push_back(std::move(part));

    auto resp = (*client)->Do(req);
    if (!resp) return tu::Wrap("file upload failed", resp.error());

    // 202 means accepted but not finished; the outcome has to be fetched from the Location URL.
    if (resp->status == 202) {
      const std::string location = resp->Header("Location").value_or("");
      helpers::Info("Waiting on {} status, from {}, {}", base_name, cfg_.Name, location);
      if (location.empty()) {
        // Accepted without a status resource to follow.
        helpers::Info("Sensor status: {}\n{}", cfg_.Name, resp->body);
        Delivered(local_path);
        return {};
      }
      // A failed poll returns from here, so the delivery below is not recorded.
      TU_TRY(Wait(location, cfg_.Username, *password));
      Delivered(local_path);
      return {};
    }
    if (resp->status != 200)
      return tu::Failf(tu::ErrorKind::Network, "upload failed, Status code: {}\n {}", resp->status,
                       resp->body);
    if (settings_.verbose) helpers::Verbose("{}\n", resp->body);
    // Bodies of up to three bytes, such as an empty JSON object with a newline, are left out of
    // the log.
    if (resp->body.size() > 3) helpers::Info("Response Body:\n {}", resp->body);
    Delivered(local_path);
    return {};
  }

  // The appliance API takes files but offers no way to read one back.
  void Delivered(const std::string& local_path) {
    last_delivery_ =
        UnverifiedDelivery(local_path, "not verifiable: the appliance API offers no read-back");
  }

  // Polls the status resource named by a 202 answer.
  tu::Status Wait(std::string url, const std::string& username, const std::string& password) {
    auto client = Client();
    if (!client) return std::unexpected(client.error());
    // Counts polls, not seconds: a setting of 3 gives at most three polls with two pauses between
    // them, and 0 or less still gives one.
    const int64_t polls = std::max<int64_t>(1, settings_.upload_wait_seconds);
    for (int64_t n = 1;; ++n) {
      if (settings_.verbose) helpers::Verbose("Waiting on {}, {}", cfg_.Name, url);
      helpers::HttpRequest req;
      req.url = url;
      req.auth.username = username;
      req.auth.password = password;
      auto resp = (*client)->Do(req);
      if (!resp) return tu::Wrap("failed", resp.error());
      // Checked before the Location header, so an error answer ends the wait as a failure even if
      // it names another URL.
      if (resp->status >= 400)
        return tu::Failf(tu::ErrorKind::Network, "status poll failed, Status code: {}\n {}",
                         resp->status, resp->body);
      // A Location header means still in progress; its absence is the sign that the sensor is
      // done, and the body is then the final status.
      auto next = resp->Header("Location");
      if (!next) {
        helpers::Info("Sensor status: {}\n{}", cfg_.Name, resp->body);
        return {};
      }
      // Leaving before the sleep avoids a pause after the last poll.
      if (n >= polls) break;
      std::this_thread::sleep_for(settings_.poll_interval);
      // Each answer may name a new URL, so the next poll follows the latest one.
      url = *next;
    }
    helpers::Info("Sensor status: {} - Taking too long to get status", cfg_.Name);
    return {};
  }

  storage::SensorCFG cfg_;
  PushSettings settings_;
  std::optional<helpers::HttpClient> client_;
};

}  // namespace

std::string SensorBaseURL(std::string_view ip) {
  const bool bracketed = !ip.empty() && ip.front() == '[';
  const bool bare_v6 = !bracketed && std::count(ip.begin(), ip.end(), ':') >= 2;
  if (bare_v6) return fmt::format("https://[{}]", ip);
  return fmt::format("https://{}", ip);
}

tu::Result<helpers::ClientOptions> SensorClientOptions(std::string_view ip, bool ignore_tls,
                                                       const PushSettings& settings) {
  helpers::ClientOptions options;
  options.debug = settings.debug;
  options.verify_tls = !ignore_tls;
  options.retries = settings.http_retries;
  options.retry_wait_min = settings.retry_wait_min;
  options.retry_wait_max = settings.retry_wait_max;
  options.timeouts = settings.http_timeouts;
  auto base = helpers::NormalizeBaseURL(SensorBaseURL(ip));
  if (!base) {
    helpers::Error("Error getting client: {}", base.error());
    return std::unexpected(base.error());
  }
  options.base_url = *base;
  return options;
}

std::unique_ptr<Sensor> NewApplianceSensor(storage::SensorCFG cfg, const PushSettings& settings) {
  return std::make_unique<ApplianceSensor>(std::move(cfg), settings);
}

}  // namespace pushContent
