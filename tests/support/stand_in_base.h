// The plumbing a service stand-in on 127.0.0.1 shares with the others.
//
// StandInServer: its server (plain HTTP, or HTTPS with a self-signed
// certificate) and one lock over its state that every handler runs under.
//
// StandInBase adds the requests it recorded and the failure it is told to
// answer with:
//
//   class ThingStandIn : public tutest::StandInBase<ThingRequest, ThingFailure> {
//    public:
//     ThingStandIn() {
//       Get("/things", [this](const httplib::Request& req, httplib::Response& res) {
//         requests_.push_back({req.path});   // under the lock
//         ...
//       });
//     }
//     ~ThingStandIn() { Stop(); }   // before the state of ThingStandIn goes
//   };
//
// `Failure` is an aggregate whose `times` is 0 when no failure is due; a
// stand-in starts without one.
//
// A stand-in with state of its own stops the server in its destructor: the
// base's members go only after the derived class's, and a handler still
// running would read state already gone.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace tutest {

class StandInServer {
 public:
  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string Url(const std::string& path = "") const { return server_.Url(path); }

 protected:
  StandInServer() = default;
  // HTTPS with the certificate of `tls` (read here; the files may go after).
  explicit StandInServer(const TlsFiles& tls) : server_(tls) {}
  ~StandInServer() = default;

  // Serves `pattern`; `handler` runs under the stand-in's lock.
  void Get(const std::string& pattern, LocalServer::Handler handler) {
    server_.Get(pattern, Locked(std::move(handler)));
  }
  void Post(const std::string& pattern, LocalServer::Handler handler) {
    server_.Post(pattern, Locked(std::move(handler)));
  }

  // Answers 401 with `body` (a JSON text unless `type` says otherwise).
  static void Unauthorized(httplib::Response& res, const std::string& body,
                           const char* type = "application/json") {
    res.status = 401;
    res.set_content(body, type);
  }

  // A copy of `value`, part of the stand-in's state, taken under the lock.
  template <class T>
  T Read(const T& value) {
    std::lock_guard lock(mu_);
    return value;
  }

  std::mutex mu_;

 private:
  LocalServer::Handler Locked(LocalServer::Handler handler) {
    return
        [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          handler(req, res);
        };
  }

  // Last: stopped, with its handler threads, before the lock goes.
  LocalServer server_;
};

// A fixed answer a test puts in place of a stand-in's real ones (read and set
// under the stand-in's lock).
struct RawAnswer {
  std::string body;
  std::string type;  // empty: the real answers
  // Sends the fixed answer when one is set; false when the real one is due.
  bool Send(httplib::Response& res) const {
    if (type.empty()) return false;
    res.set_content(body, type);
    return true;
  }
};

template <class Request, class Failure>
class StandInBase : public StandInServer {
 public:
  // The failure to answer with from now on.
  void Fail(Failure f) {
    std::lock_guard lock(mu_);
    failure_ = std::move(f);
  }
  // The requests recorded so far, in order.
  std::vector<Request> Requests() { return Read(requests_); }

 protected:
  using StandInServer::StandInServer;
  ~StandInBase() { Stop(); }

  Failure failure_{.times = 0};
  std::vector<Request> requests_;
};

}  // namespace tutest
