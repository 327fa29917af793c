// AlienVault OTX: the conversion of pulses, and whole runs through the policy
// loop against the local stand-in of the API (key header, next links,
// pulses replacing their indicators, failures, the intel file, the rebuild
// from the store when not due).
#include "integrations/otx/otx.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/version.h"
#include "integrations/intel_feed.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/intel_vendor_test.h"
#include "support/otx_stand_in.h"

namespace otx = integrations::otx;
using namespace std::chrono_literals;

namespace {

// OTX writes its times without a zone.
std::string Ago(std::chrono::hours h) {
  std::string t = integrations::RFC3339(std::chrono::system_clock::now() - h);
  // The last character is the zone mark of the RFC3339 text. Dropping it and adding a fraction
  // turns a time ending in 10:00:00Z into 10:00:00.250000.
  t.pop_back();
  return t + ".250000";
}

// The arguments go into the JSON as they are, with no escaping, so a caller must pass text that is
// already escaped for JSON: "line one\\nline two" in C++ reaches the parser as \n, a line break
// inside the string.
std::string Ind(const std::string& type, const std::string& value,
                const std::string& description = "") {
  return fmt::format(R"({{"id": 1, "indicator": "{}", "type": "{}", "created": "{}",
                         "description": "{}", "title": "", "content": ""}})",
                     value, type, Ago(30h), description);
}

// The indicators are ready JSON objects from Ind(), joined with commas; an empty vector gives an
// empty list. A pulse sent again gets a smaller `modified` age, such as 1h after the default 3h,
// to count as the newer one.
std::string Pulse(const std::string& id, const std::string& name,
                  const std::vector<std::string>& indicators, std::chrono::hours modified = 3h) {
  std::string list;
  for (size_t i = 0; i < indicators.size(); ++i) list += (i ? "," : "") + indicators[i];
  return fmt::format(R"({{"id": "{}", "name": "{}", "description": "d", "author_name": "a",
                         "modified": "{}", "created": "{}", "tlp": "white",
                         "indicators": [{}]}})",
                     id, name, Ago(modified), Ago(72h), list);
}

TEST(OTXConversion, KeepsTheSwitchedTypesAndMapsTheirFields) {
  const storage::OTXconfig config = storage::NewPolicy("lab").OTX;
  const nlohmann::json pulse = nlohmann::json::parse(Pulse(
      "pulse-1", "Emotet C2",
      {Ind("IPv4", "198.51.100.7", "line one\\nline two"),
       Ind("URL", "https://evil.example:8443/gate.php?id=9"), Ind("URL", "http://[bad"),
       Ind("hostname", "c2.evil.example"), Ind("FileHash-SHA1", "da39a3ee5e6b4b0d3255bfef9560"),
       Ind("YARA", "rule x {}"), Ind("CVE", "CVE-2024-0001"), Ind("BitcoinAddress", "1A1zP1"),
       Ind("Mutex", "Global-x")}));
  const otx::OTXPulse out = otx::PulseDetailToOTXPulse(pulse, config, storage::Time{});
  EXPECT_EQ(out.ID, "pulse-1");
  EXPECT_EQ(out.Name, "Emotet C2");
  EXPECT_NE(out.Modified, storage::Time{});

  struct Want {
    std::string indicator, zeek_type, desc;
  };
  // A line break in a description becomes a space and an empty description becomes "-". The URL
  // loses its scheme and port 8443 but keeps path and query. The rows keep the order of the pulse,
  // and the FileHash-SHA1 entry gives neither a row nor a count below.
  const std::vector<Want> want = {{"198.51.100.7", "Intel::ADDR", "line one line two"},
                                  {"evil.example/gate.php?id=9", "Intel::URL", "-"},
                                  {"c2.evil.example", "Intel::DOMAIN", "-"}};
  // A wrong count must stop the test here, since the loop indexes out.Indicators by the size of
  // `want`.
  ASSERT_EQ(out.Indicators.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const integrations::IntelIndicator& r = out.Indicators[i];
    EXPECT_EQ(r.Indicator, want[i].indicator);
    EXPECT_EQ(r.IndicatorType, want[i].zeek_type);
    EXPECT_EQ(r.MetaDesc, want[i].desc);
    EXPECT_EQ(r.MetaSource, "Emotet C2");
    EXPECT_EQ(r.MetaUrl, "AlienVault");
    EXPECT_EQ(r.OtherID, "pulse-1");
    EXPECT_EQ(r.ModifiedDate, out.Modified);
    EXPECT_GT(r.PublishedDate, 0);
  }
  EXPECT_EQ(out.unknown_type, 1);  // Mutex; YARA, CVE and BitcoinAddress are never kept
  EXPECT_EQ(out.bad_url, 1);
}

TEST(OTXDecode, RefusesWhatIsNotASubscriptionPage) {
  // In turn: no JSON at all, JSON cut off in the middle, and valid JSON whose results are a number
  // instead of a list.
  for (const char* body : {"<html></html>", R"({"results": [)", R"({"results": 3})"})
    EXPECT_FALSE(otx::DecodeSubscriptions(body)) << body;
  auto page = otx::DecodeSubscriptions(R"({"results": [], "count": 0, "next": null})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->count, 0);
  // A null next link decodes to an empty string and is no error.
  EXPECT_TRUE(page->next.empty());
}

class OTXRunTest : public tutest::IntelVendorRunTest {
 public:
  OTXRunTest() : IntelVendorRunTest("AlienVaultOTX") {}
  void SetUp() override {
    IntelVendorRunTest::SetUp();
    api_.Start();
    auto& c = policy_.OTX;
    c.Enabled = true;
    c.URL = api_.Url();
    c.APIKey = "otx-k3y-secret";
    c.DoNoticeIPv4 = true;
  }

  tutest::OTXStandIn api_{"otx-k3y-secret"};
};

TEST_F(OTXRunTest, PulsesAreStoredReplacedAndWrittenThenRebuiltWhenNotDue) {
  api_.Pages(
      {{Pulse("p1", "Pulse One", {Ind("IPv4", "198.51.100.7"), Ind("hostname", "a.example")})},
       {Pulse("p2", "Pulse Two", {Ind("domain", "b.example")})}});
  // Verbose and debug output are both captured, and the policy's own Debug is on, so the check
  // that the key stays out of the log covers the most talkative kind of run.
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  policy_.OTX.Debug = true;
  ASSERT_TRUE(Run());
  std::string file = IntelFile();
  // Do-notice threshold 0: every IPv4 row notices, other types do not.
  EXPECT_TRUE(HasRow(file, "198.51.100.7\tIntel::ADDR\tPulse One\t-\tAlienVault\tT\t")) << file;
  EXPECT_TRUE(HasRow(file, "a.example\tIntel::DOMAIN\tPulse One\t-\tAlienVault\tF\t")) << file;
  EXPECT_TRUE(HasRow(file, "b.example\tIntel::DOMAIN\tPulse Two\t")) << file;
  // Two indicators of p1 and one of p2 make three; "never" stands for the missing earlier run.
  EXPECT_TRUE(log.Contains("Added 3 new records to the OTX DB since never")) << log.Text();
  EXPECT_FALSE(log.Contains("otx-k3y-secret"));

  auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query.count("modified_since"), 1u);
  EXPECT_EQ(requests[0].query.find("limit")->second, "10000");
  EXPECT_EQ(requests[0].user_agent, helpers::UserAgent());
  // Pages count from zero, so the second request asks for page 1. It still carries modified_since,
  // so following the next link must not lose the time window.
  EXPECT_EQ(requests[1].query.find("page")->second, "1");
  EXPECT_EQ(requests[1].query.count("modified_since"), 1u);
  EXPECT_TRUE(Row().State.Successful);
  EXPECT_EQ(Row().State.PreviousHistorySetting, 90);

  // Pulse One comes again with other indicators: its old ones go. A pulse
  // whose indicators are all YARA or CVE entries leaves Pulse Two alone.
  api_.Pages({{Pulse("p1", "Pulse One", {Ind("IPv4", "203.0.113.5")}, 1h),
               Pulse("p2", "Pulse Two", {Ind("YARA", "rule x {}"), Ind("CVE", "CVE-1")}, 1h)}});
  ASSERT_TRUE(Run());
  file = IntelFile();
  EXPECT_TRUE(HasRow(file, "203.0.113.5\tIntel::ADDR\tPulse One\t")) << file;
  EXPECT_FALSE(HasRow(file, "198.51.100.7")) << file;
  EXPECT_FALSE(HasRow(file, "a.example")) << file;
  EXPECT_TRUE(HasRow(file, "b.example\tIntel::DOMAIN\tPulse Two\t")) << file;

  // Not due, the service gone, domains switched off: rebuilt from the store.
  api_.Stop();
  // b.example is still in the store from the runs before. Its row must vanish all the same, so the
  // type switches also apply when the file is rebuilt without a download.
  policy_.OTX.IndicatorTypeDomain = false;
  RunNotDue("AlienVault OTX");
  file = IntelFile();
  EXPECT_TRUE(HasRow(file, "203.0.113.5\tIntel::ADDR\t")) << file;
  EXPECT_FALSE(HasRow(file, "b.example")) << file;
}

TEST_F(OTXRunTest, AnEmptyAnswerAndARetriedPageAreSuccessfulRuns) {
  // The row looked for belongs to the second page, so it proves that reading went on past the
  // first.
  ExpectEmptyAndRetriedRunsSucceed(api_, "    No new pulses to download",
                                   {{Pulse("p1", "One", {Ind("IPv4", "198.51.100.7")})},
                                    {Pulse("p2", "Two", {Ind("IPv4", "198.51.100.8")})}},
                                   "198.51.100.8\tIntel::ADDR\t");
}

TEST_F(OTXRunTest, TheKeyMayBeGivenEncryptedAndAClearKeyWins) {
  api_.Pages({{Pulse("p1", "Pulse One", {Ind("IPv4", "198.51.100.7")})}});
  ExpectSecretMayBeEncrypted(
      "otx-k3y-secret",
      [&](const std::string& clear, const std::string& encrypted) {
        // Both fields are set on every call, so neither keeps a value from the call before.
        policy_.OTX.APIKey = clear;
        policy_.OTX.EncryptedAPIKey = encrypted;
      },
      "198.51.100.7\tIntel::ADDR\t");
}

TEST_F(OTXRunTest, FailuresKeepTheStoreAndDoNotAdvanceTheWindow) {
  api_.Pages({{Pulse("p1", "One", {Ind("IPv4", "198.51.100.7")})}});
  ASSERT_TRUE(Run());
  // A copy, not a reference: Row().State may change in the failing runs, and they are compared
  // with this.
  const storage::IntegrationState good = Row().State;
  ASSERT_TRUE(good.Successful);

  // The "no key" case must stay ahead of the encrypted one. That one leaves its EncryptedAPIKey in
  // the policy, and with it set, clearing the clear key would end in a decryption error instead of
  // the missing-key text.
  const std::vector<tutest::FailureCase<OTXRunTest>> cases = {
      {"wrong key", [](OTXRunTest& t) { t.policy_.OTX.APIKey = "wrong"; },
       "failed to download OTX Pulses: error resp getting subscription details: "
       "{\"detail\": \"Authentication required\"}"},
      {"no key", [](OTXRunTest& t) { t.policy_.OTX.APIKey.clear(); },
       "processing OTX subscriptions: missing AlienVault OTX API Key for policy: lab"},
      {"encrypted key made under another master key",
       [](OTXRunTest& t) {
         t.policy_.OTX.APIKey.clear();
         // 64 hex digits decode to 32 bytes, so the value is well-formed and it is the decryption
         // that fails.
         t.policy_.OTX.EncryptedAPIKey = std::string(64, 'a');
       },
       "reading the AlienVault OTX API Key: decrypting encrypted_api_key: "},
      {"second page malformed",
       [](OTXRunTest& t) {
         // The empty second page is needed: without it the first page would be the last and the
         // malformed answer set for page 1 would not be asked for.
         t.api_.Pages({{Pulse("p9", "Nine", {Ind("IPv4", "203.0.113.9")})}, {}});
         t.api_.Fail({.malformed = true, .page = 1, .times = -1});
       },
       "failed to download OTX Pulses: decoding subscription page"},
      {"next link elsewhere",
       [](OTXRunTest& t) {
         t.api_.Pages({{Pulse("p9", "Nine", {Ind("IPv4", "203.0.113.9")})}, {}});
         t.api_.NextLink("http://127.0.0.2:9/api/v1/pulses/subscribed?page=1");
       },
       "leaves the service address"},
  };
  ExpectFailuresKeepTheWindow<OTXRunTest>(
      good, cases,
      [](OTXRunTest& t) {
        // Undoes what a case changed. The encrypted key is not put back, which does not matter to
        // the later cases because a clear key wins.
        t.policy_.OTX.APIKey = "otx-k3y-secret";
        t.api_.Fail({.times = 0});
        t.api_.NextLink("");
      },
      "198.51.100.7\tIntel::ADDR\t");
}

}  // namespace
