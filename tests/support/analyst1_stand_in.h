// An Analyst1 server for tests, on 127.0.0.1: client-credential tokens
// (POST /oauth2/token), their revocation (POST /oauth2/revoke), and a
// sensor's indicators (GET /api/1_1/sensors/<id>/indicators) and rules (GET
// /api/1_1/sensors/<id>/rules?type=SURICATA|YARA) in pages of pageSize.
//
//   tutest::Analyst1StandIn a1("id", "secret");
//   a1.SetIndicators(7, {result1, result2});
//   a1.SetRules(8, "SURICATA", {"alert ...", "alert ..."});
//   cfg.URL = a1.Url();
//
// Content requests need a token issued and not revoked (401 otherwise).
// Scripted failures: the tokens in use expire when a given page is first
// asked for; the next N content requests answer a status; every content
// answer can be replaced by a fixed body. Requests are recorded.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace tutest {

class Analyst1StandIn {
 public:
  struct PageRequest {
    std::string kind;  // "indicators", "SURICATA" or "YARA"
    int page = 0;
    int page_size = 0;
    std::string token;
  };

  Analyst1StandIn(std::string client_id, std::string client_secret)
      : id_(std::move(client_id)), secret_(std::move(client_secret)) {
    server_.Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++token_requests_;
      if (req.get_param_value("grant_type") != "client_credentials" || !Client(req)) {
        res.status = 401;
        res.set_content(R"({"error":"invalid_client"})", "application/json");
        return;
      }
      const std::string token = "tok-" + std::to_string(++issued_);
      valid_.insert(token);
      res.set_content(
          nlohmann::json{{"token_type", "bearer"}, {"expires_in", 3600}, {"access_token", token}}
              .dump(),
          "application/json");
    });
    server_.Post("/oauth2/revoke", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.get_param_value("token_type_hint") != "access_token" || !Client(req)) {
        res.status = 401;
        return;
      }
      revoked_.push_back(req.get_param_value("token"));
      valid_.erase(req.get_param_value("token"));
      res.set_content("{}", "application/json");
    });
    server_.Get(R"(/api/1_1/sensors/(\d+)/(indicators|rules))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  Serve(req, res);
                });
    server_.Start();
  }

  std::string Url() const { return server_.Url(); }

  void SetIndicators(int sensor, std::vector<nlohmann::json> results) {
    std::lock_guard lock(mu_);
    items_[{sensor, "indicators"}] = std::move(results);
  }
  void SetRules(int sensor, const std::string& type, const std::vector<std::string>& rules) {
    std::lock_guard lock(mu_);
    auto& list = items_[{sensor, type}];
    list.clear();
    for (const std::string& r : rules) list.push_back({{"ruleDefinition", r}});
  }
  // Every token issued so far stops working when `page` is first asked for.
  void ExpireTokensAtPage(int page) {
    std::lock_guard lock(mu_);
    expire_at_page_ = page;
  }
  // The next `times` content requests answer `status`.
  void FailRequests(int status, int times) {
    std::lock_guard lock(mu_);
    failure_status_ = status;
    failures_ = times;
  }
  // Every content answer is this body and type; an empty type restores them.
  void AnswerRaw(std::string body, std::string type) {
    std::lock_guard lock(mu_);
    raw_body_ = std::move(body);
    raw_type_ = std::move(type);
  }

  std::vector<PageRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Revoked() {
    std::lock_guard lock(mu_);
    return revoked_;
  }
  int TokenRequests() {
    std::lock_guard lock(mu_);
    return token_requests_;
  }
  void Stop() { server_.Stop(); }

 private:
  bool Client(const httplib::Request& req) const {
    return req.get_param_value("client_id") == id_ &&
           req.get_param_value("client_secret") == secret_;
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    const int sensor = std::stoi(req.matches[1].str());
    const std::string kind =
        req.matches[2].str() == "indicators" ? "indicators" : req.get_param_value("type");
    const int page = std::stoi(req.get_param_value("page"));
    const int size = std::stoi(req.get_param_value("pageSize"));
    std::string token = req.get_header_value("Authorization");
    if (token.starts_with("Bearer ")) token.erase(0, 7);
    requests_.push_back({kind, page, size, token});
    if (page == expire_at_page_) {
      expire_at_page_ = 0;
      valid_.clear();
    }
    if (!valid_.contains(token)) {
      res.status = 401;
      res.set_content(R"({"message":"token expired"})", "application/json");
      return;
    }
    if (failures_ > 0) {
      --failures_;
      res.status = failure_status_;
      res.set_content("unavailable", "text/plain");
      return;
    }
    if (!raw_type_.empty()) {
      res.set_content(raw_body_, raw_type_);
      return;
    }
    const auto& all = items_[{sensor, kind}];
    const int total = static_cast<int>(all.size());
    const int pages = total == 0 ? 0 : (total + size - 1) / size;
    nlohmann::json results = nlohmann::json::array();
    for (int i = (page - 1) * size; i < total && i < page * size; ++i) results.push_back(all[i]);
    res.set_content(nlohmann::json{{"results", results},
                                   {"pageSize", size},
                                   {"page", page},
                                   {"totalResults", total},
                                   {"totalPages", pages}}
                        .dump(),
                    "application/json");
  }

  std::string id_, secret_;
  std::mutex mu_;
  int issued_ = 0;
  int token_requests_ = 0;
  std::set<std::string> valid_;
  std::vector<std::string> revoked_;
  std::map<std::pair<int, std::string>, std::vector<nlohmann::json>> items_;
  int expire_at_page_ = 0;
  int failures_ = 0;
  int failure_status_ = 0;
  std::string raw_body_, raw_type_;
  std::vector<PageRequest> requests_;
  LocalServer server_;
};

}  // namespace tutest
