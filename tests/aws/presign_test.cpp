// Presigned S3 links: the same links as the AWS SDK makes for fixed inputs
// and times (fixtures made by tests/support/s3/make_fixtures.mjs), and links
// that a signature-checking S3 stand-in honours or refuses.
#include "aws/presign.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/download.h"
#include "support/s3_stand_in.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class FixedClock : public helpers::Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

std::chrono::system_clock::time_point ParseTime(const std::string& iso) {
  std::tm tm{};
  ::strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Reads the fields as UTC, as the Z says. mktime would take them as local time and shift each
  // signature by the zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

TEST(PresignURL, MatchesTheAwsSdkLinks) {
  std::ifstream in(tutest::S3StandIn::Folder() / "presigned_fixtures.json");
  ASSERT_TRUE(in) << "fixture file missing";
  const nlohmann::json cases = nlohmann::json::parse(in);
  // An empty list would let the loop below pass without comparing a single link.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // The options hold only a pointer to this clock, so it has to live until the link is made.
    FixedClock clock(ParseTime(c["time"]));
    aws::PresignOptions options;
    options.clock = &clock;
    // Cases without an endpoint of their own fall back to the empty default.
    options.endpoint = c.value("endpoint", "");
    auto url = aws::PresignURL(c["bucket"].get<std::string>(), c["region"].get<std::string>(),
                               c["key"].get<std::string>(), c["access_key_id"].get<std::string>(),
                               c["secret_key"].get<std::string>(), options);
    ASSERT_TRUE(url) << url.error().What();
    EXPECT_EQ(*url, c["url"].get<std::string>());
    // The secret must never show up in the link. The access key id does belong there, so the check
    // is left out where a case uses the same text for both.
    if (c["secret_key"] != c["access_key_id"]) {
      EXPECT_EQ(url->find(c["secret_key"].get<std::string>()), std::string::npos);
    }
  }
}

// AWS's published example of the signing key derivation.
TEST(SignatureV4, SigningKeyChainMatchesAwsExample) {
  auto key = aws::sigv4::SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                    "us-east-1", "iam");
  ASSERT_TRUE(key);
  std::string hex;
  // Unsigned, so that bytes from 0x80 up print as two digits and not as negative numbers.
  for (unsigned char ch : *key) hex += fmt::format("{:02x}", ch);
  EXPECT_EQ(hex, "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SignatureV4, UriEncodeKeepsOnlyUnreservedCharacters) {
  struct Case {
    const char* text;
    bool keep_slash;
    const char* encoded;
  };
  // The flag decides whether a slash stays, as in an object's path, or becomes %2F. Encoding goes
  // byte by byte with capital hex digits, so the two UTF-8 bytes of one accented letter give
  // %C3%A9.
  const Case cases[] = {
      {"a/b c", true, "a/b%20c"},          {"a/b c", false, "a%2Fb%20c"},
      {"AZaz09-._~", false, "AZaz09-._~"}, {"+=&?%", false, "%2B%3D%26%3F%25"},
      {"\xc3\xa9", false, "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(aws::sigv4::UriEncode(c.text, c.keep_slash), c.encoded);
}

TEST(PresignURL, RefusesMissingSettingsWithoutSigning) {
  struct Case {
    const char* bucket;
    const char* region;
    const char* access;
    const char* secret;
    const char* error;
  };
  // Each case leaves out one setting and names the message for it. Only the start is compared, and
  // a missing id and a missing secret share the same one.
  const Case cases[] = {
      {"b", "", "AK", "SK", "aws session: no region given"},
      {"", "eu-west-1", "AK", "SK", "aws session: no bucket given"},
      {"b", "eu-west-1", "", "SK", "aws session: static credentials need"},
      {"b", "eu-west-1", "AK", "", "aws session: static credentials need"},
  };
  for (const Case& c : cases) {
    auto url = aws::PresignURL(c.bucket, c.region, "k", c.access, c.secret);
    ASSERT_FALSE(url) << *url;
    EXPECT_TRUE(url.error().What().starts_with(c.error)) << url.error().What();
  }
}

// The live check: s3rver verifies the signature and the expiry of each link.
TEST(PresignURL, StandInServesSignedLinksAndRefusesBadOnes) {
  tutest::TempDir dir;
  const std::string content = "alert ip any any -> any any (msg:\"x\"; sid:1;)\n";
  tutest::WriteFile(dir / "suricata.rules", content);
  TU_REQUIRE_S3_STAND_IN(s3, "poc",
                         {{"lab/suricata-rulesets/suricata.rules", dir / "suricata.rules"}});

  // Taken once, so that the ages of all links are measured from the same moment.
  const auto now = std::chrono::system_clock::now();
  // Signs the same object each time and varies only the time and the secret. The local clock may
  // go away on return because the finished link is plain text.
  auto sign = [&](std::chrono::system_clock::time_point when, const char* secret) {
    FixedClock clock(when);
    aws::PresignOptions options;
    options.clock = &clock;
    options.endpoint = s3.Endpoint();
    auto url = aws::PresignURL("poc", "us-east-1", "lab/suricata-rulesets/suricata.rules",
                               tutest::kS3AccessKey, secret, options);
    // Not a fatal assertion, since those work only in functions returning void. A failed signing
    // gives an empty link, and the request for it then fails.
    EXPECT_TRUE(url) << url.error().What();
    return url.value_or("");
  };
  std::string tampered = sign(now, tutest::kS3SecretKey);
  // Swaps the last character for a different one that is still a hex digit, 0 for 1 and anything
  // else for 0. The link stays well formed, and only the signature check can refuse it.
  tampered.back() = tampered.back() == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string url;
    long status;
  };
  // Six and eight days lie on either side of the seven that Signature Version 4 allows a link at
  // most, so the last case is refused for its age alone: its secret is the right one.
  const Case cases[] = {
      {"signed now", sign(now, tutest::kS3SecretKey), 200},
      {"signed six days ago", sign(now - 6 * 24h, tutest::kS3SecretKey), 200},
      {"signature changed", tampered, 403},
      {"wrong secret key", sign(now, "not-the-secret"), 403},
      {"expired", sign(now - 8 * 24h, tutest::kS3SecretKey), 403},
  };
  helpers::HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helpers::HttpRequest request;
    request.url = c.url;
    auto response = client.Do(request);
    // A refusal with 403 is still an answer. This fails only when no response came back at all.
    ASSERT_TRUE(response) << response.error().What();
    EXPECT_EQ(response->status, c.status) << response->body;
    if (c.status == 200) {
      // Checks that the link leads to the right object, not just to some successful answer.
      EXPECT_EQ(response->body, content);
    }
  }
}

}  // namespace
