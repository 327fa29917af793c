// The internal authorization service (users/auth_service.h) run on a
// background thread of this process, on the loopback address, for the web
// server's token checks.
//
//   auto auth = webserver::InternalAuthService::Start(port);  // listening on return
//   ...
//   auth.reset();                                             // stopped and joined
//
// Thread use: Start and the destructor from one thread.
#pragma once

#include <cstddef>
#include <memory>

#include "helpers/error.h"

namespace webserver {

class InternalAuthService {
 public:
  // Serves GET /auth on 127.0.0.1:port (0: any free port) and returns once
  // it listens; `threads` connections are answered at once (at least the web
  // server's Settings::threads, whose threads keep their connection to the
  // service alive). Error: "error starting internal Auth Web Service, ..."
  // when it cannot listen.
  static tu::Result<std::unique_ptr<InternalAuthService>> Start(int port, std::size_t threads);
  // Stops serving and joins the thread.
  ~InternalAuthService();
  InternalAuthService(const InternalAuthService&) = delete;
  InternalAuthService& operator=(const InternalAuthService&) = delete;

  int Port() const;

  struct Impl;

 private:
  explicit InternalAuthService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webserver
