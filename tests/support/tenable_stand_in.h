// Local stand-ins for the two Tenable APIs, on 127.0.0.1 and a free port.
//
// TenableIOStandIn serves the vulnerability export API over HTTP:
//   POST /vulns/export                  -> {"export_uuid": "<id>"}
//   GET  /vulns/export/<id>/status      -> the next of `statuses` (the last
//                                          one repeats), with the chunk list
//   GET  /vulns/export/<id>/chunks/<n>  -> chunks[n - 1] as sent
// Requests without the expected X-ApiKeys value get 401. `initiate_status`,
// `status_code` and `chunk_status` make those answers fail (chunk_status only
// the first `chunk_failures` chunk requests when that is not -1).
//
// TenableSCStandIn serves POST /rest/analysis over HTTPS (a self-signed
// certificate): the slice [startOffset, endOffset) of `results`, with
// `total` as response.totalRecords (the result count when negative).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_base.h"

namespace tutest {

// Both servers register their handlers, start listening inside the constructor and then answer
// from a Settings value that a test swaps with Set(). Handlers run under the lock inherited from
// StandInServer; the accessors copy recorded state out under the same lock, so a test can read it
// while requests arrive. The export server is stateful: a client posts an export, polls its
// status, then fetches chunks, and the poll and chunk counters decide which scripted answer comes
// next. The analysis server keeps no position, since each request names its own slice of the
// results.
class TenableIOStandIn : public StandInServer {
 public:
  struct Settings {
    std::string keys = "accessKey=AK; secretKey=SK";
    std::string export_id = "0f1e2d3c-aaaa-bbbb-cccc-000000000001";
    // Needs at least one entry, because the status handler indexes it with size() - 1 as the upper
    // bound.
    std::vector<std::string> statuses = {"FINISHED"};
    std::vector<std::string> chunks;  // JSON array texts, numbered from 1
    bool all_empty = false;           // FINISHED with no chunks available
    int initiate_status = 200;
    int status_code = 200;
    int chunk_status = 200;
    int chunk_failures = -1;  // how many chunk requests get chunk_status; -1: all
  };

  TenableIOStandIn() {
    Post("/vulns/export", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the key check, so initiates() and last_body() also cover requests that are
      // answered with 401.
      ++initiates_;
      last_body_ = req.body;
      last_content_type_ = req.get_header_value("Content-Type");
      if (!Authorised(req, res)) return;
      if (s_.initiate_status != 200) {
        res.status = s_.initiate_status;
        res.set_content("{\"error\":\"Invalid filter\"}", "application/json");
        return;
      }
      res.set_content(nlohmann::json{{"export_uuid", s_.export_id}}.dump(), "application/json");
    });
    Get(R"(/vulns/export/([^/]+)/status)",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!Authorised(req, res)) return;
          // A failed status request returns before polls_ moves, so it uses up no entry of
          // statuses. A wrong id gives 404 unless status_code is itself an error, which then wins.
          if (req.matches[1] != s_.export_id || s_.status_code != 200) {
            res.status = s_.status_code != 200 ? s_.status_code : 404;
            res.set_content("{\"error\":\"no such export\"}", "application/json");
            return;
          }
          // With statuses {"QUEUED", "FINISHED"}, polls 0, 1 and 2 pick indexes 0, 1 and 1.
          const size_t i = std::min(polls_, s_.statuses.size() - 1);
          ++polls_;
          nlohmann::json chunks = nlohmann::json::array();
          if (!s_.all_empty)
            for (size_t n = 1; n <= s_.chunks.size(); ++n) chunks.push_back(n);
          const auto count = static_cast<int64_t>(s_.chunks.size());
          nlohmann::json doc = {
              {"uuid", s_.export_id},
              {"status", s_.statuses[i]},
              {"chunks_available", chunks},
              {"chunks_failed", nlohmann::json::array()},
              {"chunks_cancelled", nlohmann::json::array()},
              {"total_chunks", s_.all_empty ? 3 : count},
              {"chunks_available_count", s_.all_empty ? 0 : count},
              {"empty_chunks_count", s_.all_empty ? 3 : 0},
              {"finished_chunks", count},
              {"num_assets_per_chunk", 5000},
              {"created", 1700000000000},
          };
          res.set_content(doc.dump(), "application/json");
        });
    Get(R"(/vulns/export/([^/]+)/chunks/(\d+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!Authorised(req, res)) return;
          chunk_accept_ = req.get_header_value("Accept");
          const size_t n = std::stoul(req.matches[2]);
          // Recorded before the failure test below, which relies on the size already including
          // this request. Refused and out-of-range chunk numbers are therefore listed too.
          chunk_requests_.push_back(n);
          // The failures are counted over all chunk requests, not per chunk: with chunk_failures =
          // 2, the first two requests fail whatever their number and the third is served.
          if (s_.chunk_status != 200 &&
              (s_.chunk_failures < 0 ||
               chunk_requests_.size() <= static_cast<size_t>(s_.chunk_failures))) {
            res.status = s_.chunk_status;
            res.set_content("{\"error\":\"chunk unavailable\"}", "application/json");
            return;
          }
          // Zero must be turned away here, since chunks[n - 1] would wrap around to a huge index.
          if (req.matches[1] != s_.export_id || n == 0 || n > s_.chunks.size()) {
            res.status = 404;
            return;
          }
          res.set_content(s_.chunks[n - 1], "application/octet-stream");
        });
    // Comes last so that no request arrives before the patterns are registered.
    Start();
  }

  ~TenableIOStandIn() { Stop(); }

  // Clearing polls_ restarts the status sequence at its first entry, and clearing chunk_requests_
  // restarts the chunk_failures count. The initiate count and the last recorded headers and body
  // carry over.
  void Set(Settings s) {
    std::lock_guard lock(mu_);
    s_ = std::move(s);
    polls_ = 0;
    chunk_requests_.clear();
  }
  int initiates() { return Read(initiates_); }
  size_t polls() { return Read(polls_); }
  std::vector<size_t> chunk_requests() { return Read(chunk_requests_); }
  std::string last_body() { return Read(last_body_); }
  std::string last_content_type() { return Read(last_content_type_); }
  std::string chunk_accept() { return Read(chunk_accept_); }

 private:
  // Compares the whole header text, spacing included. It is called from handlers that already hold
  // mu_, so it reads s_ directly; going through Read() would lock the same non-recursive mutex
  // twice.
  bool Authorised(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-ApiKeys") == s_.keys) return true;
    Unauthorized(res, "{\"error\":\"Invalid credentials\"}");
    return false;
  }

  Settings s_;
  size_t polls_ = 0;
  int initiates_ = 0;
  std::vector<size_t> chunk_requests_;
  std::string last_body_;
  std::string last_content_type_;
  std::string chunk_accept_;
};

class TenableSCStandIn : public StandInServer {
 public:
  struct Settings {
    std::string keys = "accessKey=AK; secretKey=SK";
    std::vector<nlohmann::json> results;  // the server's records, in order
    int64_t total = -1;                   // totalRecords; -1: results.size()
    int status = 200;                     // another status: answered with an error body
    std::string body;                     // when set: sent instead of the answer
  };

  explicit TenableSCStandIn(const std::filesystem::path& dir) : StandInServer(TlsFiles(dir)) {
    Post("/rest/analysis", [this](const httplib::Request& req, httplib::Response& res) {
      user_agent_ = req.get_header_value("User-Agent");
      if (req.get_header_value("x-apikey") != s_.keys) {
        res.status = 403;
        res.set_content("{\"error_msg\":\"Invalid API key\"}", "application/json");
        return;
      }
      // Parsing with exceptions off turns malformed text into a discarded value, which is still
      // recorded.
      const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      requests_.push_back(body);
      if (s_.status != 200) {
        res.status = s_.status;
        res.set_content("{\"error_msg\":\"refused\"}", "application/json");
        return;
      }
      // Reached only while status is 200, so an error status takes precedence over a fixed body.
      if (!s_.body.empty()) {
        res.set_content(s_.body, "application/json");
        return;
      }
      // Both offsets must be present as numbers, but only for a real page: the scripted answers
      // have returned by now.
      const auto start = body["query"]["startOffset"].get<int64_t>();
      const auto end = body["query"]["endOffset"].get<int64_t>();
      nlohmann::json page = nlohmann::json::array();
      // The end is exclusive and clipped to the data: five results with offsets 3 to 10 yield
      // records 3 and 4, so returnedRecords is 2 while totalRecords stays "5", sent as text.
      for (int64_t i = start; i < end && i < static_cast<int64_t>(s_.results.size()); ++i)
        page.push_back(s_.results[static_cast<size_t>(i)]);
      const int64_t total = s_.total < 0 ? static_cast<int64_t>(s_.results.size()) : s_.total;
      const nlohmann::json answer = {{"type", "regular"},
                                     {"response",
                                      {{"totalRecords", std::to_string(total)},
                                       {"returnedRecords", page.size()},
                                       {"results", page}}}};
      res.set_content(answer.dump(), "application/json");
    });
    Start();
  }

  ~TenableSCStandIn() { Stop(); }

  void Set(Settings s) {
    std::lock_guard lock(mu_);
    s_ = std::move(s);
    requests_.clear();
  }
  // host:port, as the policy's address and port take it.
  std::string Address() const { return "127.0.0.1"; }
  // Searches from the right because the URL's scheme has a colon of its own; the port is what
  // follows the last one.
  int Port() const { return std::stoi(Url().substr(Url().rfind(':') + 1)); }
  std::vector<nlohmann::json> requests() { return Read(requests_); }
  std::string user_agent() { return Read(user_agent_); }

 private:
  Settings s_;
  std::vector<nlohmann::json> requests_;
  std::string user_agent_;
};

}  // namespace tutest
