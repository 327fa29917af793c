// The web server on a loopback port of a private root, with a test
// certificate and a stand-in of the internal authorization service, for the
// web server's tests.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/curl_tool.h"
#include "support/http_server.h"
#include "support/private_root.h"
#include "webserver/webserver.h"

namespace webtest {

// Accepts the token "good-token" with the public key "key-a" and refuses
// everything else as the real service does (400, "Invalid Token"). Keeps the
// headers of the last request it got.
class AuthStandIn {
 public:
  AuthStandIn() {
    server_.Get("/auth", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      last_ = req.headers;
      ++calls_;
      if (answer_garbage_) {
        res.set_content("<html>no</html>", "text/html");
        return;
      }
      if (req.get_header_value("Authorization") == "Bearer good-token" &&
          req.get_header_value("Public-Key") == "key-a") {
        res.set_content(R"({"valid-token":true,"Token":"","Role":"admin","error":""})",
                        "application/json");
        return;
      }
      res.status = 400;
      res.set_content(R"({"valid-token":false,"Token":"","Role":"","error":"Invalid Token"})",
                      "application/json");
    });
    server_.Start();
  }
  std::string Url() const { return server_.Url("/auth"); }
  std::string LastHeader(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = last_.find(name);
    return it == last_.end() ? "" : it->second;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void AnswerGarbage(bool on) {
    std::lock_guard lock(mu_);
    answer_garbage_ = on;
  }
  void Stop() { server_.Stop(); }

 private:
  tutest::LocalServer server_;
  std::mutex mu_;
  httplib::Headers last_;
  int calls_ = 0;
  bool answer_garbage_ = false;
};

// A private root with a published file, a documentation page and a
// recommended file, and the server answering on it over HTTPS.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tutest::WriteFile(root_ / "var/tessarine-update/files/lab/suricata-rulesets/suricata.rules",
                      "alert ip any any -> any any (msg:\"x\"; sid:1;)\n");
    tutest::WriteFile(root_ / "srv/tessarine-update/docs/html/index.html", "<p>guide</p>\n");
    tutest::WriteFile(root_ / "opt/tessarine-update/tessarine-recommended/disable.conf",
                      "# noisy rules\n1:2000\n");
    tutest::WriteFile(root_ / "outside/secret.txt", "TOP-SECRET\n");
    // Start-up creates the configuration folder; the server expects it.
    std::filesystem::create_directories(tu::GetPaths().EtcDir());
    Start(Defaults());
  }
  void TearDown() override { StopServer(); }

  webserver::Settings Defaults() {
    webserver::Settings s;
    s.tls = true;
    s.cert = tls_.cert().string();
    s.key = tls_.key().string();
    s.port = 0;
    s.host = "127.0.0.1";
    s.auth_url = auth_.Url();
    s.threads = 8;
    return s;
  }
  void Start(const webserver::Settings& settings) {
    auto opened = webserver::Server::Open(settings);
    ASSERT_TRUE(opened) << opened.error().What();
    server_ = std::move(*opened);
    thread_ = std::thread([this] { (void)server_->Serve(); });
    // The socket is bound: requests queue until the loop takes them.
  }
  void StopServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  tutest::CurlAnswer Send(tutest::CurlRequest request) {
    if (request.url.starts_with("/")) request.url = Url(request.url);
    request.ca_file = tls_.cert();
    return tutest::Curl(request, scratch_.path());
  }
  tutest::CurlAnswer Get(const std::string& path) { return Send({.url = path}); }
  // A request that carries the token the stand-in accepts.
  tutest::CurlAnswer Authorized(const std::string& method, const std::string& path) {
    return Send({.method = method,
                 .url = path,
                 .headers = {"Authorization: Bearer good-token", "Public-Key: key-a"}});
  }

  tutest::PrivateRoot root_;
  tutest::TempDir scratch_;
  tutest::TlsFiles tls_{scratch_.path()};
  AuthStandIn auth_;
  std::unique_ptr<webserver::Server> server_;
  std::thread thread_;
};

}  // namespace webtest
