// STIX/TAXII: the pattern table, the two object shapes, and whole runs
// against the TAXII 2.1 stand-in (discovery, collections, paged objects,
// authentication, failing and malformed answers).
#include "integrations/stixtaxii/stixtaxii.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/taxii_stand_in.h"
#include "support/temp_dir.h"
#include "support/vendor_rows.h"

namespace fs = std::filesystem;
namespace stix = integrations::stixtaxii;
using nlohmann::json;

namespace {

// Switches on the seven indicator kinds and the notice flag, so a test that expects a skip or an
// "F" has to cause it through its input or by turning one switch off. Connection settings are not
// touched here; the run fixture adds them afterwards.
storage::STIXTAXIIConfiguration AllTypes() {
  storage::STIXTAXIIConfiguration cfg;
  cfg.IndicatorTypeIPAddress = cfg.IndicatorTypeURL = cfg.IndicatorTypeEmailAddress = true;
  cfg.IndicatorTypeDomain = cfg.IndicatorTypeFileName = cfg.IndicatorTypeFileHash = true;
  cfg.IndicatorTypeUserName = true;
  cfg.DoNotice = true;
  // The threshold is inclusive. The STIXIndicator test depends on the exact number: a confidence
  // of 90 gives MetaDoNotice "T" and 89 gives "F".
  cfg.MinConfidenceScoreDoNotice = 90;
  return cfg;
}

// One row of the pattern table. An empty want means that ParsePattern must return no match;
// otherwise both the kind and the extracted value have to be equal.
struct PatternCase {
  std::string name;
  std::string pattern;
  bool storage::STIXTAXIIConfiguration::*off;  // switched off for this case; null: none
  std::optional<stix::PatternMatch> want;
};

TEST(ParsePattern, TableOfForms) {
  // Two bracketed observations with no operator between them. With domains on, the domain is
  // returned; with domains off, the same text gives the MD5 hash. A disabled kind is thus passed
  // over and does not end the search.
  const std::string both =
      "[domain-name:value = 'evil.example'] [file:hashes.MD5 = 'd41d8cd98f00b204e9800998ecf8427e']";
  // AND and OR give no match although their parts would match alone. The username rows are the
  // least obvious: the text "username" in the pattern is what triggers them. With a quoted
  // account_login the value is that login ("username1"), without one it is the whole pattern, and
  // the login "bob" gives nothing because "username" does not occur there.
  const PatternCase cases[] = {
      {"ipv4", "[ipv4-addr:value = '198.51.100.7']", nullptr,
       stix::PatternMatch{"IPv4", "198.51.100.7"}},
      {"ipv4 off", "[ipv4-addr:value = '198.51.100.7']",
       &storage::STIXTAXIIConfiguration::IndicatorTypeIPAddress, std::nullopt},
      {"ipv6", "[ipv6-addr:value = '2001:db8::1']", nullptr,
       stix::PatternMatch{"IPv6", "2001:db8::1"}},
      {"domain", "[domain-name:value = 'evil.example']", nullptr,
       stix::PatternMatch{"domain", "evil.example"}},
      {"domain before md5", both, nullptr, stix::PatternMatch{"domain", "evil.example"}},
      {"md5 when domains are off", both, &storage::STIXTAXIIConfiguration::IndicatorTypeDomain,
       stix::PatternMatch{"FileHash-MD5", "d41d8cd98f00b204e9800998ecf8427e"}},
      {"sha256", "[file:hashes.'SHA-256' = 'ABCDEF0123']", nullptr,
       stix::PatternMatch{"FileHash-SHA256", "ABCDEF0123"}},
      {"sha1", "[file:hashes.'SHA-1' = 'abc123']", nullptr,
       stix::PatternMatch{"FileHash-SHA1", "abc123"}},
      {"md5 not hex", "[file:hashes.MD5 = 'xyz']", nullptr, std::nullopt},
      {"file name", "[file:name = 'dropper.exe']", nullptr,
       stix::PatternMatch{"file_name", "dropper.exe"}},
      {"email", "[email-addr:value = 'a@evil.example']", nullptr,
       stix::PatternMatch{"email", "a@evil.example"}},
      {"url", "[url:value = 'http://evil.example/x?y=1']", nullptr,
       stix::PatternMatch{"url", "http://evil.example/x?y=1"}},
      {"and", "[ipv4-addr:value = '198.51.100.7' AND ipv4-addr:value = '198.51.100.8']", nullptr,
       std::nullopt},
      {"or", "[ipv4-addr:value = '198.51.100.7'] OR [domain-name:value = 'a.example']", nullptr,
       std::nullopt},
      {"username in pattern, no login", "[x-custom:username = 'bob']", nullptr,
       stix::PatternMatch{"username", "[x-custom:username = 'bob']"}},
      {"login with username text", "[user-account:account_login = 'username1']", nullptr,
       stix::PatternMatch{"username", "username1"}},
      {"login without username text", "[user-account:account_login = 'bob']", nullptr,
       std::nullopt},
      {"unknown object", "[mutex:name = 'Global\\x']", nullptr, std::nullopt},
  };
  for (const PatternCase& c : cases) {
    // A new configuration for each row keeps a switch turned off by one case from affecting the
    // next.
    storage::STIXTAXIIConfiguration cfg = AllTypes();
    // The member pointer is applied to this row's own configuration, which lets the table name a
    // switch as data. Null leaves all kinds on.
    if (c.off != nullptr) cfg.*c.off = false;
    // A non-fatal check, so one wrong row is reported by its name and the rest of the table still
    // runs.
    EXPECT_EQ(stix::ParsePattern(c.pattern, cfg), c.want) << c.name;
  }
}

// Passing false selects the plain layout, where pattern, description and confidence are read from
// the top level of the object.
TEST(ConvertObject, STIXIndicator) {
  // The confidence sits exactly on the notice threshold. Of the two external references, the first
  // supplies both source and URL; the second has another name and no URL and must not replace
  // them.
  const json object = {
      {"type", "indicator"},
      {"pattern", "[ipv4-addr:value = '198.51.100.7']"},
      {"pattern_type", "stix"},
      {"description", "scanner"},
      {"confidence", 90},
      {"external_references",
       {{{"source_name", "feed-a"}, {"url", "https://feed.example/1"}}, {{"source_name", "b"}}}},
  };
  // Starts at a value that success must not leave behind. The later check for None therefore
  // proves that ConvertObject sets skip on success too, and not just when it rejects an object.
  stix::Skip skip = stix::Skip::Malformed;
  auto in = stix::ConvertObject(object, false, AllTypes(), &skip);
  ASSERT_TRUE(in);
  EXPECT_EQ(skip, stix::Skip::None);
  EXPECT_EQ(in->Indicator, "198.51.100.7");
  EXPECT_EQ(in->IndicatorType, "Intel::ADDR");
  EXPECT_EQ(in->OtherType, "stix");
  EXPECT_EQ(in->MetaSource, "feed-a");
  EXPECT_EQ(in->MetaUrl, "https://feed.example/1");
  EXPECT_EQ(in->MetaDesc, "scanner");
  // The number 90 from the JSON arrives as text, since the result is bound for a tab-separated
  // file.
  EXPECT_EQ(in->MetaConfidence, "90");
  EXPECT_EQ(in->MetaDoNotice, "T");

  // Changes nothing but the confidence, so the switch from "T" to "F" can come only from 89 being
  // below 90. The skip argument is null here, which ConvertObject accepts when the caller does not
  // need the reason.
  json lower = object;
  lower["confidence"] = 89;
  EXPECT_EQ(stix::ConvertObject(lower, false, AllTypes(), nullptr)->MetaDoNotice, "F");
  // The original object still has confidence 90, which reaches the threshold, yet DoNotice off
  // must give "F". Both conditions are needed for a notice.
  storage::STIXTAXIIConfiguration no_notice = AllTypes();
  no_notice.DoNotice = false;
  EXPECT_EQ(stix::ConvertObject(object, false, no_notice, nullptr)->MetaDoNotice, "F");
}

// Passing true selects the nested layout: pattern, description, confidence and indicator types
// come from sourceData, while feed type, source, reputation and kill chain phases come from the
// outer object.
TEST(ConvertObject, RecordedFutureIndicator) {
  // The outer pattern is a decoy. If it were read in place of the one in sourceData, the result
  // would be ignored.example with type Intel::DOMAIN and not the URL expected below.
  const json object = {
      {"typeOfFeed", "IP"},
      {"source", "Recorded Future"},
      {"reputation", "malicious"},
      {"killChainPhases", {"recon", "delivery"}},
      {"pattern", "[domain-name:value = 'ignored.example']"},
      {"sourceData",
       {{"pattern", "[url:value = 'http://evil.example/p']"},
        {"description", "phishing"},
        {"confidence", 95},
        {"indicator_types", {"malicious-activity", "phishing"}}}},
  };
  auto in = stix::ConvertObject(object, true, AllTypes(), nullptr);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Indicator, "http://evil.example/p");
  EXPECT_EQ(in->IndicatorType, "Intel::URL");
  EXPECT_EQ(in->OtherType, "IP");
  EXPECT_EQ(in->MetaSource, "Recorded Future");
  EXPECT_EQ(in->MetaDesc, "phishing");
  EXPECT_EQ(in->MetaConfidence, "95");
  EXPECT_EQ(in->MetaDoNotice, "T");
  EXPECT_EQ(in->MetaVerdict, "malicious");
  // The two joined lists use different separators: categories have a bare semicolon, kill chain
  // phases a semicolon and a space.
  EXPECT_EQ(in->MetaCategory, "malicious-activity;phishing");
  EXPECT_EQ(in->MetaKillChain, "recon; delivery");
}

TEST(ConvertObject, SkipsMalformedAndUnmapped) {
  // Malformed covers a value of the wrong JSON type, even next to a usable pattern, as with the
  // confidence "high". Unmapped covers an object that is well formed but yields no indicator: the
  // pattern has an unknown object kind, or there is no pattern at all.
  const std::pair<json, stix::Skip> cases[] = {
      {json{{"pattern", "[ipv4-addr:value = '198.51.100.7']"}, {"confidence", "high"}},
       stix::Skip::Malformed},
      {json{{"pattern", 42}}, stix::Skip::Malformed},
      {json("not an object"), stix::Skip::Malformed},
      {json{{"pattern", "[mutex:name = 'm']"}}, stix::Skip::Unmapped},
      {json{{"name", "no pattern"}}, stix::Skip::Unmapped},
  };
  for (const auto& [object, want] : cases) {
    // None is not an expected outcome in this table, so a rejection that failed to set its reason
    // would show up in the comparison below.
    stix::Skip skip = stix::Skip::None;
    EXPECT_FALSE(stix::ConvertObject(object, false, AllTypes(), &skip)) << object.dump();
    EXPECT_EQ(skip, want) << object.dump();
  }
}

TEST(AddedAfter, UTCWithSixFractionDigits) {
  using namespace std::chrono;
  // The 2500 microseconds check the zero padding: they must be printed as .002500, six digits
  // wide, and not as .2500 or .0025.
  const sys_time<microseconds> now = sys_days{2024y / March / 8} + 8h + 15min + 1s + 2500us;
  EXPECT_EQ(stix::AddedAfter(now, 7), "2024-03-01T08:15:01.002500Z");
  // With zero days the function returns the given time unchanged. Leaving added_after out of the
  // request for a zero window is decided elsewhere in the run, which the RecordedFuture run below
  // checks.
  EXPECT_EQ(stix::AddedAfter(now, 0), "2024-03-08T08:15:01.002500Z");
}

// Three ways a server may name an API root: a path from the host, a name relative to the discovery
// URL, and a complete URL on another host. The trailing slash is dropped in the result, so that
// later path parts can be joined in one way.
TEST(RootURL, RelativeAndAbsoluteRoots) {
  EXPECT_EQ(stix::RootURL("http://h/taxii2/", "/taxii2/api1/"), "http://h/taxii2/api1");
  EXPECT_EQ(stix::RootURL("http://h/taxii2/", "api1"), "http://h/taxii2/api1");
  EXPECT_EQ(stix::RootURL("http://h/taxii2/", "https://other/root/"), "https://other/root");
}

// ---- Runs against the stand-in ------------------------------------------------

json Indicator(const std::string& pattern, int confidence = 50) {
  // The default confidence of 50 lies below the threshold of 90 from AllTypes, so an object is
  // eligible for a notice only if its test passes a higher number.
  return {{"type", "indicator"},
          {"spec_version", "2.1"},
          {"pattern", pattern},
          {"pattern_type", "stix"},
          {"confidence", confidence}};
}

class STIXTAXIIRun : public ::testing::Test {
 public:
  STIXTAXIIRun() : policy_(storage::NewPolicy("lab")) {
    // Keeps a pointer to the row and not a copy, so Run and the file helpers below use the same
    // output path.
    row_ = &tutest::IntegrationRow(policy_, "STIXTAXII");
    fs::create_directories(row_->Vars.Dir);
    auto& cfg = policy_.STIXTAXII;
    // This assignment replaces the settings as a block. It has to come before the lines that set
    // URL, collection and token, or it would wipe them.
    static_cast<storage::STIXTAXIIConfiguration&>(cfg) = AllTypes();
    cfg.TAXIIServerURL = taxii_.DiscoveryUrl();
    cfg.CollectionName = "Indicators";
    cfg.AccessToken = "tok-secret";
    // A page size this small makes a handful of objects span several requests: ten objects need
    // five pages, three objects need two.
    cfg.RequestLimit = 2;
    cfg.SinceInDays = 7;
    taxii_.RequireToken("tok-secret");
    taxii_.AddCollection("api1", "c1", "Indicators");
    // Tests that check the time window compute their expected value from this same field, so the
    // real clock does not make them unstable.
    settings_.now = std::chrono::system_clock::now();
  }
  integrations::VendorResult Run() {
    const integrations::VendorCall call{policy_, *row_, settings_};
    // Two retries mean up to three attempts per request. The waits of a few milliseconds keep the
    // failing cases quick.
    return stix::Run(call, {.retries = 2,
                            .first_wait = std::chrono::milliseconds(1),
                            .max_wait = std::chrono::milliseconds(5)});
  }
  std::string Output() const { return tutest::ReadFile(row_->Vars.FilePath); }
  void WriteOld() const { tutest::WriteFile(row_->Vars.FilePath, "old intel\n"); }

  tutest::PrivateRoot root_;
  tutest::TaxiiStandIn taxii_;
  storage::PolicyCFG policy_;
  storage::IntegrationDetails* row_ = nullptr;
  integrations::RunSettings settings_;
};

TEST_F(STIXTAXIIRun, PagesThroughTheCollectionAndWritesEveryMappedType) {
  // Eight objects can be mapped. The last two cannot: a mutex pattern of no known kind, and a
  // valid address whose confidence is a text. The counts in the log checks below (8 fetched, 1
  // unmapped, 1 malformed) follow from this list.
  taxii_.SetObjects("c1", {
                              Indicator("[ipv4-addr:value = '198.51.100.7']", 95),
                              Indicator("[ipv6-addr:value = '2001:db8::1']"),
                              Indicator("[domain-name:value = 'evil.example']"),
                              Indicator("[url:value = 'http://evil.example/x']"),
                              Indicator("[email-addr:value = 'a@evil.example']"),
                              Indicator("[file:name = 'dropper.exe']"),
                              Indicator("[file:hashes.MD5 = 'd41d8cd98f00b204e9800998ecf8427e']"),
                              Indicator("[user-account:account_login = 'username7']"),
                              Indicator("[mutex:name = 'unmapped']"),
                              json{{"pattern", "[ipv4-addr:value = '192.0.2.1']"},
                                   {"confidence", "not a number"}},
                          });
  tutest::CaptureLog log;
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();

  const std::string out = Output();
  EXPECT_TRUE(out.starts_with("#fields\tindicator\tindicator_type\tmeta.source")) << out;
  // The line feed before and the tab after each text pin it to the start of a line and to a
  // complete type column. Without them, evil.example would also be found inside the URL and email
  // rows.
  for (const char* row :
       {"198.51.100.7\tIntel::ADDR", "2001:db8::1\tIntel::ADDR", "evil.example\tIntel::DOMAIN",
        "http://evil.example/x\tIntel::URL", "a@evil.example\tIntel::EMAIL",
        "dropper.exe\tIntel::FILE_NAME", "d41d8cd98f00b204e9800998ecf8427e\tIntel::FILE_HASH",
        "username7\tIntel::USER_NAME"})
    EXPECT_NE(out.find(std::string("\n") + row + "\t"), std::string::npos) << row << "\n" << out;
  EXPECT_EQ(out.find("unmapped"), std::string::npos);
  EXPECT_EQ(out.find("192.0.2.1"), std::string::npos);
  // The empty columns between type and notice flag are written as "-". The flag is "T" because 95
  // reaches the threshold of 90.
  EXPECT_NE(out.find("198.51.100.7\tIntel::ADDR\t-\t-\t-\tT\t95"), std::string::npos) << out;

  EXPECT_TRUE(log.Contains("Fetched 8 STIX/TAXII Indicators")) << log.Text();
  EXPECT_TRUE(
      log.Contains("Skipped 2 STIX/TAXII objects: 1 with a pattern that cannot be mapped, "
                   "1 malformed"))
      << log.Text();
  // The token was sent with the requests of this run, so the log is checked to be free of it even
  // when nothing fails.
  EXPECT_FALSE(log.Contains("tok-secret"));

  // Ten objects in pages of two: five requests, each after the first naming
  // the offset the previous page gave, all with the same added_after.
  const auto requests = taxii_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // Computed from the same now as the run, so a start time taken anew for a later page would be
  // noticed.
  const std::string added_after = stix::AddedAfter(settings_.now, 7);
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& p = requests[i];
    EXPECT_EQ(p.find("match[type]")->second, "indicator");
    EXPECT_EQ(p.find("limit")->second, "2");
    EXPECT_EQ(p.find("added_after")->second, added_after);
    if (i == 0)
      EXPECT_EQ(p.count("next"), 0u);
    else
      EXPECT_EQ(p.find("next")->second, std::to_string(2 * i));
  }
}

// Nothing in the policy announces the nested layout, so the run has to recognise it from what the
// server returns.
TEST_F(STIXTAXIIRun, RecordedFuturePagesAreReadByTheirSourceData) {
  json rf = {
      {"typeOfFeed", "Domain"},
      {"source", "Recorded Future"},
      {"sourceData", {{"pattern", "[domain-name:value = 'rf.example']"}, {"confidence", 91}}}};
  taxii_.SetObjects("c1", {rf});
  // Zero is a valid value that switches the time window off, whereas the failure table below shows
  // that -1 is refused.
  policy_.STIXTAXII.SinceInDays = 0;
  ASSERT_TRUE(Run().success);
  EXPECT_NE(Output().find("\nrf.example\tIntel::DOMAIN\tRecorded Future\t-\t-\tT\t91"),
            std::string::npos)
      << Output();
  // No window: no added_after.
  ASSERT_EQ(taxii_.Requests().size(), 1u);
  EXPECT_EQ(taxii_.Requests()[0].count("added_after"), 0u);
}

TEST_F(STIXTAXIIRun, BasicAuthenticationWithTheEncryptedPassword) {
  auto& cfg = policy_.STIXTAXII;
  cfg.AccessToken.clear();
  cfg.Username = "analyst";
  cfg.EncryptedPassword = encryption::HexEncode(*encryption::Encrypt("pa55word"));
  taxii_.RequireToken("");
  taxii_.RequireBasic("analyst", "pa55word");
  taxii_.SetObjects("c1", {Indicator("[domain-name:value = 'evil.example']")});
  tutest::CaptureLog log(false, true);
  cfg.ClientDebug = true;
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_NE(Output().find("evil.example"), std::string::npos);
  EXPECT_TRUE(log.Contains("Authorization: ***")) << log.Text();
  EXPECT_FALSE(log.Contains("pa55word"));
  // The encoded form is checked too, as it reveals the password just as the plain text does. The
  // two "=" pads that base64 adds to these 16 bytes are left out, so the text is found with or
  // without them.
  EXPECT_FALSE(log.Contains("YW5hbHlzdDpwYTU1d29yZA"));  // analyst:pa55word in base64
  EXPECT_FALSE(log.Contains(cfg.EncryptedPassword));
}

// The constructor already registered the collection under api1, so api2 comes later and is chosen.
// The objects of the earlier root must be absent: the two collections are not merged.
TEST_F(STIXTAXIIRun, TheLastRootHoldingTheCollectionWins) {
  taxii_.AddCollection("api2", "c2", "Indicators");
  taxii_.SetObjects("c1", {Indicator("[domain-name:value = 'first.example']")});
  taxii_.SetObjects("c2", {Indicator("[domain-name:value = 'second.example']")});
  ASSERT_TRUE(Run().success);
  EXPECT_EQ(Output().find("first.example"), std::string::npos);
  EXPECT_NE(Output().find("second.example"), std::string::npos);
}

TEST_F(STIXTAXIIRun, TooManyRequestsIsRetried) {
  taxii_.SetObjects("c1", {Indicator("[domain-name:value = 'evil.example']")});
  taxii_.Fail({.status = 429, .times = 1});
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_NE(Output().find("evil.example"), std::string::npos);
  EXPECT_EQ(taxii_.Requests().size(), 2u);
}

// An empty answer counts as success, unlike the failures below: the old content is put in place
// first so that its disappearance proves the file was replaced.
TEST_F(STIXTAXIIRun, AnEmptyCollectionWarnsAndWritesAnEmptyFile) {
  tutest::CaptureLog log;
  WriteOld();
  ASSERT_TRUE(Run().success);
  EXPECT_TRUE(log.Contains("Unexpected empty response from STIX/TAXII Collection: Indicators"))
      << log.Text();
  EXPECT_EQ(Output().find("old intel"), std::string::npos);
  EXPECT_TRUE(log.Contains("Fetched 0 STIX/TAXII Indicators"));
}

// Failures end the run and keep the previous file.
TEST_F(STIXTAXIIRun, FailuresKeepThePreviousFile) {
  struct Case {
    std::string name;
    std::function<void(STIXTAXIIRun&)> arrange;
    std::string error;
  };
  // The loop does not remove collections, so the api9 root from "no read permission" stays
  // registered for the cases after it. Those expect errors about the settings. Keep this in mind
  // when adding a case that needs a working server.
  const Case cases[] = {
      {"wrong token", [](STIXTAXIIRun& t) { t.policy_.STIXTAXII.AccessToken = "wrong"; },
       "policy lab: finding the API root of the TAXII server: status code: 401"},
      {"failing second page",
       [](STIXTAXIIRun& t) {
         // With a page size of two, the third object forces a second request, which is the one
         // that has to fail.
         t.taxii_.SetObjects("c1", {Indicator("[domain-name:value = 'a.example']"),
                                    Indicator("[domain-name:value = 'b.example']"),
                                    Indicator("[domain-name:value = 'c.example']")});
         // The first request passes, then three fail: the first attempt at page two and its two
         // retries. Fewer failures would let the run recover, and more would be left over for the
         // next case.
         t.taxii_.Fail({.status = 500, .times = 3, .after = 1});
       },
       "policy lab: failed to download STIXTAXII Intel file: status code: 500"},
      {"html page",
       [](STIXTAXIIRun& t) { t.taxii_.AnswerRaw("<html><body>login</body></html>", "text/html"); },
       "unexpected content type \"text/html\""},
      {"truncated json",
       [](STIXTAXIIRun& t) {
         t.taxii_.AnswerRaw(R"({"api_roots": ["/taxii2/ap)", "application/json");
       },
       "not a JSON object"},
      {"no such collection", [](STIXTAXIIRun& t) { t.policy_.STIXTAXII.CollectionName = "Other"; },
       "collection Other not found on the TAXII server"},
      {"no read permission",
       [](STIXTAXIIRun& t) { t.taxii_.AddCollection("api9", "c9", "Indicators", false); },
       "getting collections of the TAXII server: user doesn't have can_read permission"},
      {"no authentication", [](STIXTAXIIRun& t) { t.policy_.STIXTAXII.AccessToken.clear(); },
       "no authentication provided, either an access token or username and encrypted password is "
       "mandatory"},
      {"no collection name", [](STIXTAXIIRun& t) { t.policy_.STIXTAXII.CollectionName.clear(); },
       "collection_name is required"},
      {"no server", [](STIXTAXIIRun& t) { t.policy_.STIXTAXII.TAXIIServerURL.clear(); },
       "taxii_server_url is required"},
      {"negative window", [](STIXTAXIIRun& t) { t.policy_.STIXTAXII.SinceInDays = -1; },
       "since_in_days must be greater than 0"},
  };
  for (const Case& c : cases) {
    STIXTAXIIRun& t = *this;
    t.taxii_.AnswerRaw("", "");
    // Replaces the settings left by the previous case. The connection values must be set again
    // after it, and arrange must come last, or its change would be overwritten.
    t.policy_.STIXTAXII = AllTypes();
    t.policy_.STIXTAXII.TAXIIServerURL = taxii_.DiscoveryUrl();
    t.policy_.STIXTAXII.CollectionName = "Indicators";
    t.policy_.STIXTAXII.AccessToken = "tok-secret";
    t.policy_.STIXTAXII.RequestLimit = 2;
    c.arrange(t);
    // Written anew for each case, so the comparison at the end of the loop cannot profit from a
    // file left by an earlier one.
    WriteOld();
    const auto result = Run();
    EXPECT_FALSE(result.success) << c.name;
    // A false error object is one that carries a failure. This must hold before error() is read
    // below, so the check is fatal.
    ASSERT_FALSE(result.error) << c.name;
    // A substring is enough, because some rows give the full message with its policy prefix and
    // others just the decisive part.
    EXPECT_NE(result.error.error().What().find(c.error), std::string::npos)
        << c.name << ": " << result.error.error().What();
    EXPECT_EQ(Output(), "old intel\n") << c.name;
  }
}

}  // namespace
