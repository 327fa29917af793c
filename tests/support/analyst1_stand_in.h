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
// asked for; the next `times` content requests answer `status`
// (Fail({.status = 503, .times = 2})); every content answer can be replaced
// by a fixed body. Content requests are recorded.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_base.h"

namespace tutest {

// What the Analyst1 stand-in records of a content request.
struct Analyst1Request {
  std::string kind;  // "indicators", "SURICATA" or "YARA"
  int page = 0;
  int page_size = 0;
  std::string token;
};

// The next `times` content requests answer `status`.
struct Analyst1Failure {
  int status = 0;
  int times = 0;
};

class Analyst1StandIn : public StandInBase<Analyst1Request, Analyst1Failure> {
 public:
  using PageRequest = Analyst1Request;

  Analyst1StandIn(std::string client_id, std::string client_secret)
      : id_(std::move(client_id)), secret_(std::move(client_secret)) {
    Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      ++token_requests_;
      if (req.get_param_value("grant_type") != "client_credentials" || !Client(req)) {
        Unauthorized(res, R"({"error":"invalid_client"})");
        return;
      }
      const std::string token = "tok-" + std::to_string(++issued_);
      valid_.insert(token);
      res.set_content(
          nlohmann::json{{"token_type", "bearer"}, {"expires_in", 3600}, {"access_token", token}}
              .dump(),
          "application/json");
    });
    Post("/oauth2/revoke", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("token_type_hint") != "access_token" || !Client(req)) {
        res.status = 401;
        return;
      }
      revoked_.push_back(req.get_param_value("token"));
      valid_.erase(req.get_param_value("token"));
      res.set_content("{}", "application/json");
    });
    Get(R"(/api/1_1/sensors/(\d+)/(indicators|rules))",
        [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    Start();
  }
  ~Analyst1StandIn() { Stop(); }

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
  // Every content answer is this body and type; an empty type restores them.
  void AnswerRaw(std::string body, std::string type) {
    std::lock_guard lock(mu_);
    raw_ = {std::move(body), std::move(type)};
  }

  std::vector<std::string> Revoked() { return Read(revoked_); }
  int TokenRequests() { return Read(token_requests_); }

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
      Unauthorized(res, R"({"message":"token expired"})");
      return;
    }
    if (failure_.times > 0) {
      --failure_.times;
      res.status = failure_.status;
      res.set_content("unavailable", "text/plain");
      return;
    }
    if (raw_.Send(res)) return;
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
  int issued_ = 0;
  int token_requests_ = 0;
  std::set<std::string> valid_;
  std::vector<std::string> revoked_;
  std::map<std::pair<int, std::string>, std::vector<nlohmann::json>> items_;
  int expire_at_page_ = 0;
  RawAnswer raw_;
};

}  // namespace tutest
