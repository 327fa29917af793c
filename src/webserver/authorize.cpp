// Token authorization of the protected routes: the request's token and
// public key go to the internal authorization service, whose answer decides.
#include <optional>

#include <nlohmann/json.hpp>

#include "helpers/download.h"
#include "webserver/exchange.h"

namespace webserver {

namespace {

// The second space-separated word of the header, or its whole value when it
// has one word; nullopt when the header is missing.
std::optional<std::string> HeaderWord(const httplib::Request& req, const std::string& name) {
  if (!req.has_header(name)) return std::nullopt;
  const std::string value = req.get_header_value(name);
  const size_t space = value.find(' ');
  if (space == std::string::npos) return value;
  const size_t end = value.find(' ', space + 1);
  return value.substr(space + 1, end == std::string::npos ? end : end - space - 1);
}

// One client per serving thread, so that its connection to the
// authorization service is kept alive from one request to the next.
helpers::HttpClient& ThreadClient(bool debug) {
  static thread_local helpers::HttpClient client = [debug] {
    helpers::DownloadTimeouts timeouts;
    timeouts.transport_dialer_seconds = 5;
    timeouts.http_seconds = 30;
    return helpers::GetClient(debug, timeouts);
  }();
  return client;
}

}  // namespace

bool Authorize(Exchange& ex) {
  const auto token = HeaderWord(ex.req, "Authorization");
  if (!token) {
    Refuse(ex.res, 401, "missing Authorization Header");
    return false;
  }
  const auto key = HeaderWord(ex.req, "Public-Key");
  if (!key) {
    Refuse(ex.res, 401, "missing Public-Key Header");
    return false;
  }
  if (token->empty() || key->empty()) {
    Refuse(ex.res, 401, "Missing Token or Public_Key");
    return false;
  }
  helpers::HttpRequest request;
  request.url = ex.state.auth_url;
  request.bearer_token = *token;
  request.headers.push_back({"Public-Key", *key});
  request.secret_headers.push_back("Public-Key");
  auto answer = ThreadClient(ex.state.debug).Do(request);
  if (!answer) {
    Refuse(ex.res, 500, answer.error().What());
    return false;
  }
  const auto decoded = nlohmann::json::parse(answer->body, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) {
    Refuse(ex.res, 500, "decoding authorization answer: not a JSON object");
    return false;
  }
  const auto valid = decoded.find("valid-token");
  if (answer->status == 200 && valid != decoded.end() && valid->is_boolean() && valid->get<bool>())
    return true;
  const auto error = decoded.find("error");
  Refuse(ex.res, 401,
         error != decoded.end() && error->is_string() ? error->get<std::string>() : "");
  return false;
}

}  // namespace webserver
