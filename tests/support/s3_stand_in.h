// Runs the local S3 stand-in (tests/support/s3/server.mjs: s3rver, which
// checks signatures and expiry) for one test, on 127.0.0.1, with one bucket
// holding the objects given to Start. Credentials: S3RVER / S3RVER.
//
//   TU_REQUIRE_S3_STAND_IN(s3, "poc", {{"lab/intel-files/intel.dat", file}});
//   std::string endpoint = s3.Endpoint();   // "http://127.0.0.1:<port>"
//   s3.Put("poc", "lab/yara-rules/yara_rules.yar", bytes);   // later objects
//
// The npm packages are installed by scripts/install-deps.sh; without Node
// or without them the test skips, saying why.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/download.h"
#include "support/node_process.h"
#include "support/temp_dir.h"

namespace tutest {

inline constexpr char kS3AccessKey[] = "S3RVER";
inline constexpr char kS3SecretKey[] = "S3RVER";

class S3StandIn {
 public:
  S3StandIn() = default;
  ~S3StandIn() { Stop(); }
  S3StandIn(const S3StandIn&) = delete;
  S3StandIn& operator=(const S3StandIn&) = delete;

  static std::filesystem::path Folder() {
    return std::filesystem::path(TU_SOURCE_DIR) / "tests/support/s3";
  }

  // Starts s3rver with `bucket` holding each (key, file). Returns false with
  // `why` when it cannot run here (the caller skips), false without `why`
  // after failing the test when it did not come up.
  bool Start(const std::string& bucket,
             const std::vector<std::pair<std::string, std::filesystem::path>>& objects,
             std::string& why) {
    auto node = FindNode();
    if (!node) {
      why = "Node.js (node) is not installed; the S3 stand-in cannot run";
      return false;
    }
    if (!std::filesystem::exists(Folder() / "node_modules/s3rver")) {
      why =
          "the S3 stand-in's npm packages are missing (tests/support/s3/node_modules): run "
          "scripts/install-deps.sh";
      return false;
    }
    std::vector<std::string> args = {(Folder() / "server.mjs").string(),
                                     (dir_.path() / "data").string(), bucket};
    for (const auto& [key, file] : objects) args.push_back(key + "=" + file.string());
    std::string failure;
    port_ = process_.Start(*node, std::move(args), dir_.path(), std::chrono::seconds(30), failure);
    if (port_ == 0) {
      ADD_FAILURE() << "the S3 stand-in did not start: " << failure;
      return false;
    }
    return true;
  }

  void Stop() { process_.Stop(); }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Places an object in `bucket` (unsigned requests are served as anonymous
  // ones), as an operator's upload would; fails the test when refused.
  void Put(const std::string& bucket, const std::string& key, const std::string& bytes) {
    helpers::HttpClient client;
    helpers::HttpRequest request;
    request.method = "PUT";
    request.url = Endpoint() + "/" + bucket + "/" + key;
    request.body = bytes;
    auto answer = client.Do(request);
    ASSERT_TRUE(answer) << answer.error().What();
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

 private:
  TempDir dir_;
  NodeProcess process_;
  int port_ = 0;
};

}  // namespace tutest

// Declares `name`, a running stand-in with `bucket` and `objects`; skips the
// test when it cannot run here.
#define TU_REQUIRE_S3_STAND_IN(name, bucket, ...) \
  ::tutest::S3StandIn name;                       \
  do {                                            \
    std::string why_;                             \
    if (!name.Start(bucket, __VA_ARGS__, why_)) { \
      if (!why_.empty()) GTEST_SKIP() << why_;    \
      return;                                     \
    }                                             \
  } while (0)
