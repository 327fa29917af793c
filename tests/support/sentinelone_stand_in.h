// A stand-in for a SentinelOne management console (REST API 2.1) on
// 127.0.0.1, serving the requests of the SentinelOne integration:
//
//   /web/api/v2.1/agents, /web/api/v2.1/ranger/table-view,
//   /web/api/v2.1/rogues/table-view, /web/api/v2.1/application-management/risks
//       pages of at most `limit` items, the next page named by an opaque
//       "pagination.nextCursor" (null on the last page), "totalItems" on each
//   /web/api/v2.1/ranger/settings
//       {"data": {"accountId": ..., "enabled": <Network Discovery on>}}
//
// Every request must carry "Authorization: Bearer <key>", or it gets 401.
//
//   tutest::SentinelOneStandIn console("token");
//   console.Agents({R"({"uuid": "u1", ...})"});      // items as JSON texts
//   console.FailList(tutest::SentinelOneStandIn::kRisks, {.status = 500, .times = 2});
//   console.Start();
//   section.URL = console.Url();
//
// A failure applies to the answers of one list from page `from_page` on (the
// first page is 0), for `times` answers (retries count; -1: all): an error
// status with a body, a page that is not JSON, a page whose connection is cut
// before the announced length, or an answer after a pause (for time-outs).
// Every request is recorded with its path, query and Authorization header.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace tutest {

class SentinelOneStandIn {
 public:
  static constexpr const char* kAgents = "/web/api/v2.1/agents";
  static constexpr const char* kRanger = "/web/api/v2.1/ranger/table-view";
  static constexpr const char* kRogues = "/web/api/v2.1/rogues/table-view";
  static constexpr const char* kRisks = "/web/api/v2.1/application-management/risks";
  static constexpr const char* kSettings = "/web/api/v2.1/ranger/settings";

  struct Failure {
    int status = 0;  // an error status (with `body`), or 0 for the kinds below
    std::string body = R"({"errors": [{"title": "Server Error"}]})";
    bool malformed = false;              // 200 with a body that is not JSON
    bool truncated = false;              // 200 whose connection ends before the announced length
    std::chrono::milliseconds delay{0};  // answer (correctly) only after this pause
    int from_page = 0;
    int times = -1;
  };

  struct Request {
    std::string path;
    std::multimap<std::string, std::string> query;
    std::string authorization;
  };

  explicit SentinelOneStandIn(std::string api_key = "s1-test-token")
      : api_key_(std::move(api_key)) {
    // Headers and body go out in separate writes; without this, each page
    // would wait for the client's delayed acknowledgement.
    server_.raw().set_tcp_nodelay(true);
    for (const char* list : {kAgents, kRanger, kRogues, kRisks})
      server_.Get(list, [this, list](const httplib::Request& req, httplib::Response& res) {
        ServeList(list, req, res);
      });
    server_.Get(kSettings, [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      std::lock_guard lock(mu_);
      if (settings_status_ != 200) {
        res.status = settings_status_;
        res.set_content(R"({"errors": [{"title": "Forbidden"}]})", "application/json");
        return;
      }
      res.set_content(std::string(R"({"data": {"accountId": "1001", "enabled": )") +
                          (discovery_ ? "true" : "false") + "}}",
                      "application/json");
    });
  }

  // The items of each list, as JSON object texts, in the order served.
  void Agents(std::vector<std::string> items) { SetList(kAgents, std::move(items)); }
  void DiscoveredDevices(std::vector<std::string> items) { SetList(kRanger, std::move(items)); }
  void Rogues(std::vector<std::string> items) { SetList(kRogues, std::move(items)); }
  void Risks(std::vector<std::string> items) { SetList(kRisks, std::move(items)); }
  // Whether Network Discovery is on; a settings status other than 200 refuses
  // the settings request.
  void NetworkDiscovery(bool enabled, int settings_status = 200) {
    std::lock_guard lock(mu_);
    discovery_ = enabled;
    settings_status_ = settings_status;
  }
  void FailList(const std::string& list, Failure failure) {
    std::lock_guard lock(mu_);
    failures_[list] = std::move(failure);
  }
  void ClearFailures() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }

  // Whether pages are sent gzip-compressed to clients that accept it (the
  // stand-in then spends its share of the machine on compressing).
  void GzipPages(bool on) {
    std::lock_guard lock(mu_);
    page_type_ = on ? "application/json" : "application/json; charset=utf-8";
  }

  void Start() { server_.Start(); }
  std::string Url(const std::string& path = "") const { return server_.Url(path); }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // How many requests reached `path`.
  int Count(const std::string& path) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Request& r : requests_) n += r.path == path ? 1 : 0;
    return n;
  }

 private:
  void SetList(const std::string& list, std::vector<std::string> items) {
    std::lock_guard lock(mu_);
    lists_[list] = std::move(items);
  }

  // Records the request; answers 401 without the right token.
  bool Admit(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Request r{req.path, {}, req.get_header_value("Authorization")};
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    requests_.push_back(r);
    if (r.authorization != "Bearer " + api_key_) {
      res.status = 401;
      res.set_content(R"({"errors": [{"code": 4010010, "title": "Authentication Failed"}]})",
                      "application/json");
      return false;
    }
    return true;
  }

  void ServeList(const std::string& list, const httplib::Request& req, httplib::Response& res) {
    if (!Admit(req, res)) return;
    size_t limit = 0;
    size_t offset = 0;
    try {
      limit = std::stoul(req.get_param_value("limit"));
      if (req.has_param("cursor")) offset = std::stoul(req.get_param_value("cursor").substr(2));
    } catch (...) {
      res.status = 400;
      res.set_content(R"({"errors": [{"title": "Validation Error"}]})", "application/json");
      return;
    }
    std::string body;
    std::string type;
    Failure failure;
    bool fail = false;
    {
      std::lock_guard lock(mu_);
      type = page_type_;
      const std::vector<std::string>& items = lists_[list];
      const size_t end = std::min(items.size(), offset + limit);
      body.reserve(64 + (end > offset ? (end - offset) * (items[offset].size() + 1) : 0));
      body += R"({"data": [)";
      for (size_t i = offset; i < end; ++i) {
        if (i > offset) body += ',';
        body += items[i];
      }
      body += R"(], "pagination": {"nextCursor": )";
      body += end < items.size() ? "\"c-" + std::to_string(end) + "\"" : std::string("null");
      body += R"(, "totalItems": )" + std::to_string(items.size()) + "}}";
      if (auto it = failures_.find(list);
          it != failures_.end() && limit > 0 &&
          static_cast<int>(offset / limit) >= it->second.from_page && it->second.times != 0) {
        failure = it->second;
        fail = true;
        if (it->second.times > 0) --it->second.times;
      }
    }
    if (fail && failure.delay.count() > 0) {
      std::this_thread::sleep_for(failure.delay);
    } else if (fail && failure.status != 0) {
      res.status = failure.status;
      res.set_content(failure.body, "application/json");
      return;
    } else if (fail && failure.malformed) {
      body = R"({"data": [{"uuid": "u-1", "networkInterfaces": [{"inet": )";
    } else if (fail && failure.truncated) {
      const size_t announced = body.size();
      body.resize(body.size() / 2);
      res.set_content_provider(announced, "application/json",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < body.size())
                                   sink.write(body.data() + offset, body.size() - offset);
                                 return offset < body.size();
                               });
      return;
    }
    res.set_content(std::move(body), type);
  }

  std::string api_key_;
  LocalServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> lists_;
  std::map<std::string, Failure> failures_;
  bool discovery_ = false;
  int settings_status_ = 200;
  std::string page_type_ = "application/json; charset=utf-8";
  std::vector<Request> requests_;
};

}  // namespace tutest
