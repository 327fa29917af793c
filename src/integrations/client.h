// The HTTP client of the REST integrations (and of other clients that talk to
// an outside API): the program's one HTTP client (helpers::HttpClient) set up
// with the download time-outs, the proxy from the environment, the user
// agent, the TLS switch, retries and a base URL.
//
// The debug trace goes to the logger's DEBUG lines and never shows
// credentials (Authorization and token headers, URL user information, the
// secret fields of token exchanges are replaced by "***").
#pragma once

#include <chrono>
#include <string_view>

#include "helpers/download.h"
#include "helpers/error.h"

namespace integrations {

// How failed requests are sent again: a request that got no answer, or an
// answer of 400 or above other than 401, is retried `retries` times, waiting
// `first_wait` before the first retry, doubling per retry up to `max_wait`. A
// 401 is never retried. Tests shorten the waits.
struct RetryPolicy {
  int retries = 3;
  std::chrono::milliseconds first_wait{5000};
  std::chrono::milliseconds max_wait{20000};
};

// Builds one client. `timeouts` are the global download time-outs (dial, TLS
// handshake, idle connection, expect-continue and the whole request). With
// `ignore_tls` server certificates are not verified. A non-empty `base_url`
// is parsed (a text without a scheme gets "https://"); its path, query and
// fragment and trailing "/" are dropped, and the rest (scheme, optional user
// information, host, port) becomes the base of every relative request path.
// Error: "parsing URL: <cause>".
tu::Result<helpers::HttpClient> GetClient(bool debug, bool ignore_tls, std::string_view base_url,
                                          const helpers::DownloadTimeouts& timeouts,
                                          const RetryPolicy& retry = {});

}  // namespace integrations
