// Guru card updates against a local stand-in that records the requests.
#include "guru/card.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_log.h"
#include "support/guru_stand_in.h"
#include "support/http_server.h"

namespace {

constexpr char kUser[] = "poc@example.com";
constexpr char kToken[] = "guru-token-7f3a";

TEST(CardURL, JoinsAndCleansThePath) {
  struct Case {
    const char* base;
    const char* id;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.getguru.com", "c0ffee-12",
       "https://api.getguru.com/api/v1/cards/c0ffee-12/extended"},
      {"https://api.getguru.com", "", "https://api.getguru.com/api/v1/cards/extended"},
      {"http://127.0.0.1:8080/", "abc/", "http://127.0.0.1:8080/api/v1/cards/abc/extended"},
      {"https://api.getguru.com", "../../x", "https://api.getguru.com/api/x/extended"},
  };
  for (const Case& c : cases) EXPECT_EQ(guru::CardURL(c.base, c.id), c.url) << c.id;
}

TEST(UpdateCard, SendsThePutWithBasicAuthAndEscapedJson) {
  tutest::GuruStandIn guru;
  guru::CardOptions options;
  options.base_url = guru.Url();
  options.debug = true;  // the trace must not show the token either
  const std::string title = R"(lab "quoted" \ title)";
  const std::string content = "## For Tessarine Proof-of-Concepts only\n\nhttps://b/k?a=1&b=\"2\"";

  tutest::CaptureLog log(/*verbose=*/false, /*debug=*/true);
  guru::UpdateCard(kUser, kToken, "card-1", title, content, options);

  const auto requests = guru.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const tutest::CardRequest& r = requests.front();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, "/api/v1/cards/card-1/extended");
  // base64 of "poc@example.com:guru-token-7f3a"
  EXPECT_EQ(r.authorization, "Basic cG9jQGV4YW1wbGUuY29tOmd1cnUtdG9rZW4tN2YzYQ==");
  EXPECT_EQ(r.accept, "application/json");
  EXPECT_EQ(r.content_type, "application/json");
  // Member order and escaping, byte for byte.
  EXPECT_EQ(r.body,
            R"({"content":"## For Tessarine Proof-of-Concepts only\n\nhttps://b/k?a=1&b=\"2\"",)"
            R"("preferredPhrase":"lab \"quoted\" \\ title"})");
  const auto parsed = nlohmann::json::parse(r.body);
  EXPECT_EQ(parsed["content"], content);
  EXPECT_EQ(parsed["preferredPhrase"], title);

  EXPECT_TRUE(log.Contains("URL: " + guru.Url("/api/v1/cards/card-1/extended"))) << log.Text();
  EXPECT_TRUE(log.Contains("Response Code: 200 OK")) << log.Text();
  EXPECT_FALSE(log.Contains("Response Body:")) << log.Text();
  EXPECT_FALSE(log.Contains(kToken)) << log.Text();
}

TEST(UpdateCard, LogsEveryAnswerButOkWithItsBodyAndFollowsNoRedirect) {
  struct Case {
    int status;
    const char* body;
    const char* code_line;
  };
  const Case cases[] = {
      {401, R"({"description":"Invalid credentials"})", "Response Code: 401 Unauthorized"},
      {301, "moved", "Response Code: 301 Moved Permanently"},
      {500, "down for maintenance", "Response Code: 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    tutest::GuruStandIn guru;
    guru.Answer(c.status, c.body, c.status == 301 ? guru.Url("/elsewhere") : "");
    guru::CardOptions options;
    options.base_url = guru.Url();
    tutest::CaptureLog log;
    guru::UpdateCard(kUser, kToken, "card-2", "t", "c", options);
    EXPECT_EQ(guru.Requests().size(), 1u);  // a redirect is not followed
    EXPECT_TRUE(log.Contains(c.code_line)) << log.Text();
    EXPECT_TRUE(log.Contains(std::string("Response Body: ") + c.body)) << log.Text();
  }
}

TEST(UpdateCard, ServiceThatNeverAnswersEndsWithATimeOut) {
  tutest::SilentServer silent;
  guru::CardOptions options;
  options.base_url = silent.Url();
  options.timeouts.http_seconds = 1;
  tutest::CaptureLog log;
  guru::UpdateCard(kUser, kToken, "card-3", "t", "c", options);
  EXPECT_TRUE(log.Contains("sending request")) << log.Text();
  EXPECT_TRUE(log.Contains("timed out")) << log.Text();
  EXPECT_FALSE(log.Contains("Response Code")) << log.Text();
}

}  // namespace
