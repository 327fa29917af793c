// The global configuration from a document and from single key=value settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/config_records.h"
#include "storage/fill_records.h"
#include "storage/sqliteStorage/db_fixture.h"
#include "storage/sqliteStorage/update.h"
#include "support/capture_log.h"
#include "support/notices.h"

namespace {

using storage::GlobalConfig;

// Gives the tests access to the stored global configuration. Reads go back through the database
// each time, so a test compares what was stored and not what it passed in.
class GlobalUpdateTest : public tutest::DbTest {
 protected:
  // A failed read is recorded as a failure, and a default configuration is returned so that the
  // caller can go on. The error text is evaluated only when the check fails.
  GlobalConfig Global() {
    auto g = db_->GetGlobal();
    EXPECT_TRUE(g) << g.error().What();
    return g ? *g : GlobalConfig{};
  }
  // Returns void because ASSERT_TRUE needs it. A failure ends this helper only; the calling test
  // carries on with its next line.
  void MustApply(const std::string& yaml) {
    auto st = sqliteStorage::UpdateGlobalConf(*db_, "yaml", yaml, tutest::LogNoticesAfter());
    ASSERT_TRUE(st) << st.error().What();
  }
  storage::GlobalIntegration Maxmind() {
    // The loop binds to a member of the temporary that Global returns, which keeps the whole
    // temporary alive until the loop ends. The return copies the row out before that.
    for (const auto& gi : Global().Integrations)
      if (gi.Name == "Maxmind") return gi;
    // ASSERT macros cannot be used in a function that returns a value, so the failure is added by
    // hand and an empty row follows.
    ADD_FAILURE() << "no Maxmind row";
    return {};
  }
};

TEST_F(GlobalUpdateTest, WhatADocumentLeavesOutKeepsItsStoredValue) {
  // The snapshot supplies the expected values for most keys the document omits, so those checks do
  // not depend on the defaults.
  const GlobalConfig before = Global();
  MustApply(
      "interval_minutes: 15\n"
      "parallel_push_limit: 0\n"
      "webserver:\n  port: 9443\n"
      "sensor_timeout_settings:\n  http_seconds: 30\n");
  const GlobalConfig after = Global();
  EXPECT_EQ(after.IntervalMinutes, 15);
  EXPECT_EQ(after.ParallelPushLimit, 0);  // an explicit 0 is stored as written
  EXPECT_EQ(after.WebServer.Port, 9443);
  EXPECT_EQ(after.TimeoutSettings.HTTPSec, 30);
  // Keys of present sections that the document left out, and absent sections.
  EXPECT_EQ(after.WebServer.Enable, before.WebServer.Enable);
  EXPECT_EQ(after.WebServer.TLSCert, before.WebServer.TLSCert);
  // Same section as http_seconds, which became 30: the merge works key by key, not section by
  // section.
  EXPECT_EQ(after.TimeoutSettings.UploadWaitSec, 60);
  EXPECT_EQ(after.DownloadSettings.HTTPSec, 60);
  EXPECT_EQ(after.Logging.MaxSize, before.Logging.MaxSize);
  EXPECT_EQ(after.AutoUpdatePolicies.Filename, "db-config.yaml");
  EXPECT_TRUE(after.ProcessFeeds);
}

// A list has three cases: a key with entries replaces the stored list, an absent key keeps it, and
// a present key without entries empties it.
TEST_F(GlobalUpdateTest, ListsAreRebuiltWhenTheirKeyIsPresent) {
  MustApply(
      "word_colors:\n- word: info\n  color: Green\n- word: error\n  color: Red\n"
      "remote_global_conf_files:\n- name: thresholds\n  url: https://c.example/threshold.config\n");
  GlobalConfig g = Global();
  ASSERT_EQ(g.WordColors.size(), 2u);
  EXPECT_EQ(g.WordColors[1].Color, "Red");
  ASSERT_EQ(g.RemoteConfFiles.size(), 1u);
  // The document gave no header name, so this value was filled in when the entry was stored.
  EXPECT_EQ(g.RemoteConfFiles[0].AuthTokenHeader, "Authorization");

  MustApply("verbose: true\n");
  g = Global();
  EXPECT_EQ(g.WordColors.size(), 2u);
  EXPECT_EQ(g.RemoteConfFiles.size(), 1u);

  // An empty list and a key with no value at all (a YAML null) both count as present, so both
  // lists are cleared.
  MustApply("word_colors: []\nremote_global_conf_files:\n");
  g = Global();
  EXPECT_TRUE(g.WordColors.empty());
  EXPECT_TRUE(g.RemoteConfFiles.empty());
  // Set by the previous document and absent from this one, so it stays.
  EXPECT_TRUE(g.Verbose);
}

TEST_F(GlobalUpdateTest, TheMaxmindIntegrationFollowsTheGeoipSection) {
  // Applying a document with a geoip section also updates the Maxmind integration row: enabled and
  // 168 hours are carried over to it.
  MustApply("geoip:\n  enabled: true\n  interval_hours: 168\n  license_key: k\n");
  EXPECT_TRUE(Maxmind().Enabled);
  EXPECT_EQ(Maxmind().IntervalHours, 168);
  // A single setting changes the section only.
  ASSERT_TRUE(
      sqliteStorage::UpdateGlobalSetting(*db_, "geoip.enabled=false", tutest::LogNoticesAfter()));
  // The section and the integration row now differ: off in the section, still on in the row. A
  // single setting does not run the step that copies one to the other.
  EXPECT_FALSE(Global().GeoIP.Enabled);
  EXPECT_TRUE(Maxmind().Enabled);
}

TEST_F(GlobalUpdateTest, ADocumentThatCannotBeUsedChangesNothing) {
  // Stores values that differ from the defaults of a fresh database first, so that a lost or
  // half-applied update would be visible in the dump.
  MustApply("interval_minutes: 15\nword_colors:\n- word: info\n  color: Green\n");
  const std::string before = tutest::DumpAll(Global());
  tutest::CaptureLog log;
  struct Case {
    std::string format, text, expected;
  };
  // The cases fail at different stages: syntax, value type, a forbidden table and an invalid file
  // name. Three start with a valid interval_minutes of 20, so a partial write would show as 20 in
  // place of 15.
  const Case cases[] = {
      {"yaml", "interval_minutes: 20\nword_colors: [\n",
       "unmarshal YAML policy config: yaml-cpp: error at line"},
      {"yaml", "interval_minutes: 20\nwebserver:\n  port: \"abc\"\n",
       "unmarshal YAML policy config: line 3: key \"port\""},
      {"json", "{\"interval_minutes\": true}",
       "unmarshal JSON policy config: cannot read boolean as a whole number"},
      {"yaml", "interval_minutes: 20\nintegrations:\n- name: Maxmind\n",
       "integrations table should not be configured directly"},
      {"yaml", "auto_update_policies:\n  filename: ../escape.yaml\n",
       "updating Global configuration: invalid auto_update_policies.filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = sqliteStorage::UpdateGlobalConf(*db_, c.format, c.text, tutest::LogNoticesAfter());
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so this tests for a prefix without fixing
    // the rest of the parser's message.
    EXPECT_EQ(st.error().What().rfind(c.expected, 0), 0u) << st.error().What();
    EXPECT_EQ(tutest::DumpAll(Global()), before);
  }
  // Comes from the integrations case; the capture spans the whole loop. The notice's context and
  // its error text, "invalid configuration", end up in one log entry.
  EXPECT_TRUE(log.Contains("[ERROR] \n  ** The Integrations table is no longer managed directly."));
  EXPECT_TRUE(log.Contains("your config file. invalid configuration\n"));
}

TEST_F(GlobalUpdateTest, SettingsConvertAndWriteOneColumn) {
  struct Case {
    std::string setting;
    std::function<bool(const GlobalConfig&)> stored;
  };
  // Numbers follow their prefix: 0x1bb is 443, 0o17 is 15, 0b101 is 5, and a bare leading zero
  // means octal, so 010 is 8. Single underscores between digits are skipped. Only the first equals
  // sign splits the setting, so the license key keeps "a=b=c". Keys work with a dot or an
  // underscore after the section.
  const Case cases[] = {
      {"webserver.port=0x1bb", [](const GlobalConfig& g) { return g.WebServer.Port == 443; }},
      {"webserver_port=0o17", [](const GlobalConfig& g) { return g.WebServer.Port == 15; }},
      {"interval_minutes=010", [](const GlobalConfig& g) { return g.IntervalMinutes == 8; }},
      {"parallel_push_limit=-5", [](const GlobalConfig& g) { return g.ParallelPushLimit == -5; }},
      {"interval_minutes=1_000", [](const GlobalConfig& g) { return g.IntervalMinutes == 1000; }},
      {"parallel_push_limit=0b101", [](const GlobalConfig& g) { return g.ParallelPushLimit == 5; }},
      {"verbose=T", [](const GlobalConfig& g) { return g.Verbose; }},
      {"process_feeds=False", [](const GlobalConfig& g) { return !g.ProcessFeeds; }},
      {"webserver.enabled=0", [](const GlobalConfig& g) { return !g.WebServer.Enable; }},
      {"geoip_license_key=a=b=c",
       [](const GlobalConfig& g) { return g.GeoIP.LicenseKey == "a=b=c"; }},
      {"auto_update_policies.filename=policy.json",
       [](const GlobalConfig& g) { return g.AutoUpdatePolicies.Filename == "policy.json"; }},
      {"sensor_timeout_settings.upload_wait_seconds=5",
       [](const GlobalConfig& g) { return g.TimeoutSettings.UploadWaitSec == 5; }},
      {"download_timeout_settings_http_seconds=7",
       [](const GlobalConfig& g) { return g.DownloadSettings.HTTPSec == 7; }},
  };
  // The settings pile up in one database, so each is checked right after it is written;
  // webserver.port, for one, is 443 and then 15.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_TRUE(sqliteStorage::UpdateGlobalSetting(*db_, c.setting, tutest::LogNoticesAfter()));
    EXPECT_TRUE(c.stored(Global())) << tutest::DumpAll(Global());
  }
  // Only the named column changed: the sensor time-outs other than the one set.
  EXPECT_EQ(Global().TimeoutSettings.HTTPSec, 60);
}

// Every key the command has always known, in both spellings: "1" is a valid
// true, number and text alike.
TEST_F(GlobalUpdateTest, EveryKnownSettingKeyIsAccepted) {
  // The first string of each group is the section, the others are its keys.
  const std::vector<std::vector<std::string>> keys = {
      {"webserver", "enable", "enabled", "tls", "tls_cert", "tls_key", "port"},
      {"geoip", "enable", "enabled", "interval_hours", "account_id", "license_key",
       "database_directory"},
      {"auto_update_policies", "enable", "filename"},
      {"sensor_timeout_settings", "transport_dialer_seconds", "tls_handshake_seconds",
       "idle_conn_seconds", "expect_continue_seconds", "http_seconds", "upload_wait_seconds"},
      {"download_timeout_settings", "transport_dialer_seconds", "tls_handshake_seconds",
       "idle_conn_seconds", "expect_continue_seconds", "http_seconds"},
  };
  // Top-level keys have no section and so a single spelling. With 25 section keys in two spellings
  // each, the list grows to 5 + 50 = 55 names.
  std::vector<std::string> names = {"verbose", "exp_features", "process_feeds", "interval_minutes",
                                    "parallel_push_limit"};
  for (const auto& group : keys) {
    // Starts at 1 to skip the section name.
    for (size_t i = 1; i < group.size(); ++i) {
      names.push_back(group[0] + "." + group[i]);
      names.push_back(group[0] + "_" + group[i]);
    }
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // A new capture for each name, because the call succeeds even for an unknown key; an error
    // line in the log is the only sign that one was refused.
    tutest::CaptureLog log;
    ASSERT_TRUE(sqliteStorage::UpdateGlobalSetting(*db_, name + "=1", tutest::LogNoticesAfter()));
    EXPECT_FALSE(log.Contains("[ERROR] ")) << log.Text();
  }
  // The same "1" was stored as a number here and as text in the next check.
  EXPECT_EQ(Global().TimeoutSettings.UploadWaitSec, 1);
  EXPECT_EQ(Global().GeoIP.DatabaseDirectory, "1");
}

TEST_F(GlobalUpdateTest, BadSettingsAreLoggedAndChangeNothing) {
  const std::string before = tutest::DumpAll(Global());
  struct Case {
    std::string setting, logged;
  };
  // 08 fails because the leading zero makes it octal, which has no digit 8. The twenty nines
  // exceed a 64-bit integer and give a range error instead. 1__0 fails for its doubled underscore,
  // and a key without an equals sign is reported as having no value.
  const Case cases[] = {
      {"bogus=1", "Global config setting \"bogus\" does not exists invalid option"},
      {"sensor_timeout_settings.http_sec=5",
       "Global config setting \"sensor_timeout_settings.http_sec\" does not exists"},
      {"webserver.port=abc", "cannot convert \"abc\" to a number"},
      {"interval_minutes=08", "cannot convert \"08\" to a number"},
      {"interval_minutes=99999999999999999999", "value out of range"},
      {"interval_minutes=1__0", "cannot convert \"1__0\" to a number"},
      {"verbose=yes", "cannot convert \"yes\" to true/false"},
      {"verbose", "Global config setting \"verbose\" has no value"},
      {"auto_update_policies.filename=../x.yaml", "invalid auto_update_policies.filename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    tutest::CaptureLog log;
    // A refused setting still returns success, so the refusal is checked through the log and the
    // unchanged dump.
    ASSERT_TRUE(sqliteStorage::UpdateGlobalSetting(*db_, c.setting, tutest::LogNoticesAfter()));
    EXPECT_TRUE(log.Contains("[ERROR] ")) << log.Text();
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_EQ(tutest::DumpAll(Global()), before);
  }
}

}  // namespace
