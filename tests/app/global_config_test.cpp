// The global items of start-up and the run cycle: missing directories and
// files, the global document loaded into the database, and the run settings
// taken from it.
#include "app/global_config.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "encryption/encryption.h"
#include "geoip/config.h"
#include "helpers/download.h"
#include "helpers/paths.h"
#include "storage/document.h"
#include "storage/manage_policy.h"
#include "storage/sqliteStorage/orm.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

// The paths and the logger settings are shared by the whole process, so each test points the paths
// at its own temporary root and TearDown puts both back.
class GlobalConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { tu::SetPaths(tu::Paths(root_.path())); }
  void TearDown() override {
    // The database is closed before the paths change and before root_, which holds its file, is
    // removed.
    db_.reset();
    // The logger goes back to its defaults.
    helpers::ApplyLogSettings(helpers::LogSettings{});
    tu::SetPaths(tu::Paths::FromEnvironment());
  }
  // Opens the database under the current paths, after making the folder its file lies in. The
  // fixture keeps ownership: the reference is valid until db_ is reset or OpenDB is called again.
  sqliteStorage::SqliteDBPolicy& OpenDB() {
    fs::create_directories(tu::GetPaths().EtcDir());
    auto opened = sqliteStorage::OpenSqliteDB(tu::GetPaths().ConfigDB());
    EXPECT_TRUE(opened) << opened.error().What();
    db_ = std::move(*opened);
    return *db_;
  }
  // Asks for the paths on every call, so the result follows the root that is set at that moment.
  fs::path Global(const std::string& name) const { return tu::GetPaths().GlobalDir() / name; }

  tutest::TempDir root_;
  std::unique_ptr<sqliteStorage::SqliteDBPolicy> db_;
};

TEST_F(GlobalConfigTest, MissingDirectoriesAndFilesAreCreatedAndExistingOnesKept) {
  storage::GlobalConfig global = storage::NewGlobalConfig();
  // This value is looked for in the written document below, which shows that the file comes from
  // the argument.
  global.IntervalMinutes = 15;
  {
    tutest::CaptureLog log;
    ASSERT_TRUE(app::CreateMissingGlobalItems(global));
    EXPECT_TRUE(log.Contains("[WARNING] missing Global GeoIP config, replacing with default"));
  }
  const tu::Paths& paths = tu::GetPaths();
  for (const fs::path& dir :
       {paths.GlobalSubDir("global-bundle"), paths.GlobalSubDir("global-intel"),
        paths.GlobalSubDir("global-input"), paths.GlobalSubDir("global-yara"),
        paths.GlobalSubDir("global-suricata"), paths.TemplatesDir(), paths.ConfigsDir(),
        paths.FilesDir() / "all" / "geoip"}) {
    // The word struct is needed because stat is also the name of the function called on the next
    // line.
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The set-group-id bit makes new files in these folders take the folder's group, so it is
    // checked together with the file type.
    EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID)) << dir;
  }
  const std::string geoip = ReadFile(Global("GeoIP.conf"));
  EXPECT_EQ(geoip, app::DefaultGeoIPConf());
  EXPECT_EQ(geoip.size(), 2049u);
  // Each pattern starts and ends with a line break and so matches a whole line. The ones with "# "
  // must be present as commented-out settings.
  for (const char* line :
       {"\nAccountID 0\n", "\nLicenseKey \"\"\n", "\nEditionIDs GeoLite2-City\n",
        "\n# DatabaseDirectory /var/tessarine-update/files/all/geoip\n", "\n# RetryFor 5m\n"})
    EXPECT_NE(geoip.find(line), std::string::npos) << line;
  storage::GlobalConfig written;
  // The document is parsed back rather than compared as text, so its layout is free to change.
  ASSERT_TRUE(storage::FromYaml(ReadFile(Global("db-config.yaml")), written));
  EXPECT_EQ(written.IntervalMinutes, 15);

  // An operator's files are never replaced.
  WriteFile(Global("GeoIP.conf"), "AccountID 42\n");
  // The 3 differs from the 15 still held in global, so a second call that overwrote the file would
  // be noticed.
  WriteFile(Global("db-config.yaml"), "interval_minutes: 3\n");
  tutest::CaptureLog log;
  ASSERT_TRUE(app::CreateMissingGlobalItems(global));
  EXPECT_FALSE(log.Contains("missing Global GeoIP config"));
  EXPECT_EQ(ReadFile(Global("GeoIP.conf")), "AccountID 42\n");
  EXPECT_EQ(ReadFile(Global("db-config.yaml")), "interval_minutes: 3\n");
}

TEST_F(GlobalConfigTest, AJsonDocumentNameGetsAJsonDocument) {
  storage::GlobalConfig global = storage::NewGlobalConfig();
  // The extension of the name chooses the format; the document is then read with the JSON parser.
  global.AutoUpdatePolicies.Filename = "global.json";
  global.ParallelPushLimit = 4;
  // The folder comes first, since the documents are written into it.
  ASSERT_TRUE(app::CreateGlobalDirConfig());
  ASSERT_TRUE(app::CreateGlobalConfigs(global));
  storage::GlobalConfig written;
  ASSERT_TRUE(storage::FromJson(ReadFile(Global("global.json")), written));
  EXPECT_EQ(written.ParallelPushLimit, 4);
}

TEST_F(GlobalConfigTest, AFolderThatCannotBeCreatedIsReported) {
  // A plain file takes the place of the folder, so no directory can be made at that path.
  WriteFile(tu::GetPaths().GlobalDir(), "not a folder");
  auto st = app::CreateMissingGlobalItems(storage::NewGlobalConfig());
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, which makes this a test for a
  // prefix. The rest of the message is not compared.
  EXPECT_EQ(st.error().What().rfind("creating missing global directories: creating directory: ", 0),
            0u)
      << st.error().What();
}

TEST_F(GlobalConfigTest, TheGlobalDocumentIsLoadedAndTheSettingsRefreshed) {
  sqliteStorage::SqliteDBPolicy& db = OpenDB();
  fs::create_directories(tu::GetPaths().GlobalDir());
  WriteFile(Global("db-config.yaml"),
            "interval_minutes: 5\nparallel_push_limit: 3\n"
            "download_timeout_settings:\n  http_seconds: 7\n"
            "sensor_timeout_settings:\n  upload_wait_seconds: 9\n"
            "geoip:\n  account_id: 12345\n"
            "auto_update_policies:\n  filename: policy.yaml\n");
  const app::RunContext before;
  // With no path given, the document named in the context's settings is read, here the default
  // db-config.yaml.
  auto loaded = app::checkAndUpdateGlobalConfig(db, "", before);
  ASSERT_TRUE(loaded) << loaded.error().What();
  EXPECT_EQ(loaded->IntervalMinutes, 5);
  EXPECT_EQ(db.GetGlobal()->IntervalMinutes, 5);
  // Gives a new context instead of changing the old one, so code that still holds the old context
  // keeps consistent settings.
  const app::RunContext ctx = app::WithGlobal(before, *loaded);
  const app::ProcessSettings& settings = ctx.settings;
  EXPECT_EQ(settings.parallel_push_limit, 3);
  EXPECT_EQ(settings.document_file_name, "policy.yaml");
  EXPECT_EQ(settings.geoip.AccountID, 12345);
  EXPECT_EQ(settings.sensor_timeouts.UploadWaitSec, 9);
  EXPECT_EQ(settings.download_timeouts.HTTPSec, 7);
  // The 7 from the document has to arrive both in the stored settings and in the form the
  // downloads ask for.
  EXPECT_EQ(ctx.DownloadTimeouts().http_seconds, 7);
  // The context it was built from keeps its own settings.
  EXPECT_EQ(before.settings.document_file_name, "db-config.yaml");
  EXPECT_EQ(before.DownloadTimeouts().http_seconds, 60);

  // The next load reads the document the loaded configuration names; one
  // that cannot be read leaves the database as it was.
  const std::string bad = Global("policy.yaml").string();
  WriteFile(bad, "interval_minutes: 9\nparallel_push_limit: [\n");
  auto failed = app::checkAndUpdateGlobalConfig(db, "", ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().What().rfind("updating global config: " + bad +
                                      ": unmarshal YAML policy config: yaml-cpp: error at line 3",
                                  0),
      0u)
      << failed.error().What();
  EXPECT_EQ(db.GetGlobal()->IntervalMinutes, 5);
  EXPECT_EQ(db.GetGlobal()->ParallelPushLimit, 3);

  // A path given by the caller takes precedence over the name in the context.
  auto missing = app::checkAndUpdateGlobalConfig(db, Global("none.yaml"), ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What().rfind("reading global config file: ", 0), 0u);
}

TEST_F(GlobalConfigTest, ABlankDocumentFileNameMeansTheDefaultName) {
  storage::GlobalConfig global = storage::NewGlobalConfig();
  // A name of nothing but spaces and tabs counts as blank.
  global.AutoUpdatePolicies.Filename = " \t";
  EXPECT_EQ(app::SettingsOf(global).document_file_name, "db-config.yaml");
}

// Start-up and every run: the missing items are made before the load (so a
// missing document is written from the stored configuration first), and a
// loaded document that names another document file gets that file written.
TEST_F(GlobalConfigTest, LoadingCreatesTheMissingItemsAndTheRenamedDocument) {
  sqliteStorage::SqliteDBPolicy& db = OpenDB();
  auto stored = db.GetGlobal();
  ASSERT_TRUE(stored) << stored.error().What();
  // Changes only the fetched configuration and does not save it. The 25 can reach the database
  // only by way of the call below, which writes the missing document from this configuration and
  // then loads it.
  stored->IntervalMinutes = 25;
  {
    tutest::CaptureLog log;
    storage::GlobalConfig got = app::LoadGlobalDocument(db, *stored, app::RunContext{});
    EXPECT_EQ(got.IntervalMinutes, 25);
    EXPECT_FALSE(log.Contains("failed to update global config")) << log.Text();
  }
  ASSERT_TRUE(fs::is_regular_file(Global("db-config.yaml")));
  EXPECT_TRUE(fs::is_regular_file(Global("GeoIP.conf")));
  EXPECT_EQ(db.GetGlobal()->IntervalMinutes, 25);

  WriteFile(Global("db-config.yaml"),
            "interval_minutes: 30\nauto_update_policies:\n  filename: renamed.yaml\n");
  // The stored configuration still names db-config.yaml, so that file is read. It brings the 30
  // and the new name, and the same call must write renamed.yaml from what was loaded.
  storage::GlobalConfig got = app::LoadGlobalDocument(db, *db.GetGlobal(), app::RunContext{});
  EXPECT_EQ(got.IntervalMinutes, 30);
  ASSERT_TRUE(fs::is_regular_file(Global("renamed.yaml")));
  EXPECT_NE(ReadFile(Global("renamed.yaml")).find("interval_minutes: 30"), std::string::npos);

  // A document that cannot be read: the stored configuration goes on.
  WriteFile(Global("renamed.yaml"), "interval_minutes: [\n");
  tutest::CaptureLog log;
  // The broken renamed.yaml is what gets read, although the context is a default one: the name
  // comes from the stored configuration, which the previous load changed.
  got = app::LoadGlobalDocument(db, *db.GetGlobal(), app::RunContext{});
  EXPECT_EQ(got.IntervalMinutes, 30);
  EXPECT_TRUE(log.Contains("failed to update global config: updating global config: "))
      << log.Text();
}

// A master key lost while encrypted passwords are stored: the run says that
// they are unreadable now. With nothing stored, or the key in place, the
// check is silent and creates nothing.
TEST_F(GlobalConfigTest, MissingMasterKeyWithStoredSecretsIsAnError) {
  // The key is reported as lost only when both conditions meet: secrets are stored and the key
  // file is gone.
  struct Case {
    std::string what;
    bool stored, key_present, error;
  } cases[] = {
      {"stored secrets, key lost", true, false, true},
      {"nothing stored, no key", false, false, false},
      {"stored secrets, key present", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round has a root of its own, so neither a key nor a stored source carries over to the
    // next.
    tutest::TempDir root;
    tu::SetPaths(tu::Paths(root.path()));
    fs::create_directories(tu::GetPaths().VarDir());
    sqliteStorage::SqliteDBPolicy& db = OpenDB();
    const fs::path key = tu::GetPaths().MasterKeyFile();
    if (c.stored) {
      // The password is encrypted with the real key, so removing the key file afterwards leaves a
      // stored value that a new key cannot read.
      auto enc = encryption::Encrypt("pa55");
      ASSERT_TRUE(enc) << enc.error().What();
      storage::Source source;
      source.Name = "Vendor";
      source.URL = "https://rules.example/vendor.tar.gz";
      source.AuthType = "basic";
      source.AuthEncPass = encryption::HexEncode(*enc);
      ASSERT_TRUE(sqliteStorage::Insert(db.DB(), source));
    }
    // Removing a file that does not exist is not an error, so this also serves the round in which
    // nothing was stored.
    if (!c.key_present) fs::remove(key);
    const std::string before = c.key_present ? ReadFile(key) : "";

    tutest::CaptureLog log;
    app::CheckMasterKey(db);
    // Compared with the expected flag, this checks both directions: the message must appear in the
    // first round and be absent in the others.
    EXPECT_EQ(log.Contains("[ERROR] the master key file " + key.string() +
                           " was missing and has been generated again: the encrypted passwords "
                           "stored in the configuration can no longer be read and must be "
                           "encrypted again"),
              c.error)
        << log.Text();
    // After the check a key exists exactly where secrets are stored: generated again in the first
    // round, kept in the third, and not created in the second.
    EXPECT_EQ(fs::exists(key), c.stored);
    if (!c.error) {
      EXPECT_FALSE(log.Contains("[ERROR]")) << log.Text();
    }
    if (c.key_present) {
      // A key in place must stay byte for byte the same, or the stored passwords would be lost.
      EXPECT_EQ(ReadFile(key), before);
    }
    // The database lies under this round's root, which is removed at the end of the loop body, so
    // it has to be closed here.
    db_.reset();
  }
}

// The default GeoIP.conf is read by the updater as the placeholders it holds.
TEST(DefaultGeoIPConf, ReadsAsPlaceholdersForOneEdition) {
  // The default text has its directory line commented out, so the directory passed here is the one
  // that comes back.
  auto c = geoip::ParseConfiguration(app::DefaultGeoIPConf(), "/d", "");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->account_id, 0);
  EXPECT_EQ(c->license_key, "");
  EXPECT_EQ(c->edition_ids, std::vector<std::string>{"GeoLite2-City"});
  EXPECT_EQ(c->database_directory, "/d");
  EXPECT_EQ(c->BaseURL(), "https://updates.maxmind.com");
}

}  // namespace
