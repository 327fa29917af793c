// Tokens as issued: header and claims exactly, lifetime to the second.
#include "users/token.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "users/users.h"
#include "users_fixture.h"

namespace userstest {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Parts of a token, decoded.
struct Parts {
  json header, payload;
  std::string signature;
};
// Expects a token with two dots. For "h.p.s" a is 1 and b is 3, so the payload is one character
// from position 2. The signature stays encoded because it is compared in that form; a part that is
// not JSON makes parse throw and fails the test.
Parts Split(const std::string& token) {
  const size_t a = token.find('.');
  const size_t b = token.rfind('.');
  return {json::parse(B64UrlDecode(token.substr(0, a))),
          json::parse(B64UrlDecode(token.substr(a + 1, b - a - 1))), token.substr(b + 1)};
}

TEST(TokenTest, IssuedTokenHasExactlyTheHeaderAndClaims) {
  // A time with a fraction of a second: exp is truncated to whole seconds.
  const auto issued =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'900'000'000'750));
  // 1,900,000,000,750 ms is cut to 1,900,000,000 s, and the hour makes 1,900,003,600. Rounding to
  // the nearest second would end in 601.
  auto token = users::GenerateJWTAt("k3y", 42, "viewer", issued);
  ASSERT_TRUE(token) << token.error().What();
  const Parts p = Split(*token);
  // Whole objects are compared, so an additional field fails the test just as a missing one does.
  EXPECT_EQ(p.header, (json{{"alg", "HS256"}, {"typ", "JWT"}}));
  EXPECT_EQ(p.payload, (json{{"role", "viewer"},
                             {"user-id", 42},
                             {"iss", "Tessarine-update"},
                             {"exp", 1'900'003'600}}));
  // The signature is HMAC-SHA256 of the first two parts, as computed here.
  EXPECT_EQ(p.signature, HmacSignature(token->substr(0, token->rfind('.')), "k3y"));
}

TEST(TokenTest, ValidUpToTheHourAfterIssueAndNotASecondLonger) {
  const auto issued = std::chrono::system_clock::now();
  auto token = users::GenerateJWTAt("k3y", 7, "admin", issued);
  ASSERT_TRUE(token);
  struct Case {
    seconds after;
    bool ok;
  };
  // Exactly 3600 is left out. exp drops the fraction of the issue time, so at that point the clock
  // stands on or just past it, depending on when the test runs. 3599 is before exp and 3601 after
  // it for any fraction.
  for (const Case& c : {Case{seconds(0), true}, Case{seconds(3599), true},
                        Case{seconds(3601), false}, Case{seconds(7200), false}}) {
    SCOPED_TRACE(c.after.count());
    auto claims = users::CheckToken(*token, "k3y", issued + c.after);
    ASSERT_EQ(claims.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(claims->user_id, 7u);
      EXPECT_EQ(claims->role, "admin");
      EXPECT_EQ(claims->issuer, "Tessarine-update");
    } else {
      EXPECT_EQ(claims.error().What(), "token is expired");
    }
  }
}

// An HMAC can be computed with an empty key, so the refusal has to be an explicit check.
TEST(TokenTest, RefusesAnEmptySecret) {
  auto token = users::GenerateJWT("", 1, "admin");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().What(), "error generating token empty signing secret");
}

TEST(TokenTest, AuthResponseJsonKeysInOrder) {
  users::AuthResponse r;
  r.valid_token = true;
  r.token = "t";
  r.role = "admin";
  // Compared as text because a parsed json object sorts its keys and would hide a change of order.
  EXPECT_EQ(users::ToJson(r), R"({"valid-token":true,"Token":"t","Role":"admin","error":""})");
  users::AuthResponse e;
  e.error = "Invalid \"Token\"";
  // Unset fields are still written, as false or empty strings, and quotes inside the error are
  // escaped.
  EXPECT_EQ(users::ToJson(e),
            R"({"valid-token":false,"Token":"","Role":"","error":"Invalid \"Token\""})");
}

}  // namespace
}  // namespace userstest
