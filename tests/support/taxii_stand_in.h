// A TAXII 2.1 server for tests, on 127.0.0.1: discovery at /taxii2/ listing
// its API roots as "/taxii2/<root>/", each root's collections at
// /taxii2/<root>/collections/, and a collection's objects at
// /taxii2/<root>/collections/<id>/objects/ in pages of `limit` objects
// ("more" and "next", the next page's offset as text).
//
//   tutest::TaxiiStandIn taxii;
//   taxii.AddCollection("api1", "c1", "Indicators");
//   taxii.SetObjects("c1", {obj1, obj2, obj3});
//   cfg.TAXIIServerURL = taxii.DiscoveryUrl();
//
// Every request must carry the configured bearer token or basic credentials
// (401 otherwise). Failures can be scripted: after `after` more object
// requests, the next `times` answer `status`
// (Fail({.status = 429, .times = 1})), and any request can be answered with a
// fixed body and content type. The object requests' query parameters are
// recorded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_base.h"

namespace tutest {

// A failure of the TAXII stand-in's object requests (see TaxiiStandIn).
struct TaxiiFailure {
  int status = 0;
  int times = 0;
  int after = 0;
};

class TaxiiStandIn : public StandInBase<httplib::Params, TaxiiFailure> {
 public:
  static constexpr const char* kMediaType = "application/taxii+json;version=2.1";

  TaxiiStandIn() {
    Get("/taxii2/", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Admit(req, res)) return;
      nlohmann::json roots = nlohmann::json::array();
      for (const std::string& root : roots_) roots.push_back("/taxii2/" + root + "/");
      Answer(res, {{"title", "stand-in"}, {"api_roots", roots}});
    });
    Get(R"(/taxii2/([^/]+)/collections/)",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!Admit(req, res)) return;
          nlohmann::json list = nlohmann::json::array();
          for (const Collection& c : collections_)
            if (c.root == req.matches[1].str())
              list.push_back({{"id", c.id}, {"title", c.title}, {"can_read", c.can_read}});
          Answer(res, {{"collections", list}});
        });
    Get(R"(/taxii2/([^/]+)/collections/([^/]+)/objects/)",
        [this](const httplib::Request& req, httplib::Response& res) {
          requests_.push_back(req.params);
          if (!Admit(req, res)) return;
          if (failure_.after > 0) {
            --failure_.after;
          } else if (failure_.times > 0) {
            --failure_.times;
            res.status = failure_.status;
            res.set_content("slow down", "text/plain");
            return;
          }
          const std::string id = req.matches[2].str();
          const auto& all = objects_[id];
          size_t limit = std::stoul(req.get_param_value("limit"));
          size_t offset = req.has_param("next") ? std::stoul(req.get_param_value("next")) : 0;
          nlohmann::json page = nlohmann::json::array();
          for (size_t i = offset; i < all.size() && i < offset + limit; ++i) page.push_back(all[i]);
          nlohmann::json body = {{"more", offset + limit < all.size()}};
          if (!page.empty()) body["objects"] = page;
          if (offset + limit < all.size()) body["next"] = std::to_string(offset + limit);
          Answer(res, body);
        });
    Start();
  }
  ~TaxiiStandIn() { Stop(); }

  // The discovery URL (ends in "/taxii2/").
  std::string DiscoveryUrl() const { return Url("/taxii2/"); }

  void RequireToken(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  void RequireBasic(std::string user, std::string password) {
    std::lock_guard lock(mu_);
    user_ = std::move(user);
    password_ = std::move(password);
  }
  // Adds the collection (and its root, when new) in the order given.
  void AddCollection(std::string root, std::string id, std::string title, bool can_read = true) {
    std::lock_guard lock(mu_);
    if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
    collections_.push_back({root, std::move(id), std::move(title), can_read});
  }
  void SetObjects(const std::string& id, std::vector<nlohmann::json> objects) {
    std::lock_guard lock(mu_);
    objects_[id] = std::move(objects);
  }
  // From now on every answer is this body with this content type (after
  // authentication); an empty content type restores the real answers.
  void AnswerRaw(std::string body, std::string content_type) {
    std::lock_guard lock(mu_);
    raw_ = {std::move(body), std::move(content_type)};
  }

 private:
  struct Collection {
    std::string root, id, title;
    bool can_read = true;
  };

  static std::string Base64(const std::string& in) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      uint32_t n = uint32_t(uint8_t(in[i])) << 16;
      if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
      if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
      out += kDigits[(n >> 18) & 63];
      out += kDigits[(n >> 12) & 63];
      out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kDigits[n & 63] : '=';
    }
    return out;
  }

  bool Admit(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    bool ok = false;
    if (!token_.empty()) ok = auth == "Bearer " + token_;
    if (!user_.empty()) ok = ok || auth == "Basic " + Base64(user_ + ":" + password_);
    if (token_.empty() && user_.empty()) ok = true;
    if (!ok) Unauthorized(res, R"({"title":"unauthorized"})", kMediaType);
    return ok;
  }

  void Answer(httplib::Response& res, const nlohmann::json& body) {
    if (!raw_.Send(res)) res.set_content(body.dump(), kMediaType);
  }

  std::string token_, user_, password_;
  std::vector<std::string> roots_;
  std::vector<Collection> collections_;
  std::map<std::string, std::vector<nlohmann::json>> objects_;
  RawAnswer raw_;
};

}  // namespace tutest
