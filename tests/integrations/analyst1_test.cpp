// Analyst1: the indicator mapping, and whole runs of the three integrations
// against the Analyst1 stand-in (tokens, paging, a token expiring mid-way,
// failing and malformed answers).
#include "integrations/analyst1/analyst1.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/analyst1_stand_in.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace a1 = integrations::analyst1;
using nlohmann::json;

namespace {

TEST(URLIndicator, HostWithoutPortPathAndQuery) {
  // Scheme, user info, port, fragment and IPv6 brackets are dropped, while path and query stay. A
  // text without a scheme is accepted as it stands. A missing host or a space in the host gives no
  // indicator at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://h:8443/a/b?c=1", "h/a/b?c=1"},
      {"http://user:pw@evil.example/x#frag", "evil.example/x"},
      {"http://[2001:db8::1]:80/p", "2001:db8::1/p"},
      {"evil.example/login", "evil.example/login"},
      {"http://evil.example", "evil.example"},
      {"http:///no-host", std::nullopt},
      {"http://bad host/x", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(a1::URLIndicator(url), want) << url;
}

// Builds one indicator in the JSON form that the mapping reads, so that a test has to change only
// the part it is about. The description has a line break on purpose: it must come out as ", ".
json Result(const std::string& type, const std::string& value, json sources, int64_t id = 11) {
  // The number of braces decides the JSON type: a list made of pairs that start with a string
  // becomes an object, other lists become arrays. So "value" is an object, and "actors" an array
  // holding one object.
  return {{"id", id},
          {"type", type},
          {"value", {{"name", value}}},
          {"description", {{"name", "line one\nline two"}}},
          {"activityRange", {{"startDate", "2024-01-01"}, {"endDate", "2024-02-01"}}},
          {"actors", {{{"name", "APT-X"}}}},
          {"attackPatterns", {{{"name", "Phishing"}}}},
          {"malwares", {{{"name", "Loader"}}, {{"name", "Stealer"}}}},
          {"targets", {{{"name", "Banks"}}}},
          {"benign", {{"value", false}}},
          {"confidenceLevel", {{"value", "high"}}},
          {"indicatorRiskScore", {{"name", "Critical"}}},
          {"sources", sources}};
}

json Sources(std::initializer_list<const char*> titles) {
  // An explicit array, because a default json is null and an empty list of titles must still give
  // [].
  json out = json::array();
  int64_t id = 1;
  for (const char* t : titles) out.push_back({{"id", id++}, {"title", t}});
  return out;
}

TEST(IOCsToIntelData, OneRowPerSourceWithEveryField) {
  storage::Analyst1IndicatorConfiguration cfg;
  cfg.URL = "https://a1.example";
  cfg.DoNoticeIPv4 = true;
  // Six indicators make four rows. The ip gives two, one for each source, and the ipv6 and the
  // first url give one each. The url with a bad host, the type mutex and the domain without
  // sources give none, and none of the three makes the call fail.
  const json page = {{"results",
                      {Result("ip", "198.51.100.7", Sources({"feed A", "feed B"})),
                       Result("ipv6", "2001:db8::1", Sources({"feed A"}), 12),
                       Result("url", "https://h:8443/a/b?c=1", Sources({"feed A"}), 13),
                       Result("url", "http://bad host/", Sources({"feed A"}), 14),
                       Result("mutex", "Global\\m", Sources({"feed A"}), 15),
                       Result("domain", "no-source.example", json::array(), 16)}}};
  auto rows = a1::IOCsToIntelData(page, cfg);
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 4u);
  const integrations::IntelIndicator& first = (*rows)[0];
  EXPECT_EQ(first.Indicator, "198.51.100.7");
  EXPECT_EQ(first.IndicatorType, "Intel::ADDR");
  EXPECT_EQ(first.OtherType, "ip");
  EXPECT_EQ(first.MetaSource, "feed A");
  EXPECT_EQ(first.MetaDesc, "line one, line two");
  // The link is the configured URL plus the indicator's id, here the default 11 of Result.
  EXPECT_EQ(first.MetaUrl, "https://a1.example/indicators/11");
  EXPECT_EQ(first.MetaDoNotice, "T");
  EXPECT_EQ(first.MetaRiskScore, "Critical");
  EXPECT_EQ(first.MetaVerdict, "malicious");
  EXPECT_EQ(first.MetaConfidence, "high");
  EXPECT_EQ(first.MetaFirstSeen, "2024-01-01");
  EXPECT_EQ(first.MetaLastSeen, "2024-02-01");
  // Each name carries its kind, and the two malwares get an entry each.
  EXPECT_EQ(first.MetaAssociated,
            "Actor:APT-X; Attack Pattern:Phishing; Malware:Loader; Malware:Stealer; Target:Banks");
  // The same indicator from its second source differs only in the source.
  integrations::IntelIndicator second = (*rows)[1];
  EXPECT_EQ(second.MetaSource, "feed B");
  second.MetaSource = "feed A";
  // With the one expected difference levelled out, comparing whole rows covers the remaining
  // fields at once.
  EXPECT_EQ(second, first);
  // Only do_notice_ipv4 is set: the ipv6 indicator does not notice.
  EXPECT_EQ((*rows)[2].Indicator, "2001:db8::1");
  EXPECT_EQ((*rows)[2].MetaDoNotice, "F");
  EXPECT_EQ((*rows)[3].Indicator, "h/a/b?c=1");
  EXPECT_EQ((*rows)[3].IndicatorType, "Intel::URL");

  json benign = Result("domain", "ok.example", Sources({"feed A"}));
  benign["benign"]["value"] = true;
  EXPECT_EQ(a1::IOCsToIntelData({{"results", {benign}}}, cfg)->front().MetaVerdict, "benign");
  json wrong = Result("domain", "ok.example", Sources({"feed A"}));
  // An id of the wrong type fails the whole call, unlike a bad host or the type mutex, which only
  // cost their own row.
  wrong["id"] = "eleven";
  EXPECT_FALSE(a1::IOCsToIntelData({{"results", {wrong}}}, cfg));
}

// ---- Runs against the stand-in ------------------------------------------------

class Analyst1Run : public ::testing::Test {
 public:
  // Prepares a policy named lab whose three integrations talk to the test server a1_. Each has its
  // own sensor id, 7 for indicators, 8 for Suricata and 9 for YARA, and the tests must load their
  // data under the same ids.
  Analyst1Run() : policy_(storage::NewPolicy("lab")) {
    for (auto& row : policy_.Integrations) {
      // The tests write earlier output files themselves, so the folders have to exist before a
      // run.
      fs::create_directories(row.Vars.Dir);
      // Points into policy_.Integrations, so nothing may add to or replace that list afterwards.
      // The failure test resets the three configurations one by one and leaves the list alone.
      rows_[row.Name] = &row;
    }
    auto& ind = policy_.Analyst1Indicator;
    ind.ClientId = "cid";
    ind.ClientSecret = "csecret";
    ind.URL = a1_.Url();
    ind.IntelSensorId = 7;
    // Small on purpose, so that five indicators need three pages.
    ind.RequestLimit = 2;
    // Both configurations share this base. The casts give the braced list a single element type,
    // without which the loop would not compile.
    for (storage::Analyst1RuleFeedFields* rules :
         {static_cast<storage::Analyst1RuleFeedFields*>(&policy_.Analyst1Suricata),
          static_cast<storage::Analyst1RuleFeedFields*>(&policy_.Analyst1Yara)}) {
      rules->ClientId = "cid";
      rules->ClientSecret = "csecret";
      rules->URL = a1_.Url();
      rules->RequestLimit = 2;
    }
    policy_.Analyst1Suricata.SuricataSensorId = 8;
    policy_.Analyst1Yara.YaraSensorId = 9;
  }

  // The name must be one of the keys of rows_: for an unknown one, operator[] adds a null pointer,
  // which is dereferenced at once. A name that is neither of the two tested below runs the YARA
  // feed.
  integrations::VendorResult Run(const std::string& name) {
    const integrations::VendorCall call{policy_, *rows_[name], settings_};
    // Two retries make three attempts in all, and waits of 1 to 2 ms keep the failing cases quick.
    // The rule feeds below get no retry, so a single failed answer ends their run.
    const integrations::RetryPolicy fast{.retries = 2,
                                         .first_wait = std::chrono::milliseconds(1),
                                         .max_wait = std::chrono::milliseconds(2)};
    if (name == "Analyst1Indicator") return a1::RunIndicators(call, fast);
    if (name == "Analyst1Suricata") return a1::RunSuricata(call, {.retries = 0});
    return a1::RunYara(call, {.retries = 0});
  }
  std::string Output(const std::string& name) {
    return tutest::ReadFile(rows_[name]->Vars.FilePath);
  }

  // Declared first, so it is in place before NewPolicy builds policy_ and is torn down after the
  // server and the policy.
  tutest::PrivateRoot root_;
  tutest::Analyst1StandIn a1_{"cid", "csecret"};
  storage::PolicyCFG policy_;
  std::map<std::string, storage::IntegrationDetails*> rows_;
  integrations::RunSettings settings_;
};

TEST_F(Analyst1Run, IndicatorsOverPagesWithATokenExpiringOnPageThree) {
  // At two per page these fill pages of 2, 2 and 1, with a different type for each indicator.
  a1_.SetIndicators(7, {Result("ip", "198.51.100.1", Sources({"s"}), 1),
                        Result("domain", "two.example", Sources({"s"}), 2),
                        Result("email", "three@evil.example", Sources({"s"}), 3),
                        Result("file", "d41d8cd98f00b204e9800998ecf8427e", Sources({"s"}), 4),
                        Result("httpRequest", "evil.example/gate.php", Sources({"s"}), 5)});
  a1_.ExpireTokensAtPage(3);
  tutest::CaptureLog log(false, true);
  // The checks for the secret and the token at the end thus apply to a run with debug logging
  // switched on.
  policy_.Analyst1Indicator.Debug = true;
  const auto result = Run("Analyst1Indicator");
  ASSERT_TRUE(result.success) << result.error.error().What();

  const std::string out = Output("Analyst1Indicator");
  // The newline put before each row in the search ties it to the start of a line. It also means
  // that at least one line must stand before the first row.
  for (const char* row : {"198.51.100.1\tIntel::ADDR\ts\t", "two.example\tIntel::DOMAIN\ts\t",
                          "three@evil.example\tIntel::EMAIL\ts\t",
                          "d41d8cd98f00b204e9800998ecf8427e\tIntel::FILE_HASH\ts\t",
                          "evil.example/gate.php\tIntel::URL\ts\t"})
    EXPECT_NE(out.find(std::string("\n") + row), std::string::npos) << row << "\n" << out;

  const auto requests = a1_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Page 3 is requested twice: the first time tok-1 has expired, then the run takes a new token
  // and repeats that page alone. Starting over would show up as a second page 1, and skipping
  // ahead as a missing 3.
  const int pages[] = {1, 2, 3, 3};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].page, pages[i]);
    EXPECT_EQ(requests[i].page_size, 2);
  }
  EXPECT_EQ(requests[2].token, "tok-1");
  EXPECT_EQ(requests[3].token, "tok-2");
  // Only the token held at the end is revoked, since tok-1 had already expired.
  EXPECT_EQ(a1_.Revoked(), std::vector<std::string>{"tok-2"});
  EXPECT_FALSE(log.Contains("csecret")) << log.Text();
  EXPECT_FALSE(log.Contains("tok-1"));
}

TEST_F(Analyst1Run, RuleFeedsWriteOneCleanedRulePerLine) {
  // The first rule arrives with a backslash before its quotes, the second with a literal backslash
  // and n at its end. The file must hold neither, just one real line break after each rule.
  a1_.SetRules(8, "SURICATA",
               {"alert tcp any any -> any any (msg:\\\"one\\\"; sid:1;)",
                "alert udp any any -> any any (msg:\"two\"; sid:2;)\\n",
                "alert ip any any -> any any (msg:\"three\"; sid:3;)"});
  a1_.SetRules(9, "YARA", {"rule a { condition: true }"});
  ASSERT_TRUE(Run("Analyst1Suricata").success);
  EXPECT_EQ(Output("Analyst1Suricata"),
            "alert tcp any any -> any any (msg:\"one\"; sid:1;)\n"
            "alert udp any any -> any any (msg:\"two\"; sid:2;)\n"
            "alert ip any any -> any any (msg:\"three\"; sid:3;)\n");
  ASSERT_TRUE(Run("Analyst1Yara").success);
  EXPECT_EQ(Output("Analyst1Yara"), "rule a { condition: true }\n");
  // Neither feed may ask for indicators on the way to its rules.
  for (const auto& r : a1_.Requests()) EXPECT_NE(r.kind, "indicators");
}

TEST_F(Analyst1Run, TheClientSecretMayBeGivenEncrypted) {
  auto sealed = encryption::Encrypt("csecret");
  ASSERT_TRUE(sealed);
  // With the plain secret gone, the run can succeed only by decrypting the sealed one.
  policy_.Analyst1Yara.ClientSecret.clear();
  // The field holds hex text, not raw bytes, so the sealed secret has to be encoded before it is
  // stored.
  policy_.Analyst1Yara.EncryptedClientSecret = encryption::HexEncode(*sealed);
  a1_.SetRules(9, "YARA", {"rule a { condition: true }"});
  const auto result = Run("Analyst1Yara");
  // The error member tests as true when there is no error, the reverse of what its name suggests.
  // Its message may be read only when it tests as false.
  ASSERT_TRUE(result.error) << result.error.error().What();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(Output("Analyst1Yara"), "rule a { condition: true }\n");
}

TEST_F(Analyst1Run, ASensorWithoutRulesWritesAnEmptyFile) {
  // Old rules are put in place first, so the last check shows that the file was really emptied.
  // Having no rules is a success and clears the file, whereas a failed run keeps it.
  tutest::WriteFile(rows_["Analyst1Yara"]->Vars.FilePath, "rule old { condition: true }\n");
  tutest::CaptureLog log;
  ASSERT_TRUE(Run("Analyst1Yara").success);
  EXPECT_TRUE(log.Contains("No new rules to download")) << log.Text();
  EXPECT_EQ(Output("Analyst1Yara"), "");
}

TEST_F(Analyst1Run, IndicatorPagesAreRetried) {
  a1_.SetIndicators(7, {Result("ip", "198.51.100.1", Sources({"s"}))});
  // Two refusals are just what two retries can absorb, and the third request succeeds. One more
  // would fail the run, as the case with three 503 answers shows.
  a1_.Fail({.status = 429, .times = 2});
  const auto result = Run("Analyst1Indicator");
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_NE(Output("Analyst1Indicator").find("198.51.100.1"), std::string::npos);
  EXPECT_EQ(a1_.Requests().size(), 3u);
}

// Failures end the run, keep the previous file, and revoke a token taken.
TEST_F(Analyst1Run, FailuresKeepThePreviousFile) {
  struct Case {
    std::string name;
    std::string integration;
    // Runs after the settings and the server's data have been reset, and spoils one thing in the
    // fixture it is given.
    std::function<void(Analyst1Run&)> arrange;
    // Part of the message is enough, since the check searches for it anywhere in the text.
    std::string error;
    // True when the run got far enough to take a token. Missing settings, an unreadable secret or
    // a refused login stop it earlier, with nothing to revoke.
    bool revoked;
  };
  // The number of planned failures follows the number of attempts: one 500 ends a rule run, which
  // has no retry, while indicators need three 503 answers in a row. The last two cases answer with
  // a body that is not a complete JSON object, and the message names the page.
  const Case cases[] = {
      {"wrong secret", "Analyst1Suricata",
       [](Analyst1Run& t) { t.policy_.Analyst1Suricata.ClientSecret = "wrong"; },
       "getting Bearer token: status code: 401", false},
      {"no client id", "Analyst1Indicator",
       [](Analyst1Run& t) { t.policy_.Analyst1Indicator.ClientId.clear(); },
       "missing Analyst1 Client ID or Secret for policy: lab", false},
      {"no url", "Analyst1Yara", [](Analyst1Run& t) { t.policy_.Analyst1Yara.URL.clear(); },
       "missing Analyst1 Base URL for policy: lab", false},
      {"secret made under another master key", "Analyst1Yara",
       [](Analyst1Run& t) {
         // Without a plain secret there is nothing to fall back on when decryption fails.
         t.policy_.Analyst1Yara.ClientSecret.clear();
         // Well-formed hex for 32 bytes, but not made by Encrypt, so decrypting it must fail.
         t.policy_.Analyst1Yara.EncryptedClientSecret = std::string(64, 'a');
       },
       "reading the Analyst1 Client Secret: decrypting encrypted_client_secret: ", false},
      {"rules asked once", "Analyst1Suricata",
       [](Analyst1Run& t) { t.a1_.Fail({.status = 500, .times = 1}); },
       "processing Suricata rules: failed to fetch Suricata rules: status code: 500", true},
      {"indicators after three attempts", "Analyst1Indicator",
       [](Analyst1Run& t) { t.a1_.Fail({.status = 503, .times = 3}); },
       "processing indicators: failed to fetch indicators: status code: 503", true},
      {"html page", "Analyst1Yara",
       [](Analyst1Run& t) { t.a1_.AnswerRaw("<html>sign in</html>", "text/html"); },
       "processing YARA rules: failed to fetch YARA rules: decoding page 1: not a JSON object",
       true},
      {"truncated json", "Analyst1Indicator",
       [](Analyst1Run& t) { t.a1_.AnswerRaw(R"({"results": [{"type": "ip")", "application/json"); },
       "decoding page 1: not a JSON object", true},
  };
  // Copied before the first case spoils anything. Without the resets below, a cleared client id or
  // URL would carry over and decide the later cases.
  const storage::PolicyCFG configured = policy_;
  for (const Case& c : cases) {
    policy_.Analyst1Indicator = configured.Analyst1Indicator;
    policy_.Analyst1Suricata = configured.Analyst1Suricata;
    policy_.Analyst1Yara = configured.Analyst1Yara;
    a1_.SetIndicators(7, {Result("ip", "198.51.100.1", Sources({"s"}))});
    a1_.SetRules(8, "SURICATA", {"alert ip any any -> any any (sid:1;)"});
    a1_.SetRules(9, "YARA", {"rule a { condition: true }"});
    // The list of revoked tokens grows over all cases, so each case is compared with the count
    // from just before its own run.
    const size_t revoked_before = a1_.Revoked().size();
    Analyst1Run& t = *this;
    c.arrange(t);
    // Written right before the run, so finding the same text afterwards shows that the failed run
    // left the file alone.
    tutest::WriteFile(rows_[c.integration]->Vars.FilePath, "previous\n");
    const auto result = Run(c.integration);
    EXPECT_FALSE(result.success) << c.name;
    // Has to be an ASSERT, because the next check reads error(), which needs a failed status. It
    // also ends the loop, so the remaining cases are then not run.
    ASSERT_FALSE(result.error) << c.name;
    EXPECT_NE(result.error.error().What().find(c.error), std::string::npos)
        << c.name << ": " << result.error.error().What();
    EXPECT_EQ(Output(c.integration), "previous\n") << c.name;
    EXPECT_EQ(a1_.Revoked().size(), revoked_before + (c.revoked ? 1 : 0)) << c.name;
    // The server outlives the case, so its raw answer and planned failures are reset here before
    // the next one.
    a1_.AnswerRaw("", "");
    a1_.Fail({});
  }
}

}  // namespace
