// GeoIP updates and presigned-link cards in the built program, run with -o
// on a private root: the Maxmind global integration against a local MaxMind
// stand-in (Host in GeoIP.conf), and a policy with aws_s3 and guru whose
// links point at the S3 stand-in (TESSARINE_UPDATE_S3_ENDPOINT) and whose
// cards go to the Guru stand-in (TESSARINE_UPDATE_GURU_URL).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/download.h"
#include "support/guru_stand_in.h"
#include "support/http_server.h"
#include "support/lab_system.h"
#include "support/maxmind_stand_in.h"
#include "support/s3_stand_in.h"

namespace fs = std::filesystem;

namespace {

constexpr long kAccount = 777001;
constexpr char kLicense[] = "maxmind-lic-5ec2e7";
constexpr char kGuruToken[] = "guru-tok-91b0";

class GeoIPCardsSystemTest : public tutest::LabSystemTest {
 protected:
  GeoIPCardsSystemTest() : maxmind_(kAccount, kLicense) {
    sources_.Get("/feed.intel", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tfeed\n",
          "text/plain");
    });
    sources_.Get("/demo.yar", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("rule demo { condition: true }\n", "text/plain");
    });
    // Both routes are registered before the server starts, and it runs before a test calls Policy,
    // which writes the server's URLs into the document.
    sources_.Start();
    // Plain text is enough as a database, since the test only compares these bytes with the
    // installed .mmdb file.
    maxmind_.SetDatabase("GeoLite2-City", "city database for the sensors");
  }

  // The bucket argument is pasted into the YAML as it stands, so the caller supplies any quoting:
  // poc gives "bucket: poc", while a pair of quote characters gives a bucket that is present but
  // empty.
  std::string Policy(const std::string& s3_endpoint_bucket) const {
    return tutest::LabPolicy(
        std::string(tutest::kNoPublicSuffix) +
            "sources:\n- name: intel feed\n  url: " + sources_.Url("/feed.intel") +
            "\n  source_type: intel\n- name: yara\n  url: " + sources_.Url("/demo.yar") +
            "\n  source_type: yara\n"
            "aws_s3:\n  enabled_presigned_url: true\n  region: us-east-1\n  bucket: " +
            s3_endpoint_bucket +
            "\n  aim_access_key_id: S3RVER\n  aim_secret_key: S3RVER\n"
            "guru:\n  enabled: true\n  username: poc@example.com\n  token: " +
            kGuruToken + "\n  intel_id: card-intel\n  yara_id: card-yara\n",
        "  intel: true\n");
  }

  void EnableMaxmind() {
    auto set = Run({"update", "-global-setting", "geoip.enabled=true", "geoip.interval_hours=168",
                    "geoip.account_id=" + std::to_string(kAccount),
                    std::string("geoip.license_key=") + kLicense,
                    "geoip.database_directory=" + (root_ / "geoip-db").string()});
    // A fatal failure here leaves only this helper; the calling test goes on and fails at its own
    // checks.
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    // The operator's GeoIP.conf names the mirror; its account and key stay
    // the placeholders, so the global settings must win.
    tutest::WriteFile(
        root_ / "etc/tessarine-update/global/GeoIP.conf",
        "AccountID 0\nLicenseKey \"\"\nEditionIDs GeoLite2-City\nHost " + maxmind_.Url() + "\n");
  }

  // The link a card carries: the text after the heading and two line breaks.
  static std::string LinkOf(const tutest::CardRequest& card) {
    const std::string content = nlohmann::json::parse(card.body)["content"];
    const std::string heading = "## For Tessarine Proof-of-Concepts only\n\n";
    EXPECT_TRUE(content.starts_with(heading)) << content;
    // The check above is not fatal, so a card shorter than the heading still gets here. Clamping
    // the offset to the content's size yields an empty link, where substr would otherwise throw
    // std::out_of_range.
    return content.substr(std::min(heading.size(), content.size()));
  }

  tutest::LocalServer sources_;
  tutest::MaxmindStandIn maxmind_;
  tutest::GuruStandIn guru_;
};

TEST_F(GeoIPCardsSystemTest, MaxmindDueOnceThenWaitsForItsInterval) {
  LoadPolicy("import", tutest::LabPolicy(tutest::kNoPublicSuffix, "  intel: true\n"));
  EnableMaxmind();

  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(tutest::ReadFile(root_ / "geoip-db/GeoLite2-City.mmdb"),
            "city database for the sensors");
  ASSERT_EQ(maxmind_.Requests().size(), 1u) << first.out << first.err;
  EXPECT_EQ(first.out.find(kLicense), std::string::npos);
  EXPECT_EQ(first.err.find(kLicense), std::string::npos);

  auto second = Run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(maxmind_.Requests().size(), 1u);
  EXPECT_NE(second.out.find("Not processing Maxmind based on an interval of 168 hours"),
            std::string::npos)
      << second.out;
}

TEST_F(GeoIPCardsSystemTest, NewOutputsGetCardsWhoseLinksFetchThePublishedFiles) {
  // The bucket created here has the name given to Policy below; the links carry it in their path.
  TU_REQUIRE_S3_STAND_IN(s3, "poc", {});
  env_ = {"TESSARINE_UPDATE_S3_ENDPOINT=" + s3.Endpoint(),
          "TESSARINE_UPDATE_GURU_URL=" + guru_.Url()};
  LoadPolicy("import", Policy("poc"));

  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  for (const char* line : {"  **** Processing S3 Presigned URLs and Guru Cards **",
                           "New Yara: true", "New Intel: true", "Response Code: 200 OK"})
    EXPECT_NE(first.out.find(line), std::string::npos) << line << "\n" << first.out;
  // The S3 secret has the same value as the access key id, so it is searched for together with its
  // setting name; the bare word would match the id too.
  for (const char* secret : {kGuruToken, "aim_secret_key: S3RVER"})
    EXPECT_EQ((first.out + first.err).find(secret), std::string::npos) << secret;

  const auto cards = guru_.Requests();
  // Fatal, because the lines below index both cards. Their order matters as well: the YARA card
  // comes first, then the intel card.
  ASSERT_EQ(cards.size(), 2u) << first.out;
  EXPECT_EQ(cards[0].path, "/api/v1/cards/card-yara/extended");
  // The phrase spells the file with a hyphen, whereas the published file and its object key use an
  // underscore (yara_rules.yar).
  EXPECT_EQ(nlohmann::json::parse(cards[0].body)["preferredPhrase"], "lab yara-rules.yar");
  EXPECT_EQ(cards[1].path, "/api/v1/cards/card-intel/extended");
  EXPECT_EQ(nlohmann::json::parse(cards[1].body)["preferredPhrase"], "lab intel.dat");

  // The operator places the published files in the bucket; the links fetch them.
  const struct {
    // Index into the cards above, so the rows depend on the order in which the cards were sent.
    size_t card;
    const char* key;
    const char* published;
  } objects[] = {{0, "lab/yara-rules/yara_rules.yar", "yara-rules/yara_rules.yar"},
                 {1, "lab/intel-files/intel.dat", "intel-files/intel.dat"}};
  helpers::HttpClient client;
  for (const auto& o : objects) {
    SCOPED_TRACE(o.key);
    const std::string bytes = Published(o.published);
    // With empty content, the comparison of the fetched body would prove nothing.
    ASSERT_FALSE(bytes.empty());
    // The object is stored only after the run that made the link: presigning covers the request,
    // not the object, so a link can exist before its file does.
    s3.Put("poc", o.key, bytes);
    helpers::HttpRequest get;
    get.url = LinkOf(cards[o.card]);
    ASSERT_TRUE(get.url.starts_with(s3.Endpoint() + "/poc/" + o.key + "?")) << get.url;
    auto answer = client.Do(get);
    ASSERT_TRUE(answer) << answer.error().What();
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->body, bytes);
  }

  // Nothing new in the next run: no card is written.
  auto second = Run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("New Intel: false"), std::string::npos) << second.out;
  // Still the two cards of the first run.
  EXPECT_EQ(guru_.Requests().size(), 2u);
}

TEST_F(GeoIPCardsSystemTest, S3SectionWithoutBucketSaysSoAndDeploymentGoesOn) {
  env_ = {"TESSARINE_UPDATE_GURU_URL=" + guru_.Url()};
  LoadPolicy("import", Policy("\"\""));
  auto run = Run({"-o"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Both streams are joined, so the check holds whichever one carries the message.
  EXPECT_NE((run.out + run.err)
                .find("aws_s3 of policy lab needs both bucket and region for presigned links"),
            std::string::npos)
      << run.out << run.err;
  EXPECT_TRUE(guru_.Requests().empty());
  EXPECT_NE(run.out.find("Push Intel for sensor: watcher"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  **** Finished Process and Deploy for policy: lab **"),
            std::string::npos);
}

}  // namespace
