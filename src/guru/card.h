// Knowledge-base cards on the Guru API: UpdateCard replaces a card's content
// and title.
//
// The request is PUT <base>/api/v1/cards/<card id>/extended (the path joined
// and cleaned; an empty identifier gives /api/v1/cards/extended), basic
// authentication with the user name and API token, "Accept" and
// "Content-Type" both "application/json", and the body
// {"content": <content>, "preferredPhrase": <title>} (JSON-escaped).
// Redirects are not followed: the first answer is the one reported. The
// request has the download time-outs; a service that does not answer in
// time ends it with an error naming the time-out.
//
// Logs: "URL: <address>"; "Response Code: <status text>" (e.g. "200 OK");
// for any status but 200 also "Response Body: <body>". A request that cannot
// be sent is logged with LogError "sending request". Nothing is returned:
// a card that could not be updated never stops the caller. The token is
// never logged, nor shown in the -d trace.
//
// Thread use: no shared state; call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "helpers/download.h"

namespace guru {

// The public API of the Guru service.
inline constexpr std::string_view kDefaultBaseURL = "https://api.getguru.com";

struct CardOptions {
  std::string base_url = std::string(kDefaultBaseURL);  // scheme://host[:port]
  helpers::DownloadTimeouts timeouts;
  bool debug = false;  // -d: trace the request (credentials masked)
};

// The card's address below `base_url`.
std::string CardURL(std::string_view base_url, std::string_view card_id);

// The request body: {"content": ..., "preferredPhrase": ...} in that order.
std::string CardBody(std::string_view title, std::string_view content);

void UpdateCard(std::string_view user, std::string_view token, std::string_view card_id,
                std::string_view title, std::string_view content, const CardOptions& options = {});

}  // namespace guru
