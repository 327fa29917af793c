// The program's one HTTP client (over libcurl) and the conditional file
// download built on it.
//
// HttpClient sends requests with the time-outs it was built with, the proxy taken
// from the standard environment variables (http_proxy, https_proxy,
// all_proxy, no_proxy; loopback hosts are never proxied), the program's user
// agent, no cookie store, certificate verification unless switched off, basic
// or bearer authentication, raw, form or multipart bodies, optional retries
// and an optional debug trace. The trace never shows credentials: the
// Authorization and Proxy-Authorization headers, cookies, any header whose
// name speaks of a token, key, secret or password, headers the request marks
// secret, user information in URLs and the secret fields of form and JSON
// bodies (passwords, client secrets, access tokens) are replaced by "***".
//
// Thread use: one HttpClient serves one request at a time (it keeps one
// connection cache); use one client per thread. Clients share no settings:
// each carries the time-outs it was built with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/error.h"

namespace helpers {

// The download time-outs of the global configuration, in whole seconds; zero
// means no limit.
struct DownloadTimeouts {
  int64_t transport_dialer_seconds = 5;  // TCP connection set-up
  int64_t tls_handshake_seconds = 10;    // TLS handshake, after the connection
  int64_t idle_conn_seconds = 90;        // a kept-alive connection idle longer is not reused
  int64_t expect_continue_seconds = 1;   // wait for "100 Continue" before sending a body
  int64_t http_seconds = 60;             // the whole request, body included
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// One part of a multipart form: a text field (`file` empty) or a file part
// whose content is streamed from `file` and announced with `filename`.
struct MultipartPart {
  std::string name;
  std::string value;
  std::filesystem::path file;
  std::string filename;
  std::string content_type;  // empty: libcurl's default for the part
};

// Receives consecutive chunks of a response body; returning an error aborts
// the transfer and the request fails with that error.
using BodySink = std::function<tu::Status(std::string_view chunk)>;

// How one request authenticates: a token header, basic authentication with
// a password already in clear text, or nothing (all empty).
struct HttpAuth {
  // Sent as `token_header: token` when `token` is not empty; the name is
  // "Authorization" when `token_header` is empty. The trace hides its value.
  std::string token_header;
  std::string token;
  // HTTP basic authentication when both are not empty.
  std::string username;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";
  // Absolute URL, or a path (with or without leading "/") relative to the
  // client's base URL.
  std::string url;
  // Query parameters, percent-encoded and appended to the URL in order.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<HttpHeader> headers;
  // At most one of body, form and multipart is used, in that order of
  // preference. A form is sent as application/x-www-form-urlencoded.
  std::string body;
  std::vector<std::pair<std::string, std::string>> form;
  std::vector<MultipartPart> multipart;
  // A token header or basic authentication.
  HttpAuth auth;
  // "Authorization: Bearer <token>" when not empty (overrides the client's).
  std::string bearer_token;
  // Extra header names whose values the trace must hide.
  std::vector<std::string> secret_headers;
  // When set, the body of a 2xx response goes to the sink instead of
  // HttpResponse::body; other answers are kept in memory (at most 1 MiB).
  // A request with a sink is sent once, whatever the client's retries.
  BodySink sink;
};

struct HttpResponse {
  long status = 0;
  // "<code> <reason>", e.g. "304 Not Modified"; the standard reason when the
  // server sent none.
  std::string status_text;
  std::vector<HttpHeader> headers;
  std::string body;  // empty when the body went to the request's sink

  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// Where debug trace lines go.
using TraceSink = std::function<void(std::string_view line)>;

struct ClientOptions {
  bool debug = false;        // trace requests and responses
  bool trace_bodies = true;  // include bodies in the trace
  bool verify_tls = true;    // verify server certificates
  std::string base_url;      // scheme://host[:port] for relative request URLs
  // Retries: a request that failed without an answer, or answered 400 or
  // above except 401, is sent again up to `retries` times, waiting
  // retry_wait_min doubled per attempt (capped at retry_wait_max; a
  // Retry-After header in seconds is honoured up to the same cap). After the
  // last attempt the last answer is returned (or the last failure).
  int retries = 0;
  std::chrono::milliseconds retry_wait_min{5000};
  std::chrono::milliseconds retry_wait_max{20000};
  // Time-outs; the defaults above unless the caller passes the run's.
  DownloadTimeouts timeouts;
  // Extra CA bundle file (tests, private mirrors); empty: the system store.
  std::filesystem::path ca_file;
  // Redirects (3xx with Location) are followed, at most 10; off: the first
  // answer is the response.
  bool follow_redirects = true;
  // An explicit proxy ("host:port" or a URL) used instead of the environment's,
  // loopback included; `proxy_user_password` ("user:password") authenticates
  // to it and is never traced.
  std::string proxy;
  std::string proxy_user_password;
  // Trace destination; default: DEBUG lines of the logger.
  TraceSink trace;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request. Fails (ErrorKind::Network) only when no answer came:
  // connection, TLS, time-out, a body cut off, or a sink error. Every HTTP
  // status is an answer. The error text is `<METHOD> "<url>": <reason>` with
  // user information removed from the URL.
  tu::Result<HttpResponse> Do(const HttpRequest& request);

  void SetVerifyTLS(bool verify);
  void SetTraceBodies(bool on);
  // A bearer token sent with every later request (after a token exchange).
  void SetBearerToken(std::string token);
  // A header sent with every later request.
  void AddDefaultHeader(std::string name, std::string value);
  const ClientOptions& Options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new download client: the given time-outs, no retries, tracing with
// `debug`.
HttpClient GetClient(bool debug, const DownloadTimeouts& timeouts = {});

// Base URL text -> "scheme://[userinfo@]host[:port]": "https://" is added when
// the text has no scheme; path, query, fragment and trailing "/" are dropped.
// Error: "parsing URL: ...".
tu::Result<std::string> NormalizeBaseURL(std::string_view text);

// The URL with any "user:password@" replaced by "***@".
std::string RedactURL(std::string_view url);

// ---- Conditional file downloads ----------------------------------------------

struct PreProcessed {
  std::filesystem::path local_path;
  std::string file_name;
  std::string if_modified_since;  // empty when no cached file exists
};

// The local file name of a download: `name` when not empty, else the last
// element of the URL's path (percent-decoding applied, query excluded).
// Errors: "invalid URL format: ..." (also when the URL gives no safe file
// name), "invalid file name ..." for an unsafe `name`.
tu::Result<std::string> DownloadFileName(std::string_view url, std::string_view name);

// Creates `directory` (set-group-id, 0770), derives the file name (`name`, or
// the last element of the URL's path) and, when a plain file of that name is
// cached there, its modification time as an HTTP date ("Wed, 05 Mar 2025
// 14:07:09 GMT"). Errors: "error creating directory: ...",
// "invalid URL format: ...", "failed to stat file: <path>\n Error:...".
// A URL path element or name that is not one safe file name ("", ".", "..",
// or holding "/" or a control character) fails with "invalid URL format: ...".
tu::Result<PreProcessed> PreProcessFile(std::string_view url,
                                        const std::filesystem::path& directory,
                                        std::string_view name);

// Checks a downloaded body before it may replace the cached copy named
// `name`: an empty body is refused; an archive name (".tar.gz", ".tgz",
// ".zip", ".gz") must be a whole archive (VerifyArchive); any other name is
// a rules, intel, input or YARA file and must be text that is not an HTML
// page, judged by `content_type` (the answer's Content-Type, "" when none)
// and the first bytes. Errors (ErrorKind::InvalidInput): "empty body",
// "an HTML page instead of <name> ...", "not text ...", and VerifyArchive's.
tu::Status CheckDownloadedBody(const std::filesystem::path& body, std::string_view name,
                               std::string_view content_type);

// GETs `url` into `local_path` with "If-Modified-Since" (when not empty) and
// the authentication `auth` gives (none when it is empty). Returns true
// when the answer was 304 and the cached file was kept. A 200 body streams
// into a temporary file beside `local_path`, which replaces it only once the
// whole body arrived and passed CheckDownloadedBody (a body that fails it
// is discarded and the call fails with "checking downloaded body: ...");
// any failure leaves the cached file as it was. http(s)
// and file URLs are served; a file URL answers 304 when the cached copy is
// not older than the file. Errors: "downloading file: ...",
// "Resp Code: <status text>", and unwrapped file errors.
tu::Result<bool> DownloadFile(HttpClient& client, std::string_view url,
                              const std::filesystem::path& local_path,
                              std::string_view if_modified_since, const HttpAuth& auth = {});

}  // namespace helpers
