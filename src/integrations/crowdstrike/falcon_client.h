// A client of the Falcon REST API: the OAuth2 client-credentials login, the
// choice of the cloud's API address, the token's renewal and JSON answers.
//
//   auto client = FalconClient::Create({.client_id = id, .client_secret = s,
//                                       .cloud = "eu-1", .timeouts = t});
//   auto page = client->Get("/discover/combined/hosts/v1", {{"limit", "1000"}});
//
// The first request logs in (POST /oauth2/token with the client id, secret
// and, when set, the member CID). The token is renewed before it expires
// (one minute early) and once more when the service answers 401 to a request
// made with it, so a token that runs out mid-run is replaced transparently.
// With the cloud "autodiscover" (or empty) the login goes to us-1 and the
// region the service names in its "X-Cs-Region" answer header becomes the
// address of every later request. A host override replaces the cloud's
// address (scheme optional, https by default); a base-path override is put
// before every request path.
//
// Requests go through the integrations' REST client (integrations::GetClient:
// the download time-outs, retries never on 401). The -d trace never shows
// the client secret or the token.
//
// Thread use: one client per thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "helpers/download.h"
#include "helpers/error.h"
#include "integrations/client.h"

namespace integrations::crowdstrike {

// The Falcon clouds: the name a record's `cloud` selects and its API address.
struct FalconCloud {
  std::string_view name;  // "us-1"
  std::string_view url;   // "https://api.crowdstrike.com"
};
const std::vector<FalconCloud>& FalconClouds();

// The cloud a record's `cloud` names: surrounding blanks and every hyphen
// removed, case ignored ("EU-1", " eu1 " -> eu-1). Empty or "autodiscover"
// gives std::nullopt (found at login). Error for any other name: "unknown
// CrowdStrike cloud '<value>', known clouds: us-1, us-2, eu-1, us-gov-1,
// gov-1, gov-2, autodiscover".
tu::Result<std::optional<FalconCloud>> ParseCloud(std::string_view value);

struct FalconConfig {
  std::string client_id;
  std::string client_secret;
  std::string member_cid;  // empty: none
  std::string cloud;       // as in the record
  std::string host_override;
  std::string base_path_override;
  bool debug = false;
  helpers::DownloadTimeouts timeouts;
  RetryPolicy retry;  // tests shorten the waits
};

// One answer of the API. `json` holds the decoded body of a 2xx answer with
// a body (null otherwise).
struct FalconResponse {
  helpers::HttpResponse http;
  std::shared_ptr<const nlohmann::json> json;
};

class FalconClient {
 public:
  // Checks the configuration (the cloud name, the host override) and builds
  // the HTTP client; no request is sent. Errors: ParseCloud's, "parsing URL:
  // <cause>".
  static tu::Result<FalconClient> Create(FalconConfig config);

  FalconClient(FalconClient&&) noexcept;
  FalconClient& operator=(FalconClient&&) noexcept;
  ~FalconClient();

  // GET `path` (relative to the API address; an absolute path such as a
  // "Next-Page" header's value) with the query parameters and headers given.
  // Any answer below 400 and 304 is returned; other answers and transport
  // failures are errors with the explanation text ("GET <path>: <status>:
  // <API errors>"). A 2xx body that is not JSON fails with "decoding <path>:
  // <cause>" unless `raw` is set, in which case the body is left undecoded.
  tu::Result<FalconResponse> Get(std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 const std::vector<helpers::HttpHeader>& headers = {},
                                 bool raw = false);

  // GET as above with a 2xx body streamed into `sink` (a file download).
  tu::Result<helpers::HttpResponse> Download(
      std::string_view path, const std::vector<std::pair<std::string, std::string>>& query,
      const std::vector<helpers::HttpHeader>& headers, helpers::BodySink sink);

  // The API address in use (after autodiscovery, the account's cloud).
  const std::string& BaseURL() const;

 private:
  struct State;
  explicit FalconClient(std::unique_ptr<State> state);
  tu::Status EnsureToken();
  tu::Status Login();
  tu::Result<helpers::HttpResponse> Send(helpers::HttpRequest request);
  std::unique_ptr<State> state_;
};

}  // namespace integrations::crowdstrike
