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
#include "support/temp_dir.h"
#include "support/zarvex_stand_in.h"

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
    const std::filesystem::path out = dir_.path() / "stand-in.out";
    const std::filesystem::path err = dir_.path() / "stand-in.err";
    std::vector<std::string> args = {"node", (Folder() / "server.mjs").string(),
                                     (dir_.path() / "data").string(), bucket};
    for (const auto& [key, file] : objects) args.push_back(key + "=" + file.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      ::execv(node->c_str(), argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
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
      ADD_FAILURE() << "the S3 stand-in did not start: " << ss.str();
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
  pid_t pid_ = -1;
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
