// Tenable.sc against a local HTTPS stand-in of its analysis API: the request
// body and headers, paging by request_limit and test_limit, the rows of the
// written CVE file, and the failures that leave the previous file alone.
#include "integrations/tenablesc/tenablesc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/version.h"
#include "support/temp_dir.h"
#include "support/tenable_stand_in.h"
#include "vendor_fixture.h"

namespace tsc = integrations::tenablesc;
using nlohmann::json;

namespace {

// Builds one record of the answer's results. The uuid is derived from the ip, so records with the
// same ip also share their uuid and look like one host. `cve` may hold a comma-separated list. The
// double braces around id make severity an object; a single pair would become a JSON array of two
// strings.
json Result(const std::string& ip, const std::string& cve, const std::string& name = "host") {
  return {{"ip", ip},
          {"cve", cve},
          {"dnsName", name},
          {"uuid", "uuid-" + ip},
          {"pluginID", "1"},
          {"severity", {{"id", "4"}}},
          {"operatingSystem", "Windows"}};
}

// certs_ must stay declared before api_: members are built in declaration order, and the server's
// constructor takes the folder's path. In reverse order the server goes away before its folder
// does.
class TenableSCTest : public vendortest::VendorTest {
 protected:
  TenableSCTest() : VendorTest("TenableSC"), api_(certs_.path()) {
    // A reference, so these settings land in policy_ itself. Call() is built anew for each Run(),
    // which is why a test can change the policy between runs.
    auto& cfg = policy_.TenableSC;
    cfg.AccessKey = "AK";
    cfg.SecretKey = "SK";
    cfg.Address = api_.Address();
    cfg.Port = api_.Port();
    cfg.IgnoreTLS = true;  // the stand-in's certificate is self-signed
  }
  integrations::VendorResult Run() override { return tsc::ProcessIntegration(Call()); }
  std::string Written() const { return tutest::ReadFile(row_->Vars.FilePath); }
  // The requested windows in the order they were sent. Offsets must arrive as JSON numbers:
  // nlohmann throws a type error when a string is converted to int64_t.
  std::vector<std::pair<int64_t, int64_t>> Pages() {
    std::vector<std::pair<int64_t, int64_t>> pages;
    for (const json& r : api_.requests())
      pages.emplace_back(r["query"]["startOffset"], r["query"]["endOffset"]);
    return pages;
  }

  tutest::TempDir certs_;
  tutest::TenableSCStandIn api_;
};

TEST_F(TenableSCTest, WritesOneMergedRowPerHostFromTheAnswer) {
  // The first two records share one host and must merge into one row with three CVEs. The third
  // carries a tab and a newline in its name; written as they are, they would break the row into
  // extra fields and lines, so each must turn into a space.
  api_.Set({.results = {Result("10.2.0.1", "CVE-2023-1111,CVE-2023-2222", "dc01.corp"),
                        Result("10.2.0.1", "CVE-2023-3333", "dc01.corp"),
                        Result("10.2.0.9", "CVE-2019-0708", "bad\tname\nrow")}});
  policy_.TenableSC.FilterSeverity = "4,3";
  policy_.TenableSC.FilterType = "Active";
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();

  ASSERT_EQ(api_.requests().size(), 1u);
  const json body = api_.requests()[0];
  EXPECT_EQ(body["type"], "vuln");
  EXPECT_EQ(body["sourceType"], "cumulative");
  EXPECT_EQ(body["query"]["tool"], "vulndetails");
  // JSON arrays compare in order, so the sequence of the filters counts too. The policy sets only
  // severity and type; the cveID filter has to be there without any setting.
  EXPECT_EQ(body["query"]["filters"],
            json::parse(R"([{"filterName":"severity","operator":"=","value":"4,3"},
                            {"filterName":"pluginType","operator":"=","value":"Active"},
                            {"filterName":"cveID","operator":"=","value":"CVE"}])"));
  EXPECT_EQ(api_.user_agent(), "Integration/1.0 " + helpers::UserAgent());

  // ip hostname uid cid criticality machine_domain os_version source cve_list
  const std::string text = Written();
  // The leading newline ties the match to the start of a line and the closing one to the end of
  // the CVE list, so a longer list or an extra column would not match. The record's severity does
  // not show up as criticality, which stays "-".
  EXPECT_NE(text.find("\n10.2.0.1\tdc01.corp\tuuid-10.2.0.1\t-\t-\t-\tWindows\tTenable.SC\t"
                      "CVE-2023-1111,CVE-2023-2222,CVE-2023-3333\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n10.2.0.9\tbad name row\tuuid-10.2.0.9\t-\t-\t-\tWindows\tTenable.SC\t"
                      "CVE-2019-0708\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
}

TEST_F(TenableSCTest, PagesByRequestLimitUpToTheTotalOrTheTestLimit) {
  struct Case {
    const char* name;
    int64_t request_limit;
    int64_t test_limit;
    size_t records;
    std::vector<std::pair<int64_t, int64_t>> pages;
  };
  // With pages of 1000, 2500 records need a third window whose end, 3000, lies past the total. A
  // test limit of 1500 is passed only by the second page, so paging stops at 2000. A test limit of
  // 100 does not narrow the window: the request still asks for 0 to 50000.
  const std::vector<Case> cases = {
      {"three pages", 1000, 0, 2500, {{0, 1000}, {1000, 2000}, {2000, 3000}}},
      {"test limit", 50000, 100, 2500, {{0, 50000}}},
      {"test limit across pages", 1000, 1500, 2500, {{0, 1000}, {1000, 2000}}},
      {"zero means 50000", 0, 0, 10, {{0, 50000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> results;
    // Dividing by 250 keeps both octets in range and every address distinct: record 2499 becomes
    // 10.3.9.249.
    for (size_t i = 0; i < c.records; ++i)
      results.push_back(Result(fmt::format("10.3.{}.{}", i / 250, i % 250), "CVE-2024-0001"));
    api_.Set({.results = results});
    policy_.TenableSC.RequestLimit = c.request_limit;
    policy_.TenableSC.TestLimit = c.test_limit;
    const auto result = Run();
    ASSERT_TRUE(result.success) << result.error.error().What();
    // The whole request list is compared, so it has to start empty for each case after Set().
    EXPECT_EQ(Pages(), c.pages);
  }
}

// Trusting the claimed total at one record per page would mean a billion requests. The run must
// end after the window past the single record, and still count as a success.
TEST_F(TenableSCTest, AWrongTotalDoesNotPageForEver) {
  api_.Set({.results = {Result("10.2.0.1", "CVE-2023-1111")}, .total = 1000000000});
  policy_.TenableSC.RequestLimit = 1;
  const auto result = Run();
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_EQ(Pages(), (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 2}}));
}

TEST_F(TenableSCTest, FailuresKeepThePreviousFile) {
  struct Case {
    const char* name;
    tutest::TenableSCStandIn::Settings settings;
    bool verify_tls;
    std::string error;  // the start of the run's error
  };
  // Each error is given only as far as its text is fixed, because what follows comes from a parser
  // or the TLS layer. The keys case changes what the server expects, not what the policy sends.
  // The "many" answer is well-formed JSON, so it gets through decoding and fails only when the
  // total is read as a number.
  const std::vector<Case> cases = {
      {"401", {.status = 401}, false, "query vulns: response status: 401 Unauthorized"},
      {"wrong keys",
       {.keys = "accessKey=AK; secretKey=other"},
       false,
       "query vulns: response status: 403 Forbidden"},
      {"truncated answer",
       {.body = R"({"type":"regular","response":{"totalRec)"},
       false,
       "query vulns: decoding analysis answer: "},
      {"total not a number",
       {.body = R"({"type":"regular","response":{"totalRecords":"many","results":[]}})"},
       false,
       "query vulns: finalRecord parseInt: "},
      {"certificate checked", {}, true, "query vulns: client resp: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Set(c.settings);
    // Set in both directions for every case, since the cases share one policy.
    policy_.TenableSC.IgnoreTLS = !c.verify_tls;
    ExpectFailureKeepsFiles(c.error);
  }
}

TEST_F(TenableSCTest, MissingKeysSendNothing) {
  // The secret key stays set, so one missing half is enough for the refusal.
  policy_.TenableSC.AccessKey.clear();
  ExpectRefused("missing Tenable Access Key or Secret Key for policy: lab");
  EXPECT_TRUE(api_.requests().empty());
}

}  // namespace
