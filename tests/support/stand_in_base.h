// The plumbing a service stand-in on 127.0.0.1 shares with the others: its
// server, one lock over its state (every handler runs under it), the
// requests it recorded and the failure it is told to answer with.
//
//   class ThingStandIn : public tutest::StandInBase<ThingRequest, ThingFailure> {
//    public:
//     ThingStandIn() {
//       Get("/things", [this](const httplib::Request& req, httplib::Response& res) {
//         requests_.push_back({req.path});   // under the lock
//         ...
//       });
//     }
//   };
//
// `Failure` is an aggregate whose `times` is 0 when no failure is due; a
// stand-in starts without one.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace tutest {

template <class Request, class Failure>
class StandInBase {
 public:
  // The failure to answer with from now on.
  void Fail(Failure f) {
    std::lock_guard lock(mu_);
    failure_ = std::move(f);
  }
  // The requests recorded so far, in order.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string Url(const std::string& path = "") const { return server_.Url(path); }

 protected:
  StandInBase() = default;
  ~StandInBase() = default;

  // Serves `pattern`; `handler` runs under the stand-in's lock.
  void Get(const std::string& pattern, LocalServer::Handler handler) {
    server_.Get(pattern, Locked(std::move(handler)));
  }
  void Post(const std::string& pattern, LocalServer::Handler handler) {
    server_.Post(pattern, Locked(std::move(handler)));
  }

  // Answers 401 with the JSON text `body`.
  static void Unauthorized(httplib::Response& res, const std::string& body) {
    res.status = 401;
    res.set_content(body, "application/json");
  }

  std::mutex mu_;
  Failure failure_{.times = 0};
  std::vector<Request> requests_;

 private:
  LocalServer::Handler Locked(LocalServer::Handler handler) {
    return
        [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          handler(req, res);
        };
  }

  // Last: stopped, with its handler threads, before the state above goes.
  LocalServer server_;
};

}  // namespace tutest
