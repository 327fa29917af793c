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
#include "support/node_process.h"
#include "support/temp_dir.h"

namespace tutest {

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
    std::string failure;
    port_ = process_.Start(
        *node, {(Folder() / "server.mjs").string(), tls_.cert().string(), tls_.key().string()},
        dir_.path(), std::chrono::seconds(10), failure);
    if (port_ == 0) {
      ADD_FAILURE() << "the Zarvex stand-in did not start: " << failure;
      return false;
    }
    return true;
  }

  void Stop() { process_.Stop(); }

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
  NodeProcess process_;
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
