// Presigned links in knowledge-base cards for a policy's new outputs, with
// the cards sent to a recording Guru stand-in.
#include "app/presigned_cards.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_log.h"
#include "support/guru_stand_in.h"

namespace {

class PresignedCards : public ::testing::Test {
 protected:
  // The card client finds its server through this environment variable, so it has to be set before
  // links are published. setenv copies its arguments, so the temporary strings may go.
  PresignedCards() {
    ::setenv(std::string(app::kGuruURLVariable).c_str(), guru_.Url().c_str(), 1);
    policy_.Name = "lab";
    policy_.AWSS3.EnabledPresignedURL = true;
    policy_.AWSS3.Region = "eu-west-1";
    policy_.AWSS3.Bucket = "poc-content";
    policy_.AWSS3.AccessKeyID = "AKIDEXAMPLE";
    policy_.AWSS3.SecretKey = "s3-secret-d41d";
    policy_.Guru.Enabled = true;
    policy_.Guru.Username = "poc@example.com";
    policy_.Guru.Token = "guru-token-d41d";
    policy_.Guru.YaraID = "card-yara";
    policy_.Guru.IntelID = "card-intel";
    policy_.Guru.SuricataID = "card-rules";
  }
  // Runs before the members are destroyed, so the variable is cleared while guru_ still exists and
  // no later test is sent to a closed server.
  ~PresignedCards() override { ::unsetenv(std::string(app::kGuruURLVariable).c_str()); }

  static nlohmann::json Body(const tutest::CardRequest& r) { return nlohmann::json::parse(r.body); }

  tutest::GuruStandIn guru_;
  storage::PolicyCFG policy_;
  storage::BuildResult result_;
  app::RunContext ctx_;
};

TEST_F(PresignedCards, OnlyNewOutputsGetALinkInTheirCard) {
  // Present but not new: the output gets a log line and no card.
  result_.Set(storage::OutputKind::YaraSource, "/y", false);
  result_.Set(storage::OutputKind::Intel, "/i", true);
  result_.Set(storage::OutputKind::SuricataRules, "/s", true);
  tutest::CaptureLog log;
  app::PublishPresignedLinks(policy_, result_, ctx_);

  for (const char* line : {"  **** Processing S3 Presigned URLs and Guru Cards **",
                           "New Yara: false", "New Intel: true", "New Suricata: true"})
    EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
  const auto cards = guru_.Requests();
  // Must stop the test on a mismatch, since the loop below indexes both cards.
  ASSERT_EQ(cards.size(), 2u);
  struct Expected {
    const char* path;
    const char* title;
    const char* link_start;
  };
  // Matched by position, so the order of the cards, intel before rules, is checked too. Each link
  // is compared up to the "?", because the signed query after it changes with the time.
  const Expected expected[] = {
      {"/api/v1/cards/card-intel/extended", "lab intel.dat",
       "## For Tessarine Proof-of-Concepts only\n\n"
       "https://poc-content.s3.eu-west-1.amazonaws.com/lab/intel-files/intel.dat?"},
      {"/api/v1/cards/card-rules/extended", "lab suricata.rules",
       "## For Tessarine Proof-of-Concepts only\n\n"
       "https://poc-content.s3.eu-west-1.amazonaws.com/lab/suricata-rulesets/suricata.rules?"},
  };
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(cards[i].path, expected[i].path);
    EXPECT_EQ(Body(cards[i])["preferredPhrase"], expected[i].title);
    const std::string content = Body(cards[i])["content"];
    EXPECT_TRUE(content.starts_with(expected[i].link_start)) << content;
    // The link lasts 604800 seconds, which is 7 × 24 × 3600, or seven days.
    EXPECT_NE(content.find("X-Amz-Expires=604800"), std::string::npos) << content;
  }
  // Both values are needed to sign links and to write cards, but neither may turn up in the log.
  EXPECT_FALSE(log.Contains(policy_.AWSS3.SecretKey));
  EXPECT_FALSE(log.Contains(policy_.Guru.Token));
}

TEST_F(PresignedCards, SwitchesAndFailuresDecideWhatIsWritten) {
  struct Case {
    const char* name;
    bool presigned;
    bool guru;
    const char* access_key;
    const char* bucket;
    size_t cards;
    const char* line;     // must be logged ("" none)
    const char* content;  // the card's content when one is written
  };
  // The failures differ in how far they get. When signing fails the card is still written, with
  // its heading and no link; without a bucket the work stops before any card.
  const Case cases[] = {
      {"links without cards", true, false, "AKIDEXAMPLE", "poc-content", 0, "New Yara: true", ""},
      {"signing fails: heading only", true, true, "", "poc-content", 1,
       "PresignURL failed: aws session: static credentials need",
       "## For Tessarine Proof-of-Concepts only\n\n"},
      {"no bucket: one line, nothing made", true, true, "AKIDEXAMPLE", "", 0,
       "aws_s3 of policy lab needs both bucket and region", ""},
      {"switched off: silent", false, true, "AKIDEXAMPLE", "poc-content", 0, "", ""},
  };
  // The output is new in all the cases, so a count of zero comes from the switches or the
  // settings.
  result_.Set(storage::OutputKind::YaraSource, "/y", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts its count of requests at zero; the variable is pointed at
    // it on the next line.
    tutest::GuruStandIn guru;
    ::setenv(std::string(app::kGuruURLVariable).c_str(), guru.Url().c_str(), 1);
    // A copy, so one case's settings do not reach the next.
    storage::PolicyCFG policy = policy_;
    policy.AWSS3.EnabledPresignedURL = c.presigned;
    policy.Guru.Enabled = c.guru;
    policy.AWSS3.AccessKeyID = c.access_key;
    policy.AWSS3.Bucket = c.bucket;
    tutest::CaptureLog log;
    app::PublishPresignedLinks(policy, result_, ctx_);
    const auto cards = guru.Requests();
    ASSERT_EQ(cards.size(), c.cards) << log.Text();
    if (*c.line != '\0') {
      EXPECT_TRUE(log.Contains(c.line)) << log.Text();
    }
    if (!c.presigned) {
      // Silent means an empty log: even the opening "Processing" line is missing.
      EXPECT_EQ(log.Text(), "");
    }
    if (c.cards == 1) {
      // Compared whole, unlike the links above, since nothing here varies with the time.
      EXPECT_EQ(Body(cards[0])["content"], c.content);
    }
  }
}

}  // namespace
