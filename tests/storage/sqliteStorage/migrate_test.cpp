// The upgrade of a configuration database written by an older release.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers/paths.h"
#include "storage/builtin_values.h"
#include "storage/config_records.h"
#include "storage/sqliteStorage/migrate.h"
#include "storage/sqliteStorage/orm.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"
#include "support/capture_log.h"
#include "support/notices.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using storage::PolicyCFG;

// The tables of an older release, as it wrote them: integration switches in
// the Integrations rows, clean-up settings in policy_settings, CrowdStrike in
// three tables of its own, no rows (or no tables) for the newer sections.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE global_config (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime,
  updated_at datetime, deleted_at datetime, verbose numeric, exp_features numeric,
  webserver_enable numeric, webserver_tls numeric, webserver_tls_cert text,
  webserver_tls_key text, webserver_port integer, process_feeds numeric,
  interval_minutes integer, parallel_push_limit integer);
INSERT INTO global_config VALUES (1, NULL, NULL, NULL, 0, 0, 1, 1, '/c.crt', '/c.key', 8443, 1,
  45, 4);
CREATE TABLE global_integration (global_config_id integer PRIMARY KEY, created_at datetime,
  updated_at datetime, name text, enabled numeric, interval_hours integer);
INSERT INTO global_integration VALUES (1, NULL, NULL, 'Maxmind', 1, 168);
CREATE TABLE policies (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime,
  updated_at datetime, name text, version text);
CREATE TABLE policy_settings (policy_id integer PRIMARY KEY, created_at datetime,
  updated_at datetime, test_mode numeric, intel_file_clean_up numeric, intel_file_age integer,
  suricata_file_clean_up numeric, suricata_file_age integer, default_input numeric);
CREATE TABLE "Integrations" (id integer PRIMARY KEY AUTOINCREMENT, policy_id integer,
  policy_name text, created_at datetime, updated_at datetime, name text, enabled numeric,
  interval_hours integer, state_last_run datetime, state_successful numeric,
  state_details text);
CREATE TABLE isight_partner (policy_id integer PRIMARY KEY, created_at datetime,
  updated_at datetime, url text, public_key text, private_key text);
CREATE TABLE crowdstrike_configuration (policy_id integer PRIMARY KEY, client_id text,
  client_secret text, member_c_id text, cloud text, host_override text,
  base_path_override text, debug numeric);
CREATE TABLE crowdstrike_hosts (policy_id integer PRIMARY KEY, file_name text,
  interval_hours integer, entity_type text, enabled numeric);
CREATE TABLE crowdstrike_cve (policy_id integer PRIMARY KEY, file_name text,
  request_limit integer, severity text, status text, interval_hours integer, enabled numeric);
CREATE TABLE sources (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime,
  updated_at datetime, name text, filename text, url text, source_type text,
  global_cache numeric);
CREATE TABLE policy_sources (policy_id integer, source_id integer,
  PRIMARY KEY (policy_id, source_id));
CREATE TABLE sensors (id integer PRIMARY KEY AUTOINCREMENT, policy_id integer,
  created_at datetime, updated_at datetime, name text, type text, ip text, username text,
  intel numeric);
)sql";

// One policy "old" (at version 1.3.0) with values in every old place.
constexpr const char* kOldPolicy = R"sql(
INSERT INTO policies VALUES (1, NULL, NULL, 'old', '1.3.0');
INSERT INTO policy_settings VALUES (1, NULL, NULL, 0, 0, 36, 0, 72, 0);
INSERT INTO "Integrations" (policy_id, policy_name, name, enabled, interval_hours,
  state_last_run, state_successful, state_details) VALUES
  (1, 'old', 'FireEye', 1, 6, '2024-03-01 10:00:00+00:00', 1, 'ok'),
  (1, 'old', 'TenableSC', 1, 12, NULL, 0, ''),
  (1, 'old', 'AlienVaultOTX', 0, 3, NULL, 0, ''),
  (1, 'old', 'CrowdStrikeSuricata', 1, 2, NULL, 0, ''),
  (1, 'old', 'CrowdStrikeIndicators', 1, 4, NULL, 0, ''),
  (1, 'old', 'ICANNTLD', 0, 48, NULL, 0, ''),
  (1, 'old', 'PackageManagement', 1, 0, NULL, 0, ''),
  (1, 'old', 'CrowdStrike', 0, 0, NULL, 0, '');
INSERT INTO isight_partner VALUES (1, NULL, NULL, 'api.example', 'pub', 'priv');
INSERT INTO crowdstrike_configuration VALUES (1, 'cid', 'csecret', 'member', 'eu-1', 'host',
  '/base', 1);
INSERT INTO crowdstrike_hosts VALUES (1, 'hosts.tsv', 12, 'device', 1);
INSERT INTO crowdstrike_cve VALUES (1, 'cves.tsv', 700, 'high', 'open', 8, 0);
INSERT INTO sources VALUES (1, NULL, NULL, 'ET', '', 'https://rules.example/et.tar.gz',
  'suricata', 0);
INSERT INTO policy_sources VALUES (1, 1);
INSERT INTO sensors (policy_id, name, type, ip, username, intel) VALUES
  (1, 's1', 'physical', '10.0.0.1', 'admin', 0);
)sql";

// Runs plain SQL on the database file at `path`; the error text, or "".
std::string ExecRaw(const fs::path& path, const std::string& sql) {
  // sqlite3_open can hand back a handle even when it fails, to carry the error, so the failure
  // path closes it too. Closing a handle that is still null does nothing.
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) {
    sqlite3_close(raw);
    return "cannot open " + path.string();
  }
  // sqlite3_exec runs the semicolon-separated statements in order and stops at the first that
  // fails, so one call can load the whole schema and its rows. The error text is allocated by
  // SQLite: it is copied into the string before sqlite3_free releases it, and freeing null is
  // harmless when there was no error.
  char* err = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
  std::string message = rc == SQLITE_OK ? "" : (err ? err : "failed");
  sqlite3_free(err);
  sqlite3_close(raw);
  return message;
}

// One template database is shared by the suite, while root_, db_ and the global paths belong to a
// single case. A case calls OpenOld, then MustFix, then reads the result with Stored, RowsOf or
// db_ itself. The paths are process-wide state, so SetUp and TearDown have to switch them around
// each case.
class MigrateTest : public ::testing::Test {
 protected:
  // The older release's database is written and opened (the program's
  // tables added, as at start-up) once for the suite; every case upgrades a
  // copy of it.
  static void SetUpTestSuite() {
    // Held by a raw pointer because the directory must outlive the single fixture objects: it is
    // created before the first case and deleted after the last one, which removes the template
    // with it.
    template_dir_ = new tutest::TempDir();
    const fs::path path = Template();
    const std::string error = ExecRaw(path, std::string(kOldSchema) + kOldPolicy);
    ASSERT_EQ(error, "");
    // The opened database is a local here, so it is gone when this function returns, before a case
    // copies the file.
    auto opened = sqliteStorage::OpenSqliteDB(path);
    ASSERT_TRUE(opened) << opened.error().What();
  }
  static void TearDownTestSuite() {
    delete template_dir_;
    template_dir_ = nullptr;
  }
  static fs::path Template() { return template_dir_->path() / "old.db"; }

  void SetUp() override { tu::SetPaths(tu::Paths(root_.path())); }
  void TearDown() override {
    // The database is closed while its directory still exists, since root_ is destroyed after
    // TearDown. The paths then go back to the environment's, so that code run later does not look
    // into a removed directory.
    db_.reset();
    tu::SetPaths(tu::Paths::FromEnvironment());
  }

  // A copy of the old database under the current root, with policy "old" at
  // `version`, opened as the program does.
  void OpenOld(const std::string& version) {
    // The target comes from the current global paths and not from root_. That lets a case with a
    // loop set its own root before each call and get a separate database for each round.
    fs::create_directories(tu::GetPaths().EtcDir());
    const fs::path path = tu::GetPaths().ConfigDB();
    fs::copy_file(Template(), path, fs::copy_options::overwrite_existing);
    // The version is written with plain SQL before the program opens the file, so the program
    // meets it as a recorded value. The text is pasted into a quoted literal and must not contain
    // a single quote. An empty version is allowed and is stored as an empty string, not as NULL.
    ASSERT_EQ(ExecRaw(path, "UPDATE policies SET version = '" + version + "' WHERE id = 1"), "");
    auto opened = sqliteStorage::OpenSqliteDB(path);
    ASSERT_TRUE(opened) << opened.error().What();
    db_ = std::move(*opened);
  }
  // Needs db_ from a preceding OpenOld. A conversion that reports failure is fatal here, so a case
  // that expects a problem to be tolerated, such as an unreadable version, also relies on Fix
  // returning success.
  void MustFix() {
    auto st = sqliteStorage::Fix(*db_, tutest::LogNoticesAfter());
    ASSERT_TRUE(st) << st.error().What();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the policy is
  // not found, a default record is returned, and the caller's comparisons run against that instead
  // of reading an empty vector.
  PolicyCFG Stored(const std::string& name) {
    auto got = db_->Get(std::vector<std::string>{name}, tutest::LogNoticesAfter());
    EXPECT_TRUE(got && got->size() == 1);
    return got && !got->empty() ? got->front() : PolicyCFG{};
  }
  // Rows of a table for policy 1.
  int64_t RowsOf(const storage::RecordDesc& d) {
    // A failed count gives -1, which matches neither of the expected results 0 and 1, so an error
    // cannot pass for an empty table.
    auto n = sqliteStorage::Count(db_->DB(), d, {{"policy_id", uint64_t{1}}});
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  static inline tutest::TempDir* template_dir_ = nullptr;
  tutest::TempDir root_;
  // Declared after root_, so that even without TearDown it would be destroyed first, before the
  // directory that holds its file.
  std::unique_ptr<sqliteStorage::SqliteDBPolicy> db_;
};

// Gives the first integration of that name, or null if there is none. The pointer refers into
// p.Integrations, so the policy must be a named object that outlives it, not the temporary
// returned by Stored.
const storage::IntegrationDetails* Find(const PolicyCFG& p, const std::string& name) {
  auto it = std::find_if(p.Integrations.begin(), p.Integrations.end(),
                         [&](const auto& i) { return i.Name == name; });
  return it == p.Integrations.end() ? nullptr : &*it;
}

// Version 1.3.0 has a minor number below the thresholds listed in the next test, so the conversion
// steps checked there all apply in one run. The old rows use values such as 36, 72 and 700 that
// can be recognised, which shows that a value was carried over and not filled in.
TEST_F(MigrateTest, AnOldDatabaseIsConvertedWithoutLosingAValue) {
  OpenOld("1.3.0");
  MustFix();
  const PolicyCFG p = Stored("old");
  EXPECT_EQ(p.Version, "1.16.1");

  // Integration switches moved into their sections; other values kept.
  EXPECT_TRUE(p.FireEye.Enabled);
  // Two old rows meet in this section: the switch and the 6 hours come from the Integrations row,
  // the key and the URL from isight_partner. Moving the first must not blank the second.
  EXPECT_EQ(p.FireEye.IntervalHours, 6);
  EXPECT_EQ(p.FireEye.PublicKey, "pub");
  EXPECT_EQ(p.FireEye.URL, "api.example");
  EXPECT_TRUE(p.TenableSC.Enabled);
  EXPECT_EQ(p.TenableSC.IntervalHours, 12);
  EXPECT_EQ(p.TenableSC.FileName, "cve_data.tsv");  // new row: declared default
  EXPECT_FALSE(p.OTX.Enabled);
  // The interval is carried over even though the integration is switched off, so enabling it later
  // keeps the old rhythm.
  EXPECT_EQ(p.OTX.IntervalHours, 3);
  EXPECT_FALSE(p.ICANNTLD.Enabled);  // an old false is not replaced by the default true
  EXPECT_EQ(p.ICANNTLD.IntervalHours, 48);
  // The old tables have no column for this address, so it has to come from the built-in constant.
  EXPECT_EQ(p.ICANNTLD.URL, storage::kPublicSuffixURL);
  EXPECT_TRUE(p.PackageManagement.Enabled);

  // Clean-up settings out of policy_settings, false values included.
  EXPECT_FALSE(p.ManageIntel.IntelFileCleanUP);
  EXPECT_EQ(p.ManageIntel.IntelFileAge, 36);
  // policy_settings has no column for this name. It shows that a section filled from old columns
  // still gets defaults for its remaining fields.
  EXPECT_EQ(p.ManageIntel.DisableFilename, "disable.intel");
  EXPECT_FALSE(p.ManageInput.DefaultInput);
  EXPECT_FALSE(p.Suricata.SuricataFileCleanUP);
  EXPECT_EQ(p.Suricata.SuricataFileAge, 72);

  // The three CrowdStrike tables combined.
  EXPECT_EQ(p.CrowdStrike.ClientID, "cid");
  EXPECT_EQ(p.CrowdStrike.ClientSecret, "csecret");
  EXPECT_EQ(p.CrowdStrike.MemberCID, "member");
  EXPECT_EQ(p.CrowdStrike.Cloud, "eu-1");
  EXPECT_EQ(p.CrowdStrike.BasePathOverride, "/base");
  EXPECT_TRUE(p.CrowdStrike.Debug);
  EXPECT_TRUE(p.CrowdStrike.HostsEnabled);
  EXPECT_EQ(p.CrowdStrike.HostsFilename, "hosts.tsv");
  EXPECT_EQ(p.CrowdStrike.HostEntityType, "device");
  // The CVE half is switched off in the old table, yet its file name, limit, severity and status
  // must survive.
  EXPECT_FALSE(p.CrowdStrike.CVEEnabled);
  EXPECT_EQ(p.CrowdStrike.CVEFilename, "cves.tsv");
  EXPECT_EQ(p.CrowdStrike.CVERequestLimit, 700);
  EXPECT_EQ(p.CrowdStrike.CVESeverity, "high");
  EXPECT_EQ(p.CrowdStrike.CVEStatus, "open");
  EXPECT_EQ(p.CrowdStrike.IntervalHours, 8);  // the smaller of 12 and 8
  // The old release stored the credentials once. They are expected in the Suricata and indicator
  // sections as well, while the intervals 2 and 4 come from those integrations' own rows.
  EXPECT_EQ(p.CrowdStrikeSuricata.ClientID, "cid");
  EXPECT_TRUE(p.CrowdStrikeSuricata.Enabled);
  EXPECT_EQ(p.CrowdStrikeSuricata.IntervalHours, 2);
  EXPECT_EQ(p.CrowdStrikeIndicators.HostOverride, "host");
  EXPECT_EQ(p.CrowdStrikeIndicators.IntervalHours, 4);
  const storage::IntegrationDetails* cs = Find(p, "CrowdStrike");
  ASSERT_NE(cs, nullptr);
  // The old CrowdStrike row has enabled 0 and interval 0, so these values cannot come from it.
  // They match the combined section, where hosts is on, CVE is off and the interval is 8.
  EXPECT_TRUE(cs->Enabled);
  EXPECT_EQ(cs->IntervalHours, 8);
  EXPECT_EQ(cs->Vars.FileName, "hosts.tsv");
  EXPECT_EQ(cs->Vars.FileName2, "cves.tsv");

  // Sections that had no row now have one, with their defaults.
  EXPECT_EQ(p.Axonius.RequestLimit, 1000);
  EXPECT_EQ(p.MSDefender.HostsFilename, "hosts_data.tsv");
  EXPECT_EQ(p.STIXTAXII.IntervalHours, 24);
  for (const storage::RecordDesc* d :
       {&storage::AxoniusConfiguration::Desc(), &storage::MandiantThreatIntel::Desc(),
        &storage::SentinelOneConfiguration::Desc(), &storage::TenableIOConfiguration::Desc(),
        &storage::MSDefenderConfiguration::Desc(), &storage::STIXTAXIIConfiguration::Desc(),
        &storage::ManageYARA::Desc(), &storage::Analyst1SuricataConfiguration::Desc(),
        &storage::CrowdStrikeYara::Desc(), &storage::Analyst1YaraConfiguration::Desc(),
        &storage::Analyst1IndicatorConfiguration::Desc()})
    EXPECT_EQ(RowsOf(*d), 1) << d->table;

  // What did not move is still there.
  const storage::IntegrationDetails* fe = Find(p, "FireEye");
  ASSERT_NE(fe, nullptr);
  // The switch moved to its section, but the record of the last run belongs to the integration row
  // and must stay there.
  EXPECT_TRUE(fe->State.Successful);
  EXPECT_EQ(fe->State.Details, "ok");
  // The size check is fatal because the next line reads element 0. The source reaches the policy
  // through policy_sources, so this also checks that the link survived.
  ASSERT_EQ(p.Sources.size(), 1u);
  EXPECT_EQ(p.Sources[0].URL, "https://rules.example/et.tar.gz");
  ASSERT_EQ(p.Sensors.size(), 1u);
  EXPECT_EQ(p.Sensors[0].Username, "admin");
  EXPECT_FALSE(p.Sensors[0].Intel);

  // The global GeoIP settings from the Maxmind integration; the rest kept.
  auto g = db_->GetGlobal();
  ASSERT_TRUE(g) << g.error().What();
  // Enabled 1 and 168 hours stand in the old global_integration row, while 45 and 4 were already
  // in global_config and must not be touched by the move.
  EXPECT_TRUE(g->GeoIP.Enabled);
  EXPECT_EQ(g->GeoIP.IntervalHours, 168);
  EXPECT_EQ(g->IntervalMinutes, 45);
  EXPECT_EQ(g->ParallelPushLimit, 4);

  // A second run finds the current version and changes nothing.
  MustFix();
  EXPECT_EQ(Stored("old").CrowdStrike.HostsFilename, "hosts.tsv");
}

// Each step depends on the minor number compared as an integer. Version 1.13 skips the copy meant
// for minors below 8, although as a decimal 1.13 is less than 1.7. It gets the STIX row (13 is
// below 14) but no Defender row (13 is not below 13).
TEST_F(MigrateTest, TheStepsFollowTheRecordedVersion) {
  struct Case {
    std::string version;
    bool stamped;
    bool intel_copied;    // minor below 8
    bool fireeye_copied;  // minor below 4
    bool stix_row;        // minor below 14
    bool defender_row;    // minor below 13
  };
  // An empty version and 2.0 are stamped without running a step, although the minor of 2.0 is 0
  // and below each threshold. A version that is not a number is left as it stands.
  const Case cases[] = {
      {"1.7.2", true, true, false, true, true},     {"1.13", true, false, false, true, false},
      {"1.16.1", true, false, false, false, false}, {"", true, false, false, false, false},
      {"2.0", true, false, false, false, false},    {"abc", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The new root must be set before OpenOld, which reads the paths. The log capture starts after
    // opening, so it holds messages from the conversion onward.
    tutest::TempDir root;
    tu::SetPaths(tu::Paths(root.path()));
    OpenOld(c.version);
    tutest::CaptureLog log;
    MustFix();
    const PolicyCFG p = Stored("old");
    EXPECT_EQ(p.Version, c.stamped ? "1.16.1" : c.version);
    // The number 36 exists only in the old policy_settings row, so finding it means the copy ran.
    // In the same way an enabled FireEye can only come from the Integrations row.
    EXPECT_EQ(p.ManageIntel.IntelFileAge == 36, c.intel_copied);
    EXPECT_EQ(p.FireEye.Enabled, c.fireeye_copied);
    EXPECT_EQ(RowsOf(storage::STIXTAXIIConfiguration::Desc()), c.stix_row ? 1 : 0);
    EXPECT_EQ(RowsOf(storage::MSDefenderConfiguration::Desc()), c.defender_row ? 1 : 0);
    if (!c.stamped) {
      EXPECT_TRUE(log.Contains("[ERROR]  converting policy version: converting to float"))
          << log.Text();
    }
    // Closes the database before the round's own directory is removed at the end of the loop body.
    db_.reset();
  }
}

// The ending of the configured name selects the format: .yaml and .json produce a document, while
// .conf produces none. With the switch at 0 nothing is written either, even for a valid name.
TEST_F(MigrateTest, PolicyDocumentsAreRewrittenWhenInUse) {
  struct Case {
    std::string settings;  // global auto-update switch and document name
    std::string file;      // the document expected, empty: none
    std::string starts;
  };
  const Case cases[] = {
      {"1, 'db-config.yaml'", "db-config.yaml", "name: old\n"},
      {"1, 'policy.json'", "policy.json", "{\n    \"name\": \"old\""},
      {"0, 'db-config.yaml'", "", ""},
      {"1, 'policy.conf'", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    tutest::TempDir root;
    tu::SetPaths(tu::Paths(root.path()));
    OpenOld("1.3.0");
    // Must follow OpenOld, because these two columns are not in the old schema and exist once the
    // program has opened the file. The settings text supplies both values of the row assignment,
    // for example 1 and 'policy.json'.
    ASSERT_TRUE(db_->DB().Exec(
        "UPDATE global_config SET (auto_update_policies_enable, auto_update_policies_filename) = "
        "(" +
        c.settings + ")"));
    // Created beforehand because is_empty throws on a missing directory, and the cases without a
    // document still have to look into it.
    fs::create_directories(tu::GetPaths().PolicyConfigDir("old"));
    MustFix();
    const fs::path dir = tu::GetPaths().PolicyConfigDir("old");
    if (c.file.empty()) {
      EXPECT_TRUE(fs::is_empty(dir));
    } else {
      const std::string text = tutest::ReadFile(dir / c.file);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
      // This name came from the old crowdstrike_cve table, so its presence shows that the document
      // was written from converted data.
      EXPECT_NE(text.find("cves.tsv"), std::string::npos);
    }
    db_.reset();
  }
}

}  // namespace
