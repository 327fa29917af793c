// Shared set-up of the user tests: a private root with a known user-secret
// key and two users, alice (admin) and bob (viewer), each with a known
// signing secret; the authorization service on a free loopback port; and
// tokens built here with OpenSSL, independently of the code under test.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/paths.h"
#include "support/temp_dir.h"
#include "users/auth_service.h"
#include "users/password.h"
#include "users/user_db.h"

namespace userstest {

namespace fs = std::filesystem;

inline constexpr std::string_view kUserSecretKeyHex =
    "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Unpadded base64url.
inline std::string B64Url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

inline std::string B64UrlDecode(std::string_view text) {
  std::string std(text);
  for (char& c : std) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (std.size() % 4 != 0) std += '=';
  std::string out(std.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(std.data()),
                          static_cast<int>(std.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n) - (text.size() % 4 == 2 ? 2 : text.size() % 4 == 3 ? 1 : 0));
  return out;
}

inline int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The claims the program issues, valid for the next hour.
inline nlohmann::json Claims(uint64_t user_id, std::string_view role,
                             int64_t exp = NowSeconds() + 3600) {
  return {{"role", role}, {"user-id", user_id}, {"iss", "Tessarine-update"}, {"exp", exp}};
}

// The base64url HMAC of `signed_part` (`md` EVP_sha256 for HS256).
inline std::string HmacSignature(std::string_view signed_part, std::string_view secret,
                                 const EVP_MD* md = EVP_sha256()) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &len);
  return B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

// header.payload signed with HMAC.
inline std::string HmacToken(const nlohmann::json& header, const nlohmann::json& payload,
                             std::string_view secret, const EVP_MD* md = EVP_sha256()) {
  std::string signed_part = B64Url(header.dump()) + "." + B64Url(payload.dump());
  return signed_part + "." + HmacSignature(signed_part, secret, md);
}

// A genuine RS256 token under a fresh RSA key.
inline std::string RsaToken(const nlohmann::json& payload) {
  std::string signed_part = B64Url(nlohmann::json{{"alg", "RS256"}, {"typ", "JWT"}}.dump()) + "." +
                            B64Url(payload.dump());
  EVP_PKEY* key = EVP_RSA_gen(2048);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signed_part.data()),
                 signed_part.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return signed_part + "." + B64Url(sig);
}

struct TestUser {
  users::User user;
  std::string password;
  std::string secret;
};

// A private root with the user-secret key and the users alice and bob.
class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "etc/tessarine-update");
    tu::SetPaths(tu::Paths(root_.path()));
    tutest::WriteFile(tu::GetPaths().UserSecretKeyFile(), kUserSecretKeyHex);
    alice_ = AddUser("alice", "admin", "alice password", "alice's signing secret");
    bob_ = AddUser("bob", "viewer", "bob password", "bob's signing secret");
  }
  void TearDown() override { tu::SetPaths(previous_); }

  TestUser AddUser(std::string name, std::string role, std::string password, std::string secret) {
    auto key = encryption::ReadKeyFile(tu::GetPaths().UserSecretKeyFile());
    EXPECT_TRUE(key);
    TestUser t;
    t.password = std::move(password);
    t.secret = std::move(secret);
    t.user.Name = name;
    t.user.Role = std::move(role);
    t.user.PasswordHash = users::HashPassword(t.password, 4).value();
    t.user.PublicKey = name + "-public-key";
    t.user.EncryptedSecretKey = encryption::EncryptWithKey(*key, t.secret).value();
    auto db = users::GetDB();
    EXPECT_TRUE(db) << db.error().What();
    auto st = (*db)->Add(t.user);
    EXPECT_TRUE(st) << st.error().What();
    return t;
  }

  tu::Paths previous_ = tu::GetPaths();
  tutest::TempDir root_;
  TestUser alice_;
  TestUser bob_;
};

// The authorization service on 127.0.0.1 and a free port, for one test.
class AuthService {
 public:
  AuthService() {
    std::promise<int> bound;
    auto port = bound.get_future();
    thread_ = std::thread([this, &bound] {
      bool told = false;
      status_ = users::AuthRouter(server_, "127.0.0.1", 0, [&](int p) {
        told = true;
        bound.set_value(p);
      });
      if (!told) bound.set_value(-1);
      ended_ = true;
    });
    // The socket listens once the port is known: connections wait in its
    // backlog until the accept loop runs.
    port_ = port.get();
  }
  ~AuthService() {
    // A stop before the accept loop runs is dropped by httplib.
    while (!server_.is_running() && !ended_) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

  // GET /auth with the given headers.
  httplib::Result Get(const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get("/auth", headers);
  }

 private:
  httplib::Server server_;
  tu::Status status_;
  int port_ = -1;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace userstest
