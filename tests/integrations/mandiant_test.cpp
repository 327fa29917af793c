// Mandiant Threat Intelligence: the conversion of indicator pages, the
// download window, and whole runs through the policy loop against the local
// stand-in of the API (token, paging, failures, the intel file with the
// policy's thresholds, the rebuild from the store when not due).
#include "integrations/mandiant/mandiant.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integrations/intel_feed.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/intel_vendor_test.h"
#include "support/mandiant_stand_in.h"

namespace fs = std::filesystem;
namespace mandiant = integrations::mandiant;
using namespace std::chrono_literals;

namespace {

// Tests build on the policy's own defaults, among them the 89 days of history and the type
// switches. A changed default in NewPolicy can therefore fail cases below that never set the field
// themselves.
storage::MandiantThreatIntel Defaults() {
  return storage::NewPolicy("lab").MandiantThreatIntel;
}

// Times are relative to the real clock, so the sample indicators stay recent whenever the tests
// are run.
std::string Ago(std::chrono::hours h) {
  return integrations::RFC3339(std::chrono::system_clock::now() - h);
}

// One indicator of the API's shape; `extra` adds fields.
std::string Indicator(const std::string& id, const std::string& type, const std::string& value,
                      int threat_score, const std::string& extra = "") {
  // Doubled braces are literal ones for fmt; the single pairs take the arguments in order. `extra`
  // lands just before the closing brace, so it has to begin with a comma. It may repeat a field
  // already present: the cases with their own "sources" count on the later one being read.
  return fmt::format(
      R"({{"id": "{}", "type": "{}", "value": "{}", "mscore": 85,
          "sources": [{{"source_name": "Mandiant", "category": ["malware"], "osint": false}}],
          "threat_rating": {{"confidence_score": 90, "threat_score": {}}},
          "verdict_simple": {{"verdict": "MALICIOUS", "verdict_source": "analyst"}},
          "category": ["c2"], "first_seen": "{}", "last_seen": "{}", "last_updated": "{}"{}}})",
      id, type, value, threat_score, Ago(48h), Ago(2h), Ago(2h), extra);
}

// Goes through DecodeIOCs instead of filling the structures by hand, so the conversion tests work
// on what the decoder really yields.
mandiant::IOCs Page(const std::vector<std::string>& indicators) {
  std::string body = R"({"indicators": [)";
  // The comma goes before each element but the first, so no trailing comma is left and an empty
  // vector gives a valid empty list.
  for (size_t i = 0; i < indicators.size(); ++i) body += (i ? "," : "") + indicators[i];
  auto page = mandiant::DecodeIOCs(body + "]}");
  if (!page) throw std::runtime_error(page.error().What());
  return std::move(*page);
}

// The parts of a record that the conversion cases compare. Scores, categories and dates are left
// to the scoring test.
struct Expected {
  std::string indicator, other_type, source;
};

TEST(MandiantConversion, MapsHashesSourcesUrlsAndSkipsWhatCannotBeMatched) {
  // The three hashes hang on one md5 indicator whose own value is "x". That value is not among the
  // expected records: with associated hashes present, the records come from the list, filtered by
  // the switch of each hash type.
  const std::string hashes =
      R"(, "associated_hashes": [{"id": "md5--1", "type": "md5", "value": "d41d8cd98f00b204e9800998ecf8427e"},
          {"id": "sha1--1", "type": "sha1", "value": "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
          {"id": "sha256--1", "type": "sha256", "value": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}])";
  // Mandiant is named twice and Partner once, without categories. Records are made per distinct
  // name, so two are expected and not three, and an empty category list does not drop a source.
  const std::string two_sources =
      R"(, "sources": [{"source_name": "Mandiant", "category": ["malware"]},
          {"source_name": "Mandiant", "category": ["phishing", "malware"]},
          {"source_name": "Partner", "category": []}])";
  struct Case {
    std::string name;
    std::string indicator;
    // A plain function pointer, so the lambdas of the cases cannot capture anything; they change
    // only the config they are handed.
    void (*configure)(storage::MandiantThreatIntel&);
    std::vector<Expected> want;
    // The defaults let a case leave both counters out, which then demands that nothing was counted
    // as skipped.
    int64_t unknown = 0, bad_url = 0;
  };
  const std::vector<Case> cases = {
      {"hashes, default flags: only md5",
       Indicator("md5--0", "md5", "x", 50, hashes),
       [](storage::MandiantThreatIntel&) {},
       {{"d41d8cd98f00b204e9800998ecf8427e", "md5", "Mandiant"}}},
      {"hashes, sha1 on",
       Indicator("md5--0", "md5", "x", 50, hashes),
       [](storage::MandiantThreatIntel& c) { c.IndicatorTypeSHA1 = true; },
       {{"d41d8cd98f00b204e9800998ecf8427e", "md5", "Mandiant"},
        {"da39a3ee5e6b4b0d3255bfef95601890afd80709", "sha1", "Mandiant"}}},
      {"url: scheme and port dropped",
       Indicator("url--1", "url", "https://evil.example:8443/dl/p.exe?id=7", 50),
       [](storage::MandiantThreatIntel&) {},
       {{"evil.example/dl/p.exe?id=7", "url", "Mandiant"}}},
      {"url that does not parse",
       Indicator("url--2", "url", "http://[broken", 50),
       [](storage::MandiantThreatIntel&) {},
       {},
       0,
       1},
      {"url type off",
       Indicator("url--1", "url", "https://evil.example/", 50),
       [](storage::MandiantThreatIntel& c) { c.IndicatorTypeURL = false; },
       {}},
      {"ipv4 off",
       Indicator("ipv4--1", "ipv4", "198.51.100.7", 50),
       [](storage::MandiantThreatIntel& c) { c.IndicatorTypeIPv4 = false; },
       {}},
      {"one record per source name",
       Indicator("ipv4--1", "ipv4", "198.51.100.7", 50, two_sources),
       [](storage::MandiantThreatIntel&) {},
       {{"198.51.100.7", "ipv4", "Mandiant"}, {"198.51.100.7", "ipv4", "Partner"}}},
      {"type without a Zeek type",
       Indicator("asn--1", "asn", "AS64500", 50),
       [](storage::MandiantThreatIntel&) {},
       {},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config and fresh counters for each case, so that a switch turned off in one does not
    // reach the next.
    storage::MandiantThreatIntel config = Defaults();
    c.configure(config);
    mandiant::Skipped skipped;
    const auto records =
        mandiant::IOCsToIntelData(Page({c.indicator}), config, storage::Time{}, skipped);
    std::vector<Expected> got;
    for (const auto& r : records) got.push_back({r.Indicator, r.OtherType, r.MetaSource});
    // Has to stop on a mismatch: the loop below indexes c.want with positions taken from `got`.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].indicator, c.want[i].indicator);
      EXPECT_EQ(got[i].other_type, c.want[i].other_type);
      EXPECT_EQ(got[i].source, c.want[i].source);
    }
    // An indicator whose type is switched off counts in neither number. The counters tell of data
    // that could not be converted, not of the policy's choice.
    EXPECT_EQ(skipped.unknown_type, c.unknown);
    EXPECT_EQ(skipped.bad_url, c.bad_url);
  }
}

TEST(MandiantConversion, ScoringModeDecidesConfidenceAndCategories) {
  // "malware" stands in both sources, which shows below that merged categories are listed once.
  const std::string sources =
      R"(, "sources": [{"source_name": "Mandiant", "category": ["malware"]},
          {"source_name": "Mandiant", "category": ["phishing", "malware"]}],
          "attributed_associations": [{"id": "threat-actor--1", "name": "FIN7", "type": "threat-actor"}],
          "reports": [{"report_id": "24-0001", "type": "Actor Profile"}],
          "campaigns": [{"id": "campaign--1", "name": "C1", "title": "Winter"}])";
  // The scores differ on purpose: mscore 85, confidence 90 and threat score 77, so a value taken
  // from the wrong field is noticed.
  const mandiant::IOCs page = Page({Indicator("fqdn--1", "fqdn", "bad.example", 77, sources)});
  storage::MandiantThreatIntel config = Defaults();
  mandiant::Skipped skipped;

  // In this mode the confidence is the rating's 90 and the category is the indicator's own "c2";
  // the categories of the sources are not used.
  config.UseThreatScore = true;
  auto ts = mandiant::IOCsToIntelData(page, config, storage::Time{}, skipped);
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].IndicatorType, "Intel::DOMAIN");
  EXPECT_EQ(ts[0].MetaConfidence, "90");
  EXPECT_EQ(ts[0].MetaThreatScore, "77");
  EXPECT_EQ(ts[0].MetaVerdict, "MALICIOUS");
  EXPECT_EQ(ts[0].MetaCategory, "c2");
  EXPECT_EQ(ts[0].MetaAssociated, "ID:threat-actor--1, Name:FIN7");
  EXPECT_EQ(ts[0].MetaReports, "ID:24-0001, Type:Actor Profile");
  EXPECT_EQ(ts[0].MetaCampaigns, "ID:campaign--1, Name:C1, Title:Winter");
  EXPECT_EQ(ts[0].OtherID, "fqdn--1");
  // The sample was first seen 48 hours ago and last updated 2 hours ago, so the modified time must
  // be the later one.
  EXPECT_GT(ts[0].ModifiedDate, ts[0].CreatedDate);

  // The same page in the other mode: the confidence is now the mscore of 85, the threat score
  // stays empty, and the categories are gathered from the sources. Both sources have the same
  // name, so there is still one record.
  config.UseThreatScore = false;
  auto ms = mandiant::IOCsToIntelData(page, config, storage::Time{}, skipped);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].MetaConfidence, "85");
  EXPECT_EQ(ms[0].MetaThreatScore, "");
  EXPECT_EQ(ms[0].MetaCategory, "malware, phishing");
}

TEST(MandiantWindow, FullDownloadAndStart) {
  // A fixed clock makes the expected starts exact; HistoryStart takes the time as an argument and
  // does not need the real one here.
  const storage::Time now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + 8h;
  struct Case {
    std::string name;
    bool successful;
    std::chrono::hours ago;
    int64_t previous_history;
    std::string details;
    bool threat_score;
    storage::Time want;
  };
  // The download goes on from the last run only if that run succeeded, used the same history
  // setting and the same scoring mode, and lies within the history. Otherwise it starts 89 days
  // back. So a previous history of 30 against 89 restarts it, and so does a run 200 days ago.
  // Empty details mark a run made with M-Scores, which fits M-Score mode but not threat score
  // mode.
  const std::vector<Case> cases = {
      {"never ran", false, 0h, 0, "", true, now - std::chrono::days(89)},
      {"ran 5 h ago", true, 5h, 89, "Threat Score", true, now - 5h},
      {"history changed", true, 5h, 30, "Threat Score", true, now - std::chrono::days(89)},
      {"last run failed", false, 5h, 89, "Threat Score", true, now - std::chrono::days(89)},
      {"M-Scores before", true, 5h, 89, "", true, now - std::chrono::days(89)},
      {"M-Score mode", true, 5h, 89, "", false, now - 5h},
      {"too far back", true, 24h * 200, 89, "Threat Score", true, now - std::chrono::days(89)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::MandiantThreatIntel config = Defaults();
    config.UseThreatScore = c.threat_score;
    storage::IntegrationState state;
    state.Successful = c.successful;
    // An `ago` of 0h stands for no run at all and becomes the default time, not "ran just now".
    state.LastRun = c.ago == 0h ? storage::Time{} : now - c.ago;
    state.PreviousHistorySetting = c.previous_history;
    state.Details = c.details;
    // Two steps are tested together: FullDownload decides from the saved state whether the window
    // may be continued, and HistoryStart turns that answer, the last run and the history into a
    // start time.
    EXPECT_EQ(integrations::HistoryStart(mandiant::FullDownload(state, config), state.LastRun,
                                         config.DownloadHistory, now),
              c.want);
  }
}

TEST(MandiantDecode, RefusesWhatIsNotAnIndicatorPage) {
  // In turn: not JSON, JSON cut off in the middle, "indicators" of the wrong kind, and a list
  // where an object is expected.
  for (const char* body :
       {"<html>busy</html>", R"({"indicators": [{"id": )", R"({"indicators": "none"})", "[]"})
    EXPECT_FALSE(mandiant::DecodeIOCs(body)) << body;
  // An empty list is a valid answer and must not be taken for an error. Without a "next" member
  // the field stays empty.
  auto empty = mandiant::DecodeIOCs(R"({"indicators": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->indicators.empty());
  EXPECT_TRUE(empty->next.empty());
}

// ---- Whole runs through the policy loop ---------------------------------------

class MandiantRunTest : public tutest::IntelVendorRunTest {
 public:
  MandiantRunTest() : IntelVendorRunTest("MandiantThreatIntel") {}
  void SetUp() override {
    IntelVendorRunTest::SetUp();
    api_.Start();
    auto& c = policy_.MandiantThreatIntel;
    c.Enabled = true;
    c.URL = api_.Url();
    c.KeyID = "key-id-1";
    c.KeySecret = "s3cr3t-key";
    // With 0 here the first page request is expected to ask for 1000 indicators.
    c.RequestLimit = 0;
    c.DoNoticeIPv4 = true;
  }

  tutest::MandiantStandIn api_{"key-id-1", "s3cr3t-key"};
};

TEST_F(MandiantRunTest, PagesAreStoredAndWrittenWithThresholdsThenRebuiltWhenNotDue) {
  // Four indicators on two pages, each with its own fate: 80 and 65 are stored and written, 30 is
  // stored but stays out of the file, and the asn is not stored despite its score of 90.
  api_.Pages({{Indicator("ipv4--1", "ipv4", "198.51.100.7", 80),
               Indicator("fqdn--1", "fqdn", "low.example", 30)},
              {Indicator("url--1", "url", "http://evil.example:81/a?b=c", 65),
               Indicator("asn--1", "asn", "AS64500", 90)}});
  // Set up before the run, with verbose and debug lines on, so that the check for the secret and
  // the token further down covers the debug trace too.
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  policy_.MandiantThreatIntel.Debug = true;
  ASSERT_TRUE(Run());

  const std::string file = IntelFile();
  EXPECT_TRUE(file.starts_with("#fields\tindicator\tindicator_type\tmeta.source")) << file;
  // Threat score 80 >= 40 written; do-notice on for ipv4, confidence 90 >= 60.
  EXPECT_TRUE(HasRow(file,
                     "198.51.100.7\tIntel::ADDR\tMandiant\tMandiant Threat "
                     "Intelligence\thttps://advantage.mandiant.com\tT\t90\t80"))
      << file;
  EXPECT_TRUE(HasRow(file, "evil.example/a?b=c\tIntel::URL\tMandiant\t")) << file;
  EXPECT_FALSE(HasRow(file, "low.example")) << "threat score 30 is below 40";
  EXPECT_FALSE(HasRow(file, "AS64500"));
  EXPECT_TRUE(log.Contains("Skipped 1 Mandiant indicators of a type without a Zeek intel type"))
      << log.Text();
  // Three of four: the asn was skipped, while low.example counts because it is stored. "never"
  // appears as this is the first run and it brought new records.
  EXPECT_TRUE(log.Contains("Added 3 new records to the Mandiant DB since never")) << log.Text();
  // Neither the secret nor the token shows in the trace.
  EXPECT_FALSE(log.Contains("s3cr3t-key"));
  EXPECT_FALSE(log.Contains(tutest::MandiantStandIn::kToken));

  const auto requests = api_.Requests();
  // One login and two pages. The test must stop on another number, since the entries are indexed
  // below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/token");
  const auto& first = requests[1].query;
  EXPECT_EQ(first.find("limit")->second, "1000");
  // The service is asked for scores from 20 up, although the file takes only 40 and more. The
  // store thus holds the rows between, and a lower threshold can be served later without a new
  // download.
  EXPECT_EQ(first.find("gte_threatscore")->second, "20");
  EXPECT_EQ(first.find("exclude_osint")->second, "True");
  EXPECT_EQ(first.count("start_epoch"), 1u);
  // Follow-up requests carry the "next" mark alone; the filters of the first request are not
  // repeated.
  EXPECT_EQ(requests[2].query.size(), 1u);
  EXPECT_EQ(requests[2].query.find("next")->second, "page-1");

  const storage::IntegrationState state = Row().State;
  EXPECT_TRUE(state.Successful);
  // Details and PreviousHistorySetting are what the next run compares with its config to decide
  // between a full download and a continued one.
  EXPECT_EQ(state.Details, "Threat Score");
  EXPECT_EQ(state.PreviousHistorySetting, 89);

  // Within the interval, with the service gone and a lower threshold: the
  // file comes from the store, now with the low-score domain.
  api_.Stop();
  policy_.MandiantThreatIntel.TScoreUse = 20;
  RunNotDue("Mandiant Threat Intel");
  const std::string rebuilt = IntelFile();
  EXPECT_TRUE(HasRow(rebuilt, "low.example\tIntel::DOMAIN\tMandiant\t")) << rebuilt;
  EXPECT_TRUE(HasRow(rebuilt, "198.51.100.7\tIntel::ADDR\t")) << rebuilt;
  // A rebuild does not count as a run. If it moved LastRun, the next download would be put off and
  // its window would start too late.
  EXPECT_EQ(Row().State.LastRun, state.LastRun);
}

TEST_F(MandiantRunTest, AnEmptyAnswerAndARetriedPageAreSuccessfulRuns) {
  ExpectEmptyAndRetriedRunsSucceed(api_, "    No new IOCs to download",
                                   {{Indicator("ipv4--1", "ipv4", "198.51.100.7", 80)},
                                    {Indicator("ipv4--2", "ipv4", "198.51.100.8", 80)}},
                                   "198.51.100.8\tIntel::ADDR\t");
}

TEST_F(MandiantRunTest, TheSecretMayBeGivenEncryptedAndAClearSecretWins) {
  api_.Pages({{Indicator("ipv4--1", "ipv4", "198.51.100.7", 80)}});
  ExpectSecretMayBeEncrypted(
      "s3cr3t-key",
      [&](const std::string& clear, const std::string& encrypted) {
        // Both fields are set on every call, empty or not, so nothing is left over from the
        // combination tried before.
        policy_.MandiantThreatIntel.KeySecret = clear;
        policy_.MandiantThreatIntel.EncryptedKeySecret = encrypted;
      },
      "198.51.100.7\tIntel::ADDR\t");
}

TEST_F(MandiantRunTest, FailuresKeepTheStoreAndDoNotAdvanceTheWindow) {
  // One good run comes first: it gives the store a row that must survive and a state the failures
  // must not move forward.
  api_.Pages({{Indicator("ipv4--1", "ipv4", "198.51.100.7", 80)}});
  ASSERT_TRUE(Run());
  const storage::IntegrationState good = Row().State;
  ASSERT_TRUE(good.Successful);

  const std::vector<tutest::FailureCase<MandiantRunTest>> cases = {
      {"wrong secret", [](MandiantRunTest& t) { t.policy_.MandiantThreatIntel.KeySecret = "bad"; },
       "processing Mandiant Threat Intel: getting Mandiant login token: status code: 401"},
      {"missing key id", [](MandiantRunTest& t) { t.policy_.MandiantThreatIntel.KeyID.clear(); },
       "missing Mandiant Key ID or Secret for policy: lab"},
      {"encrypted secret made under another master key",
       [](MandiantRunTest& t) {
         // The clear secret has to go first, because it wins over an encrypted one and the
         // decryption would never be tried.
         t.policy_.MandiantThreatIntel.KeySecret.clear();
         t.policy_.MandiantThreatIntel.EncryptedKeySecret = std::string(64, 'a');
       },
       "reading the Mandiant Key Secret: decrypting encrypted_key_secret: "},
      {"second page malformed",
       [](MandiantRunTest& t) {
         // The first page is good and holds a new indicator; the fault sits on page 1, counted
         // from 0, so the run fails halfway. With .times = -1 the fault does not wear off, and
         // retries cannot get past it.
         t.api_.Pages({{Indicator("ipv4--3", "ipv4", "203.0.113.9", 80)}, {}});
         t.api_.Fail({.malformed = true, .page = 1, .times = -1});
       },
       "failed to download indicators: decoding indicator page"},
      {"server error on every try",
       [](MandiantRunTest& t) {
         // As above, but with a status of 500 in place of a broken body: a page that keeps failing
         // must end the run with an error, not with the first page alone counted as success.
         t.api_.Pages({{Indicator("ipv4--3", "ipv4", "203.0.113.9", 80)}, {}});
         t.api_.Fail({.status = 500, .page = 1, .times = -1});
       },
       "failed to download indicators: getting indicator details: 500"},
  };
  // The indicator of the good run stays in the file.
  ExpectFailuresKeepTheWindow<MandiantRunTest>(
      good, cases,
      [](MandiantRunTest& t) {
        // Undoes what the cases change: the credentials come back and a fault with zero times is
        // no fault. The encrypted secret may stay, as the clear one wins.
        t.policy_.MandiantThreatIntel.KeyID = "key-id-1";
        t.policy_.MandiantThreatIntel.KeySecret = "s3cr3t-key";
        t.api_.Fail({.times = 0});
      },
      "198.51.100.7\tIntel::ADDR\t");
}

}  // namespace
