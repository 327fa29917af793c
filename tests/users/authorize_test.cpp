// The authorization service over real HTTP on loopback: every way a token or
// key can be wrong, and the one way it is right.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_log.h"
#include "users/users.h"
#include "users_fixture.h"

namespace userstest {
namespace {

using nlohmann::json;

class AuthorizeTest : public UsersTest {};

// Each row differs from a good request in one respect, so its status and error text can be put
// down to that. Wrong tokens and unknown keys answer 400, while a token that cannot be taken from
// the header answers 401.
TEST_F(AuthorizeTest, TokenCases) {
  const json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  const std::string good = HmacToken(hs256, Claims(alice_.user.ID, "admin"), alice_.secret);
  json no_exp = Claims(alice_.user.ID, "admin");
  no_exp.erase("exp");
  json text_exp = Claims(alice_.user.ID, "admin");
  // The time lies an hour ahead, so only its type, text instead of a number, can be the reason for
  // refusal.
  text_exp["exp"] = std::to_string(NowSeconds() + 3600);
  json no_id = Claims(alice_.user.ID, "admin");
  no_id.erase("user-id");
  // The payload of a good viewer token swapped for one that says admin.
  const std::string bobs = HmacToken(hs256, Claims(bob_.user.ID, "viewer"), bob_.secret);
  // For a token "h.p.s" this builds "h." + new payload + ".s". The signature was computed over the
  // viewer payload, so it no longer fits the admin one.
  const std::string tampered = bobs.substr(0, bobs.find('.') + 1) +
                               B64Url(Claims(bob_.user.ID, "admin").dump()) +
                               bobs.substr(bobs.rfind('.'));
  // The final dot leaves an empty third part, so the token still has the three-part shape and is
  // refused for more than its form.
  const std::string unsigned_token = B64Url(json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." +
                                     B64Url(Claims(alice_.user.ID, "admin").dump()) + ".";

  struct Case {
    const char* what;
    std::string authorization;  // "" with `no_authorization`: header left out
    std::string public_key;
    int status;
    std::string error;  // the JSON answer's error ("" for a good token)
    bool no_authorization = false;
    bool no_public_key = false;
  };
  // The HS384 and HS512 rows are signed with alice's own secret and a matching digest, so only the
  // algorithm speaks against them. The row with bob's ID has a signature that alice's secret
  // verifies; what fails is that the ID and the public key belong to different users. In the last
  // row two spaces make the words "Bearer", "" and the token, and the empty second word is taken
  // as the token.
  const std::vector<Case> cases = {
      {"good token", "Bearer " + good, "alice-public-key", 200, ""},
      {"good token without the Bearer word", good, "alice-public-key", 200, ""},
      {"token made by the login code",
       "Bearer " + *users::GenerateJWT(bob_.secret, bob_.user.ID, "viewer"), "bob-public-key", 200,
       ""},
      {"alg none, no signature", "Bearer " + unsigned_token, "alice-public-key", 400,
       "Invalid Token"},
      {"alg none with a good HMAC",
       "Bearer " + HmacToken({{"alg", "none"}, {"typ", "JWT"}}, Claims(alice_.user.ID, "admin"),
                             alice_.secret),
       "alice-public-key", 400, "Invalid Token"},
      {"HS384",
       "Bearer " + HmacToken({{"alg", "HS384"}, {"typ", "JWT"}}, Claims(alice_.user.ID, "admin"),
                             alice_.secret, EVP_sha384()),
       "alice-public-key", 400, "Invalid Token"},
      {"HS512",
       "Bearer " + HmacToken({{"alg", "HS512"}, {"typ", "JWT"}}, Claims(alice_.user.ID, "admin"),
                             alice_.secret, EVP_sha512()),
       "alice-public-key", 400, "Invalid Token"},
      {"RS256", "Bearer " + RsaToken(Claims(alice_.user.ID, "admin")), "alice-public-key", 400,
       "Invalid Token"},
      {"signed with another secret",
       "Bearer " + HmacToken(hs256, Claims(alice_.user.ID, "admin"), bob_.secret),
       "alice-public-key", 400, "Invalid Token"},
      {"expired",
       "Bearer " +
           HmacToken(hs256, Claims(alice_.user.ID, "admin", NowSeconds() - 5), alice_.secret),
       "alice-public-key", 400, "Invalid Token"},
      {"no exp", "Bearer " + HmacToken(hs256, no_exp, alice_.secret), "alice-public-key", 400,
       "Invalid Token"},
      {"exp as text", "Bearer " + HmacToken(hs256, text_exp, alice_.secret), "alice-public-key",
       400, "Invalid Token"},
      {"no user-id", "Bearer " + HmacToken(hs256, no_id, alice_.secret), "alice-public-key", 400,
       "Invalid Token"},
      {"tampered payload", "Bearer " + tampered, "bob-public-key", 400, "Invalid Token"},
      {"alice's token with bob's key", "Bearer " + good, "bob-public-key", 400, "Invalid Token"},
      {"token for bob's ID signed with alice's secret",
       "Bearer " + HmacToken(hs256, Claims(bob_.user.ID, "admin"), alice_.secret),
       "alice-public-key", 400, "Invalid Token"},
      {"not a token", "Bearer abc.def", "alice-public-key", 400, "Invalid Token"},
      {"unknown public key", "Bearer " + good, "nobody-public-key", 400, "Secret Key Not Found"},
      {"empty token (second of three words)", "Bearer  " + good, "alice-public-key", 401,
       "Not Authorized"},
  };
  // One running service answers all rows, so a refused request must not affect the ones after it.
  AuthService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Headers headers{{"Authorization", c.authorization}, {"Public-Key", c.public_key}};
    auto res = service.Get(headers);
    // This checks only that an HTTP answer arrived; a 400 or 401 is still a result here.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // With exceptions switched off, a body that is not JSON gives a discarded value, which fails
    // the is_object check with the body shown instead of throwing.
    auto body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_EQ(body["valid-token"], c.status == 200);
    EXPECT_EQ(body["error"], c.error);
    // The role is reported only for an accepted token; a refusal carries an empty one, even if the
    // token claimed admin.
    EXPECT_EQ(body["Role"],
              c.status == 200 ? (c.public_key == "bob-public-key" ? "viewer" : "admin") : "");
    EXPECT_EQ(body["Token"], "") << "the service never echoes a token";
  }
}

// A missing header is answered with plain text, not with the JSON object that a refused token
// gets. The second case sends "x.y.z", which is no valid token, and still gets the header message,
// so both headers are required before the token is judged.
TEST_F(AuthorizeTest, MissingHeadersAnswer401WithTheirText) {
  AuthService service;
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string text;
    std::string log;
  };
  const Case cases[] = {
      {"no Authorization",
       {{"Public-Key", "alice-public-key"}},
       "missing Authorization Header",
       "[ERROR]  extracting JWT token: missing Authorization Header"},
      {"no Public-Key",
       {{"Authorization", "Bearer x.y.z"}},
       "missing Public-Key Header",
       "[ERROR]  extracting Public Key: missing Public-Key Header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case keeps the message of the first from satisfying the check of
    // the second.
    tutest::CaptureLog log;
    auto res = service.Get(c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, c.text);
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
}

TEST_F(AuthorizeTest, LogsTheCauseButNeverTheTokenOrSecret) {
  // The header claims RS256 while the signature is an HMAC. The logged cause names the method from
  // the header, so that field alone decides the refusal.
  const std::string token =
      HmacToken({{"alg", "RS256"}, {"typ", "JWT"}}, Claims(alice_.user.ID, "admin"), alice_.secret);
  const std::string good = *users::GenerateJWT(alice_.secret, alice_.user.ID, "admin");
  // Signed with alice's secret but carrying bob's ID: the signature holds under alice's key and
  // the owner check has to catch it.
  const std::string for_bob = *users::GenerateJWT(alice_.secret, bob_.user.ID, "admin");
  AuthService service;
  // Verbose and debug output are both on, so the searches for leaked text below also cover the
  // most detailed messages.
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  ASSERT_TRUE(
      service.Get({{"Authorization", "Bearer " + token}, {"Public-Key", "alice-public-key"}}));
  ASSERT_TRUE(
      service.Get({{"Authorization", "Bearer " + for_bob}, {"Public-Key", "alice-public-key"}}));
  // The token is good but the public key is unknown, which leads to the failed lookup of the
  // secret.
  ASSERT_TRUE(service.Get({{"Authorization", "Bearer " + good}, {"Public-Key", "who"}}));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[VERBOSE] Authorize endpoint hit"), std::string::npos) << text;
  EXPECT_NE(text.find("[VERBOSE] Authorize public key: alice-public-key"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] Invalid Token: unexpected signing method: RS256"), std::string::npos)
      << text;
  EXPECT_NE(
      text.find("[ERROR] Invalid Token: token was not issued to the owner of this public key"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR]  looking up Secret Key: error user not found, record not found"),
            std::string::npos)
      << text;
  // For the first token the search text starts at the last dot, which is its signature. For the
  // other two it starts at the first dot, so it covers payload and signature together.
  EXPECT_EQ(text.find(token.substr(token.rfind('.'))), std::string::npos) << text;
  EXPECT_EQ(text.find(good.substr(good.find('.'))), std::string::npos) << text;
  EXPECT_EQ(text.find(for_bob.substr(for_bob.find('.'))), std::string::npos) << text;
  EXPECT_EQ(text.find(alice_.secret), std::string::npos) << text;
}

// The service is already running when the key file is damaged, and the same service recovers once
// the file is back, so the file's state at the time of the request counts. The client gets the
// same text as for an unknown public key; only the log tells the two apart.
TEST_F(AuthorizeTest, UnreadableUserSecretKeyFailsTheRequestNotTheProcess) {
  const std::string good = *users::GenerateJWT(alice_.secret, alice_.user.ID, "admin");
  AuthService service;
  struct Case {
    const char* what;
    std::string content;  // "" removes the file
  };
  // The second content has 64 characters but not one hex digit; the third is valid hex but only
  // two bytes long.
  const Case cases[] = {{"missing", ""}, {"not hex", std::string(64, 'z')}, {"short", "abcd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key_file = tu::GetPaths().UserSecretKeyFile();
    if (c.content.empty()) {
      fs::remove(key_file);
    } else {
      tutest::WriteFile(key_file, c.content);
    }
    tutest::CaptureLog log;
    auto res =
        service.Get({{"Authorization", "Bearer " + good}, {"Public-Key", "alice-public-key"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body)["error"], "Secret Key Not Found");
    // Despite the FATAL label the process goes on, as the next case uses the same service.
    EXPECT_TRUE(log.Contains("[FATAL] fatal error: getting Secret, ")) << log.Text();
  }
  // With the key back the same service answers again.
  tutest::WriteFile(tu::GetPaths().UserSecretKeyFile(), kUserSecretKeyHex);
  auto res = service.Get({{"Authorization", "Bearer " + good}, {"Public-Key", "alice-public-key"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Eight threads send 20 requests each, 160 in all, and mix two users, so an answer built from the
// other user's row would show up as a wrong role.
TEST_F(AuthorizeTest, ConcurrentRequestsShareTheOneDatabase) {
  const std::string a = *users::GenerateJWT(alice_.secret, alice_.user.ID, "admin");
  const std::string b = *users::GenerateJWT(bob_.secret, bob_.user.ID, "viewer");
  AuthService service;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. The rest is
    // captured by reference, which holds only because all threads are joined before these locals
    // go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The sum alternates the user within a thread and between neighbouring threads: thread 0
        // starts with alice, thread 1 with bob.
        const bool alice = (t + i) % 2 == 0;
        auto res = service.Get({{"Authorization", "Bearer " + (alice ? a : b)},
                                {"Public-Key", alice ? "alice-public-key" : "bob-public-key"}});
        // The order matters: res is tested before it is dereferenced, and the body is parsed only
        // for a 200.
        if (!res || res->status != 200 ||
            json::parse(res->body)["Role"] != (alice ? "admin" : "viewer"))
          ++wrong;
      }
    });
  }
  // The counter is final only after every thread has been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(AuthorizeTest, RouterReportsAnAddressItCannotListenOn) {
  // A loopback port held by a listening socket without SO_REUSEPORT cannot
  // be bound again, even by a server that asks for port sharing.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialization, so the system picks a free one and no fixed
  // port number can clash.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  // getsockname reads the buffer size from len and writes back the actual size, so it must be set
  // before the call.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  httplib::Server server;
  // The held socket has to stay open until AuthRouter returns; closed earlier, it would release
  // the port and listening could succeed.
  auto st = users::AuthRouter(server, "127.0.0.1", port);
  ::close(held);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix. What follows the prefix is left out of the
  // comparison.
  EXPECT_EQ(st.error().What().rfind("error starting internal Auth Web Service, ", 0), 0u)
      << st.error().What();
}

}  // namespace
}  // namespace userstest
