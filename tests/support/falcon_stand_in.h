// A stand-in for the Falcon API on 127.0.0.1, for the CrowdStrike tests:
//
//   POST /oauth2/token                         client credentials -> bearer token
//   GET  /discover/combined/hosts/v1           hosts, `page_size` per page, cursor "after"
//   GET  /spotlight/combined/vulnerabilities/v1 vulnerabilities, limit from the request
//   GET  /intel/queries/indicators/v1          indicator ids per "type:'<t>'" of the
//                                              filter; later pages by the "Next-Page" path
//   GET  /intel/entities/rules-latest-files/v1 the rule archive of `type`; 304 when
//                                              If-Modified-Since is not older than
//                                              the archive's time
//
// Every API route wants the current token; `token_uses` lets a token expire
// after that many requests (401), as a token running out mid-run does.
// `fail` makes a path answer with a status and body of the test's choice
// (for a malformed page: status 200 and a body that is not JSON). The public
// settings are set by the test while no request runs; the API requests (the
// login excluded) are recorded.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_base.h"
#include "support/tar_gz.h"

namespace tutest {

// What the Falcon stand-in records of an API request.
struct FalconRequest {
  std::string path;
  std::multimap<std::string, std::string> params;
  std::string if_modified_since;
  std::string authorization;
};

class FalconStandIn : public StandInServer {
 public:
  using Request = FalconRequest;

  struct Failure {
    int status = 500;
    std::string body = R"({"errors":[{"code":500,"message":"internal error"}]})";
  };

  std::string client_id = "falcon-id";
  std::string client_secret = "falcon-secret-value";
  int token_lifetime = 1799;  // expires_in of the token answer
  int token_uses = 0;         // requests a token serves; 0: no limit
  int page_size = 2;          // hosts per page
  bool vuln_pagination = true;
  nlohmann::json hosts = nlohmann::json::array();
  nlohmann::json vulns = nlohmann::json::array();
  std::map<std::string, std::vector<std::string>> indicators;  // type -> ids
  std::map<std::string, std::string> rules;                    // type -> archive bytes
  std::time_t rules_time = 0;                                  // their Last-Modified
  std::map<std::string, Failure> fail;                         // path -> answer
  std::map<std::string, Failure> fail_type;                    // indicator type -> answer

  FalconStandIn() {
    Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res) {
      ++logins_;
      if (req.get_param_value("client_id") != client_id ||
          req.get_param_value("client_secret") != client_secret) {
        Unauthorized(res, R"({"errors":[{"code":401,"message":"access denied, invalid client"}]})");
        return;
      }
      token_ = "tok-" + std::to_string(logins_);
      uses_ = 0;
      res.status = 201;
      res.set_content(
          nlohmann::json{
              {"access_token", token_}, {"expires_in", token_lifetime}, {"token_type", "bearer"}}
              .dump(),
          "application/json");
    });
    Route("/discover/combined/hosts/v1", [this](const httplib::Request& req) {
      const size_t from = Index(req.get_param_value("after"));
      nlohmann::json page = nlohmann::json::array();
      for (size_t i = from; i < hosts.size() && page.size() < static_cast<size_t>(page_size); ++i)
        page.push_back(hosts[i]);
      const size_t next = from + page.size();
      return nlohmann::json{{"meta",
                             {{"pagination",
                               {{"total", hosts.size()},
                                {"after", next < hosts.size() ? std::to_string(next) : ""}}}}},
                            {"resources", page}};
    });
    Route("/spotlight/combined/vulnerabilities/v1", [this](const httplib::Request& req) {
      const size_t from = Index(req.get_param_value("after"));
      const size_t limit = std::stoul(req.get_param_value("limit"));
      nlohmann::json page = nlohmann::json::array();
      for (size_t i = from; i < vulns.size() && page.size() < limit; ++i) page.push_back(vulns[i]);
      nlohmann::json body{{"resources", page}, {"meta", nlohmann::json::object()}};
      if (vuln_pagination)
        body["meta"]["pagination"] = {{"total", vulns.size()},
                                      {"limit", limit},
                                      {"after", std::to_string(from + page.size())}};
      return body;
    });
    Get("/intel/queries/indicators/v1",
        [this](const httplib::Request& req, httplib::Response& res) {
          requests_.push_back(Seen(req));
          if (!Authorised(req, res)) return;
          std::string type = req.get_param_value("type");
          if (type.empty()) {  // the first page: the type is in the filter
            const std::string filter = req.get_param_value("filter");
            const size_t at = filter.find("type:'");
            type = filter.substr(at + 6, filter.find('\'', at + 6) - at - 6);
          }
          if (auto f = fail_type.find(type); f != fail_type.end()) {
            res.status = f->second.status;
            res.set_content(f->second.body, "application/json");
            return;
          }
          const std::vector<std::string>& ids = indicators[type];
          const size_t from = Index(req.get_param_value("offset"));
          nlohmann::json page = nlohmann::json::array();
          for (size_t i = from; i < ids.size() && page.size() < 2; ++i) page.push_back(ids[i]);
          const size_t next = from + page.size();
          if (next < ids.size())
            res.set_header("Next-Page", "/intel/queries/indicators/v1?type=" + type +
                                            "&offset=" + std::to_string(next));
          res.set_content(nlohmann::json{{"meta", {{"pagination", {{"total", ids.size()}}}}},
                                         {"resources", page},
                                         {"errors", nlohmann::json::array()}}
                              .dump(),
                          "application/json");
        });
    Get("/intel/entities/rules-latest-files/v1",
        [this](const httplib::Request& req, httplib::Response& res) {
          requests_.push_back(Seen(req));
          if (!Authorised(req, res) || Failed(req, res)) return;
          const std::string since = req.get_header_value("If-Modified-Since");
          if (!since.empty()) {
            std::tm tm{};
            strptime(since.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
            if (timegm(&tm) >= rules_time) {
              res.status = 304;
              return;
            }
          }
          auto it = rules.find(req.get_param_value("type"));
          if (it == rules.end()) {
            res.status = 404;
            return;
          }
          res.set_content(it->second, "application/octet-stream");
        });
    Start();
  }
  ~FalconStandIn() { Stop(); }

  // The API requests so far, all or those to `path`.
  std::vector<Request> Requests() { return Read(requests_); }
  std::vector<Request> Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const Request& r : requests_)
      if (r.path == path) out.push_back(r);
    return out;
  }
  // The logins so far, and the token the last one was given.
  int Logins() { return Read(logins_); }
  std::string Token() { return Read(token_); }

 private:
  static size_t Index(const std::string& text) { return text.empty() ? 0 : std::stoul(text); }

  static Request Seen(const httplib::Request& req) {
    Request r{req.path,
              {},
              req.get_header_value("If-Modified-Since"),
              req.get_header_value("Authorization")};
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    return r;
  }

  bool Authorised(const httplib::Request& req, httplib::Response& res) {
    const bool expired = token_uses > 0 && uses_ >= token_uses;
    if (token_.empty() || expired || req.get_header_value("Authorization") != "Bearer " + token_) {
      Unauthorized(res,
                   R"({"errors":[{"code":401,"message":"access denied, authorization failed"}]})");
      return false;
    }
    ++uses_;
    return true;
  }

  bool Failed(const httplib::Request& req, httplib::Response& res) {
    auto f = fail.find(req.path);
    if (f == fail.end()) return false;
    res.status = f->second.status;
    res.set_content(f->second.body, "application/json");
    return true;
  }

  template <class Make>
  void Route(const std::string& path, Make make) {
    Get(path, [this, make](const httplib::Request& req, httplib::Response& res) {
      requests_.push_back(Seen(req));
      if (!Authorised(req, res) || Failed(req, res)) return;
      res.set_content(make(req).dump(), "application/json");
    });
  }

  int logins_ = 0;
  std::string token_;
  int uses_ = 0;
  std::vector<Request> requests_;
};

}  // namespace tutest
