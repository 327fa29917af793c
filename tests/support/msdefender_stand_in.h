// A local stand-in for the Microsoft Defender for Endpoint API and its
// token service, on one HTTP server on 127.0.0.1 (the test gives its address
// as both the API and the login address):
//   POST /<tenant>/oauth2/v2.0/token                     client credentials -> token
//   GET  /api/machines?$top=&$skip=                      `machines`, paged
//   GET  /api/vulnerabilities/machinesVulnerabilities    `vulnerabilities`, paged
// Tokens are "token-<n>"; a token is refused (401) after `token_uses` API
// requests, as an expired token is. `retry_after` values are answered with
// 429 one after another (one per request) before the first pages are served.
// Every API request target is recorded as sent.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_base.h"

namespace tutest {

class MSDefenderStandIn : public StandInServer {
 public:
  struct Settings {
    std::string tenant = "tenant-1";
    std::string client_id = "client-1";
    std::string client_secret = "secret-value-0123456789";
    nlohmann::json machines = nlohmann::json::array();
    nlohmann::json vulnerabilities = nlohmann::json::array();
    int token_uses = 1000;                // API requests one token serves
    std::deque<std::string> retry_after;  // 429 answers to give first
    std::string machines_body;            // when set: sent instead of machine pages
    int vulnerabilities_status = 200;     // another status: vulnerability pages refused
  };

  MSDefenderStandIn() {
    Post(R"(/([^/]+)/oauth2/v2\.0/token)",
         [this](const httplib::Request& req, httplib::Response& res) {
           ++logins_;
           scope_ = req.get_param_value("scope");
           if (req.matches[1] != s_.tenant ||
               req.get_param_value("grant_type") != "client_credentials" ||
               req.get_param_value("client_id") != s_.client_id ||
               req.get_param_value("client_secret") != s_.client_secret) {
             Unauthorized(res, R"({"error":"invalid_client"})");
             return;
           }
           token_ = "token-" + std::to_string(logins_);
           uses_ = 0;
           res.set_content(nlohmann::json{{"token_type", "Bearer"},
                                          {"expires_in", 3599},
                                          {"ext_expires_in", 3599},
                                          {"access_token", token_}}
                               .dump(),
                           "application/json");
         });
    Get("/api/machines", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      if (!s_.machines_body.empty()) {
        res.set_content(s_.machines_body, "application/json");
        return;
      }
      Serve(req, res, s_.machines);
    });
    Get("/api/vulnerabilities/machinesVulnerabilities",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!Admit(req, res)) return;
          if (s_.vulnerabilities_status != 200) {
            res.status = s_.vulnerabilities_status;
            res.set_content(R"({"error":{"code":"InternalError"}})", "application/json");
            return;
          }
          Serve(req, res, s_.vulnerabilities);
        });
    Start();
  }

  ~MSDefenderStandIn() { Stop(); }

  void Set(Settings s) {
    std::lock_guard lock(mu_);
    s_ = std::move(s);
    targets_.clear();
    logins_ = 0;
  }
  std::vector<std::string> targets() { return Read(targets_); }
  int logins() { return Read(logins_); }
  std::string scope() { return Read(scope_); }

 private:
  bool Admit(const httplib::Request& req, httplib::Response& res) {
    targets_.push_back(req.target);
    if (token_.empty() || req.get_header_value("Authorization") != "Bearer " + token_ ||
        uses_ >= s_.token_uses) {
      Unauthorized(res, R"({"error":{"code":"Unauthorized"}})");
      return false;
    }
    ++uses_;
    if (!s_.retry_after.empty()) {
      res.status = 429;
      res.set_header("Retry-After", s_.retry_after.front());
      s_.retry_after.pop_front();
      return false;
    }
    return true;
  }
  static void Serve(const httplib::Request& req, httplib::Response& res,
                    const nlohmann::json& all) {
    const size_t top = std::stoul(req.get_param_value("$top"));
    const size_t skip = std::stoul(req.get_param_value("$skip"));
    nlohmann::json page = nlohmann::json::array();
    for (size_t i = skip; i < skip + top && i < all.size(); ++i) page.push_back(all[i]);
    res.set_content(
        nlohmann::json{
            {"@odata.context", "stand-in"}, {"@odata.count", page.size()}, {"value", page}}
            .dump(),
        "application/json");
  }

  Settings s_;
  std::string token_;
  std::string scope_;
  int uses_ = 0;
  int logins_ = 0;
  std::vector<std::string> targets_;
};

}  // namespace tutest
