#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/paths.h"
#include "storage/notice.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"
#include "support/capture_log.h"
#include "web_fixture.h"
#include "webserver/auth_service.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tutest::CurlAnswer;
using tutest::CurlRequest;
using webtest::WebServerTest;

// ---- Pages, trees and redirects ------------------------------------------------

struct PageCase {
  std::string method;
  std::string path;
  int status;
  std::string body_part;  // expected inside the body ("" : not checked)
  std::string location;   // expected Location ("" : none expected); "{host}" filled in
};

TEST_F(WebServerTest, PagesTreesAndRedirects) {
  // The redirects of the three top folders carry a full https address, while the one for a folder
  // inside the tree, /files/lab, carries only the path.
  const std::vector<PageCase> cases = {
      {"GET", "/", 200, "\t<h1>Tessarine-update version 1.16.1</h1>\n", ""},
      {"POST", "/", 404, "Method is not supported.", ""},
      {"GET", "/files", 301, "", "https://{host}/files/"},
      {"GET", "/docs", 301, "", "https://{host}/docs/"},
      {"GET", "/tessarine-recommended", 301, "", "https://{host}/tessarine-recommended/"},
      {"GET", "/files/lab/suricata-rulesets/suricata.rules", 200, "sid:1;", ""},
      {"GET", "/files/", 200, "<a href=\"lab/\">lab/</a>", ""},
      {"GET", "/files/lab", 301, "", "/files/lab/"},
      {"GET", "/docs/", 200, "<p>guide</p>", ""},
      {"GET", "/tessarine-recommended/disable.conf", 200, "1:2000", ""},
      {"GET", "/files/lab/missing.rules", 404, "", ""},
      {"GET", "/api/v1/backup/policies", 404, "404 page not found", ""},
      {"GET", "/nowhere", 404, "404 page not found", ""},
      {"GET", "/api/v1/version", 200, "\"1.16.1\"\n", ""},
      {"PUT", "/api/v1/policy/lab", 405, "Method Not Allowed", ""},
  };
  // The fixture asks for port 0, so the real port is known only at run time and is filled into the
  // expected addresses here.
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    CurlAnswer got = Send({.method = c.method, .url = c.path});
    EXPECT_EQ(got.status, c.status) << got.body << got.error;
    if (!c.body_part.empty()) {
      EXPECT_THAT(got.body, HasSubstr(c.body_part));
    }
    std::string location = c.location;
    // The 6 is the length of "{host}".
    if (auto at = location.find("{host}"); at != std::string::npos) location.replace(at, 6, host);
    // Compared for every case, so a page without an expected redirect must not send a Location
    // header.
    EXPECT_EQ(got.Header("Location"), location);
  }
}

TEST_F(WebServerTest, RootPageIsTheFourLinesWithTheVersion) {
  CurlAnswer got = Get("/");
  // The whole body is compared, blanks and tabs included, so any change to the page text has to be
  // made here too.
  EXPECT_EQ(got.body,
            "\t<h1>Tessarine-update version 1.16.1</h1>\n"
            "\tFor the latest Tessarine-update Admin Guide, click here: <a "
            "href=\"docs/\">docs</a></br>\n"
            "\tTo view or download published content, click here: <a "
            "href=\"files/\">files</a></br>\n"
            "\tTo view the Tessarine recommended disable.conf with notes, click here: <a "
            "href=\"/tessarine-recommended/\">tessarine-recommended</a></br>\n");
}

TEST_F(WebServerTest, ApiListNamesTheEightUrlsOnTheRequestHost) {
  CurlAnswer got = Get("/api/v1/");
  ASSERT_EQ(got.status, 200);
  const std::string base = "https://127.0.0.1:" + std::to_string(server_->Port()) + "/api/v1";
  const auto list = nlohmann::json::parse(got.body);
  // The order counts, and __name__ is literal text in the answer. The first entry is the base
  // address without a closing slash, although the request has one.
  EXPECT_EQ(list,
            nlohmann::json::array({base, base + "/login", base + "/config", base + "/policies",
                                   base + "/policy/__name__", base + "/backup/policies",
                                   base + "/backup/policy/__name__", base + "/version"}));
  // Parsing ignores the newline after the list, so it is checked on the raw body.
  EXPECT_TRUE(got.body.ends_with("]\n"));
}

TEST_F(WebServerTest, RedirectSaysHttpsAlsoWithoutTls) {
  // The running server must be stopped first: Start assigns to thread_, and assigning to a thread
  // that is still joinable ends the process.
  StopServer();
  auto settings = Defaults();
  settings.tls = false;
  Start(settings);
  // Calls curl directly because the fixture's Url builds https addresses, and this server speaks
  // plain HTTP.
  CurlAnswer got = tutest::Curl(
      {.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/files"}, scratch_.path());
  EXPECT_EQ(got.status, 301);
  EXPECT_EQ(got.Header("Location"),
            "https://127.0.0.1:" + std::to_string(server_->Port()) + "/files/");
}

// ---- TLS ------------------------------------------------------------------------------

// openssl s_client against the server: protocol and the negotiated cipher.
std::string Handshake(int port, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), options.begin(), options.end());
  tu::ProcessOptions po;
  // With nothing on standard input s_client ends after the handshake instead of waiting for data
  // to send. The time-out bounds a run that hangs all the same.
  po.input = "";
  po.timeout = std::chrono::seconds(20);
  auto run = tu::RunProcess(argv, po);
  if (!run) return "cannot start openssl";
  // Both streams are joined because s_client reports the session on standard output and alerts on
  // standard error.
  return run->output + run->error_output;
}

TEST_F(WebServerTest, TlsRefusesOldProtocolsAndNegotiatesFromTheList) {
  // SECLEVEL=0 lets the client offer the old protocols, so the refusal is
  // the server's.
  for (const char* old : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(old);
    // The alert has to appear as well: a missing cipher line alone could also come from a client
    // that failed before it reached the server.
    const std::string out = Handshake(server_->Port(), {old, "-cipher", "DEFAULT@SECLEVEL=0"});
    EXPECT_THAT(out, Not(HasSubstr("Cipher is ECDHE"))) << out;
    EXPECT_THAT(out, HasSubstr("alert protocol version")) << out;
  }
  // The test certificate has an EC key: the first ECDSA suite of the list wins.
  EXPECT_THAT(Handshake(server_->Port(), {"-tls1_2"}),
              HasSubstr("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"));
  // TLS 1.3 has suites of its own, so the name carries no key exchange or certificate type.
  EXPECT_THAT(Handshake(server_->Port(), {"-tls1_3"}),
              HasSubstr("Cipher is TLS_AES_128_GCM_SHA256"));
  // A TLS 1.2 client offering only suites outside the list gets no session.
  EXPECT_THAT(Handshake(server_->Port(), {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"}),
              Not(HasSubstr("Cipher is ECDHE")));
}

TEST_F(WebServerTest, MissingOrUnreadableTlsFilesAreNamed) {
  const std::string missing = (scratch_.path() / "nope.pem").string();
  const std::string garbage = (scratch_.path() / "garbage.pem").string();
  tutest::WriteFile(garbage, "not a pem file\n");
  struct Case {
    std::string cert, key, named;
  };
  // Each case has exactly one bad file, once as certificate and once as key, so the message must
  // name that file and not merely report a failure.
  const std::vector<Case> cases = {
      {missing, tls_.key().string(), missing},
      {tls_.cert().string(), missing, missing},
      {garbage, tls_.key().string(), garbage},
      {tls_.cert().string(), garbage, garbage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    // Defaults asks for port 0, so these attempts do not compete with the fixture's running server
    // for its port.
    auto settings = Defaults();
    settings.cert = c.cert;
    settings.key = c.key;
    auto opened = webserver::Server::Open(settings);
    // An ASSERT, because error() may only be read when opening has failed.
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().What(), HasSubstr(c.named));
  }
}

// ---- Token authorization ------------------------------------------------------------------

TEST_F(WebServerTest, TokenRoutesAskTheAuthorizationService) {
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{}, 401, "missing Authorization Header\n"},
      {{"Authorization: Bearer good-token"}, 401, "missing Public-Key Header\n"},
      // Two blanks: the second word, the token, is empty.
      {{"Authorization: Bearer  good-token", "Public-Key: key-a"},
       401,
       "Missing Token or Public_Key\n"},
      {{"Authorization: Bearer good-token", "Public-Key: Key  key-a"},
       401,
       "Missing Token or Public_Key\n"},
      {{"Authorization: Bearer good-token", "Public-Key: key-b"}, 401, "Invalid Token\n"},
      {{"Authorization: Bearer forged", "Public-Key: key-a"}, 401, "Invalid Token\n"},
      // One word: the whole value is the token.
      {{"Authorization: good-token", "Public-Key: key-a"}, 200, "[]\n"},
      {{"Authorization: Bearer good-token", "Public-Key: key-a"}, 200, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    CurlAnswer got = Send({.url = "/api/v1/policies", .headers = c.headers});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
  // What the service was asked with.
  EXPECT_EQ(auth_.LastHeader("Authorization"), "Bearer good-token");
  EXPECT_EQ(auth_.LastHeader("Public-Key"), "key-a");
  EXPECT_THAT(auth_.LastHeader("User-Agent"), HasSubstr("Tessarine-update; Build/1.16.1"));
}

TEST_F(WebServerTest, OpenRoutesNeverAskTheAuthorizationService) {
  for (const char* path : {"/api/v1/", "/api/v1/version", "/", "/files/"})
    EXPECT_EQ(Get(path).status, 200) << path;
  EXPECT_EQ(auth_.Calls(), 0);
}

TEST_F(WebServerTest, AnUnusableAuthorizationServiceAnswers500) {
  auth_.AnswerGarbage(true);
  CurlAnswer garbage = Authorized("GET", "/api/v1/config");
  EXPECT_EQ(garbage.status, 500);
  EXPECT_THAT(garbage.body, HasSubstr("decoding authorization answer"));
  auth_.Stop();
  CurlAnswer down = Authorized("GET", "/api/v1/config");
  EXPECT_EQ(down.status, 500);
  // With nobody listening the request itself fails, and the message must show the address that was
  // asked.
  EXPECT_THAT(down.body, HasSubstr("/auth"));
}

// ---- The API over the configuration store ---------------------------------------------------

TEST_F(WebServerTest, PoliciesAreAddedReadListedBackedUpAndRemoved) {
  CurlAnswer added = Authorized("POST", "/api/v1/policy/alpha");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body, "alpha policy successfully added");
  // Adding the same name again is a conflict and does not replace the policy.
  EXPECT_EQ(Authorized("POST", "/api/v1/policy/alpha").status, 409);
  // The new policy has the two built-in sources, as the add command gives.
  {
    // Opens the store behind the server's back. The block closes this handle before the next
    // request is sent.
    auto db = sqliteStorage::OpenSqliteDB(tu::GetPaths().ConfigDB());
    ASSERT_TRUE(db);
    storage::Notices notices;
    auto policies = (*db)->Get(std::vector<std::string>{"alpha"}, notices);
    ASSERT_TRUE(policies && policies->size() == 1);
    EXPECT_EQ(policies->front().Sources.size(), 2u);
    // Plants a sensor with a password; the reads below check where it may appear.
    ASSERT_TRUE((*db)->Update("alpha", "yaml",
                              "sensors:\n- name: s1\n  type: none\n  password: hunter2\n", notices,
                              storage::ApplyMode::kMerge));
  }
  CurlAnswer list = Authorized("GET", "/api/v1/policies");
  EXPECT_EQ(nlohmann::json::parse(list.body),
            nlohmann::json::parse(R"([{"ID": 1, "Name": "alpha"}])"));

  CurlAnswer shown = Authorized("GET", "/api/v1/policy/alpha");
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.Header("Content-Type"), "application/json");
  // The sensor's name must be shown although its password is not, so leaving out the whole sensor
  // would not pass.
  EXPECT_THAT(shown.body, Not(HasSubstr("hunter2")));
  EXPECT_THAT(shown.body, HasSubstr("\"s1\""));
  EXPECT_EQ(nlohmann::json::parse(shown.body)["name"], "alpha");

  CurlAnswer backup = Authorized("GET", "/api/v1/backup/policy/alpha");
  ASSERT_EQ(backup.status, 200);
  // The backup carries the real password that the plain read hides.
  EXPECT_THAT(backup.body, HasSubstr("hunter2"));

  CurlAnswer missing = Authorized("GET", "/api/v1/policy/beta");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "skipping policy beta, it does not exists\n");

  CurlAnswer removed = Authorized("DELETE", "/api/v1/policy/alpha");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "alpha policy successfully removed");
  // Removing a policy that is already gone answers 404, and the list is empty again.
  EXPECT_EQ(Authorized("DELETE", "/api/v1/policy/alpha").status, 404);
  EXPECT_EQ(nlohmann::json::parse(Authorized("GET", "/api/v1/policies").body),
            nlohmann::json::array());
}

TEST_F(WebServerTest, ConfigAnswerMasksSecrets) {
  {
    auto db = sqliteStorage::OpenSqliteDB(tu::GetPaths().ConfigDB());
    ASSERT_TRUE(db);
    storage::Notices notices;
    // The key is written straight to the store in clear, so the mask has to be applied when the
    // server answers.
    ASSERT_TRUE((*db)->UpdateGlobalConf("yaml", "geoip:\n  license_key: LIC-12345\n", notices));
  }
  CurlAnswer got = Authorized("GET", "/api/v1/config");
  ASSERT_EQ(got.status, 200);
  EXPECT_THAT(got.body, Not(HasSubstr("LIC-12345")));
  EXPECT_THAT(got.body, HasSubstr("********"));
  // Masking must leave valid JSON behind.
  EXPECT_TRUE(nlohmann::json::accept(got.body));
}

TEST_F(WebServerTest, StoreThatCannotBeOpenedAnswers500) {
  // The database file replaced by a folder while the server runs.
  std::filesystem::remove(tu::GetPaths().ConfigDB());
  // A folder cannot be opened as a database. The file has to be removed first, as a folder cannot
  // be created over it.
  std::filesystem::create_directories(tu::GetPaths().ConfigDB());
  for (const char* path : {"/api/v1/config", "/api/v1/policies", "/api/v1/policy/alpha"}) {
    CurlAnswer got = Authorized("GET", path);
    EXPECT_EQ(got.status, 500) << path;
    // The running server reports the failure without a restart, so it opens the store while
    // handling a request and not once at start-up.
    EXPECT_THAT(got.body, HasSubstr("opening DB")) << path;
  }
}

// The descriptors of this process that refer to the configuration database.
int OpenDatabaseHandles() {
  int count = 0;
  const std::string db = tu::GetPaths().ConfigDB().string();
  // Linux lists each open descriptor here as a link to its file. The server runs on a thread of
  // this process, so its descriptors are among them.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and the read, for instance by a server
    // thread. The error code lets such an entry be skipped instead of throwing.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The prefix match also counts SQLite's side files, whose names are the database name with an
    // ending such as -journal.
    if (!ec && target.string().starts_with(db)) ++count;
  }
  return count;
}

TEST_F(WebServerTest, EveryRequestClosesItsDatabaseHandle) {
  ASSERT_EQ(Authorized("POST", "/api/v1/policy/alpha").status, 200);
  // Forty reads make even a leak on one of the two routes easy to see, and the count afterwards
  // must be exactly zero.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Authorized("GET", "/api/v1/policies").status, 200);
    ASSERT_EQ(Authorized("GET", "/api/v1/policy/alpha").status, 200);
  }
  EXPECT_EQ(OpenDatabaseHandles(), 0);
}

// ---- Refusals ---------------------------------------------------------------------------------

TEST_F(WebServerTest, EscapingPathsAndNamesAreRefused) {
  // A link inside the published tree that points at the folder with the secret file. The path
  // through it holds no dots, so only a check of where it leads can refuse it.
  std::filesystem::create_symlink(root_ / "outside",
                                  root_ / "var/tessarine-update/files/lab/escape");
  struct Case {
    std::string method, path;
    int status;
  };
  // Escapes are decoded once. "%2e%2e" becomes ".." and is refused with 400, while "%252e%252e"
  // becomes the plain name "%2e%2e", which does not exist and gives 404. Policy names are refused
  // for dots, a decoded slash, a zero byte, a newline or a leading dash.
  const std::vector<Case> cases = {
      {"GET", "/files/../../../../outside/secret.txt", 400},
      {"GET", "/docs/../../../../outside/secret.txt", 400},
      {"GET", "/tessarine-recommended/../../outside/secret.txt", 400},
      {"GET", "/files/%2e%2e/%2e%2e/%2e%2e/%2e%2e/outside/secret.txt", 400},
      {"GET", "/docs/%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Foutside/secret.txt", 400},
      {"GET", "/tessarine-recommended/..%2f..%2f..%2foutside/secret.txt", 400},
      {"GET", "/files/%252e%252e/%252e%252e/%252e%252e/%252e%252e/outside/secret.txt", 404},
      {"GET", "/docs/%252e%252e%252f%252e%252e%252foutside/secret.txt", 404},
      {"GET", "/tessarine-recommended/%252e%252e/%252e%252e/outside/secret.txt", 404},
      {"GET", "/files/lab/escape/secret.txt", 404},
      {"GET", "/files/lab/%00secret.txt", 400},
      {"POST", "/api/v1/policy/..", 400},
      {"POST", "/api/v1/policy/%2e%2e", 400},
      {"POST", "/api/v1/policy/..%2Fetc", 400},
      {"POST", "/api/v1/policy/a%00b", 400},
      {"POST", "/api/v1/policy/-rf", 400},
      {"POST", "/api/v1/policy/a%0Ab", 400},
      {"DELETE", "/api/v1/policy/..", 400},
      {"DELETE", "/api/v1/policy/..%2F..%2Fetc", 400},
      {"DELETE", "/api/v1/policy/%2e%2e", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The request carries an accepted token, so a refusal here comes from the path or name and not
    // from a missing login.
    CurlAnswer got = Send({.method = c.method,
                           .url = c.path,
                           .headers = {"Authorization: Bearer good-token", "Public-Key: key-a"}});
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_THAT(got.body, Not(HasSubstr("TOP-SECRET")));
  }
  // Nothing was created outside the configuration folder.
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc/tessarine-update/etc"));
  // This is where the name "../etc" would end up when resolved from etc/tessarine-update.
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc/etc"));
}

TEST_F(WebServerTest, OversizedBodyAnswers413) {
  const auto big = scratch_.path() / "big.bin";
  {
    // Writes 50 chunks of 1 MiB, 52428800 bytes in all. The block closes the stream, so the file
    // is complete before curl sends it.
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) out << chunk;
  }
  // One route below /policy and the login route, so the limit is seen to hold for both.
  for (const char* path : {"/api/v1/policy/alpha", "/api/v1/login"}) {
    CurlAnswer got = Send({.method = "POST",
                           .url = path,
                           .headers = {"Authorization: Bearer good-token", "Public-Key: key-a"},
                           .body_file = big});
    EXPECT_EQ(got.status, 413) << path << got.error;
  }
  // The server goes on answering.
  EXPECT_EQ(Get("/api/v1/version").status, 200);
}

// ---- CORS ---------------------------------------------------------------------------------------

TEST_F(WebServerTest, CorsPreflightAndSimpleRequests) {
  // A preflight is the question a browser asks before a cross-origin request that carries special
  // headers such as Authorization.
  CurlAnswer preflight =
      Send({.method = "OPTIONS",
            .url = "/api/v1/policies",
            .headers = {"Origin: https://console.example", "Access-Control-Request-Method: GET",
                        "Access-Control-Request-Headers: authorization"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_THAT(preflight.Header("Access-Control-Allow-Methods"), HasSubstr("GET"));
  // Public-Key is offered although only authorization was asked for; token routes need both
  // headers.
  EXPECT_THAT(preflight.Header("Access-Control-Allow-Headers"), HasSubstr("Public-Key"));
  EXPECT_EQ(auth_.Calls(), 0);  // the preflight carries no token and is not checked

  // A method outside the allowed ones gets no permission.
  CurlAnswer refused =
      Send({.method = "OPTIONS",
            .url = "/api/v1/policies",
            .headers = {"Origin: https://console.example", "Access-Control-Request-Method: ET"}});
  EXPECT_EQ(refused.Header("Access-Control-Allow-Origin"), "");

  CurlAnswer plain =
      Send({.url = "/api/v1/version", .headers = {"Origin: https://console.example"}});
  EXPECT_EQ(plain.Header("Access-Control-Allow-Origin"), "*");
  // Without an Origin header the answer carries no CORS header.
  EXPECT_EQ(Get("/api/v1/version").Header("Access-Control-Allow-Origin"), "");
}

// ---- Log lines
// ------------------------------------------------------------------------------------

TEST_F(WebServerTest, EveryApiHandlerLogsItsEndpointLine) {
  struct Case {
    std::string method, path, line;
  };
  // The blanks before "from" are part of the expected text: one for 'List Policies', two for the
  // others. The client's port changes from run to run, so each line stops at the colon.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/", "Endpoint 'API List'  from: 127.0.0.1:"},
      {"GET", "/api/v1/config", "Endpoint 'Config'  from: 127.0.0.1:"},
      {"GET", "/api/v1/policies", "Endpoint 'List Policies' from: 127.0.0.1:"},
      {"GET", "/api/v1/policy/a", "Endpoint 'Get Policy'  from: 127.0.0.1:"},
      {"POST", "/api/v1/policy/a", "Endpoint 'Add Policy'  from: 127.0.0.1:"},
      {"DELETE", "/api/v1/policy/a", "Endpoint 'Remove Policy'  from: 127.0.0.1:"},
      {"GET", "/api/v1/version", "Endpoint 'Version'  from: 127.0.0.1:"},
      {"GET", "/api/v1/policy/a/files", "Endpoint 'Get Policy Results'  from: 127.0.0.1:"},
      {"GET", "/api/v1/policy/a/file/x", "Endpoint 'Get Policy Result'  from: 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A new capture for each case, so a line logged by an earlier request cannot satisfy this one.
    tutest::CaptureLog log(/*verbose=*/true);
    // The answer is ignored on purpose: policy a does not exist for some of these requests, and
    // the line must be logged all the same.
    Send({.method = c.method,
          .url = c.path,
          .headers = {"Authorization: Bearer good-token", "Public-Key: key-a",
                      "User-Agent: probe/2"}});
    EXPECT_THAT(log.Text(), HasSubstr(c.line));
    EXPECT_THAT(log.Text(), HasSubstr(" with UserAgent: probe/2"));
  }
}

}  // namespace

// ---- The internal authorization service ---------------------------------------------

// A service stopped as soon as it started (a web server that cannot open its
// certificate right after the service came up) must end: a stop that comes
// before the serving loop runs would otherwise be lost and the join wait
// forever. The race is narrow, so it is tried many times; a watchdog turns a
// hang into a failure instead of waiting for the test time-out.
TEST(InternalAuthServiceTest, StopsWhenStoppedRightAfterStarting) {
  // Atomic because the test thread sets it while the watchdog reads it.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    // 600 waits of 100 ms make the 60 seconds, and the flag is looked at between waits, so a
    // finished test is held up by about 100 ms at most.
    for (int i = 0; i < 600 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      std::fputs("InternalAuthService did not stop within 60 s\n", stderr);
      // A thread stuck in a join cannot be woken from here, so the process is ended at once,
      // without running destructors that could hang in the same way.
      std::_Exit(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    // The service is destroyed at the end of each round, directly after the port check, which puts
    // the stop as close to the start as possible. Port 0 asks for a free port each time.
    auto started = webserver::InternalAuthService::Start(0, 2);
    ASSERT_TRUE(started) << started.error().What();
    EXPECT_GT((*started)->Port(), 0);
  }
  // Must be set before the join, or the watchdog would run out its time and end the process.
  finished = true;
  watchdog.join();
}
