// A stand-in for the Mandiant Threat Intelligence API (v4) on 127.0.0.1:
//
//   POST /token        basic authentication with the key id and secret and
//                      grant_type=client_credentials -> {"access_token": ...};
//                      anything else -> 401
//   GET /v4/indicator  "Authorization: Bearer <token>" or 401; the first
//                      request (no `next`) gets page 0, a request with
//                      next=page-<n> gets page n; every page but the last
//                      names the next one
//
//   tutest::MandiantStandIn api("id", "secret");
//   api.Pages({{R"({"id": "ipv4--1", ...})"}, {...}});   // indicators as JSON texts
//   api.Fail({.status = 429, .page = 1, .times = 1});     // then page 1 as usual
//   api.Start();
//   section.URL = api.Url();
//
// A failure answers page `page` (from 0) `times` times (-1: always) with
// `status` (429 and 5xx carry "Retry-After: 0" so the client's retry does
// not wait), or, with `malformed`, with a body that is not JSON. Each
// request is recorded with its path and query.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.h"
#include "support/page_failure.h"

namespace tutest {

class MandiantStandIn {
 public:
  static constexpr const char* kToken = "mandiant-token-7f3a";

  using Failure = PageFailure;
  struct Request {
    std::string path;
    std::multimap<std::string, std::string> query;
  };

  MandiantStandIn(std::string key_id, std::string secret)
      : id_(std::move(key_id)), secret_(std::move(secret)) {
    server_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.path, req.params});
      const std::string expected = "Basic " + Base64(id_ + ":" + secret_);
      if (req.get_header_value("Authorization") != expected ||
          req.get_param_value("grant_type") != "client_credentials") {
        res.status = 401;
        res.set_content(R"({"error": "invalid_client"})", "application/json");
        return;
      }
      res.set_content(std::string(R"({"access_token": ")") + kToken +
                          R"(", "token_type": "Bearer", "expires_in": 43199})",
                      "application/json");
    });
    server_.Get("/v4/indicator", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.path, req.params});
      if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
        res.status = 401;
        res.set_content(R"({"error": "unauthorized"})", "application/json");
        return;
      }
      int page = 0;
      if (req.has_param("next")) {
        const std::string next = req.get_param_value("next");
        if (!next.starts_with("page-")) {
          res.status = 400;
          return;
        }
        page = std::stoi(next.substr(5));
      }
      if (AnswerPageFailure(failure_, page, res, R"({"indicators": [{"id": "trunc)",
                            R"({"error": "try later"})"))
        return;
      std::string body = R"({"indicators": [)";
      if (page < static_cast<int>(pages_.size())) {
        for (size_t i = 0; i < pages_[page].size(); ++i) body += (i ? ", " : "") + pages_[page][i];
      }
      body += "]";
      if (page + 1 < static_cast<int>(pages_.size()))
        body += R"(, "next": "page-)" + std::to_string(page + 1) + "\"";
      body += "}";
      res.set_content(body, "application/json");
    });
  }

  void Pages(std::vector<std::vector<std::string>> pages) {
    std::lock_guard lock(mu_);
    pages_ = std::move(pages);
  }
  void Fail(Failure f) {
    std::lock_guard lock(mu_);
    failure_ = f;
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string Url() const { return server_.Url(); }

 private:
  static std::string Base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  }

  std::string id_, secret_;
  LocalServer server_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> pages_;
  Failure failure_{.times = 0};
  std::vector<Request> requests_;
};

}  // namespace tutest
