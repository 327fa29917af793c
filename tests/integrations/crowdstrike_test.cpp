// The CrowdStrike integrations against a local Falcon API stand-in: filters
// and id conversion on small tables; the client's login, token renewal and
// secret-free trace; hosts and vulnerabilities written field by field; the
// indicator pages; the rule archives' conditional download; and the
// pipeline's steps with the Suricata archive recovery.
#include "integrations/crowdstrike/crowdstrike.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/capture_log.h"
#include "support/falcon_stand_in.h"
#include "support/private_root.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "support/vendor_rows.h"
#include "zeek/input_data.h"

namespace fs = std::filesystem;
namespace cs = integrations::crowdstrike;
using nlohmann::json;

namespace {

// ---- Filters, cloud names, id conversion ------------------------------------------

TEST(CrowdStrikeFilters, CVEFilterFromStatesAndSeverities) {
  struct Case {
    std::string status, severity, filter;
  } cases[] = {
      {"open,reopen,expired", "", "status:['open','reopen','expired']"},
      {"open", "", "status:'open'"},
      {"", "high,critical", "cve.severity:['HIGH','CRITICAL']"},
      {"", "", "status:!['closed']"},
      {"open", "low", "status:'open'+cve.severity:'LOW'"},
  };
  for (const Case& c : cases) {
    storage::CrowdStrikeConfiguration config;
    config.CVEStatus = c.status;
    config.CVESeverity = c.severity;
    EXPECT_EQ(cs::BuildCVEFilter(config), c.filter) << c.status << "|" << c.severity;
    EXPECT_TRUE(cs::ValidateCVEFilter(config)) << c.status << "|" << c.severity;
  }
}

TEST(CrowdStrikeFilters, ValidationNamesTheRejectedValue) {
  storage::CrowdStrikeConfiguration config;
  config.CVEStatus = "open, bogus";
  auto status = cs::ValidateCVEFilter(config);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().What(),
            "invalid status filter: 'bogus'.  Valid options are 'open', 'reopen', 'closed', or "
            "'expired'");
  config.CVEStatus = "open";
  config.CVESeverity = "HIGH";  // the set is lower case
  ASSERT_FALSE(cs::ValidateCVEFilter(config));
  EXPECT_NE(cs::ValidateCVEFilter(config).error().What().find("'HIGH'"), std::string::npos);

  config.HostEntityType = " managed ";
  EXPECT_TRUE(cs::ValidateFilter(config));
  EXPECT_EQ(cs::BuildHostFilter(config), "entity_type:' managed '");
  config.HostEntityType = "rogue";
  ASSERT_FALSE(cs::ValidateFilter(config));
  EXPECT_EQ(cs::ValidateFilter(config).error().What(),
            "invalid entity_type filter: 'rogue'.  Valid options are 'managed', 'unmanaged', or "
            "'unsupported'");
}

TEST(CrowdStrikeCloud, NamesWithoutHyphensBlanksOrCase) {
  const std::pair<std::string, std::string> cases[] = {
      {" EU-1 ", "eu-1"}, {"us2", "us-2"},  {"usgov1", "us-gov-1"},
      {"gov2", "gov-2"},  {"US-1", "us-1"}, {"gov-1", "gov-1"},
  };
  for (const auto& [value, name] : cases) {
    auto cloud = cs::ParseCloud(value);
    ASSERT_TRUE(cloud && *cloud) << value;
    EXPECT_EQ((*cloud)->name, name) << value;
  }
  for (std::string value : {"", "autodiscover", " AutoDiscover"}) {
    auto cloud = cs::ParseCloud(value);
    ASSERT_TRUE(cloud) << value;
    EXPECT_FALSE(cloud->has_value()) << value;
  }
  auto unknown = cs::ParseCloud("mars-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(),
            "unknown CrowdStrike cloud 'mars-1', known clouds: us-1, us-2, eu-1, us-gov-1, gov-1, "
            "gov-2, autodiscover");
}

TEST(CrowdStrikeIndicators, IdsBecomeIntelRows) {
  storage::CrowdStrikeIndicators config;
  config.EnableDoNotice = true;
  using Row = std::vector<std::string>;
  struct Case {
    bool https;
    std::string type, id;
    Row row;
  } cases[] = {
      {false, "url", "url_https://evil.example/a", {}},
      {true,
       "url",
       "url_https://evil.example/a",
       {"evil.example/a", "Intel::URL", "CrowdStrike", "url_https://evil.example/a", "T"}},
      {false,
       "url",
       "url_http://evil.example/b",
       {"evil.example/b", "Intel::URL", "CrowdStrike", "url_http://evil.example/b", "T"}},
      {false,
       "domain",
       "domain_bad.example",
       {"bad.example", "Intel::DOMAIN", "CrowdStrike", "domain_bad.example", "T"}},
      {false,
       "hash_md5",
       "hash_md5_0123456789abcdef0123456789abcdef",
       {"0123456789abcdef0123456789abcdef", "Intel::FILE_HASH", "CrowdStrike",
        "hash_md5_0123456789abcdef0123456789abcdef", "T"}},
      {false,
       "x509_subject",
       "x509_subject_CN=bad",
       {"CN=bad", "Intel::DOMAIN", "CrowdStrike", "x509_subject_CN=bad", "T"}},
      {false,
       "ip_address",
       "ip_address_192.0.2.7",
       {"192.0.2.7", "Intel::ADDR", "CrowdStrike", "ip_address_192.0.2.7", "T"}},
  };
  for (const Case& c : cases) {
    config.IndicatorTypeHTTPSURL = c.https;
    EXPECT_EQ(cs::ConvertIndicatorId(config, c.type, c.id), c.row) << c.id;
  }
  config.EnableDoNotice = false;
  EXPECT_EQ(cs::ConvertIndicatorId(config, "domain", "domain_a.example").back(), "F");
}

TEST(CrowdStrikeIndicators, FiltersFromTheSwitchesAndAgeWindows) {
  storage::CrowdStrikeIndicators config;
  config.IndicatorTypeURL = true;
  config.IndicatorTypeHashSHA256 = true;
  config.IndicatorTypeIPAddress = true;
  config.MaliciousConfidence = "high";
  config.LastUpdatedDays = 30;
  config.HashLastUpdatedDays = 3;
  config.Targets = "'Energy'";
  const auto now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + std::chrono::hours(23);
  const cs::IndicatorFilters f = cs::BuildIndicatorFilters(config, now);
  EXPECT_EQ(f.types, (std::vector<std::string>{"ip_address", "url", "hash_sha256"}));
  EXPECT_EQ(f.general,
            "malicious_confidence:'high' + last_updated:>='2025-02-03' + targets:'Energy'");
  EXPECT_EQ(f.hash, "malicious_confidence:'high' + last_updated:>='2025-03-02' + targets:'Energy'");
}

// ---- Against the stand-in ------------------------------------------------------------

json Host(std::string aid, std::string id, std::string type, std::string current_ip, int ips,
          json nics, std::string hostname = "h") {
  return {{"aid", aid},
          {"id", id},
          {"entity_type", type},
          {"current_local_ip", current_ip},
          {"local_ips_count", ips},
          {"hostname", hostname},
          {"machine_domain", "corp.example"},
          {"os_version", "Windows 11"},
          {"criticality", "High"},
          {"cid", "cid-1"},
          {"network_interfaces", nics}};
}

json Vuln(std::string aid, std::string cve) {
  return {{"aid", aid},
          {"cid", "cid-1"},
          {"cve", {{"id", cve}}},
          {"host_info",
           {{"hostname", "hi-" + aid},
            {"machine_domain", "corp.example"},
            {"os_version", "Windows 11"},
            {"asset_criticality", "Critical"}}}};
}

class CrowdStrikeTest : public ::testing::Test {
 protected:
  CrowdStrikeTest() : policy_(storage::NewPolicy("lab")) {
    for (storage::CrowdStrikeConnectionFields* c :
         std::initializer_list<storage::CrowdStrikeConnectionFields*>{
             &policy_.CrowdStrike, &policy_.CrowdStrikeIndicators, &policy_.CrowdStrikeSuricata,
             &policy_.CrowdStrikeYara}) {
      c->ClientID = falcon_.client_id;
      c->ClientSecret = falcon_.client_secret;
      c->HostOverride = falcon_.Url();
    }
    policy_.CrowdStrike.HostsEnabled = true;
    policy_.CrowdStrike.CVEEnabled = true;
    policy_.CrowdStrike.CVEStatus = "open,reopen,expired";
    policy_.CrowdStrike.CVERequestLimit = 2;
    for (auto& row : policy_.Integrations) fs::create_directories(row.Vars.Dir);
  }
  storage::IntegrationDetails& Row(std::string_view name) {
    return tutest::IntegrationRow(policy_, name);
  }
  integrations::VendorCall Call(std::string_view name) { return {policy_, Row(name), settings_}; }

  // The rows of a written Zeek file, each as its values in column order.
  static std::vector<std::vector<std::string>> Rows(const fs::path& path) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(tutest::ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("#")) continue;
      std::vector<std::string> values;
      std::istringstream fields(line);
      std::string v;
      while (std::getline(fields, v, '\t')) values.push_back(v);
      rows.push_back(values);
    }
    return rows;
  }

  tutest::PrivateRoot root_;
  tutest::FalconStandIn falcon_;
  storage::PolicyCFG policy_;
  integrations::RunSettings settings_{.now = std::chrono::system_clock::now(),
                                      .retry = {.retries = 0}};
};

TEST_F(CrowdStrikeTest, HostsAndVulnerabilitiesWrittenFieldByField) {
  falcon_.hosts = json::array({
      Host("aid-1", "id-1", "managed", "10.0.0.1", 2,
           json::array({{{"local_ip", "10.0.0.1"}, {"mac_address", "AA-BB-CC-00-00-01"}},
                        {{"local_ip", "10.0.0.2"}, {"mac_address", "aa:bb:cc:00:00:02"}},
                        {{"local_ip", "10.0.0.3"}, {"mac_address", ""}}}),
           "web\tone\nsecond line"),
      Host("aid-2", "id-2", "unmanaged", "10.0.0.9", 1,
           json::array({{{"local_ip", "10.0.0.9"}, {"mac_address", "aa:bb:cc:00:00:09"}}})),
      Host("aid-3", "id-3", "managed", "", 1,  // no current address: no row
           json::array({{{"local_ip", "10.0.0.5"}, {"mac_address", "aa:bb:cc:00:00:05"}}})),
  });
  falcon_.vulns = json::array({Vuln("aid-1", "CVE-2024-0001"), Vuln("aid-1", "CVE-2024-0002"),
                               Vuln("aid-9", "CVE-2024-0003"), Vuln("id-2", "CVE-2024-0004")});
  const auto result = cs::ProcessHosts(Call("CrowdStrike"));
  ASSERT_TRUE(result.success) << result.error.error().What();

  const storage::IntegrationVars& vars = Row("CrowdStrike").Vars;
  using Rows_ = std::vector<std::vector<std::string>>;
  EXPECT_EQ(
      Rows(vars.FilePath),
      (Rows_{
          {"10.0.0.1", "aa:bb:cc:00:00:01", "web one second line", "aid-1", "cid-1", "Windows 11",
           "-", "managed", "High", "corp.example", "-", "Exposure Management", "CrowdStrike"},
          {"10.0.0.2", "aa:bb:cc:00:00:02", "web one second line", "aid-1", "cid-1", "Windows 11",
           "-", "managed", "High", "corp.example", "-", "Exposure Management", "CrowdStrike"},
          {"10.0.0.9", "aa:bb:cc:00:00:09", "h", "id-2", "cid-1", "Windows 11", "-", "unmanaged",
           "High", "corp.example", "-", "Exposure Management", "CrowdStrike"}}));
  // The managed host's vulnerabilities carry its last interface's address;
  // the unknown aid is dropped; the unmanaged host is known by its id.
  EXPECT_EQ(Rows(vars.FilePath2),
            (Rows_{{"10.0.0.2", "hi-aid-1", "aid-1", "cid-1", "Critical", "corp.example",
                    "Windows 11", "CrowdStrike", "CVE-2024-0001,CVE-2024-0002"},
                   {"10.0.0.9", "hi-id-2", "id-2", "cid-1", "Critical", "corp.example",
                    "Windows 11", "CrowdStrike", "CVE-2024-0004"}}));
  // The working input files got the same rows.
  const fs::path input = tu::GetPaths().PolicyWorkingDir("lab") / "input";
  EXPECT_EQ(Rows(input / "hosts_data.tsv"), Rows(vars.FilePath));

  // Paging: two hosts per page, two vulnerabilities per page, by cursor.
  const auto host_pages = falcon_.Requests("/discover/combined/hosts/v1");
  ASSERT_EQ(host_pages.size(), 2u);
  EXPECT_EQ(host_pages[0].params.count("after"), 0u);
  EXPECT_EQ(host_pages[1].params.find("after")->second, "2");
  EXPECT_EQ(host_pages[0].params.find("limit")->second, "1000");
  const auto vuln_pages = falcon_.Requests("/spotlight/combined/vulnerabilities/v1");
  ASSERT_EQ(vuln_pages.size(), 3u);  // 2 + 2 + an empty page
  EXPECT_EQ(vuln_pages[0].params.find("filter")->second, "status:['open','reopen','expired']");
  EXPECT_EQ(vuln_pages[0].params.count("facet"), 2u);
}

TEST_F(CrowdStrikeTest, TokenRenewedWhenItRunsOutMidRun) {
  falcon_.token_uses = 1;  // every token serves one request
  falcon_.hosts = json::array();
  for (int i = 0; i < 5; ++i)
    falcon_.hosts.push_back(
        Host("aid-" + std::to_string(i), "id", "managed", "10.0.1.1", 1,
             json::array({{{"local_ip", "10.0.1." + std::to_string(i)}, {"mac_address", "aa"}}})));
  policy_.CrowdStrike.CVEEnabled = false;
  const auto result = cs::ProcessHosts(Call("CrowdStrike"));
  ASSERT_TRUE(result.success) << result.error.error().What();
  EXPECT_EQ(Rows(Row("CrowdStrike").Vars.FilePath).size(), 5u);
  EXPECT_EQ(falcon_.Logins(), 3);  // three pages, one token each
}

TEST_F(CrowdStrikeTest, FailuresKeepThePreviousFiles) {
  const fs::path hosts = Row("CrowdStrike").Vars.FilePath;
  tutest::WriteFile(hosts, "#fields\tip\nkept\n");
  falcon_.hosts = json::array(
      {Host("aid-1", "id-1", "managed", "10.0.0.1", 1,
            json::array({{{"local_ip", "10.0.0.1"}, {"mac_address", "aa:bb:cc:00:00:01"}}}))});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"wrong secret", [&] { policy_.CrowdStrike.ClientSecret = "nope"; },
       "access denied, invalid client"},
      {"malformed page",
       [&] {
         falcon_.fail["/discover/combined/hosts/v1"] = {200, "{\"resources\": [tru"};
       },
       "query discover: failed to download Discover Host data: decoding"},
      {"server error", [&] { falcon_.fail["/discover/combined/hosts/v1"] = {}; },
       "500 Internal Server Error: internal error"},
      {"vulnerabilities without pagination", [&] { falcon_.vuln_pagination = false; },
       "cannot paginate Vulnerabilities, pagination information missing"},
      {"unknown cloud",
       [&] {
         policy_.CrowdStrike.HostOverride.clear();
         policy_.CrowdStrike.Cloud = "mars";
       },
       "get CrowdStrike Client: failed to build CrowdStrike Client: unknown CrowdStrike cloud"},
  };
  falcon_.vulns = json::array({Vuln("aid-1", "CVE-1")});
  for (const Case& c : cases) {
    const storage::CrowdStrikeConfiguration saved = policy_.CrowdStrike;
    c.arrange();
    const auto result = cs::ProcessHosts(Call("CrowdStrike"));
    EXPECT_FALSE(result.success) << c.name;
    ASSERT_FALSE(result.error) << c.name;
    EXPECT_NE(result.error.error().What().find(c.error), std::string::npos)
        << c.name << ": " << result.error.error().What();
    EXPECT_EQ(tutest::ReadFile(hosts), "#fields\tip\nkept\n") << c.name;
    policy_.CrowdStrike = saved;
    falcon_.fail.clear();
    falcon_.vuln_pagination = true;
  }
}

TEST_F(CrowdStrikeTest, MissingCredentialsSendNothing) {
  policy_.CrowdStrike.ClientSecret.clear();
  policy_.CrowdStrikeYara.ClientID.clear();
  const auto hosts = cs::ProcessHosts(Call("CrowdStrike"));
  const auto yara = cs::ProcessYara(Call("CrowdStrikeYara"));
  for (const auto* r : {&hosts, &yara}) {
    ASSERT_FALSE(r->error);
    EXPECT_EQ(r->error.error().What(), "missing CrowdStrike Client ID or Secret for policy: lab");
  }
  EXPECT_EQ(falcon_.Logins(), 0);
  EXPECT_TRUE(falcon_.Requests().empty());
}

TEST_F(CrowdStrikeTest, DebugTraceHidesSecretAndToken) {
  policy_.CrowdStrike.Debug = true;
  policy_.CrowdStrike.CVEEnabled = false;
  tutest::CaptureLog log(true, true);
  ASSERT_TRUE(cs::ProcessHosts(Call("CrowdStrike")).success);
  EXPECT_TRUE(log.Contains("/oauth2/token")) << log.Text();
  EXPECT_FALSE(log.Contains(falcon_.client_secret)) << log.Text();
  EXPECT_FALSE(log.Contains(falcon_.Token())) << log.Text();
}

TEST_F(CrowdStrikeTest, IndicatorsFollowNextPageAndKeepTheFileWhenATypeFails) {
  storage::CrowdStrikeIndicators& c = policy_.CrowdStrikeIndicators;
  c = {};
  static_cast<storage::CrowdStrikeConnectionFields&>(c) = policy_.CrowdStrike;
  c.IndicatorTypeDomain = true;
  c.IndicatorTypeHashMD5 = true;
  c.EnableDoNotice = true;
  c.MaliciousConfidence = "high";
  c.LastUpdatedDays = 30;
  c.HashLastUpdatedDays = 3;
  c.RequestLimit = 0;
  falcon_.indicators["domain"] = {"domain_a.example", "domain_b.example", "domain_c.example"};
  falcon_.indicators["hash_md5"] = {"hash_md5_00112233445566778899aabbccddeeff"};
  const fs::path intel = Row("CrowdStrikeIndicators").Vars.FilePath;

  auto result = cs::ProcessIndicators(Call("CrowdStrikeIndicators"));
  ASSERT_TRUE(result.success) << result.error.error().What();
  const std::string written = tutest::ReadFile(intel);
  EXPECT_EQ(written,
            "#fields\tindicator\tindicator_type\tmeta.source\tmeta.desc\tmeta.do_notice\n"
            "a.example\tIntel::DOMAIN\tCrowdStrike\tdomain_a.example\tT\n"
            "b.example\tIntel::DOMAIN\tCrowdStrike\tdomain_b.example\tT\n"
            "c.example\tIntel::DOMAIN\tCrowdStrike\tdomain_c.example\tT\n"
            "00112233445566778899aabbccddeeff\tIntel::FILE_HASH\tCrowdStrike\t"
            "hash_md5_00112233445566778899aabbccddeeff\tT\n");
  const auto pages = falcon_.Requests("/intel/queries/indicators/v1");
  ASSERT_EQ(pages.size(), 3u);  // domain: two pages; hash_md5: one
  EXPECT_EQ(pages[0].params.find("limit")->second, "5000");
  EXPECT_NE(pages[0].params.find("filter")->second.find(" + type:'domain'"), std::string::npos);
  EXPECT_EQ(pages[1].params.count("filter"), 0u);  // the Next-Page path alone
  EXPECT_NE(pages[2].params.find("filter")->second.find("last_updated:>='"), std::string::npos);

  falcon_.indicators["domain"].push_back("domain_new.example");
  falcon_.fail_type["hash_md5"] = {};
  result = cs::ProcessIndicators(Call("CrowdStrikeIndicators"));
  EXPECT_FALSE(result.success);
  ASSERT_FALSE(result.error);
  EXPECT_NE(result.error.error().What().find("1 of 2 indicator types failed"), std::string::npos);
  EXPECT_EQ(tutest::ReadFile(intel), written);
}

TEST_F(CrowdStrikeTest, RuleArchivesAreConditionalAndOnlyWholeOnesReplaceTheKeptOne) {
  const std::string suricata = tutest::TarGz({{"rules/cs.rules",
                                               "alert ip any any -> any any "
                                               "(msg:\"x\"; sid:1;)\n"}});
  const std::string yara = tutest::Zip({{"cs.yar", "rule a { condition: true }\n"}});
  falcon_.rules = {{"snort-suricata-master", suricata}, {"yara-master", yara}};
  falcon_.rules_time = std::time(nullptr) - 3600;
  const fs::path suricata_archive = Row("CrowdStrikeSuricata").Vars.FilePath + ".tar.gz";
  const fs::path yara_archive = Row("CrowdStrikeYara").Vars.FilePath + ".zip";

  ASSERT_TRUE(cs::ProcessSuricata(Call("CrowdStrikeSuricata")).success);
  ASSERT_TRUE(cs::ProcessYara(Call("CrowdStrikeYara")).success);
  EXPECT_EQ(tutest::ReadFile(suricata_archive), suricata);
  EXPECT_EQ(tutest::ReadFile(yara_archive), yara);
  EXPECT_EQ(fs::status(suricata_archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto seen = falcon_.Requests("/intel/entities/rules-latest-files/v1");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].params.find("format")->second, "gzip");
  EXPECT_EQ(seen[1].params.count("format"), 0u);
  EXPECT_EQ(seen[0].if_modified_since, "");

  // Unchanged: the archive's time is sent and nothing is written.
  const auto before = fs::last_write_time(suricata_archive);
  tutest::CaptureLog log;
  ASSERT_TRUE(cs::ProcessSuricata(Call("CrowdStrikeSuricata")).success);
  EXPECT_TRUE(log.Contains(
      "Ruleset has not changed, Not Downloading CrowdStrike Suricata ruleset for policy: lab"));
  seen = falcon_.Requests("/intel/entities/rules-latest-files/v1");
  EXPECT_NE(seen.back().if_modified_since.find(" GMT"), std::string::npos);
  EXPECT_EQ(fs::last_write_time(suricata_archive), before);

  // A new archive cut off in transfer is refused; the kept one stays.
  falcon_.rules_time = std::time(nullptr) + 3600;
  falcon_.rules["snort-suricata-master"] = suricata.substr(0, suricata.size() / 2);
  const auto cut = cs::ProcessSuricata(Call("CrowdStrikeSuricata"));
  EXPECT_FALSE(cut.success);
  EXPECT_EQ(tutest::ReadFile(suricata_archive), suricata);
  for (const auto& entry : fs::directory_iterator(suricata_archive.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos);
}

// ---- The pipeline's steps ---------------------------------------------------------------

TEST_F(CrowdStrikeTest, SuricataArchiveThatDoesNotUnpackIsDownloadedAgain) {
  const std::string suricata = tutest::TarGz({{"cs.rules",
                                               "alert ip any any -> any any "
                                               "(msg:\"x\"; sid:7;)\n"}});
  falcon_.rules = {{"snort-suricata-master", suricata}};
  falcon_.rules_time = std::time(nullptr) - 3600;
  storage::IntegrationDetails& row = Row("CrowdStrikeSuricata");
  const fs::path archive = row.Vars.FilePath + ".tar.gz";
  tutest::WriteFile(archive, "this is no archive");  // newer than the service's: 304

  const integrations::DispatchRow* dispatch = integrations::FindDispatch("CrowdStrikeSuricata");
  ASSERT_NE(dispatch, nullptr);
  tutest::CaptureLog log;
  ASSERT_TRUE(dispatch->when_due(*dispatch, Call("CrowdStrikeSuricata")));
  EXPECT_TRUE(log.Contains("ungzipping " + row.Vars.FilePath +
                           ".tar.gz, removing file and attempting to download again"))
      << log.Text();
  EXPECT_EQ(tutest::ReadFile(archive), suricata);
  EXPECT_EQ(tutest::ReadFile(fs::path(row.Vars.WorkingDirPath) / "cs.rules"),
            "alert ip any any -> any any (msg:\"x\"; sid:7;)\n");
  EXPECT_TRUE(row.State.Successful);
  const auto seen = falcon_.Requests("/intel/entities/rules-latest-files/v1");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].if_modified_since, "");
  EXPECT_EQ(seen[1].if_modified_since, "");

  // Not due: the kept archive is unpacked again and the run marked
  // unsuccessful, so the next cycle asks the service.
  fs::remove(fs::path(row.Vars.WorkingDirPath) / "cs.rules");
  ASSERT_TRUE(dispatch->when_not_due(*dispatch, Call("CrowdStrikeSuricata")));
  EXPECT_TRUE(fs::exists(fs::path(row.Vars.WorkingDirPath) / "cs.rules"));
  EXPECT_FALSE(row.State.Successful);
  EXPECT_EQ(falcon_.Requests("/intel/entities/rules-latest-files/v1").size(), 2u);
}

TEST_F(CrowdStrikeTest, HostsStepKeepsStateAfterAFailureWithVulnerabilities) {
  const integrations::DispatchRow* dispatch = integrations::FindDispatch("CrowdStrike");
  ASSERT_NE(dispatch, nullptr);
  storage::IntegrationDetails& row = Row("CrowdStrike");
  tutest::WriteFile(row.Vars.FilePath, "#fields\tip\tmac\nkept-host\t-\n");
  falcon_.fail["/discover/combined/hosts/v1"] = {};
  const auto last = row.State.LastRun;
  ASSERT_TRUE(dispatch->when_due(*dispatch, Call("CrowdStrike")));
  EXPECT_EQ(row.State.LastRun, last);  // cve_enabled: state unchanged
  const fs::path input = tu::GetPaths().PolicyWorkingDir("lab") / "input" / "hosts_data.tsv";
  EXPECT_NE(tutest::ReadFile(input).find("kept-host"), std::string::npos);

  policy_.CrowdStrike.CVEEnabled = false;
  ASSERT_TRUE(dispatch->when_due(*dispatch, Call("CrowdStrike")));
  EXPECT_EQ(row.State.LastRun, settings_.now);
  EXPECT_FALSE(row.State.Successful);
}

}  // namespace
