/*
 * Builds a card update, sends it once and turns the outcome into log lines. UpdateCard takes the
 * address from CardURL, which cleans the API path through CleanPath, and the JSON text from
 * CardBody, then hands both to an HttpClient made for that one call. Both a failed send and a
 * refused status end in a log line, so the caller gets no signal.
 */
#include "guru/card.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/log.h"

namespace guru {
namespace {

// A slash-separated path with empty and "." elements removed and ".."
// taking away the element before it, never above the root.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes path.size(), where substr still yields a valid empty part, which is
  // dropped. "/a//b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string CardURL(std::string_view base_url, std::string_view card_id) {
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  // Only the part after the base is cleaned, because CleanPath would shrink the "//" after the
  // scheme to one slash.
  return base + CleanPath("/api/v1/cards/" + std::string(card_id) + "/extended");
}

std::string CardBody(std::string_view title, std::string_view content) {
  nlohmann::ordered_json body;
  body["content"] = content;
  body["preferredPhrase"] = title;
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would make dump
  // throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void UpdateCard(std::string_view user, std::string_view token, std::string_view card_id,
                std::string_view title, std::string_view content, const CardOptions& options) {
  const std::string url = CardURL(options.base_url, card_id);
  helpers::Info("URL: {}", helpers::RedactURL(url));

  helpers::ClientOptions client_options;
  client_options.debug = options.debug;
  client_options.timeouts = options.timeouts;
  client_options.follow_redirects = false;
  helpers::HttpClient client(client_options);

  helpers::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = CardBody(title, content);
  request.auth.username = std::string(user);
  request.auth.password = std::string(token);

  auto response = client.Do(request);
  if (!response) {
    helpers::LogError("sending request", response.error());
    return;
  }
  helpers::Info("Response Code: {}", response->status_text);
  if (response->status != 200) helpers::Info("Response Body: {}", response->body);
}

}  // namespace guru
