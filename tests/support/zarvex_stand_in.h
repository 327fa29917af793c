// Runs the Node stand-in of the Zarvex management server
// (tests/support/zarvex_stand_in/server.mjs) for one test: HTTPS on
// 127.0.0.1 with a certificate made for the test (clients use ignore_tls).
// Its GraphQL endpoint validates every document against the server's
// schema, so a malformed query fails the test that sent it.
//
//   TU_REQUIRE_ZARVEX_STAND_IN(zarvex);   // skips when Node is missing
//   zarvex.Setup(R"({"version":"28.3", "sensorPolicies":[...]})");
//   cfg.IP = zarvex.Host();
//   ... push ...
//   nlohmann::json state = zarvex.State();   // what the server now holds
//
// The packages the stand-in needs are installed by scripts/install-deps.sh;
// without them the test fails saying so.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/download.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace tutest {

// The `node` program on PATH, or nullopt.
inline std::optional<std::filesystem::path> FindNode() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path p = std::filesystem::path(dir) / "node";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

class ZarvexStandIn {
 public:
  ZarvexStandIn() : tls_(dir_.path()) {}
  ~ZarvexStandIn() { Stop(); }
  ZarvexStandIn(const ZarvexStandIn&) = delete;
  ZarvexStandIn& operator=(const ZarvexStandIn&) = delete;

  static std::filesystem::path Folder() {
    return std::filesystem::path(TU_SOURCE_DIR) / "tests/support/zarvex_stand_in";
  }

  // Starts the server; returns false (with `why`) when Node is missing, and
  // fails the test when the server does not come up.
  bool Start(std::string& why) {
    auto node = FindNode();
    if (!node) {
      why = "Node.js (node) is not installed; the Zarvex stand-in cannot run";
      return false;
    }
    if (!std::filesystem::exists(Folder() / "node_modules/graphql-yoga")) {
      ADD_FAILURE()
          << "the Zarvex stand-in's npm packages are missing: run scripts/install-deps.sh";
      return false;
    }
    const std::filesystem::path out = dir_ / "stand-in.out";
    const std::filesystem::path err = dir_ / "stand-in.err";
    const std::string script = (Folder() / "server.mjs").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      ::execl(node->c_str(), "node", script.c_str(), tls_.cert().c_str(), tls_.key().c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(out);
      std::string word;
      int port = 0;
      if (in >> word >> port && word == "port") port_ = port;
    }
    if (port_ == 0) {
      std::ifstream in(err);
      std::stringstream ss;
      ss << in.rdbuf();
      ADD_FAILURE() << "the Zarvex stand-in did not start: " << ss.str();
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // "127.0.0.1:<port>", the `ip` of a zarvex section.
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Replaces the server's configuration and state (see server.mjs).
  void Setup(const nlohmann::json& config) {
    auto r = Control("POST", "/_setup", config.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Everything the server holds and every request it recorded.
  nlohmann::json State() {
    auto r = Control("GET", "/_state", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

 private:
  helpers::HttpResponse Control(const std::string& method, const std::string& path,
                                const std::string& body) {
    helpers::ClientOptions options;
    options.verify_tls = false;
    helpers::HttpClient client(options);
    helpers::HttpRequest req;
    req.method = method;
    req.url = "https://" + Host() + path;
    req.body = body;
    req.headers.push_back({"Content-Type", "application/json"});
    auto r = client.Do(req);
    if (!r) {
      ADD_FAILURE() << "stand-in control request failed: " << r.error().What();
      return {};
    }
    return *r;
  }

  TempDir dir_;
  TlsFiles tls_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tutest

// Declares `name`, a running stand-in; skips the test when Node is missing.
#define TU_REQUIRE_ZARVEX_STAND_IN(name)       \
  ::tutest::ZarvexStandIn name;                \
  do {                                         \
    std::string why_;                          \
    if (!name.Start(why_)) {                   \
      if (!why_.empty()) GTEST_SKIP() << why_; \
      return;                                  \
    }                                          \
  } while (0)
