/*
 * Talks to the Falcon REST API over one HTTP client and one bearer token, both held in State.
 * Create settles the address and builds the HTTP client; Get and Download turn a path into a
 * request and pass it to Send, which obtains the token through EnsureToken and Login, attaches it
 * and repeats the request once after a 401. Login may also change the base address that later URLs
 * are built from. Get decodes JSON, while Download streams into the caller's sink.
 */
#include "integrations/crowdstrike/falcon_client.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace integrations::crowdstrike {

namespace {

using Clock = std::chrono::steady_clock;
using Query = std::vector<std::pair<std::string, std::string>>;

// Error text only. A cloud added to FalconClouds must be added here by hand; "autodiscover" has no
// row there because ParseCloud handles it before the lookup.
constexpr std::string_view kKnownClouds = "us-1, us-2, eu-1, us-gov-1, gov-1, gov-2, autodiscover";

// A cloud name without blanks around it and without hyphens, lower case.
std::string Squeeze(std::string_view value) {
  std::string out;
  // Blanks and hyphens go wherever they stand, so " US-GOV-1 " becomes "usgov1". The unsigned char
  // casts are needed because isspace and tolower are undefined for negative char values.
  for (char c : value)
    if (c != '-' && !std::isspace(static_cast<unsigned char>(c)))
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The service's own explanation of a failed answer: the messages of the
// "errors" list of a JSON body, else the start of the body.
std::string ApiErrors(const helpers::HttpResponse& response) {
  // With exceptions off, a body that is not JSON, such as a proxy's HTML page, parses to a
  // discarded value; is_object is then false and the raw text below is used.
  const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  std::string out;
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const nlohmann::json& e : body["errors"]) {
      if (!e.is_object()) continue;
      if (!out.empty()) out += "; ";
      out += e.value("message", std::string());
      if (e.contains("code")) out += fmt::format(" (code {})", e["code"].dump());
    }
  }
  if (out.empty()) out = response.body.substr(0, 200);
  return out;
}

}  // namespace

// The order matters: Create takes the first entry as the login address when no cloud is named. The
// static list is built once, so the returned reference stays valid.
const std::vector<FalconCloud>& FalconClouds() {
  static const std::vector<FalconCloud> clouds = {
      {"us-1", "https://api.crowdstrike.com"},
      {"us-2", "https://api.us-2.crowdstrike.com"},
      {"eu-1", "https://api.eu-1.crowdstrike.com"},
      {"us-gov-1", "https://api.laggar.gcw.crowdstrike.com"},
      {"gov-1", "https://api.laggar.gcw.crowdstrike.com"},
      {"gov-2", "https://api.us-gov-2.crowdstrike.mil"},
  };
  return clouds;
}

// Callers need two checks: the Result for an unknown name, then the optional inside it for "find
// out at login". Both sides of the comparison are squeezed, so "EU-1" and "eu1" meet as "eu1".
tu::Result<std::optional<FalconCloud>> ParseCloud(std::string_view value) {
  const std::string key = Squeeze(value);
  if (key.empty() || key == "autodiscover") return std::optional<FalconCloud>();
  for (const FalconCloud& cloud : FalconClouds())
    if (Squeeze(cloud.name) == key) return std::optional<FalconCloud>(cloud);
  return tu::Failf(tu::ErrorKind::InvalidInput, "unknown CrowdStrike cloud '{}', known clouds: {}",
                   value, kKnownClouds);
}

struct FalconClient::State {
  FalconConfig config;
  helpers::HttpClient http;
  std::string base;  // scheme://host[:port]
  // True until the first successful login, and only when neither a host override nor a cloud name
  // fixed the address.
  bool discover = false;
  std::string token;
  // Steady time, so a change of the system's wall clock neither extends nor ends a token.
  Clock::time_point expires{};
};

FalconClient::FalconClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete State to
// delete it.
FalconClient::FalconClient(FalconClient&&) noexcept = default;
FalconClient& FalconClient::operator=(FalconClient&&) noexcept = default;
FalconClient::~FalconClient() = default;

tu::Result<FalconClient> FalconClient::Create(FalconConfig config) {
  // Checked even when a host override will replace the address, so a misspelt cloud name fails
  // either way.
  auto cloud = ParseCloud(config.cloud);
  if (!cloud) return std::unexpected(cloud.error());
  std::string base;
  bool discover = false;
  if (!config.host_override.empty()) {
    auto normal = helpers::NormalizeBaseURL(config.host_override);
    if (!normal) return std::unexpected(normal.error());
    base = *normal;
  } else if (*cloud) {
    base = std::string((*cloud)->url);
  } else {
    base = std::string(FalconClouds().front().url);
    discover = true;
  }
  // Must come before config is moved into State below, since it still reads the debug flag,
  // time-outs and retry policy.
  auto http = integrations::GetClient(config.debug, false, "", config.timeouts, config.retry);
  if (!http) return std::unexpected(http.error());
  auto state = std::make_unique<State>(
      State{std::move(config), std::move(*http), std::move(base), discover, {}, {}});
  // The base path: one leading "/", no trailing one.
  std::string& path = state->config.base_path_override;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // "api/v1//" ends up as "/api/v1" and a lone "/" as empty, so the prefix joins cleanly with
  // paths that begin with "/".
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  return FalconClient(std::move(state));
}

const std::string& FalconClient::BaseURL() const {
  return state_->base;
}

tu::Status FalconClient::Login() {
  State& s = *state_;
  helpers::HttpRequest request;
  request.method = "POST";
  request.url = s.base + s.config.base_path_override + "/oauth2/token";
  request.form = {{"client_id", s.config.client_id}, {"client_secret", s.config.client_secret}};
  if (!s.config.member_cid.empty()) request.form.emplace_back("member_cid", s.config.member_cid);
  request.headers.push_back({"Accept", "application/json"});
  // Sent directly, not through Send, which would call EnsureToken and come back here.
  auto response = s.http.Do(request);
  if (!response) return tu::Wrap("CrowdStrike login", response.error());
  if (response->status < 200 || response->status > 299)
    return tu::Failf(response->status == 401 || response->status == 403
                         ? tu::ErrorKind::Unauthorized
                         : tu::ErrorKind::Other,
                     "CrowdStrike login: {}: {}", response->status_text, ApiErrors(*response));
  const nlohmann::json body = nlohmann::json::parse(response->body, nullptr, false);
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get<std::string>().empty())
    return tu::Fail("CrowdStrike login: the answer carries no access token");
  s.token = body["access_token"].get<std::string>();
  // Used when the answer gives no whole-number lifetime. With the minute taken off below, 1799
  // renews after 1739 seconds; a lifetime of 60 or less gives 0, so the next request logs in
  // again.
  int64_t lifetime = 1799;
  if (body.contains("expires_in") && body["expires_in"].is_number_integer())
    lifetime = body["expires_in"].get<int64_t>();
  // Renew a minute early, so a token never runs out between check and use.
  s.expires = Clock::now() + std::chrono::seconds(std::max<int64_t>(lifetime - 60, 0));
  if (s.discover) {
    // Cleared before the header is looked at: a missing or unknown region keeps the current
    // address, and later renewals never move it.
    s.discover = false;
    if (auto region = response->Header("X-Cs-Region"); region) {
      auto cloud = ParseCloud(*region);
      if (cloud && *cloud) s.base = std::string((*cloud)->url);
    }
  }
  return {};
}

tu::Status FalconClient::EnsureToken() {
  if (!state_->token.empty() && Clock::now() < state_->expires) return {};
  return Login();
}

tu::Result<helpers::HttpResponse> FalconClient::Send(helpers::HttpRequest request) {
  TU_TRY(EnsureToken());
  request.bearer_token = state_->token;
  auto response = state_->http.Do(request);
  if (response && response->status == 401) {
    // The token ran out (or was revoked) early: one new login, one more try.
    state_->token.clear();
    // If this login fails, the cleared token makes the next request log in afresh instead of
    // reusing the refused one. A second 401 is not retried here; Get and Download report it as
    // Unauthorized.
    TU_TRY(Login());
    request.bearer_token = state_->token;
    response = state_->http.Do(request);
  }
  return response;
}

namespace {
helpers::HttpRequest MakeGet(const std::string& url, const Query& query,
                             const std::vector<helpers::HttpHeader>& headers) {
  helpers::HttpRequest request;
  request.url = url;
  request.query = query;
  request.headers = headers;
  // Must stay the last header, because Download removes it with pop_back.
  request.headers.push_back({"Accept", "application/json"});
  return request;
}

// Redirect-range statuses count as answers so that a 304 to a conditional request reaches the
// caller instead of becoming an error.
bool Answered(long status) {
  return (status >= 200 && status < 400);
}
}  // namespace

tu::Result<FalconResponse> FalconClient::Get(std::string_view path, const Query& query,
                                             const std::vector<helpers::HttpHeader>& headers,
                                             bool raw) {
  const std::string url = state_->base + state_->config.base_path_override + std::string(path);
  auto response = Send(MakeGet(url, query, headers));
  if (!response) return std::unexpected(response.error());
  if (!Answered(response->status))
    return tu::Failf(response->status == 401 ? tu::ErrorKind::Unauthorized : tu::ErrorKind::Other,
                     "GET {}: {}: {}", path, response->status_text, ApiErrors(*response));
  FalconResponse out;
  out.http = std::move(*response);
  // The json pointer stays null for a raw request, an empty body or a 3xx status, so callers must
  // test it before use.
  if (!raw && out.http.status >= 200 && out.http.status < 300 && !out.http.body.empty()) {
    auto json =
        std::make_shared<nlohmann::json>(nlohmann::json::parse(out.http.body, nullptr, false));
    if (json->is_discarded())
      return tu::Failf(tu::ErrorKind::InvalidInput, "decoding {}: the answer is not JSON", path);
    out.json = std::move(json);
  }
  return out;
}

tu::Result<helpers::HttpResponse> FalconClient::Download(
    std::string_view path, const Query& query, const std::vector<helpers::HttpHeader>& headers,
    helpers::BodySink sink) {
  helpers::HttpRequest request =
      MakeGet(state_->base + state_->config.base_path_override + std::string(path), query, headers);
  request.headers.pop_back();  // a file, not JSON
  request.sink = std::move(sink);
  auto response = Send(std::move(request));
  if (!response) return std::unexpected(response.error());
  if (!Answered(response->status))
    return tu::Failf(response->status == 401 ? tu::ErrorKind::Unauthorized : tu::ErrorKind::Other,
                     "GET {}: {}: {}", path, response->status_text, ApiErrors(*response));
  return response;
}

}  // namespace integrations::crowdstrike
