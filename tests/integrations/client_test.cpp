// The integrations' client: the base-URL rule, the retry rule against a local
// stand-in (401 never retried, 429 and 500 retried three times), the TLS
// switch, and a -d trace that shows no credential.
#include "integrations/client.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

const integrations::RetryPolicy kShortWaits{3, 1ms, 4ms};

TEST(GetClient, KeepsOnlySchemeUserHostAndPortOfTheBaseURL) {
  struct Case {
    const char* given;
    const char* base;
  };
  const Case cases[] = {
      {"api.example.test/web/api/v2.1?x=1", "https://api.example.test"},
      {"https://api.example.test:8443/path/?q=1#frag", "https://api.example.test:8443"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
      {"https://user:pw@api.example.test/x", "https://user:pw@api.example.test"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto client = integrations::GetClient(false, false, c.given, {}, kShortWaits);
    ASSERT_TRUE(client) << client.error().What();
    EXPECT_EQ(client->Options().base_url, c.base);
  }
  auto bad = integrations::GetClient(false, false, "https://exa mple.test:port/", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("parsing URL: ")) << bad.error().What();
}

TEST(GetClient, RetriesFailuresButNever401) {
  struct Case {
    int status;
    int attempts;
  };
  const Case cases[] = {{401, 1}, {429, 4}, {500, 4}, {404, 4}, {200, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::atomic<int> hits = 0;
    tutest::LocalServer server;
    server.Get("/api", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = c.status;
      res.set_content("answer", "text/plain");
    });
    server.Start();
    auto client =
        integrations::GetClient(false, false, server.Url("/ignored/path"), {}, kShortWaits);
    ASSERT_TRUE(client);
    auto answer = client->Do({.url = "/api"});
    ASSERT_TRUE(answer) << answer.error().What();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(hits.load(), c.attempts);
  }
}

TEST(GetClient, ARetryThatSucceedsReturnsTheGoodAnswer) {
  std::atomic<int> hits = 0;
  tutest::LocalServer server;
  server.Get("/api", [&](const httplib::Request& req, httplib::Response& res) {
    const int n = ++hits;
    res.status = n < 3 ? 503 : 200;
    res.set_content(n < 3 ? "busy" : req.get_header_value("User-Agent"), "text/plain");
  });
  server.Start();
  auto client = integrations::GetClient(false, false, server.Url(), {}, kShortWaits);
  ASSERT_TRUE(client);
  auto answer = client->Do({.url = "api"});
  ASSERT_TRUE(answer) << answer.error().What();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(hits.load(), 3);
  EXPECT_NE(answer->body.find("Tessarine-update"), std::string::npos) << answer->body;
}

TEST(GetClient, IgnoreTlsSwitchesCertificateChecksOff) {
  tutest::TempDir dir;
  tutest::TlsFiles tls(dir.path());
  tutest::LocalServer server(tls);
  server.Get("/api", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();
  auto checked = integrations::GetClient(false, false, server.Url(), {}, {0, 1ms, 1ms});
  ASSERT_TRUE(checked);
  EXPECT_FALSE(checked->Do({.url = "/api"}));  // self-signed
  auto unchecked = integrations::GetClient(false, true, server.Url(), {}, {0, 1ms, 1ms});
  ASSERT_TRUE(unchecked);
  auto answer = unchecked->Do({.url = "/api"});
  ASSERT_TRUE(answer) << answer.error().What();
  EXPECT_EQ(answer->body, "ok");
}

TEST(GetClient, DebugTraceHidesCredentials) {
  tutest::LocalServer server;
  server.Post("/oauth/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"issued-token-4444","expires_in":60})", "application/json");
  });
  server.Start();
  const std::string base =
      "http://svc-user:url-password-1111@127.0.0.1:" + std::to_string(server.port());
  auto client = integrations::GetClient(true, false, base, {}, kShortWaits);
  ASSERT_TRUE(client);
  client->AddDefaultHeader("ApiToken", "header-token-2222");
  tutest::CaptureLog log(/*verbose=*/false, /*debug=*/true);
  auto answer = client->Do({.method = "POST",
                            .url = "/oauth/token",
                            .form = {{"client_id", "id"}, {"client_secret", "form-secret-3333"}},
                            .bearer_token = "bearer-5555"});
  ASSERT_TRUE(answer) << answer.error().What();
  const std::string text = log.Text();
  EXPECT_TRUE(log.Contains("/oauth/token")) << text;  // the trace is there
  for (const char* secret : {"url-password-1111", "header-token-2222", "form-secret-3333",
                             "issued-token-4444", "bearer-5555"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

}  // namespace
