// A stand-in for the HTTPS management API of appliance sensors, on
// 127.0.0.1 with a self-signed certificate made for the test (clients use
// ignore_tls). Every sensor account is told apart by its basic-auth user
// name; each can be given its own behaviour.
//
//   tutest::ApplianceStandIn api;
//   api.Set("s1", {.status = 202, .polls = 3});   // accept, then 3 polls
//   api.Start();
//   sensor.IP = api.Host();                       // "127.0.0.1:<port>"
//   ... push ...
//   api.Uploads()                                 // what arrived, with times
//
// Uploads are PUT requests with a multipart form; each is recorded with its
// path, query, credentials, form parts and the times its handler started
// and ended (steady clock), so tests can check order and concurrency without
// sleeping. Polls of the Location URLs given with 202 are counted per user.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tutest {

class ApplianceStandIn {
 public:
  using Clock = std::chrono::steady_clock;

  struct Behaviour {
    int status = 200;       // answer to an upload: 200, 202 or any error status
    std::string body;       // its body
    int polls = 1;          // 202: polls answered with a new Location before the final one
    int poll_status = 200;  // the final poll's status (an error status fails the push)
    std::string poll_body = "done";
    std::chrono::milliseconds delay{0};  // pause before answering an upload
  };

  struct Part {
    std::string name;
    std::string filename;
    std::string content;
  };

  struct Upload {
    std::string user;
    std::string password;
    std::string path;
    std::multimap<std::string, std::string> query;
    std::string content_type;
    std::string user_agent;
    std::vector<Part> parts;
    Clock::time_point start;
    Clock::time_point end;
  };

  ApplianceStandIn() : tls_(dir_.path()), server_(tls_) {
    // Enough handler threads that the server never limits how many sensors
    // are served at once.
    server_.raw().new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.raw().Put(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      OnUpload(req, res);
    });
    server_.raw().Get(
        R"(/status/([^/]+)/(\d+))",
        [this](const httplib::Request& req, httplib::Response& res) { OnPoll(req, res); });
  }

  // Handlers still running are waited for before the records go.
  ~ApplianceStandIn() { server_.Stop(); }
  ApplianceStandIn(const ApplianceStandIn&) = delete;
  ApplianceStandIn& operator=(const ApplianceStandIn&) = delete;

  void Set(const std::string& user, Behaviour b) {
    std::lock_guard lock(mu_);
    behaviours_[user] = std::move(b);
  }
  void Start() { server_.Start(); }
  void Stop() { server_.Stop(); }

  // The sensor `ip` that reaches this stand-in.
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  std::vector<Upload> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<Upload> UploadsOf(const std::string& user) const {
    std::vector<Upload> out;
    for (auto& u : Uploads()) {
      if (u.user == user) out.push_back(u);
    }
    return out;
  }
  int Polls(const std::string& user) const {
    std::lock_guard lock(mu_);
    auto it = polls_.find(user);
    return it == polls_.end() ? 0 : it->second;
  }

 private:
  static std::pair<std::string, std::string> BasicAuth(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Basic ")) return {};
    const std::string b64 = auth.substr(6);
    std::string decoded(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0) return {};
    n -= static_cast<int>(std::count(b64.begin(), b64.end(), '='));
    decoded.resize(static_cast<size_t>(std::max(n, 0)));
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return {decoded, ""};
    return {decoded.substr(0, colon), decoded.substr(colon + 1)};
  }

  Behaviour Of(const std::string& user) {
    std::lock_guard lock(mu_);
    auto it = behaviours_.find(user);
    return it == behaviours_.end() ? Behaviour{} : it->second;
  }

  void OnUpload(const httplib::Request& req, httplib::Response& res) {
    Upload u;
    u.start = Clock::now();
    std::tie(u.user, u.password) = BasicAuth(req);
    u.path = req.path;
    for (const auto& [k, v] : req.params) u.query.emplace(k, v);
    u.content_type = req.get_header_value("Content-Type");
    u.user_agent = req.get_header_value("User-Agent");
    for (const auto& [name, file] : req.files)
      u.parts.push_back({name, file.filename, file.content});
    const Behaviour b = Of(u.user);
    if (b.delay.count() > 0) std::this_thread::sleep_for(b.delay);
    res.status = b.status;
    if (b.status == 202)
      res.set_header("Location", server_.Url("/status/" + u.user + "/" + std::to_string(b.polls)));
    res.set_content(b.body, "text/plain");
    u.end = Clock::now();
    std::lock_guard lock(mu_);
    uploads_.push_back(std::move(u));
  }

  void OnPoll(const httplib::Request& req, httplib::Response& res) {
    const std::string user = req.matches[1];
    const int left = std::stoi(req.matches[2]);
    {
      std::lock_guard lock(mu_);
      ++polls_[user];
    }
    if (BasicAuth(req).first != user) {
      res.status = 401;
      return;
    }
    const Behaviour b = Of(user);
    if (left > 1) {
      res.status = 202;
      res.set_header("Location", server_.Url("/status/" + user + "/" + std::to_string(left - 1)));
      return;
    }
    res.status = b.poll_status;
    res.set_content(b.poll_body, "text/plain");
  }

  TempDir dir_;
  TlsFiles tls_;
  LocalServer server_;
  mutable std::mutex mu_;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, int> polls_;
  std::vector<Upload> uploads_;
};

}  // namespace tutest
