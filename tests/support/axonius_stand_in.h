// A local stand-in for the Axonius REST API on 127.0.0.1:
//   GET  /api/dashboard/discovery  -> the last cycle, has_succeeded = `discovered`
//   POST /api/devices              -> the slice [offset, offset + limit) of
//                                     `devices` with meta.page (number counted
//                                     from 1)
// Requests without the expected api-key and api-secret headers get 401;
// `fail_page` (counted from 1) is answered with 500; `page_body`, when set,
// is sent instead of every device page. Device request bodies are recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_base.h"

namespace tutest {

// Plays the paged device API for a client under test, with answers driven by one Settings value.
// The constructor registers both routes and starts serving; a test then calls Set(), runs its
// client and reads back what was recorded. Both handlers pass through Authorised() before they use
// the settings to build an answer.
class AxoniusStandIn : public StandInServer {
 public:
  struct Settings {
    std::string key = "axon-key-0123";
    std::string secret = "axon-secret-4567";
    bool discovered = true;
    nlohmann::json devices = nlohmann::json::array();
    // Page numbers start at 1, so 0 fails no page.
    int fail_page = 0;
    std::string page_body;
  };

  AxoniusStandIn() {
    Get("/api/dashboard/discovery", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the header check, so refused requests count too; bodies_ gets only requests
      // that passed it.
      ++discovery_requests_;
      if (!Authorised(req, res)) return;
      const nlohmann::json doc = {{"data",
                                   {{"type", "discovery_schema"},
                                    {"attributes",
                                     {{"adapters_fetching_status", nlohmann::json::object()},
                                      {"completed_at", "2026-12-15T06:00:00Z"},
                                      {"discovery_id", "42"},
                                      {"duration", 1200},
                                      {"has_succeeded", s_.discovered},
                                      {"is_normal_cycle", true},
                                      {"phases", nlohmann::json::array()}}}}}};
      res.set_content(doc.dump(), "application/json");
    });
    Post("/api/devices", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Authorised(req, res)) return;
      // With exceptions off, a body that is not JSON becomes a discarded value, which is still
      // recorded.
      const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      bodies_.push_back(body);
      // Checked before the paging fields are read, so page_body wins over fail_page and ignores
      // the requested slice.
      if (!s_.page_body.empty()) {
        res.set_content(s_.page_body, "application/json");
        return;
      }
      const auto& page = body["data"]["attributes"]["page"];
      const size_t offset = page["offset"].get<size_t>();
      const size_t limit = page["limit"].get<size_t>();
      // With limit 100, offset 0 is page 1 and offset 200 is page 3.
      const size_t number = offset / limit + 1;
      if (static_cast<int>(number) == s_.fail_page) {
        res.status = 500;
        res.set_content(R"({"errors":["internal"]})", "application/json");
        return;
      }
      nlohmann::json data = nlohmann::json::array();
      // The last page may be short, and an offset at or past the end gives an empty list with a
      // normal answer.
      for (size_t i = offset; i < offset + limit && i < s_.devices.size(); ++i)
        data.push_back({{"type", "entities_schema"}, {"attributes", s_.devices[i]}});
      // Rounds up: 5 devices with limit 2 give (5 + 1) / 2 = 3 pages; no devices give 0.
      const size_t pages = (s_.devices.size() + limit - 1) / limit;
      const nlohmann::json doc = {{"data", data},
                                  {"meta",
                                   {{"page",
                                     {{"size", data.size()},
                                      {"totalResources", s_.devices.size()},
                                      {"number", number},
                                      {"totalPages", pages}}}}}};
      res.set_content(doc.dump(), "application/json");
    });
    Start();
  }

  // Stops here because the handlers use members that are destroyed once this body ends.
  ~AxoniusStandIn() { Stop(); }

  // Replaces the settings as a whole, so fields left out of `s` return to their defaults, and
  // restarts both records from empty.
  void Set(Settings s) {
    std::lock_guard lock(mu_);
    s_ = std::move(s);
    bodies_.clear();
    discovery_requests_ = 0;
  }
  std::vector<nlohmann::json> bodies() { return Read(bodies_); }
  int discovery_requests() { return Read(discovery_requests_); }

 private:
  // Also requires an Accept header of exactly application/json. On a mismatch it has already
  // written the 401, so the caller just returns.
  bool Authorised(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("api-key") == s_.key &&
        req.get_header_value("api-secret") == s_.secret &&
        req.get_header_value("Accept") == "application/json")
      return true;
    Unauthorized(res, R"({"errors":["unauthorized"]})");
    return false;
  }

  Settings s_;
  std::vector<nlohmann::json> bodies_;
  int discovery_requests_ = 0;
};

}  // namespace tutest
