// The web server: the published content, the documentation and the
// recommended filter notes as static trees, a root page, the API browser at
// /swagger and the REST API under /api/v1 (routes.h has the table).
//
//   auto server = webserver::Server::Open(settings);   // reads TLS files, binds
//   std::thread t([&] { (void)(*server)->Serve(); });  // answers until Stop()
//   ...
//   (*server)->Stop(); t.join();
//
// HTTPS unless `tls` is off: TLS 1.2 at least; TLS 1.2 offers, in this order
// and by the server's preference, ECDHE-RSA-AES128-GCM-SHA256,
// ECDHE-ECDSA-AES128-GCM-SHA256, ECDHE-RSA-AES256-GCM-SHA384,
// ECDHE-ECDSA-AES256-GCM-SHA384, ECDHE-RSA-CHACHA20-POLY1305,
// ECDHE-ECDSA-CHACHA20-POLY1305; TLS 1.3 TLS_AES_128_GCM_SHA256,
// TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256. The certificate chain
// and key are PEM files; a missing or unreadable one fails Open with an error
// naming the file.
//
// Token routes send the request's token and public key to the internal
// authorization service at `auth_url` (one kept-alive connection per serving
// thread) and run only when it answers 200 with "valid-token" true.
//
// Every request that uses the configuration opens its own handle on the
// configuration database and closes it when it is answered; a handle that
// cannot be opened answers 500. Secret fields are masked in /api/v1/config
// and /api/v1/policy/{name}; /api/v1/backup/policy/{name} answers the whole
// record. Request bodies above `max_body_bytes` answer 413. Files are served
// only from inside their tree: a path with a ".." element answers 400, one
// that resolves (through symbolic links) outside the tree 404.
//
// Thread use: requests are answered concurrently on the server's own
// threads; Stop() may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/error.h"

namespace webserver {

// The built-in address of the internal authorization service.
inline constexpr std::string_view kInternalAuthUrl = "http://127.0.0.1:80/auth";

// Test-only: the environment variable that replaces kInternalAuthUrl, so that
// tests run the authorization service on a free loopback port.
inline constexpr char kAuthUrlVariable[] = "TESSARINE_UPDATE_AUTH_URL";

// kInternalAuthUrl, or the value of kAuthUrlVariable when set and not empty.
std::string AuthUrlFromEnvironment();

// The port to run the internal authorization service on when `url` is a
// local one ("http://127.0.0.1[:port]/auth", port 80 when none); nullopt for
// any other address, whose service runs elsewhere.
std::optional<int> InternalAuthPort(std::string_view url);

struct Settings {
  bool tls = true;
  std::string cert;  // PEM certificate (chain) file
  std::string key;   // PEM private key file
  int port = 443;    // 0: any free port (tests)
  std::string host = "0.0.0.0";
  std::string auth_url = std::string(kInternalAuthUrl);
  std::size_t max_body_bytes = std::size_t{1} << 20;
  std::size_t threads = 64;  // concurrent connections answered at once
  bool debug = false;        // trace the calls to the authorization service
};

class Server {
 public:
  // Builds the server over the fixed paths (tu::GetPaths()): TLS set-up,
  // routes, and the listening socket bound at host:port. Errors:
  // "reading TLS certificate <file>: ...", "reading TLS key <file>: ...",
  // "setting up TLS: ...", "binding <host>:<port>: ...".
  static tu::Result<std::unique_ptr<Server>> Open(const Settings& settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  int Port() const;
  // Answers requests until Stop(); logs "Enabled TLS Web Server on port %d"
  // first when TLS is on. Error: "error starting web service, ..." when
  // serving could not start.
  tu::Status Serve();
  // Ends Serve(); open connections are closed.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webserver
