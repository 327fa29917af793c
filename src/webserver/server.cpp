/*
 * Carries the web server from its settings to shutdown. Open prepares the database, sets up plain
 * HTTP or TLS and binds the socket; Serve then blocks in the serving loop until Stop ends it.
 * httplib is given catch-all patterns only, so routing happens in Dispatch, which walks the route
 * table, asks Authorize for token rows and calls the row's handler. Requests on different threads
 * share one ServerState, which they only read.
 */
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "helpers/log.h"
#include "helpers/parse.h"
#include "helpers/paths.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"
#include "webserver/exchange.h"
#include "webserver/webserver.h"

namespace webserver {

namespace {

// OpenSSL configures TLS 1.2 ciphers and TLS 1.3 suites through separate calls, hence two lists.
// Order matters in both, since the server's preference is set to win over the client's.
constexpr char kTls12Ciphers[] =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// What the CORS layer allows a cross-origin caller.
constexpr char kCorsMethods[] = "GET, POST, DELETE, HEAD";
// A browser drops a cross-origin request that carries a non-simple header missing here.
// Authorization and Public-Key are the two that Authorize reads.
constexpr char kCorsHeaders[] =
    "Accept, Authorization, Content-Type, Origin, Public-Key, X-Requested-With";

// Fails with the file named when it cannot be opened for reading.
tu::Status CheckReadable(const std::string& path, std::string_view what) {
  if (path.empty()) return tu::Failf("reading TLS {}: no file configured", what);
  std::ifstream in(path, std::ios::binary);
  if (!in) return tu::Failf("reading TLS {} {}: {}", what, path, std::strerror(errno));
  return tu::Ok();
}

// The OpenSSL error queue as text, emptied.
std::string SslErrors() {
  // The queue belongs to the calling thread and ERR_get_error removes one entry per call. Reading
  // until it returns 0 keeps old entries from showing up in a later, unrelated message.
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// The text of the statuses httplib answers on its own.
std::string_view StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    default:
      // Another 4xx status falls back to the general text, so 405 would read "Bad Request" here;
      // Dispatch writes its own 405 text.
      return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

// The request path without its query, still percent-encoded.
std::string_view RawPath(const httplib::Request& req) {
  // The view points into the request and must not outlive it. Without a "?" find gives npos and
  // substr keeps the whole target.
  std::string_view target = req.target.empty() ? std::string_view(req.path) : req.target;
  return target.substr(0, target.find('?'));
}

bool MethodMatches(Method method, const std::string& request_method) {
  switch (method) {
    case Method::kAny:
      return true;
    case Method::kGet:
      // httplib passes HEAD requests to the handlers registered with Get, so a GET row has to
      // accept both.
      return request_method == "GET" || request_method == "HEAD";
    case Method::kPost:
      return request_method == "POST";
    case Method::kDelete:
      return request_method == "DELETE";
  }
  return false;
}

// Whether `route` matches; fills `params` with the decoded "{...}" elements.
bool PathMatches(const Route& route, const httplib::Request& req,
                 std::vector<std::string>& params) {
  // A failed attempt may leave elements behind, so each row starts with an empty list.
  params.clear();
  if (route.match == Match::kPrefix) return req.path.starts_with(route.path);
  if (route.path.find('{') == std::string_view::npos) return req.path == route.path;
  // Element by element on the encoded path, so that an encoded "/" stays
  // inside its element.
  std::string_view pattern = route.path;
  // For the pattern "/api/v1/policy/{name}/files", the target "/api/v1/policy/a%2Fb/files" matches
  // with the parameter "a/b". On the decoded path the name would split into two elements and the
  // row would not match.
  std::string_view path = RawPath(req);
  while (!pattern.empty() || !path.empty()) {
    // Each round takes one slash and one element from both sides. If one side runs out first the
    // lengths differ, so "/api/v1/policy/x/" does not match "/api/v1/policy/{name}".
    if (pattern.empty() || path.empty() || pattern[0] != '/' || path[0] != '/') return false;
    pattern.remove_prefix(1);
    path.remove_prefix(1);
    const size_t pe = std::min(pattern.find('/'), pattern.size());
    const size_t re = std::min(path.find('/'), path.size());
    std::string_view want = pattern.substr(0, pe);
    std::string_view got = path.substr(0, re);
    if (want.starts_with('{')) {
      if (got.empty()) return false;
      params.push_back(PercentDecode(got));
    } else if (PercentDecode(got) != want) {
      return false;
    }
    pattern.remove_prefix(pe);
    path.remove_prefix(re);
  }
  return true;
}

// A preflight request: answered here, with the CORS headers when the method
// asked for is allowed.
void Preflight(const httplib::Request& req, httplib::Response& res) {
  res.status = 204;
  const std::string asked = req.get_header_value("Access-Control-Request-Method");
  // Set before the early return, so that a cache keeps allowed and refused answers apart too.
  res.set_header("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  // Keep this list in step with kCorsMethods. A method not in it still gets 204, but without the
  // allow headers, which makes the browser hold back the real request.
  constexpr std::string_view kAllowed[] = {"GET", "POST", "DELETE", "HEAD"};
  if (std::find(std::begin(kAllowed), std::end(kAllowed), asked) == std::end(kAllowed)) return;
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", kCorsMethods);
  res.set_header("Access-Control-Allow-Headers", kCorsHeaders);
  res.set_header("Access-Control-Max-Age", "600");
}

void Dispatch(const ServerState& state, const httplib::Request& req, httplib::Response& res) {
  // Handled ahead of the table: browsers send a preflight without the token, so a kToken row would
  // answer it with 401.
  if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
    Preflight(req, res);
    return;
  }
  // Set before routing so that refusals carry the header as well; without it a script on another
  // origin could not read the error text.
  if (req.has_header("Origin")) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Vary", "Origin");
  }
  bool path_known = false;
  std::vector<std::string> params;
  for (const Route& route : RouteTable()) {
    if (!PathMatches(route, req, params)) continue;
    if (!MethodMatches(route.method, req.method)) {
      // The walk goes on because a later row may have the same path with the right method. DELETE
      // on "/api/v1/policy/x" passes the GET and POST rows before it finds its own; PUT finds none
      // and ends in 405.
      path_known = true;
      continue;
    }
    // Moving params out of the loop is fine because both ways on from here return.
    Exchange ex{req, res, state, route, std::move(params)};
    // Authorize has already written the refusal when it returns false.
    if (route.access == Access::kToken && !Authorize(ex)) return;
    route.handle(ex);
    return;
  }
  if (path_known)
    Refuse(res, 405, "Method Not Allowed");
  else
    Refuse(res, 404, "404 page not found");
}

}  // namespace

void Refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Decodes in one pass, so "%252F" gives "%2F" and not "/". "%2F" gives 2 * 16 + 15 = 47, the code
// of "/". A "+" stays a plus sign, and an escape cut short at the end, as in "a%2", is copied
// unchanged.
std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string AuthUrlFromEnvironment() {
  const char* value = std::getenv(kAuthUrlVariable);
  // An empty variable counts as unset.
  if (value != nullptr && *value != '\0') return value;
  return std::string(kInternalAuthUrl);
}

std::optional<int> InternalAuthPort(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  url.remove_prefix(kPrefix.size());
  int port = 80;
  if (url.starts_with(':')) {
    // In ":8080/auth" the slash is at 5, so the digits are the 4 characters from index 1.
    const size_t slash = url.find('/');
    auto parsed =
        helpers::ParseInt(url.substr(1, slash == std::string_view::npos ? slash : slash - 1));
    if (!parsed || *parsed <= 0 || *parsed > 65535) return std::nullopt;
    port = static_cast<int>(*parsed);
    url.remove_prefix(slash == std::string_view::npos ? url.size() : slash);
  }
  if (url != "/auth") return std::nullopt;
  return port;
}

struct Server::Impl {
  Settings settings;
  ServerState state;
  // Holds either a plain server or an SSLServer, which derives from it. Declared after state, it
  // is destroyed first, so its handlers never outlive the state they point to.
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  // Stop() may come before the serving loop runs; httplib ignores a stop
  // of a loop that has not started, so both sides note where they are.
  std::atomic<bool> serving{false};
  std::atomic<bool> served{false};
  std::atomic<bool> stopped{false};
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Serve still reads impl_ after its loop ends, so it must have returned before the object is
// destroyed.
Server::~Server() {
  if (impl_ && impl_->http) impl_->http->stop();
}

tu::Result<std::unique_ptr<Server>> Server::Open(const Settings& settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  const tu::Paths& paths = tu::GetPaths();
  // Filled by position: the values must keep the order of the fields in ServerState.
  impl->state = ServerState{paths.RecommendedDir(), paths.DocsDir(),   paths.FilesDir(),
                            paths.ConfigDB(),       settings.auth_url, settings.debug};
  // The configuration database is created and brought up to date once here;
  // each API request then opens it without schema upkeep or test write
  // (sqliteStorage::OpenExistingSqliteDB). A failure is logged, and the API
  // answers 500 until the database can be opened.
  if (auto db = sqliteStorage::OpenSqliteDB(impl->state.config_db); !db)
    helpers::LogError("opening DB", db.error());
  if (settings.tls) {
    // Checked ahead of OpenSSL so that a missing file is reported with its path and the system's
    // reason.
    TU_TRY(CheckReadable(settings.cert, "certificate"));
    TU_TRY(CheckReadable(settings.key, "key"));
    std::string failure;
    // The SSLServer constructor runs this at once, so capturing locals by reference is sound.
    // Returning false makes is_valid() false below.
    auto setup = [&](SSL_CTX& ctx) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      SSL_CTX_set_options(
          &ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
      if (SSL_CTX_set_cipher_list(&ctx, kTls12Ciphers) != 1 ||
          SSL_CTX_set_ciphersuites(&ctx, kTls13Suites) != 1) {
        failure = "cipher suites: " + SslErrors();
        return false;
      }
      // The chain file starts with the server's own certificate, followed by any intermediates. It
      // is loaded before the key because SSL_CTX_check_private_key compares the key with the
      // loaded certificate.
      if (SSL_CTX_use_certificate_chain_file(&ctx, settings.cert.c_str()) != 1) {
        failure = fmt::format("reading TLS certificate {}: {}", settings.cert, SslErrors());
        return false;
      }
      if (SSL_CTX_use_PrivateKey_file(&ctx, settings.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(&ctx) != 1) {
        failure = fmt::format("reading TLS key {}: {}", settings.key, SslErrors());
        return false;
      }
      return true;
    };
    auto server = std::make_unique<httplib::SSLServer>(setup);
    // A failed setup step has already emptied the error queue into failure, so that text comes
    // first; the queue is read only when setup left none.
    if (!server->is_valid())
      return tu::Failf("setting up TLS: {}", failure.empty() ? SslErrors() : failure);
    impl->http = std::move(server);
  } else {
    impl->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *impl->http;
  // Copied because the lambda runs when serving starts, after Open has returned and the caller's
  // settings may be gone. httplib takes ownership of the pool it returns.
  const std::size_t threads = settings.threads;
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_payload_max_length(settings.max_body_bytes);
  http.set_keep_alive_max_count(1000);
  // Answers go out in more than one write (headers, body); without
  // TCP_NODELAY each kept-alive request waits for the peer's delayed ACK.
  http.set_tcp_nodelay(true);
  const std::size_t limit = settings.max_body_bytes;
  // Points into the heap-allocated Impl, whose address stays the same when the unique_ptr moves
  // into the Server.
  const ServerState* state = &impl->state;
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    Dispatch(*state, req, res);
  };
  // httplib refuses a POST, PUT or PATCH that announces no body (no
  // Content-Length, not chunked) with 400; such a request has an empty body
  // and is answered before the body would be read.
  http.set_pre_routing_handler([state, limit](const httplib::Request& req, httplib::Response& res) {
    // A body announced above the limit is refused before any of it is read
    // (httplib would read and drop all of it first).
    if (req.get_header_value<uint64_t>("Content-Length") > limit) {
      Refuse(res, 413, "Request Entity Too Large");
      // The body is still unread on the connection; if it were kept alive, those bytes would be
      // taken for the next request.
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool takes_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (!takes_body || req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    // Calling Dispatch here and answering Handled skips httplib's own routing, and with it the
    // body check.
    Dispatch(*state, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // PUT and PATCH are registered although no row names them, so that Dispatch chooses between a
  // kAny row, 405 and 404.
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  http.Options(".*", handler);
  // Answers httplib gives on its own (413, 400) get a text like every refusal.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // httplib also calls this for error answers the handlers wrote. Those with a body, or with
        // a length set by a content provider, keep their own text.
        if (!res.body.empty() || res.content_length_ > 0)
          return httplib::Server::HandlerResponse::Unhandled;
        Refuse(res, res.status, StatusText(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  // The exception's text goes to the log only; the client gets a general message.
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        helpers::Error("web request failed: {}", what);
        Refuse(res, 500, "Internal Server Error");
      });
  // Binding here, not in Serve, lets Open report a taken port and makes Port() right before
  // serving starts. Port 0 lets the system choose one.
  if (settings.port == 0) {
    impl->port = http.bind_to_any_port(settings.host);
    if (impl->port <= 0) return tu::Failf("binding {}: no free port", settings.host);
  } else {
    if (!http.bind_to_port(settings.host, settings.port))
      return tu::Failf("binding {}:{}: {}", settings.host, settings.port, std::strerror(errno));
    impl->port = settings.port;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const {
  return impl_->port;
}

tu::Status Server::Serve() {
  impl_->serving = true;
  if (impl_->stopped) return tu::Ok();
  if (impl_->settings.tls) helpers::Info("Enabled TLS Web Server on port {}", impl_->port);
  const bool listened = impl_->http->listen_after_bind();
  impl_->served = true;
  // A loop that ends with a failure after Stop() was called counts as a normal end.
  if (!listened && !impl_->stopped) return tu::Fail("error starting web service, listening failed");
  return tu::Ok();
}

void Server::Stop() {
  impl_->stopped = true;
  if (impl_->serving) {
    while (!impl_->http->is_running() && !impl_->served)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->http->stop();
}

}  // namespace webserver
