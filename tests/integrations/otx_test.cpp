// AlienVault OTX: the conversion of pulses, and whole runs through the policy
// loop against the local stand-in of the API (key header, next links,
// pulses replacing their indicators, failures, the intel file, the rebuild
// from the store when not due).
#include "integrations/otx/otx.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/paths.h"
#include "helpers/version.h"
#include "integrations/intel_feed.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/otx_stand_in.h"
#include "support/private_root.h"
#include "support/temp_dir.h"
#include "support/vendor_rows.h"

namespace otx = integrations::otx;
using namespace std::chrono_literals;

namespace {

// OTX writes its times without a zone.
std::string Ago(std::chrono::hours h) {
  std::string t = integrations::RFC3339(std::chrono::system_clock::now() - h);
  t.pop_back();
  return t + ".250000";
}

std::string Ind(const std::string& type, const std::string& value,
                const std::string& description = "") {
  return fmt::format(R"({{"id": 1, "indicator": "{}", "type": "{}", "created": "{}",
                         "description": "{}", "title": "", "content": ""}})",
                     value, type, Ago(30h), description);
}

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
  const std::vector<Want> want = {{"198.51.100.7", "Intel::ADDR", "line one line two"},
                                  {"evil.example/gate.php?id=9", "Intel::URL", "-"},
                                  {"c2.evil.example", "Intel::DOMAIN", "-"}};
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
  for (const char* body : {"<html></html>", R"({"results": [)", R"({"results": 3})"})
    EXPECT_FALSE(otx::DecodeSubscriptions(body)) << body;
  auto page = otx::DecodeSubscriptions(R"({"results": [], "count": 0, "next": null})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->count, 0);
  EXPECT_TRUE(page->next.empty());
}

class OTXRunTest : public ::testing::Test {
 public:
  void SetUp() override {
    policy_ = storage::NewPolicy("lab");
    for (auto& row : policy_.Integrations) row.Enabled = row.Name == "AlienVaultOTX";
    api_.Start();
    auto& c = policy_.OTX;
    c.Enabled = true;
    c.URL = api_.Url();
    c.APIKey = "otx-k3y-secret";
    c.DoNoticeIPv4 = true;
  }
  storage::IntegrationDetails& Row() { return tutest::IntegrationRow(policy_, "AlienVaultOTX"); }
  tu::Status Run() {
    integrations::RunSettings settings;
    settings.now = std::chrono::system_clock::now();
    settings.retry = {.retries = 2,
                      .first_wait = std::chrono::milliseconds(1),
                      .max_wait = std::chrono::milliseconds(4)};
    return integrations::RunPolicyIntegrations(policy_, settings);
  }
  std::string IntelFile() { return tutest::ReadFile(Row().Vars.WorkingFilePath); }
  static bool HasRow(const std::string& file, const std::string& prefix) {
    return file.find("\n" + prefix) != std::string::npos;
  }

  tutest::PrivateRoot root_;
  tutest::OTXStandIn api_{"otx-k3y-secret"};
  storage::PolicyCFG policy_;
};

TEST_F(OTXRunTest, PulsesAreStoredReplacedAndWrittenThenRebuiltWhenNotDue) {
  api_.Pages(
      {{Pulse("p1", "Pulse One", {Ind("IPv4", "198.51.100.7"), Ind("hostname", "a.example")})},
       {Pulse("p2", "Pulse Two", {Ind("domain", "b.example")})}});
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  policy_.OTX.Debug = true;
  ASSERT_TRUE(Run());
  std::string file = IntelFile();
  // Do-notice threshold 0: every IPv4 row notices, other types do not.
  EXPECT_TRUE(HasRow(file, "198.51.100.7\tIntel::ADDR\tPulse One\t-\tAlienVault\tT\t")) << file;
  EXPECT_TRUE(HasRow(file, "a.example\tIntel::DOMAIN\tPulse One\t-\tAlienVault\tF\t")) << file;
  EXPECT_TRUE(HasRow(file, "b.example\tIntel::DOMAIN\tPulse Two\t")) << file;
  EXPECT_TRUE(log.Contains("Added 3 new records to the OTX DB since never")) << log.Text();
  EXPECT_FALSE(log.Contains("otx-k3y-secret"));

  auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query.count("modified_since"), 1u);
  EXPECT_EQ(requests[0].query.find("limit")->second, "10000");
  EXPECT_EQ(requests[0].user_agent, helpers::UserAgent());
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
  Row().IntervalHours = 24;
  policy_.OTX.IndicatorTypeDomain = false;
  tutest::CaptureLog cached;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(cached.Contains("Using cached data for AlienVault OTX")) << cached.Text();
  file = IntelFile();
  EXPECT_TRUE(HasRow(file, "203.0.113.5\tIntel::ADDR\t")) << file;
  EXPECT_FALSE(HasRow(file, "b.example")) << file;
}

TEST_F(OTXRunTest, AnEmptyAnswerAndARetriedPageAreSuccessfulRuns) {
  tutest::CaptureLog log;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(log.Contains("    No new pulses to download")) << log.Text();
  EXPECT_TRUE(Row().State.Successful);

  api_.Pages({{Pulse("p1", "One", {Ind("IPv4", "198.51.100.7")})},
              {Pulse("p2", "Two", {Ind("IPv4", "198.51.100.8")})}});
  api_.Fail({.status = 429, .page = 1, .times = 1});
  ASSERT_TRUE(Run());
  EXPECT_TRUE(Row().State.Successful);
  EXPECT_TRUE(HasRow(IntelFile(), "198.51.100.8\tIntel::ADDR\t")) << IntelFile();
}

// The secret given encrypted (clear key empty) is decrypted and used; a
// clear key wins over an encrypted one, also one that cannot be decrypted.
TEST_F(OTXRunTest, TheKeyMayBeGivenEncryptedAndAClearKeyWins) {
  api_.Pages({{Pulse("p1", "Pulse One", {Ind("IPv4", "198.51.100.7")})}});
  std::filesystem::create_directories(tu::GetPaths().MasterKeyFile().parent_path());
  auto sealed = encryption::Encrypt("otx-k3y-secret");
  ASSERT_TRUE(sealed);
  struct Case {
    std::string clear, encrypted;
  };
  const std::vector<Case> cases = {{"", encryption::HexEncode(*sealed)},
                                   {"otx-k3y-secret", std::string(64, 'a')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clear.empty() ? "encrypted" : "both");
    policy_.OTX.APIKey = c.clear;
    policy_.OTX.EncryptedAPIKey = c.encrypted;
    Row().State = {};
    tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
    ASSERT_TRUE(Run());
    EXPECT_TRUE(Row().State.Successful) << log.Text();
    EXPECT_TRUE(HasRow(IntelFile(), "198.51.100.7\tIntel::ADDR\t")) << IntelFile();
    EXPECT_FALSE(log.Contains("otx-k3y-secret"));
  }
}

TEST_F(OTXRunTest, FailuresKeepTheStoreAndDoNotAdvanceTheWindow) {
  api_.Pages({{Pulse("p1", "One", {Ind("IPv4", "198.51.100.7")})}});
  ASSERT_TRUE(Run());
  const storage::IntegrationState good = Row().State;
  ASSERT_TRUE(good.Successful);

  struct Case {
    std::string name;
    void (*arrange)(OTXRunTest&);
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"wrong key", [](OTXRunTest& t) { t.policy_.OTX.APIKey = "wrong"; },
       "failed to download OTX Pulses: error resp getting subscription details: "
       "{\"detail\": \"Authentication required\"}"},
      {"no key", [](OTXRunTest& t) { t.policy_.OTX.APIKey.clear(); },
       "processing OTX subscriptions: missing AlienVault OTX API Key for policy: lab"},
      {"encrypted key made under another master key",
       [](OTXRunTest& t) {
         t.policy_.OTX.APIKey.clear();
         t.policy_.OTX.EncryptedAPIKey = std::string(64, 'a');
       },
       "reading the AlienVault OTX API Key: decrypting encrypted_api_key: "},
      {"second page malformed",
       [](OTXRunTest& t) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy_.OTX.APIKey = "otx-k3y-secret";
    Row().State = good;
    c.arrange(*this);
    tutest::CaptureLog log;
    ASSERT_TRUE(Run());
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_FALSE(Row().State.Successful);
    EXPECT_EQ(Row().State.LastRun, good.LastRun);
    EXPECT_TRUE(HasRow(IntelFile(), "198.51.100.7\tIntel::ADDR\t")) << IntelFile();
    api_.Fail({.times = 0});
    api_.NextLink("");
  }
}

}  // namespace
