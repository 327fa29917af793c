// Tenable.io against a local stand-in of its export API: the export body,
// polling to FINISHED, chunks in order, the rows of the written CVE file
// field by field, and the failures that must leave the previous file alone.
#include "integrations/tenableio/tenableio.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/tenable_stand_in.h"
#include "vendor_fixture.h"

namespace tio = integrations::tenableio;
using nlohmann::json;

namespace {

// Two findings of one host (merged into one row), a host whose names carry a
// tab and a line feed, a finding without plugin.cve (no row) and one with
// an empty list (a row with cve_list "-").
const std::string kChunk1 = R"([
 {"asset":{"uuid":"u-1","ipv4":"10.0.0.5","hostname":"web1","fqdn":"web1.corp.example",
           "operating_system":["Linux Kernel 5.10","Debian 11"]},
  "plugin":{"cve":["CVE-2021-44228","CVE-2021-45046"]}},
 {"asset":{"uuid":"u-1","ipv4":"10.0.0.5","hostname":"web1","fqdn":"web1.corp.example",
           "operating_system":["Linux Kernel 5.10","Debian 11"]},
  "plugin":{"cve":["CVE-2022-0001"]}},
 {"asset":{"uuid":"u-2","ipv4":"10.0.0.9","hostname":"db\t2","fqdn":"db2\nevil\trow",
           "operating_system":[]},
  "plugin":{"cve":[]}},
 {"asset":{"uuid":"u-3","ipv4":"10.0.0.7","hostname":"nocve"},"plugin":{"name":"info"}}
])";
// One host whose name fields and operating system are null. They must end up as "-" in the file
// and not as the word null. Being the second chunk, it also shows that a run went on past the
// first.
const std::string kChunk2 = R"([
 {"asset":{"uuid":"u-4","ipv4":"10.0.0.2","hostname":null,"fqdn":null,"operating_system":null},
  "plugin":{"cve":["CVE-2020-1472"]}}
])";

class TenableIOTest : public vendortest::VendorTest {
 protected:
  TenableIOTest() : VendorTest("TenableIO") {
    policy_.TenableIO.AccessKey = "AK";
    policy_.TenableIO.SecretKey = "SK";
    // A fixed date keeps the time window in the export request the same on each test run.
    settings_.now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15};
    options_.base_url = api_.Url();
    // Keeps the tests that poll several times from waiting noticeably between two status requests.
    options_.poll_wait = std::chrono::milliseconds(1);
    // -1 is not a valid file descriptor, so there is nowhere for progress output to go during the
    // tests.
    options_.progress_fd = -1;
  }
  integrations::VendorResult Run() override { return tio::ProcessIntegration(Call(), options_); }
  std::string Written() const { return tutest::ReadFile(row_->Vars.FilePath); }
  // The written row of `ip`, split at tabs.
  std::vector<std::string> Row(const std::string& ip) const {
    // The qualification is required: the one-argument Row declared here hides the two-argument
    // version of the base class.
    return VendorTest::Row(Written(), ip);
  }

  tutest::TenableIOStandIn api_;
  tio::Options options_;
};

// Calls the body builder directly, without fixture or server, so the exact JSON can be checked
// against a chosen time.
TEST(TenableIOBody, CarriesEveryFilterKey) {
  storage::TenableIOConfiguration cfg;
  cfg.FilterSeverity = "critical,high";
  cfg.State = "open,reopened,fixed";
  cfg.SinceInDays = 30;
  cfg.IncludeUnlicensed = true;
  // The seven hours show that the window keeps the time of day: thirty days before 2026-12-15
  // 07:00 is 2026-11-15 07:00, not midnight.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(7);
  auto body = tio::GetVulnPostBodyForTenableIO(cfg, now);
  ASSERT_TRUE(body) << body.error().What();
  const json doc = json::parse(*body);
  // Not set in the configuration above; the number comes from the builder itself.
  EXPECT_EQ(doc["num_assets"], 5000);
  EXPECT_EQ(doc["include_unlicensed"], true);
  // The policy holds the filter as one comma-separated text, while the request needs a JSON array
  // with one entry per value.
  EXPECT_EQ(doc["filters"]["severity"], json({"critical", "high"}));
  EXPECT_EQ(doc["filters"]["state"], json({"open", "reopened", "fixed"}));
  EXPECT_EQ(doc["filters"]["cidr_range"], "");   // sent although empty
  EXPECT_EQ(doc["filters"]["plugin_type"], "");  // sent although empty
  // 2026-11-15 07:00 UTC.
  EXPECT_EQ(doc["filters"]["since"], 1794726000);

  // Just the window changes, so the refusal can have no other cause. The builder returns an error
  // in place of a body with a start date in the future.
  cfg.SinceInDays = -1;
  auto negative = tio::GetVulnPostBodyForTenableIO(cfg, now);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().What(), "invalid number of days: -1");
}

// The chunk reader gives the rows reading the whole array as a document
// would: only direct fields count, a repeated key replaces the value before
// it, anything that is not a text is empty, elements that are not objects are
// skipped.
TEST(TenableIOChunk, ReadsOnlyTheRowFieldsOfEachFinding) {
  // ip hostname uid machine_domain os_version cve_list
  using Row = std::vector<std::string>;
  // Expected rows follow the column order given above and hold what the reader hands over, before
  // the file is written. Missing texts are still empty here, but a missing operating system is
  // already "-".
  struct Case {
    const char* name;
    std::string chunk;
    std::vector<Row> rows;
  };
  // An empty cve array still yields a row, while a missing cve or one that is a plain text yields
  // none. The asset is not required in the same way: a finding whose asset is a text keeps its CVE
  // and gets empty host fields. With repeated keys the whole later asset replaces the earlier one,
  // so the null hostname wins over "b" and nothing of the first asset survives.
  const std::vector<Case> cases = {
      {"every field",
       R"([{"asset":{"ipv4":"10.0.0.1","hostname":"h","uuid":"u","fqdn":"h.example",
                     "operating_system":["Linux","BSD"],"tags":["x"]},
             "plugin":{"id":1,"cve":["CVE-1","CVE-2"],"description":"long text"}}])",
       {{"10.0.0.1", "h", "u", "h.example", "Linux", "CVE-1,CVE-2"}}},
      {"repeated keys: the last value wins",
       R"([{"asset":{"ipv4":"10.0.0.1","hostname":"a"},"plugin":{"cve":["CVE-1"]},
            "asset":{"ipv4":"10.0.0.2","hostname":"b","hostname":null},
            "plugin":{"cve":["CVE-2"],"cve":["CVE-3"]}}])",
       {{"10.0.0.2", "", "", "", "-", "CVE-3"}}},
      {"values that are not texts are empty",
       R"([{"asset":{"ipv4":5,"hostname":{"name":"deep"},"uuid":["u"],"fqdn":true,
                     "operating_system":"Linux"},
            "plugin":{"cve":["CVE-1",7,["CVE-9"],{"id":"CVE-8"},null,"CVE-2"]}}])",
       {{"", "", "", "", "-", "CVE-1,CVE-2"}}},
      {"the first operating system only when it is a text",
       R"([{"asset":{"operating_system":[["Linux"],"BSD"]},"plugin":{"cve":[]}},
           {"asset":{"operating_system":[]},"plugin":{"cve":["CVE-1"]}}])",
       {{"", "", "", "", "-", ""}, {"", "", "", "", "-", "CVE-1"}}},
      {"nested objects of the same names do not count",
       R"([{"asset":{"meta":{"ipv4":"10.9.9.9"},"ipv4":"10.0.0.1","cve":["CVE-7"]},
            "plugin":{"cve":["CVE-1"]},"other":{"cve":["CVE-8"],"x":["CVE-9"]},
            "extra":[{"asset":{"ipv4":"10.8.8.8"},"plugin":{"cve":["CVE-6"]}}]}])",
       {{"10.0.0.1", "", "", "", "-", "CVE-1"}}},
      {"findings without a CVE list, elements that are not objects",
       R"([1,"text",null,[{"asset":{"ipv4":"10.0.0.5"},"plugin":{"cve":["CVE-5"]}}],
           {"asset":{"ipv4":"10.0.0.1"}},
           {"asset":{"ipv4":"10.0.0.2"},"plugin":"CVE-1"},
           {"asset":{"ipv4":"10.0.0.3"},"plugin":{"cve":"CVE-1"}},
           {"asset":"10.0.0.4","plugin":{"cve":["CVE-4"]}},
           {"asset":{"ipv4":"10.0.0.6"},"plugin":{"cve":["CVE-6"]}}])",
       {{"", "", "", "", "-", "CVE-4"}, {"10.0.0.6", "", "", "", "-", "CVE-6"}}},
      {"an empty chunk", "[]", {}},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, including those raised inside the callback.
    SCOPED_TRACE(c.name);
    std::vector<Row> rows;
    // The reader reports a finding at a time and does not merge hosts; joining the findings of one
    // host happens later in the run. The fields are copied into strings of the test's own, so the
    // comparison does not depend on how long the record lives.
    const auto st = tio::ParseChunk(c.chunk, [&](const integrations::CVEdata& r) {
      EXPECT_EQ(r.Source, "Tenable.IO");
      rows.push_back({r.IP, r.Hostname, r.HostUID, r.MachineDomain, r.OSVersion, r.CVE_List});
    });
    ASSERT_TRUE(st) << st.error().What();
    // Compares order as well as content: rows must come in the order of the findings in the chunk.
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(TenableIOChunk, RefusesWhatIsNotAJsonArray) {
  struct Case {
    std::string chunk;
    std::string error_part;
  };
  // Two kinds of refusal. An object or a number is valid JSON of the wrong shape; an empty text, a
  // cut-off array and a second value after the first array are not valid JSON documents at all.
  const std::vector<Case> cases = {
      {R"({"asset":{"ipv4":"10.0.0.1"},"plugin":{"cve":["CVE-1"]}})", "not a JSON array"},
      {"42", "not a JSON array"},
      {"", "parse error"},
      {R"([{"asset":{"ipv4":"10.0.0.1"},"plugin":{"cve":["CVE-1"]}},{"asset":)", "parse error"},
      {"[] []", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    // The callback drops its rows, so just the returned status is judged. The cut-off case
    // contains one complete finding, and this test leaves open whether it was reported before the
    // error.
    const auto st = tio::ParseChunk(c.chunk, [](const integrations::CVEdata&) {});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find(c.error_part), std::string::npos) << st.error().What();
  }
}

TEST_F(TenableIOTest, PollsUntilFinishedAndWritesEveryChunkRowByRow) {
  api_.Set({.statuses = {"QUEUED", "PROCESSING", "FINISHED"}, .chunks = {kChunk1, kChunk2}});
  tutest::CaptureLog log(/*verbose=*/true);
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_EQ(api_.polls(), 3u);
  // Chunks are numbered from 1 and fetched once each, in ascending order.
  EXPECT_EQ(api_.chunk_requests(), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(api_.chunk_accept(), "application/octet-stream");
  EXPECT_EQ(api_.last_content_type(), "application/json");
  EXPECT_TRUE(log.Contains("TenableIO Vulnerability Management export status: PROCESSING"));
  EXPECT_TRUE(log.Contains("TenableIO Vulnerability Management export status: FINISHED"));
  EXPECT_TRUE(log.Contains("Status: QUEUED"));

  // ip hostname uid cid criticality machine_domain os_version source cve_list
  EXPECT_EQ(Row("10.0.0.5"),
            (std::vector<std::string>{"10.0.0.5", "web1", "u-1", "-", "-", "web1.corp.example",
                                      "Linux Kernel 5.10", "Tenable.IO",
                                      "CVE-2021-44228,CVE-2021-45046,CVE-2022-0001"}));
  // Tabs and line feeds inside values never break the row.
  EXPECT_EQ(Row("10.0.0.9"), (std::vector<std::string>{"10.0.0.9", "db 2", "u-2", "-", "-",
                                                       "db2 evil row", "-", "Tenable.IO", "-"}));
  // Comes from the second chunk, so it proves that both chunks end up in one file. The null fields
  // appear as "-".
  EXPECT_EQ(Row("10.0.0.2"), (std::vector<std::string>{"10.0.0.2", "-", "u-4", "-", "-", "-", "-",
                                                       "Tenable.IO", "CVE-2020-1472"}));
  EXPECT_TRUE(Row("10.0.0.7").empty());  // no plugin.cve: no row
  const std::string text = Written();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;  // header and three hosts
  // Merged into the policy's working input file of the same name.
  EXPECT_EQ(tutest::ReadFile(tu::GetPaths().PolicyWorkingDir("lab") / "input/cve_data.tsv"), text);
}

TEST_F(TenableIOTest, AnExportWithOnlyEmptyChunksWritesNothingAndSucceeds) {
  tutest::WriteFile(row_->Vars.FilePath, "previous\n");
  // The chunk content stays configured, but the export reports its chunks as empty. The run has to
  // rely on that report and request none of them.
  api_.Set({.chunks = {kChunk1}, .all_empty = true});
  tutest::CaptureLog log;
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_TRUE(log.Contains("All chunks are empty, nothing to fetch..."));
  EXPECT_TRUE(api_.chunk_requests().empty());
  // Nothing to fetch is a success that leaves the last file in place; it is not replaced by one
  // with just a header.
  EXPECT_EQ(Written(), "previous\n");
}

// Every failure fails the run with its wrapped error and leaves the file of
// the last good run as it was.
TEST_F(TenableIOTest, FailuresKeepThePreviousFile) {
  struct Case {
    const char* name;
    tutest::TenableIOStandIn::Settings settings;
    std::string keys;  // the policy's access and secret key as sent
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"export error",
       {.statuses = {"PROCESSING", "ERROR"}, .chunks = {kChunk1}},
       "",
       "query vulns: processing the export request"},
      {"cancelled",
       {.statuses = {"CANCELLED"}, .chunks = {kChunk1}},
       "",
       "query vulns: the administrator has cancelled the export request"},
      {"never finishes",
       {.statuses = {"PROCESSING"}, .chunks = {kChunk1}},
       "",
       "query vulns: getting export status for TenableIO: export "},
      {"bad filter",
       {.chunks = {kChunk1}, .initiate_status = 400},
       "",
       "initiating export for TenableIO: {\"error\":\"Invalid filter\"}"},
      {"wrong keys",
       {.chunks = {kChunk1}},
       "other",
       "initiating export for TenableIO: status code: 401\n {\"error\":\"Invalid credentials\"}"},
      {"status fails",
       {.chunks = {kChunk1}, .status_code = 500},
       "",
       "query vulns: getting export status for TenableIO: status code: 500"},
      {"malformed chunk",
       {.chunks = {kChunk1, "[{\"asset\": {\"uuid\""}},
       "",
       "query vulns: exporting chunks for TenableIO: chunk 2 of export "},
      {"chunk refused",
       {.chunks = {kChunk1, kChunk2}, .chunk_status = 500},
       "",
       "query vulns: exporting chunks for TenableIO: getting chunk 1 for export UUID: "},
      {"chunk not an array",
       {.chunks = {R"({"asset":{}})"}},
       "",
       "query vulns: exporting chunks for TenableIO: chunk 1 of export "},
  };
  // Bounds the "never finishes" case, whose status stays at PROCESSING. The other cases end before
  // the fifth poll.
  options_.max_polls = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the settings of the previous case before the run, so failures do not add up across
    // the table.
    api_.Set(c.settings);
    // An empty text stands for the working key "SK". The value goes into the secret key alone; the
    // access key remains "AK", so the 401 case has one wrong half.
    policy_.TenableIO.SecretKey = c.keys.empty() ? "SK" : c.keys;
    ExpectFailureKeepsFiles(c.error_start);
  }
}

// A chunk that fails once is asked for again after the run's retry wait.
TEST_F(TenableIOTest, AFailedChunkIsRetriedByTheRunsSettings) {
  // One retry matches the single failure configured below. A second failure of the same chunk
  // would exhaust it.
  settings_.retry = {.retries = 1,
                     .first_wait = std::chrono::milliseconds(1),
                     .max_wait = std::chrono::milliseconds(1)};
  api_.Set({.chunks = {kChunk1, kChunk2}, .chunk_status = 503, .chunk_failures = 1});
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  // Chunk 1 is requested twice and chunk 2 once: the retry repeats the failed request alone and
  // does not start the export again.
  EXPECT_EQ(api_.chunk_requests(), (std::vector<size_t>{1, 1, 2}));
  EXPECT_EQ(Row("10.0.0.2").back(), "CVE-2020-1472");
}

// One missing key is enough for a refusal, although the message names both. The zero initiates
// show that the check comes before the first request.
TEST_F(TenableIOTest, MissingKeysSendNothing) {
  policy_.TenableIO.SecretKey.clear();
  api_.Set({.chunks = {kChunk1}});
  ExpectRefused("missing TenableIO Access Key or Secret Key for policy: lab");
  EXPECT_EQ(api_.initiates(), 0);
}

TEST_F(TenableIOTest, TheDebugTraceNeverShowsTheKeys) {
  // Long, distinctive values replace "AK" and "SK", since two letters could turn up in a trace by
  // chance and make the search meaningless.
  policy_.TenableIO.AccessKey = "access-0123456789abcdef";
  policy_.TenableIO.SecretKey = "secret-fedcba9876543210";
  api_.Set({.keys = "accessKey=access-0123456789abcdef; secretKey=secret-fedcba9876543210",
            .chunks = {kChunk2}});
  policy_.TenableIO.ClientDebug = true;
  ExpectTraceHides("/vulns/export", {"secret-fedcba9876543210", "access-0123456789abcdef"});
}

}  // namespace
