// A stand-in for the AlienVault OTX API on 127.0.0.1:
//
//   GET /api/v1/pulses/subscribed   "X-OTX-API-KEY: <key>" or 401; the
//       request without `page` gets page 0, page=<n> gets page n; every
//       page but the last names the next one in "next" as an absolute link
//       on this server (or `next_link` when set, to show a link elsewhere);
//       "count" is the number of pulses over all pages
//
//   tutest::OTXStandIn api("key");
//   api.Pages({{R"({"id": "p1", "name": ..., "indicators": [...]})"}, {...}});
//   api.Fail({.status = 429, .page = 1, .times = 1});
//   api.Start();
//
// A failure answers page `page` `times` times (-1: always) with `status`
// (with "Retry-After: 0", so the client's retry does not wait) or, with
// `malformed`, with a cut-off JSON body. Each request is recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.h"
#include "support/page_failure.h"

namespace tutest {

class OTXStandIn {
 public:
  using Failure = PageFailure;
  struct Request {
    std::string path;
    std::multimap<std::string, std::string> query;
    std::string user_agent;
  };

  explicit OTXStandIn(std::string key) : key_(std::move(key)) {
    server_.Get("/api/v1/pulses/subscribed", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.path, req.params, req.get_header_value("User-Agent")});
      if (req.get_header_value("X-OTX-API-KEY") != key_) {
        res.status = 401;
        res.set_content(R"({"detail": "Authentication required"})", "application/json");
        return;
      }
      const int page = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 0;
      if (AnswerPageFailure(failure_, page, res, R"({"results": [{"id": "cut)",
                            R"({"detail": "slow down"})"))
        return;
      size_t count = 0;
      for (const auto& p : pages_) count += p.size();
      std::string body = R"({"results": [)";
      if (page < static_cast<int>(pages_.size()))
        for (size_t i = 0; i < pages_[page].size(); ++i) body += (i ? ", " : "") + pages_[page][i];
      body += "], \"count\": " + std::to_string(count) + ", \"next\": ";
      if (page + 1 < static_cast<int>(pages_.size()))
        body += "\"" +
                (next_link_.empty()
                     ? server_.Url("/api/v1/pulses/subscribed?page=" + std::to_string(page + 1) +
                                   "&limit=" + req.get_param_value("limit"))
                     : next_link_) +
                "\"";
      else
        body += "null";
      res.set_content(body + "}", "application/json");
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
  void NextLink(std::string link) {
    std::lock_guard lock(mu_);
    next_link_ = std::move(link);
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }
  std::string Url() const { return server_.Url(); }

 private:
  std::string key_;
  LocalServer server_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> pages_;
  std::string next_link_;
  Failure failure_{.times = 0};
  std::vector<Request> requests_;
};

}  // namespace tutest
