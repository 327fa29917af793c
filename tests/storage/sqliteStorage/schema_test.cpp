// The schema that opening the configuration database creates and keeps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "helpers/log.h"
#include "storage/config_records.h"
#include "storage/sqliteStorage/db_fixture.h"

namespace {

using tutest::DbTest;
namespace fs = std::filesystem;

// Pins down the tables, columns and unique rules of the configuration database and how opening it
// behaves. Column gathers the first column of a query as text, stopping at the last row or at an
// error, and Split cuts the lists in kSchema into words, so that both sides compare as lists of
// strings. The DbTest cases use the database of the fixture, while the others open files of their
// own in temporary directories. OpenSqliteDB creates or completes a file and writes a test row;
// OpenExistingSqliteDB has to leave the file as it finds it.
std::vector<std::string> Column(sqliteStorage::Database& db, const std::string& sql,
                                const std::vector<storage::Value>& params = {}) {
  std::vector<std::string> out;
  auto stmt = db.Prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().What();
  EXPECT_TRUE(stmt->BindAll(params));
  while (true) {
    auto row = stmt->Step();
    EXPECT_TRUE(row) << row.error().What();
    if (!row || !*row) break;
    out.push_back(stmt->Text(0));
  }
  return out;
}

// Empty pieces are dropped, so a list that ends in a space, as one made of M alone does, gives no
// empty name at its end.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "ab c" the first word ends at 2, the next start is 3, the second word ends at 4, and start
  // becomes 5, which is past the size of 4 and ends the loop. The step beyond the end is what
  // stops it when no space is left.
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The shared pieces must stay above kSchema: objects at namespace scope in one file are
// initialized in the order of their definition, and kSchema joins these strings while it is built.
const std::string P = "policy_id created_at updated_at ";
// Of the lists below, only those built on M have deleted_at, the column for rows that are marked
// as deleted but kept.
const std::string M = "id created_at updated_at deleted_at ";
// Follows P in four tables, ahead of their own columns. Like P, M and STATE it ends in a space, so
// the next name can be added directly.
const std::string CS =
    "client_id client_secret member_c_id cloud host_override base_path_override debug ";
const std::string STATE =
    "state_last_run state_successful state_details state_previous_history_setting ";
// Closes the lists of both integration tables, right after STATE, and so has no space at its end.
const std::string VARS =
    "vars_dir vars_type vars_state_file vars_file_name vars_file_name2 vars_file_path "
    "vars_file_path2 vars_working_dir_path vars_working_file_path vars_working_file_path2";
// Has no space at its end, so whatever is added must begin with one, as " upload_wait_sec" does
// for the sensor table. Without it the last two names would run together into one.
const std::string TIMEOUTS =
    "transport_dialer_sec tls_handshake_sec idle_conn_sec expect_continue_sec http_sec";
// Ends the lists of two tables after their own keys. The sources table spells its columns out,
// because filename, source_type and global_cache stand between these names.
const std::string REMOTE =
    "created_at updated_at name url auth_type auth_token auth_token_header auth_username "
    "auth_enc_pass ignore_tls";

// Every table with its columns in order, as the records and the naming rule
// give them.
const std::vector<std::pair<std::string, std::string>> kSchema = {
    {"test_write", "id created_at updated_at last_opened"},
    {"global_config",
     M + "verbose exp_features webserver_enable webserver_tls webserver_tls_cert webserver_tls_key "
         "webserver_port process_feeds interval_minutes geoip_enabled geoip_interval_hours "
         "geoip_account_id geoip_license_key geoip_database_directory parallel_push_limit "
         "shrink_guard "
         "auto_update_policies_enable auto_update_policies_filename "
         "logging_color_terminal_enable logging_color_log_enable logging_max_size "
         "logging_max_backups logging_max_age logging_compress"},
    {"word_colors", "id global_config_id created_at updated_at word color"},
    {"manage_input", P + "default_input"},
    {"manage_intel", P + "intel_file_clean_up intel_file_age disable_filename"},
    {"sensor_timeout_settings", M + TIMEOUTS + " upload_wait_sec"},
    {"download_timeout_settings", M + TIMEOUTS},
    {"network_config", M},
    {"remote_global_files", "id global_config_id " + REMOTE},
    {"global_integration",
     "global_config_id created_at updated_at name enabled interval_hours " + STATE + VARS},
    {"policies", "id created_at updated_at name version"},
    {"policy_sources", "policy_id source_id"},
    {"policy_settings",
     P + "test_mode intel_file_clean_up intel_file_age suricata_file_clean_up suricata_file_age "
         "default_input"},
    {"axonius_configuration",
     P + "cve_enabled cve_filename hosts_enabled hosts_filename interval_hours url api_key "
         "api_secret request_limit debug"},
    {"crowdstrike", P + CS +
                        "interval_hours hosts_enabled hosts_filename host_entity_type cve_enabled "
                        "cve_filename cve_request_limit cve_status cve_severity"},
    {"crowdstrike_indicators",
     P + CS +
         "enabled interval_hours request_limit enable_do_notice malicious_confidence "
         "last_updated_days hash_last_updated_days indicator_type_ip_address "
         "indicator_type_ip_address_block indicator_type_url indicator_type_http_s_url "
         "indicator_type_email_address indicator_type_domain indicator_type_x509_subject "
         "indicator_type_username indicator_type_hash_md5 indicator_type_hash_sha256 "
         "indicator_type_file_name targets threat_types"},
    {"crowdstrike_suricata", P + CS + "enabled interval_hours"},
    {"crowdstrike_yara", P + CS + "enabled interval_hours"},
    {"icannTLD", P + "enabled interval_hours url"},
    {"suricata",
     P + "suricata_file_clean_up suricata_file_age tessarine_disable tessarine_enable "
         "tessarine_modify write_disabled_rules ip_extraction ipdo_notice ja3_extraction "
         "ja3do_notice resolve_bit_dependencies modify_bit_dependencies test_ruleset "
         "fail_on_ruleset_error quarantine_failing_rules"},
    {"remote_conf_file", "id policy_id " + REMOTE},
    {"tenablesc_configuration",
     P + "name enabled debug interval_hours file_name access_key secret_key filter_severity "
         "filter_type address port request_limit test_limit ignore_tls"},
    {"isight_partner",
     P + "enabled interval_hours url public_key private_key encrypted_private_key download_history "
         "max_history "
         "use_history accept_version debug indicator_type_sender_address "
         "do_notice_sender_address indicator_type_source_domain do_notice_source_domain "
         "indicator_type_source_ip do_notice_source_ip indicator_type_filename "
         "do_notice_filename indicator_type_md5 do_notice_md5 indicator_type_sha1 do_notice_sha1 "
         "indicator_type_sha256 do_notice_sha256 indicator_type_fuzzy_hash do_notice_fuzzy_hash "
         "indicator_type_user_agent do_notice_user_agent indicator_type_cidr do_notice_cidr "
         "indicator_type_domain do_notice_domain indicator_type_ip do_notice_ip "
         "indicator_type_url do_notice_url"},
    {"packages", P + "enabled offline_mode manifest_file bundle_name signed"},
    {"s3", P + "enabled_presigned_url region bucket access_key_id secret_key"},
    {"guru", P + "enabled username token intel_id suricata_id yara_id"},
    {"push_enabled", P + "intel suricata suricata_configs input package_bundle yara_source"},
    {"Integrations",
     "id policy_id policy_name created_at updated_at name enabled interval_hours " + STATE + VARS},
    {"output_file", P + "filename path filetype"},
    {"sources",
     "id created_at updated_at name filename url source_type global_cache auth_type auth_token "
     "auth_token_header auth_username auth_enc_pass ignore_tls"},
    {"sensors",
     "id policy_id created_at updated_at name type ip username password encrypted_pass zarvex "
     "suricata suricata_configs intel input bundle signed_bundle uid ignore_tls intel_path "
     "input_path suricata_path suricata_config_path bundle_path"},
    {"zarvex",
     P + "ip username password encrypted_pass ignore_tls sensor_policy_name suricata_policy_name "
         "intel_policy_name yara_source_name yara_source_namespace input_framework_alias"},
    {"alien_vault_otx",
     P + "enabled interval_hours url api_key encrypted_api_key debug request_limit "
         "download_history "
         "max_history "
         "use_history indicator_type_url do_notice_url indicator_type_hostname "
         "do_notice_hostname indicator_type_domain do_notice_domain indicator_type_ipv4 "
         "do_notice_ipv4 indicator_type_md5 do_notice_md5 indicator_type_sha1 do_notice_sha1 "
         "indicator_type_sha256 do_notice_sha256 indicator_type_imphash do_notice_imphash "
         "indicator_type_ssl_cert do_notice_ssl_cert indicator_type_email do_notice_email"},
    {"ms_defender_configuration",
     P + "hosts_enabled hosts_filename cve_enabled cve_filename interval_hours client_id "
         "client_secret tenant_id bearer_token severity request_limit debug ignore_tls"},
    {"mandiant_threat_intel",
     P + "enabled use_threat_score interval_hours url key_id key_secret encrypted_key_secret "
         "download_history "
         "max_history use_history debug t_score_use t_score_download min_threat_score_dn "
         "min_score_use min_score_download min_score_dn exclude_os_int request_limit "
         "indicator_type_url do_notice_url indicator_type_fqdn do_notice_fqdn indicator_type_ipv4 "
         "do_notice_ipv4 indicator_type_md5 do_notice_md5 indicator_type_sha1 do_notice_sha1 "
         "indicator_type_sha256 do_notice_sha256"},
    {"sentinel_one_configuration",
     P + "hosts_enabled hosts_filename cve_enabled cve_filename interval_hours url api_key "
         "encrypted_api_key request_limit client_debug"},
    {"tenableio_configuration",
     P + "name enabled interval_hours file_name access_key secret_key filter_severity plugin_type "
         "include_unlicensed cidr_range since_in_days state ignore_tls client_debug"},
    {"stixtaxii_configuration",
     P + "enabled taxii_server_url username encrypted_password access_token api_root "
         "collection_name collection_id interval_hours request_limit since_in_days "
         "min_score_doNotice client_debug ignore_tls indicator_type_ip_address indicator_type_url "
         "indicator_type_email_address indicator_type_domain indicator_type_file_name "
         "indicator_type_file_hash indicator_type_user_name do_notice"},
    {"manage_yara", P + "yara_file_clean_up yara_file_age"},
    {"analyst1_suricata_configuration",
     P + "client_id client_secret encrypted_client_secret url enabled suricata_sensor_id debug "
         "ignore_tls request_limit "
         "interval_hours"},
    {"analyst1_yara_configuration", P + "client_id client_secret encrypted_client_secret url "
                                        "enabled yara_sensor_id debug ignore_tls request_limit "
                                        "interval_hours"},
    {"analyst1_indicator_configuration",
     P + "client_id client_secret encrypted_client_secret url interval_hours enabled "
         "intel_sensor_id debug ignore_tls "
         "request_limit do_notice_ipv4 do_notice_ipv6 do_notice_file do_notice_email "
         "do_notice_domain do_notice_http_request do_notice_url"},
};

// Holds the tables, the order of their creation and the order of their columns to kSchema. A field
// added to a stored record has to be entered there at its place, or this test fails.
TEST_F(DbTest, OpeningAnEmptyRootCreatesExactlyTheSchema) {
  // The name filter leaves out the tables SQLite keeps for itself. Ordering by rowid follows the
  // creation of the tables, so kSchema has to list them in the order in which opening creates
  // them.
  std::vector<std::string> tables =
      Column(raw(),
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
             "ORDER BY rowid");
  std::vector<std::string> expected_tables;
  for (const auto& [table, columns] : kSchema) {
    expected_tables.push_back(table);
    EXPECT_EQ(Column(raw(), "SELECT name FROM pragma_table_info(?)", {table}), Split(columns))
        << table;
  }
  EXPECT_EQ(tables, expected_tables);
}

TEST_F(DbTest, UniqueConstraintsHold) {
  const struct {
    const char* first;
    const char* second;
  } cases[] = {
      {R"(INSERT INTO policies (name) VALUES ('p'))",
       R"(INSERT INTO policies (name) VALUES ('p'))"},
      {R"(INSERT INTO sources (url) VALUES ('u'))", R"(INSERT INTO sources (url) VALUES ('u'))"},
      {R"(INSERT INTO remote_global_files (name) VALUES ('n'))",
       R"(INSERT INTO remote_global_files (name) VALUES ('n'))"},
      {R"(INSERT INTO "Integrations" (policy_id, name) VALUES (1, 'FireEye'))",
       R"(INSERT INTO "Integrations" (policy_id, name) VALUES (1, 'FireEye'))"},
      {R"(INSERT INTO sensors (policy_id, name) VALUES (1, 's'))",
       R"(INSERT INTO sensors (policy_id, name) VALUES (1, 's'))"},
      {R"(INSERT INTO remote_conf_file (policy_id, name) VALUES (1, 'r'))",
       R"(INSERT INTO remote_conf_file (policy_id, name) VALUES (1, 'r'))"},
      {R"(INSERT INTO manage_intel (policy_id) VALUES (1))",
       R"(INSERT INTO manage_intel (policy_id) VALUES (1))"},
  };
  // The first insert must succeed, so that the second, which has the same text, can only fail
  // because of the row already there. The cases cover single columns such as url, pairs such as
  // policy_id with name, and policy_id alone, which allows one row per policy.
  for (const auto& c : cases) {
    ASSERT_TRUE(raw().Exec(c.first)) << c.first;
    EXPECT_FALSE(raw().Exec(c.second)) << c.second;
  }
  // The same sensor name in another policy is fine.
  EXPECT_TRUE(raw().Exec(R"(INSERT INTO sensors (policy_id, name) VALUES (2, 's'))"));
  // A remote global file needs a name.
  EXPECT_FALSE(raw().Exec(R"(INSERT INTO remote_global_files (url) VALUES ('x'))"));
}

TEST_F(DbTest, ReopeningKeepsRowsAndRewritesTheTestRow) {
  ASSERT_TRUE(raw().Exec(R"(INSERT INTO sources (name, url) VALUES ('s', 'https://x/y'))"));
  auto first = sqliteStorage::First<storage::TestWrite>(raw(), {{"id", uint64_t{1}}});
  ASSERT_TRUE(first && *first);
  // Destroys the old handle, so that what follows comes from the file and not from an open
  // connection. db_ stays empty until the assignment below, and nothing may go through it before
  // then.
  db_.reset();
  auto again = sqliteStorage::OpenSqliteDB(tu::GetPaths().ConfigDB());
  ASSERT_TRUE(again) << again.error().What();
  db_ = std::move(*again);
  EXPECT_EQ(AllRows("sources"), 1);
  EXPECT_EQ(AllRows("test_write"), 1);
  auto second = sqliteStorage::First<storage::TestWrite>(raw(), {{"id", uint64_t{1}}});
  ASSERT_TRUE(second && *second);
  // Strictly later, because each opening writes the time again. The same CreatedAt and the row
  // count of 1 show that the row was updated and not replaced by a new one.
  EXPECT_GT((*second)->LastOpened, (*first)->LastOpened);
  EXPECT_EQ((*second)->CreatedAt, (*first)->CreatedAt);
}

// A database written by an older release: a table with fewer columns and no
// index gains them; its rows stay.
TEST(SchemaUpgrade, MissingColumnsAndIndexesAreAdded) {
  tutest::TempDir root;
  const fs::path file = root / "old.db";
  {
    auto created = sqliteStorage::OpenSqliteDB(root / "scratch.db");  // creates the file empty
    ASSERT_TRUE(created);
    // Leaves a file of zero bytes, which SQLite takes for an empty database. Opening it as a plain
    // Database adds no tables, so the old layout can be made by hand.
    std::ofstream(file.string()).close();
    auto db = sqliteStorage::Database::Open(file);
    ASSERT_TRUE(db);
    // Here url comes before name, the reverse of kSchema, and further columns can only be added
    // behind them. A read that went by the positions in kSchema would mix the values up, which the
    // checks of Name and URL would show.
    ASSERT_TRUE((*db)->Exec("CREATE TABLE sources (id integer PRIMARY KEY, url text, name text)"));
    ASSERT_TRUE((*db)->Exec("INSERT INTO sources (url, name) VALUES ('https://a/b', 'old')"));
    ASSERT_TRUE((*db)->Exec("CREATE TABLE sensors (id integer PRIMARY KEY, name text)"));
  }
  // The connection used to build the old file has gone out of scope, so the upgrade starts from
  // what is in the file.
  auto db = sqliteStorage::OpenSqliteDB(file);
  ASSERT_TRUE(db) << db.error().What();
  auto sources = sqliteStorage::Find<storage::Source>((*db)->DB());
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].Name, "old");
  EXPECT_EQ((*sources)[0].URL, "https://a/b");
  // The full sensors table has 24 columns. The old one had id and name, so 22 were added.
  EXPECT_EQ(Column((*db)->DB(), "SELECT name FROM pragma_table_info('sensors')").size(), 24u);
  EXPECT_EQ(Column((*db)->DB(),
                   "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                   "name = 'idx_sensor'")
                .size(),
            1u);
  // The old table had no unique rule on url, so this refusal has to come from one that was added
  // on opening.
  EXPECT_FALSE((*db)->DB().Exec("INSERT INTO sources (url) VALUES ('https://a/b')"));
}

TEST(SchemaOpen, BadFilesFailWithTheirPath) {
  tutest::TempDir root;
  const fs::path not_db = root / "not.db";
  // The content lacks the header of an SQLite file. SQLite does not look at it until the first
  // statement needs the file, which is why the error below comes from creating the tables and not
  // from opening.
  tutest::WriteFile(not_db, std::string(4096, 'x'));
  auto bad = sqliteStorage::OpenSqliteDB(not_db);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find(not_db.string()), std::string::npos) << bad.error().What();
  EXPECT_EQ(bad.error().What().rfind("creating config tables: ", 0), 0u) << bad.error().What();

  // The parent directory does not exist and is not created on the way. The failure therefore comes
  // one step earlier, when the file is to be made, and its message starts differently.
  const fs::path no_dir = root / "missing" / "x.db";
  auto missing = sqliteStorage::OpenSqliteDB(no_dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What().rfind("creating missing db: " + no_dir.string(), 0), 0u)
      << missing.error().What();
}

// The request handle of the web server: the database as it is, nothing
// written, nothing created; what is not a database fails on opening.
TEST_F(DbTest, OpeningAnExistingDatabaseWritesNothing) {
  auto before = sqliteStorage::First<storage::TestWrite>(raw(), {{"id", uint64_t{1}}});
  ASSERT_TRUE(before && *before);
  // A second connection to the same file while the one of the fixture is still open. The test row
  // serves as the probe: OpenSqliteDB would have moved LastOpened forward.
  auto again = sqliteStorage::OpenExistingSqliteDB(tu::GetPaths().ConfigDB());
  ASSERT_TRUE(again) << again.error().What();
  auto after = sqliteStorage::First<storage::TestWrite>((*again)->DB(), {{"id", uint64_t{1}}});
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->LastOpened, (*before)->LastOpened);
  EXPECT_EQ(AllRows("sources"), 0);
  // Opening writes nothing, yet the handle is not read-only. The fixture's own connection sees the
  // new row, as both work on one file.
  EXPECT_TRUE(
      (*again)->DB().Exec(R"(INSERT INTO sources (name, url) VALUES ('s', 'https://x/y'))"));
  EXPECT_EQ(AllRows("sources"), 1);

  tutest::TempDir root;
  const fs::path not_db = root / "not.db";
  tutest::WriteFile(not_db, std::string(4096, 'x'));
  // Wrong content, no file, and a directory. Each has to fail during opening with the same prefix,
  // unlike OpenSqliteDB, which notices wrong content only when it creates the tables.
  for (const fs::path& bad : {not_db, root / "missing.db", root.path()}) {
    SCOPED_TRACE(bad.string());
    auto opened = sqliteStorage::OpenExistingSqliteDB(bad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().What().rfind("opening config database: ", 0), 0u)
        << opened.error().What();
  }
  // SQLite creates a missing file by default when it opens one, so the failed attempt must be
  // checked for leaving an empty file behind.
  EXPECT_FALSE(fs::exists(root / "missing.db"));
}

TEST(SchemaOpen, ReadOnlyFileFailsTheTestWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind root";
  tutest::TempDir root;
  const fs::path file = root / "ro.db";
  // The handle is a temporary and is gone after this line. What remains is a file with the
  // complete schema, closed before its permissions change.
  ASSERT_TRUE(sqliteStorage::OpenSqliteDB(file));
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read);
  // The tables are already in place, so creating them again would write nothing. The test row is
  // the write that brings the missing permission to light at opening instead of at the first
  // change.
  auto ro = sqliteStorage::OpenSqliteDB(file);
  ASSERT_FALSE(ro);
  EXPECT_NE(ro.error().What().find(file.string()), std::string::npos) << ro.error().What();
}

TEST(SchemaOpen, StatementsAreLoggedWithTheDatabaseDebugSwitch) {
  tutest::TempDir root;
  const fs::path log = root / "out.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Both outputs go to the same file, so the test finds the text whichever of them the log uses.
  // The setting belongs to no object and outlasts the test unless it is put back.
  helpers::SetTerminalFds(fd, fd);
  // Switched on before the database is opened, so that the statements creating the tables are
  // logged too.
  helpers::SetDebug2(true);
  auto db = sqliteStorage::OpenSqliteDB(root / "c.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->DB().Exec("INSERT INTO sources (url, auth_token) VALUES (?, ?)",
                               {std::string("https://u"), std::string("s3cret-token")}));
  // The descriptors still point to the file here, so the absence of SELECT 42 from it is due to
  // the switch alone.
  helpers::SetDebug2(false);
  ASSERT_TRUE((*db)->DB().Exec("SELECT 42"));
  // Has to come before the descriptor is closed; otherwise later log output would go to a closed
  // number, or to another file that was given the same number.
  helpers::SetTerminalFds(-1, -1);
  ::close(fd);
  const std::string text = tutest::ReadFile(log);
  EXPECT_NE(text.find("[INFO]"), std::string::npos);
  EXPECT_NE(text.find("CREATE TABLE IF NOT EXISTS \"test_write\""), std::string::npos);
  EXPECT_NE(text.find("INSERT INTO sources (url, auth_token) VALUES (?, ?)"), std::string::npos);
  EXPECT_EQ(text.find("s3cret-token"), std::string::npos);  // parameters are not logged
  EXPECT_EQ(text.find("SELECT 42"), std::string::npos);     // switch off: nothing logged
}

}  // namespace
