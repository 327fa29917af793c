// The login handler over real HTTP on loopback, and Login's errors.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/sqliteStorage/orm.h"
#include "storage/sqliteStorage/sqlite.h"
#include "support/capture_log.h"
#include "support/http_server.h"
#include "users/token.h"
#include "users/users.h"
#include "users_fixture.h"

namespace userstest {
namespace {

using nlohmann::json;

class LoginTest : public UsersTest {
 protected:
  // The base set-up runs first because the handler needs the users it creates. The route is
  // registered before the server starts, so it is there for the first request.
  void SetUp() override {
    UsersTest::SetUp();
    server_.Post("/api/v1/login", users::ApiAuth);
    server_.Start();
  }
  tutest::LocalServer server_;
};

TEST_F(LoginTest, RequestCases) {
  const std::string alice_json = R"({"Username":"alice","Password":"alice password"})";
  struct Case {
    const char* what;
    std::string content_type;  // "multipart": a multipart form of `form`
    std::string body;
    int status;
    std::string role;  // of a successful login; else the answer's text
    httplib::MultipartFormDataItems form = {};
  };
  // JSON keys and the user name match in any case, but the password must match exactly. Wrong,
  // empty or missing credentials answer 401 with one common text, so the client cannot tell an
  // unknown user from a wrong password. A body that cannot be decoded answers 400. The JSON
  // content type is compared as a whole: with "; charset=utf-8" added, the same body is refused.
  const std::vector<Case> cases = {
      {"JSON", "application/json", alice_json, 200, "admin"},
      {"JSON, keys in other case", "application/json",
       R"({"username":"alice","PASSWORD":"alice password"})", 200, "admin"},
      {"JSON, name in other case", "application/json",
       R"({"Username":"ALICE","Password":"alice password"})", 200, "admin"},
      {"multipart form",
       "multipart",
       "",
       200,
       "viewer",
       {{"Username", "bob", "", ""}, {"Password", "bob password", "", ""}}},
      {"wrong password", "application/json", R"({"Username":"alice","Password":"bob password"})",
       401, "Authentication Failed"},
      {"empty password", "application/json", R"({"Username":"alice","Password":""})", 401,
       "Authentication Failed"},
      {"unknown user", "application/json", R"({"Username":"carl","Password":"alice password"})",
       401, "Authentication Failed"},
      {"form without password",
       "multipart",
       "",
       401,
       "Authentication Failed",
       {{"Username", "bob", "", ""}}},
      {"JSON with charset is not JSON", "application/json; charset=utf-8", alice_json, 400,
       "Invalid Request"},
      {"malformed JSON", "application/json", R"({"Username":"alice",)", 400, "Invalid Request"},
      {"JSON array", "application/json", "[1,2]", 400, "Invalid Request"},
      {"password not text", "application/json", R"({"Username":"alice","Password":12})", 400,
       "Invalid Request"},
      {"URL-encoded form", "application/x-www-form-urlencoded",
       "Username=alice&Password=alice+password", 400, "Invalid Request"},
      {"plain text", "text/plain", alice_json, 400, "Invalid Request"},
  };
  httplib::Client client("127.0.0.1", server_.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The form overload of Post writes the multipart body and its content type with the boundary
    // itself, so the "multipart" marker is never sent.
    auto res = c.content_type == "multipart"
                   ? client.Post("/api/v1/login", c.form)
                   : client.Post("/api/v1/login", c.body, c.content_type.c_str());
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    // Refusals are plain text, and for them the role column holds the expected body; parsing it as
    // JSON would fail.
    if (c.status != 200) {
      EXPECT_EQ(res->body, c.role);
      continue;
    }
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_EQ(body["valid-token"], true);
    EXPECT_EQ(body["Role"], c.role);
    EXPECT_EQ(body["error"], "");
    // The token is the user's: signed with its secret, its ID and role inside.
    const TestUser& u = c.role == "admin" ? alice_ : bob_;
    // The role is enough to pick the user because alice is the only admin and bob the only viewer
    // in the table. Checking with that user's own secret shows whose key signed the token.
    auto claims = users::CheckToken(body["Token"].get<std::string>(), u.secret,
                                    std::chrono::system_clock::now());
    ASSERT_TRUE(claims) << claims.error().What();
    EXPECT_EQ(claims->user_id, u.user.ID);
    EXPECT_EQ(claims->role, c.role);
  }
}

// Joins the two halves: what the login endpoint issues must be accepted as it is by the
// authorization service, with the public key sent in its own header.
TEST_F(LoginTest, LoggedInTokenPassesTheAuthorizationService) {
  httplib::Client client("127.0.0.1", server_.port());
  auto login = client.Post("/api/v1/login", R"({"Username":"bob","Password":"bob password"})",
                           "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string token = json::parse(login->body)["Token"];
  AuthService service;
  auto res = service.Get({{"Authorization", "Bearer " + token}, {"Public-Key", "bob-public-key"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["Role"], "viewer");
}

TEST_F(LoginTest, LogsWhatFailedButNoPasswordOrToken) {
  httplib::Client client("127.0.0.1", server_.port());
  // The capture starts before the first request, with all detail on. The four requests are a good
  // login, a wrong password, cut-off JSON and a body of another type.
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  auto ok = client.Post("/api/v1/login", R"({"Username":"alice","Password":"alice password"})",
                        "application/json");
  ASSERT_TRUE(ok);
  ASSERT_TRUE(client.Post("/api/v1/login", R"({"Username":"alice","Password":"guessed pw"})",
                          "application/json"));
  ASSERT_TRUE(client.Post("/api/v1/login", "{", "application/json"));
  ASSERT_TRUE(client.Post("/api/v1/login", "x", "text/plain"));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[VERBOSE] Login and Generate Auth Token endpoint"), std::string::npos)
      << text;
  // The log names the mismatch, which the client's answer does not reveal.
  EXPECT_NE(text.find("error, invalid login credentials, password does not match"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ERROR] Invalid Request: error decoding json request"), std::string::npos);
  // This comes from the text/plain request: a content type other than JSON is decoded as a
  // multipart form, so the message speaks of multipart although the client sent none.
  EXPECT_NE(text.find("[ERROR] Invalid Request: error decoding multipart request"),
            std::string::npos);
  // The token is taken from the first answer, so the search is for the very one that was issued,
  // next to both passwords and alice's secret.
  for (const std::string& secret :
       {std::string("alice password"), std::string("guessed pw"), alice_.secret,
        json::parse(ok->body)["Token"].get<std::string>()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "logged: " << secret;
  }
}

TEST_F(LoginTest, StoredNameMustBeLowerCase) {
  // A row written by other means with an upper-case name is never found: the
  // lookup is by the lower-cased name.
  {
    // Opening the file directly goes around the user database class, which stores names in lower
    // case. The inner block ends this handle before Login runs.
    auto db = sqliteStorage::Database::Open(tu::GetPaths().UserDB());
    ASSERT_TRUE(db);
    // The copy keeps alice's password hash, so "alice password" would be right for this row. The
    // failure can then come only from the name lookup. ID and public key are changed so that the
    // row does not repeat alice's.
    users::User carol = alice_.user;
    carol.ID = 0;
    carol.Name = "Carol";
    carol.PublicKey = "carol-public-key";
    ASSERT_TRUE(sqliteStorage::Insert(**db, carol));
  }
  for (const char* name : {"Carol", "carol"}) {
    SCOPED_TRACE(name);
    auto r = users::Login(name, "alice password");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "error, invalid login credentials, no such user");
  }
}

TEST_F(LoginTest, SecretAndHashFailuresAreReportedAsSuch) {
  auto db = users::GetDB();
  ASSERT_TRUE(db);
  // The password is correct here and below, so Login gets past it to the stored secret. Five
  // characters are too few to be an encrypted key, which is reported as malformed.
  ASSERT_TRUE((*db)->SetSecret("bob", "bob-public-key", "short"));
  auto cut = users::Login("bob", "bob password");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().What(), "error, malformed encrypted key");

  // Forty characters are enough to be taken apart as an encrypted key, but the content fails
  // authentication, so the error is a different one.
  ASSERT_TRUE((*db)->SetSecret("bob", "bob-public-key", std::string(40, 'x')));
  auto changed = users::Login("bob", "bob password");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().What(), "error, error, message authentication failed");

  TestUser broken = AddUser("dave", "admin", "pw", "s");
  {
    auto raw = sqliteStorage::Database::Open(tu::GetPaths().UserDB());
    ASSERT_TRUE(raw);
    // Replaces the hash with text that is not a hash. Login must report this as a problem with the
    // password check and not as a mismatch, although "pw" is the password dave was created with.
    ASSERT_TRUE((*raw)->Exec("UPDATE users SET password_hash = ? WHERE name = ?",
                             {std::string("plain text"), std::string("dave")}));
  }
  auto hash = users::Login("dave", "pw");
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().What().rfind("error, error with password, ", 0), 0u)
      << hash.error().What();
}

}  // namespace
}  // namespace userstest
