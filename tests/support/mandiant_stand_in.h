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
// request is recorded with its path, query and User-Agent.
#pragma once

#include <string>
#include <utility>

#include <openssl/evp.h>

#include "support/paged_stand_in.h"

namespace tutest {

class MandiantStandIn : public PagedStandIn {
 public:
  static constexpr const char* kToken = "mandiant-token-7f3a";

  MandiantStandIn(std::string key_id, std::string secret)
      : id_(std::move(key_id)), secret_(std::move(secret)) {
    Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      const std::string expected = "Basic " + Base64(id_ + ":" + secret_);
      if (req.get_header_value("Authorization") != expected ||
          req.get_param_value("grant_type") != "client_credentials")
        return Unauthorized(res, R"({"error": "invalid_client"})");
      res.set_content(std::string(R"({"access_token": ")") + kToken +
                          R"(", "token_type": "Bearer", "expires_in": 43199})",
                      "application/json");
    });
    Get("/v4/indicator", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      if (req.get_header_value("Authorization") != std::string("Bearer ") + kToken)
        return Unauthorized(res, R"({"error": "unauthorized"})");
      int page = 0;
      if (req.has_param("next")) {
        const std::string next = req.get_param_value("next");
        if (!next.starts_with("page-")) {
          res.status = 400;
          return;
        }
        page = std::stoi(next.substr(5));
      }
      if (AnswerFailure(page, res, R"({"indicators": [{"id": "trunc)", R"({"error": "try later"})"))
        return;
      std::string body = R"({"indicators": [)" + Items(page) + "]";
      if (HasNext(page)) body += R"(, "next": "page-)" + std::to_string(page + 1) + "\"";
      res.set_content(body + "}", "application/json");
    });
  }

  ~MandiantStandIn() { Stop(); }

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
};

}  // namespace tutest
