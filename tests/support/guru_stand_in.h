// A local stand-in for the Guru card API on 127.0.0.1: it records every
// card request (method, path, headers, body) and answers with the status,
// body and headers the test set (200 OK by default).
//
//   tutest::GuruStandIn guru;
//   guru.Answer(401, "{\"description\":\"bad token\"}");
//   options.base_url = guru.Url();
//   ... UpdateCard ...
//   ASSERT_EQ(guru.Requests().size(), 1u);
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace tutest {

struct CardRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string accept;
  std::string content_type;
  std::string body;
};

class GuruStandIn {
 public:
  GuruStandIn() {
    server_.raw().Put(R"(/api/v1/cards/.*)", [this](const httplib::Request& req,
                                                    httplib::Response& res) { Serve(req, res); });
    server_.raw().Get(
        R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    server_.Start();
  }

  // The answer to every later request; `location` sets a Location header.
  void Answer(int status, std::string body, std::string location = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
  }

  std::vector<CardRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::string Url(const std::string& path = "") const { return server_.Url(path); }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                         req.get_header_value("Accept"), req.get_header_value("Content-Type"),
                         req.body});
    res.status = status_;
    if (!location_.empty()) res.set_header("Location", location_);
    res.set_content(body_, "application/json");
  }

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string location_;
  std::vector<CardRequest> requests_;
  LocalServer server_;
};

}  // namespace tutest
