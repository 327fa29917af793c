// A stand-in for the FireEye iSIGHT API on 127.0.0.1:
//
//   GET /view/iocs?since=<n>   answers {"success": true, "message": [...]}
//       when X-Auth is the public key and X-Auth-Hash is the HMAC-SHA256,
//       keyed with the private key, of "/view/iocs?since=<n>" followed by the
//       Accept-Version, Accept and Date headers; else 401. No messages: 204.
//
//   tutest::FireEyeStandIn api("public", "private");
//   api.Messages({R"({"title": "...", "publishDate": 1765700000, "ip": "..."})"});
//   api.Fail({.status = 429, .times = 1});      // then the answer as usual
//   api.Start();
//
// A failure answers `times` times (-1: always) with `status` (with
// "Retry-After: 0"), or with `body` and 200 when `body` is set (an HTML
// page, a cut-off JSON text). Each request is recorded.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/hmac.h>

#include "support/stand_in_base.h"

namespace tutest {

// A failure of the FireEye stand-in (see FireEyeStandIn).
struct FireEyeFailure {
  int status = 0;
  std::string body;
  std::string content_type = "application/json";
  int times = -1;
};

// What the FireEye stand-in records of a request.
struct FireEyeRequest {
  std::string since, date, accept_version, app_name, hash;
};

class FireEyeStandIn : public StandInBase<FireEyeRequest, FireEyeFailure> {
 public:
  using Failure = FireEyeFailure;
  using Request = FireEyeRequest;

  FireEyeStandIn(std::string public_key, std::string private_key)
      : public_(std::move(public_key)), private_(std::move(private_key)) {
    Get("/view/iocs", [this](const httplib::Request& req, httplib::Response& res) {
      Request r{req.get_param_value("since"), req.get_header_value("Date"),
                req.get_header_value("Accept-Version"), req.get_header_value("X-App-Name"),
                req.get_header_value("X-Auth-Hash")};
      requests_.push_back(r);
      const std::string message = "/view/iocs?since=" + r.since + r.accept_version +
                                  req.get_header_value("Accept") + r.date;
      if (req.get_header_value("X-Auth") != public_ || r.hash != Hmac(message))
        return Unauthorized(res, R"({"success": false, "message": "unauthorized"})");
      if (failure_.times != 0) {
        if (failure_.times > 0) --failure_.times;
        if (!failure_.body.empty()) {
          res.set_content(failure_.body, failure_.content_type);
        } else {
          res.status = failure_.status;
          res.set_header("Retry-After", "0");
        }
        return;
      }
      if (messages_.empty()) {
        res.status = 204;
        return;
      }
      std::string body = R"({"success": true, "message": [)";
      for (size_t i = 0; i < messages_.size(); ++i) body += (i ? ", " : "") + messages_[i];
      res.set_content(body + "]}", "application/json");
    });
  }

  ~FireEyeStandIn() { Stop(); }

  void Messages(std::vector<std::string> messages) {
    std::lock_guard lock(mu_);
    messages_ = std::move(messages);
  }

 private:
  std::string Hmac(const std::string& message) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), private_.data(), static_cast<int>(private_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 15];
    }
    return out;
  }

  std::string public_, private_;
  std::vector<std::string> messages_;
};

}  // namespace tutest
