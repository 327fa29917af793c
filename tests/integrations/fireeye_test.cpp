// FireEye iSIGHT: the signed request, the conversion of messages, and whole
// runs through the policy loop against the local stand-in of the API (which
// checks the signature itself), failures, and the rebuild from the store.
#include "integrations/fireeye/fireeye.h"

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/fireeye_stand_in.h"
#include "support/intel_vendor_test.h"

namespace fireeye = integrations::fireeye;
using namespace std::chrono_literals;

namespace {

// Checks the vendor in three layers: the date and signature helpers, the conversion of reply text
// by RespToIntel, and whole runs in FireEyeRunTest against a local service. Message dates are
// counted back from the system clock, not from a fixed time, because whole runs measure their
// history window from the present. A run puts what it downloads in a store and writes the intel
// file from there, so in the longer cases the later runs depend on what the earlier ones stored.
int64_t HoursAgo(int h) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() - std::chrono::hours(h)).time_since_epoch())
      .count();
}

// `fields` is pasted in right after webLink, so it must be empty or begin with a comma. Neither
// text is escaped: a quote in the title would break the JSON. The doubled braces are fmt's way of
// writing a single one. The default of 5 hours keeps a message well inside the history window.
std::string Message(const std::string& title, const std::string& fields, int hours_ago = 5) {
  return fmt::format(
      R"({{"title": "{}", "publishDate": {}, "webLink": "https://intel.example/r/1"{}}})", title,
      HoursAgo(hours_ago), fields);
}

TEST(FireEyeSignature, DateFormAndSignatureFollowTheSecond) {
  const storage::Time t = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 8h;
  const std::string date = fireeye::DateText(t);
  // The offset is matched by shape alone, so the test holds in any local time zone. Mid-December
  // keeps the year at 2026 whichever zone applies.
  EXPECT_TRUE(std::regex_match(
      date, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2} [+-]\d{4} 2026)")))
      << date;
  const std::string a = fireeye::Signature(100, "2.6", date, "priv");
  // 64 characters is the length of a 256-bit digest written in hex.
  EXPECT_EQ(a.size(), 64u);
  // One second changes the date text and with it the signature, so the date sent with a request
  // must be the very text that was signed.
  EXPECT_NE(a, fireeye::Signature(100, "2.6", fireeye::DateText(t + 1s), "priv"));
  EXPECT_NE(a, fireeye::Signature(101, "2.6", date, "priv"));
  EXPECT_NE(a, fireeye::Signature(100, "2.6", date, "other"));
}

TEST(FireEyeConversion, OneRecordPerSwitchedOnField) {
  // Thirteen indicator fields go in, but with everything on twelve records come out: "cidr" yields
  // none. The defaults leave out the two longer SHA hashes and the fuzzy hash, which gives nine,
  // and switching md5 off leaves eight.
  const std::string all =
      Message("t", R"(, "ip": "198.51.100.7", "sourceIp": "198.51.100.8", "domain": "d.example",
        "sourceDomain": "s.example", "senderAddress": "x@s.example", "url": "http://u.example/a",
        "md5": "m", "sha1": "s1", "sha256": "s2", "userAgent": "Evil/1.0", "fuzzyHash": "3:a:b",
        "fileName": "evil.exe", "cidr": "198.51.100.0/24")");
  struct Case {
    std::string name;
    // This is a plain function pointer, so the lambdas in the table cannot capture anything.
    void (*configure)(storage::ISightPartner&);
    std::vector<std::string> want;  // OtherType in order
  };
  const std::vector<Case> cases = {
      {"defaults",
       [](storage::ISightPartner&) {},
       {"IP", "SourceIP", "Domain", "SourceDomain", "SenderAddress", "URL", "Md5", "UserAgent",
        "FileName"}},
      {"everything on",
       [](storage::ISightPartner& c) {
         c.IndicatorTypeSHA1 = c.IndicatorTypeSHA256 = c.IndicatorTypeFuzzyHash = true;
       },
       {"IP", "SourceIP", "Domain", "SourceDomain", "SenderAddress", "URL", "Md5", "Sha1", "Sha256",
        "UserAgent", "FuzzyHash", "FileName"}},
      {"md5 off",
       [](storage::ISightPartner& c) { c.IndicatorTypeMD5 = false; },
       {"IP", "SourceIP", "Domain", "SourceDomain", "SenderAddress", "URL", "UserAgent",
        "FileName"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new policy, so a switch set by one case cannot leak into the next.
    storage::ISightPartner config = storage::NewPolicy("lab").FireEye;
    c.configure(config);
    size_t messages = 0;
    auto records = fireeye::RespToIntel(R"({"success": true, "message": [)" + all + "]}", config,
                                        storage::Time{}, messages);
    ASSERT_TRUE(records);
    // This counts messages, not records: one message here becomes up to twelve records.
    EXPECT_EQ(messages, 1u);
    std::vector<std::string> got;
    for (const auto& r : *records) got.push_back(r.OtherType);
    EXPECT_EQ(got, c.want);
  }

  size_t messages = 0;
  // This reply has no "success" key and is converted all the same.
  auto three = fireeye::RespToIntel(
      R"({"message": [)" +
          Message("Dropper",
                  R"(, "ip": "198.51.100.7", "md5": "abc", "url": "http://u.example/")") +
          "]}",
      storage::NewPolicy("lab").FireEye, storage::Time{}, messages);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  const auto& ip = (*three)[0];
  EXPECT_EQ(ip.IndicatorType, "Intel::ADDR");
  EXPECT_EQ(ip.MetaSource, "FireEye Threat Intelligence");
  EXPECT_EQ(ip.MetaDesc, "Dropper");
  EXPECT_EQ(ip.MetaUrl, "https://intel.example/r/1");
  // PublishedDate is a count of seconds, and the modified date is the same moment as a time value.
  EXPECT_EQ(ip.ModifiedDate, storage::Time{} + std::chrono::seconds(ip.PublishedDate));
  // The message lists md5 before url, yet the URL record is second: records follow the converter's
  // own order, not that of the JSON.
  EXPECT_EQ((*three)[1].Indicator, "http://u.example/");  // as sent

  // The bodies are not JSON, JSON cut short, and valid JSON whose "message" is no list. They must
  // be errors, not empty results, or an outage would look like a reply without news.
  for (const char* body : {"<html>maintenance</html>", R"({"message": [)", R"({"message": 7})"}) {
    auto bad =
        fireeye::RespToIntel(body, storage::NewPolicy("lab").FireEye, storage::Time{}, messages);
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().What().starts_with("no response from iSight request")) << body;
  }
}

class FireEyeRunTest : public tutest::IntelVendorRunTest {
 public:
  FireEyeRunTest() : IntelVendorRunTest("FireEye") {}
  void SetUp() override {
    // The base class sets up the policy that the lines below fill in, so it goes first.
    IntelVendorRunTest::SetUp();
    api_.Start();
    auto& c = policy_.FireEye;
    c.Enabled = true;
    // The address is asked for after Start(), once the service is running.
    c.URL = api_.Url();
    c.PublicKey = "pub-key-1";
    c.PrivateKey = "pr1vate-key";
    // Domain rows are therefore expected with F in the notice column, while address rows have T.
    c.DoNoticeDomain = false;
  }

  // The service is given the same key pair that SetUp() puts in the policy; a test that changes
  // the policy's key makes the two disagree.
  tutest::FireEyeStandIn api_{"pub-key-1", "pr1vate-key"};
};

TEST_F(FireEyeRunTest, SignedDownloadIsStoredAndWrittenThenRebuiltWhenNotDue) {
  api_.Messages({Message("Dropper", R"(, "ip": "198.51.100.7", "domain": "d.example")"),
                 Message("Old", R"(, "ip": "203.0.113.1")", 24 * 120)});
  // Both verbose and debug output are captured, so the check that neither key is logged covers the
  // most talkative setting.
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  policy_.FireEye.Debug = true;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(
      log.Contains("*** The FireEye integration has been replaced with the Mandiant "
                   "integration and will be removed starting in Tessarine-update "
                   "v1.16.0. ***"));
  // Both messages are converted, the 120 day old one included; the history limit is applied later.
  EXPECT_TRUE(log.Contains("converting 2 messages to intel")) << log.Text();
  EXPECT_FALSE(log.Contains("pub-key-1"));
  EXPECT_FALSE(log.Contains("pr1vate-key"));
  std::string file = IntelFile();
  EXPECT_TRUE(HasRow(file,
                     "198.51.100.7\tIntel::ADDR\tFireEye Threat Intelligence\tDropper\t"
                     "https://intel.example/r/1\tT\t"))
      << file;
  EXPECT_TRUE(HasRow(file,
                     "d.example\tIntel::DOMAIN\tFireEye Threat Intelligence\tDropper\t"
                     "https://intel.example/r/1\tF\t"))
      << file;
  // Published 120 days ago: outside use_history (90), and expired from the store.
  EXPECT_FALSE(HasRow(file, "203.0.113.1")) << file;

  const auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].app_name, "IOCS_Zeek");
  EXPECT_EQ(requests[0].accept_version, "2.6");
  // 90 days is 2160 hours. The 60 seconds allow for the clock moving on between the request and
  // this check.
  EXPECT_NEAR(std::stoll(requests[0].since), HoursAgo(24 * 90), 60);
  EXPECT_TRUE(Row().State.Successful);
  // The history length in force is recorded with the run.
  EXPECT_EQ(Row().State.PreviousHistorySetting, 90);

  // A 204 stores nothing and still writes the file.
  api_.Messages({});
  ASSERT_TRUE(Run());
  // The reply was empty, so this row can only come from the store.
  EXPECT_TRUE(HasRow(IntelFile(), "198.51.100.7\tIntel::ADDR\t"));

  // Not due, the service gone, IP switched off: rebuilt from the store.
  api_.Stop();
  // The indicator switches apply to a rebuild as well: the address row goes and the domain row
  // stays, without a download.
  policy_.FireEye.IndicatorTypeIP = false;
  RunNotDue("FireEye");
  file = IntelFile();
  EXPECT_FALSE(HasRow(file, "198.51.100.7")) << file;
  EXPECT_TRUE(HasRow(file, "d.example\tIntel::DOMAIN\t")) << file;
}

TEST_F(FireEyeRunTest, ThePrivateKeyMayBeGivenEncryptedAndAClearKeyWins) {
  api_.Messages({Message("One", R"(, "ip": "198.51.100.7")")});
  ExpectSecretMayBeEncrypted(
      "pr1vate-key",
      [&](const std::string& clear, const std::string& encrypted) {
        // Both fields are written on every call, so a clear key left over from SetUp() cannot win
        // over the encrypted one by accident.
        policy_.FireEye.PrivateKey = clear;
        policy_.FireEye.EncryptedPrivateKey = encrypted;
      },
      "198.51.100.7\tIntel::ADDR\t");
}

TEST_F(FireEyeRunTest, ARetriedAnswerSucceedsAndFailuresKeepTheFileAndTheWindow) {
  api_.Messages({Message("One", R"(, "ip": "198.51.100.7")")});
  // Just the first answer is a 429, so the run succeeds by asking again within the same run.
  api_.Fail({.status = 429, .times = 1});
  ASSERT_TRUE(Run());
  // A copy, because later runs change the row; the failure checks compare against this state.
  const storage::IntegrationState good = Row().State;
  ASSERT_TRUE(good.Successful);
  ASSERT_TRUE(HasRow(IntelFile(), "198.51.100.7\tIntel::ADDR\t"));

  // An entry holds a name, a change that breaks the setup, and text expected in the resulting
  // error.
  const std::vector<tutest::FailureCase<FireEyeRunTest>> cases = {
      {"wrong private key", [](FireEyeRunTest& t) { t.policy_.FireEye.PrivateKey = "wrong"; },
       "processing FireEye downloading FireEye data: error resp getting message details: 401 "
       "Unauthorized"},
      {"no public key", [](FireEyeRunTest& t) { t.policy_.FireEye.PublicKey.clear(); },
       "missing FireEye Public or Private Key for policy: lab"},
      {"encrypted private key that is not hex",
       [](FireEyeRunTest& t) {
         // The clear key is emptied first because it would win, and the encrypted one would then
         // not be read. The text put there is not hex, so decoding fails.
         t.policy_.FireEye.PrivateKey.clear();
         t.policy_.FireEye.EncryptedPrivateKey = "pr1vate-key";
       },
       "reading the FireEye Private Key: decoding hex: "},
      {"an HTML page",
       [](FireEyeRunTest& t) {
         t.api_.Fail({.body = "<html>maintenance</html>", .content_type = "text/html"});
       },
       "downloading FireEye data: no response from iSight request"},
      {"truncated JSON",
       [](FireEyeRunTest& t) { t.api_.Fail({.body = R"({"success": true, "message": [{"ip)"}); },
       "downloading FireEye data: no response from iSight request"},
  };
  // The last function undoes the breakage: it restores both keys, ends the forced failures with
  // times = 0, and offers a new address. The first row text must outlast the failures; the second
  // address shows that downloading works again.
  ExpectFailuresKeepTheWindow<FireEyeRunTest>(
      good, cases,
      [](FireEyeRunTest& t) {
        t.policy_.FireEye.PublicKey = "pub-key-1";
        t.policy_.FireEye.PrivateKey = "pr1vate-key";
        t.api_.Fail({.times = 0});
        t.api_.Messages({Message("Two", R"(, "ip": "203.0.113.50")")});
      },
      "198.51.100.7\tIntel::ADDR\t", "203.0.113.50");
}

}  // namespace
