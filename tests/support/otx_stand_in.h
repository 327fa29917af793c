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

#include <mutex>
#include <string>
#include <utility>

#include "support/paged_stand_in.h"

namespace tutest {

class OTXStandIn : public PagedStandIn {
 public:
  explicit OTXStandIn(std::string key) : key_(std::move(key)) {
    Get("/api/v1/pulses/subscribed", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      if (req.get_header_value("X-OTX-API-KEY") != key_)
        return Unauthorized(res, R"({"detail": "Authentication required"})");
      const int page = req.has_param("page") ? std::stoi(req.get_param_value("page")) : 0;
      if (AnswerFailure(page, res, R"({"results": [{"id": "cut)", R"({"detail": "slow down"})"))
        return;
      std::string body = R"({"results": [)" + Items(page) +
                         "], \"count\": " + std::to_string(ItemCount()) + ", \"next\": ";
      if (HasNext(page))
        body +=
            "\"" +
            (next_link_.empty() ? Url("/api/v1/pulses/subscribed?page=" + std::to_string(page + 1) +
                                      "&limit=" + req.get_param_value("limit"))
                                : next_link_) +
            "\"";
      else
        body += "null";
      res.set_content(body + "}", "application/json");
    });
  }

  ~OTXStandIn() { Stop(); }

  void NextLink(std::string link) {
    std::lock_guard lock(mu_);
    next_link_ = std::move(link);
  }

 private:
  std::string key_;
  std::string next_link_;
};

}  // namespace tutest
