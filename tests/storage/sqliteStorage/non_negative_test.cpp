// Ages, counts, limits, time-outs and intervals refuse negative values from
// policy documents, global documents and single global settings, naming the
// key; the stored value stays. parallel_push_limit keeps its negative "no
// limit".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/config_records.h"
#include "storage/fill_records.h"
#include "storage/sqliteStorage/db_fixture.h"
#include "storage/sqliteStorage/import.h"
#include "storage/sqliteStorage/update.h"
#include "support/capture_log.h"
#include "support/notices.h"

namespace {

using storage::GlobalConfig;
using storage::PolicyCFG;

// Both helpers turn a whole stored record into text. Comparing the text from before and after a
// refused call reveals a change in any dumped field, not just in the one under test.
class NonNegativeTest : public tutest::DbTest {
 protected:
  std::string StoredPolicy(const std::string& name) {
    auto got = db_->Get(std::vector<std::string>{name}, tutest::LogNoticesAfter());
    EXPECT_TRUE(got && got->size() == 1) << name;
    return got && !got->empty() ? tutest::DumpAll(got->front()) : "";
  }
  std::string StoredGlobal() {
    auto g = db_->GetGlobal();
    // The error is read only if the check fails, since the streamed message is not evaluated
    // otherwise.
    EXPECT_TRUE(g) << g.error().What();
    return g ? tutest::DumpAll(*g) : "";
  }
};

// The key is the part of the error message to look for: the bare name in the YAML cases, the
// dotted path from the section in the JSON ones.
struct DocCase {
  std::string format, text, key;
};

TEST_F(NonNegativeTest, PolicyDocumentsWithANegativeAgeOrCountAreRefused) {
  // Gives the policy a known age of 5 first, so there is a stored record that the refused calls
  // could damage.
  ASSERT_TRUE(sqliteStorage::Import(*db_, "p", "yaml", "suricata:\n  max_suricata_file_age: 5\n",
                                    false, tutest::LogNoticesAfter()));
  // The value -0x10 is minus sixteen in hexadecimal, so the sign has to be honoured in that
  // notation too.
  const DocCase cases[] = {
      {"yaml", "suricata:\n  max_suricata_file_age: -1\n", "max_suricata_file_age"},
      {"yaml", "intel_management:\n  max_intel_file_age: -24\n", "max_intel_file_age"},
      {"yaml", "yara_management:\n  max_yara_file_age: -0x10\n", "max_yara_file_age"},
      {"yaml", "alienvault_otx:\n  download_history: -3\n", "download_history"},
      {"yaml", "crowdstrike_yara:\n  interval_hours: -2\n", "interval_hours"},
      {"yaml", "analyst1_suricata:\n  request_limit: -1\n", "request_limit"},
      {"yaml", "tenable_io:\n  since_in_days: -7\n", "since_in_days"},
      {"json", R"({"suricata": {"max_suricata_file_age": -48}})", "suricata.max_suricata_file_age"},
      {"json", R"({"stix_taxii_threat_intel": {"request_limit": -5}})",
       "stix_taxii_threat_intel.request_limit"},
  };
  // Taken once, before the loop. A change left behind by one case would also show up in the cases
  // after it.
  const std::string before = StoredPolicy("p");
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Each document is tried in three ways: as an update, as an import over the existing policy
    // and as an import under a new name.
    auto updated = sqliteStorage::Update(*db_, "p", c.format, c.text, tutest::LogNoticesAfter());
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().What().find(c.key), std::string::npos) << updated.error().What();
    // Looking for this word separates the intended refusal from other errors that might name the
    // same key, such as a parse failure.
    EXPECT_NE(updated.error().What().find("negative"), std::string::npos) << updated.error().What();
    auto imported =
        sqliteStorage::Import(*db_, "p", c.format, c.text, true, tutest::LogNoticesAfter());
    ASSERT_FALSE(imported);
    EXPECT_NE(imported.error().What().find(c.key), std::string::npos) << imported.error().What();
    EXPECT_FALSE(
        sqliteStorage::Import(*db_, "fresh", c.format, c.text, false, tutest::LogNoticesAfter()));
    EXPECT_EQ(StoredPolicy("p"), before);
  }
  // A refused import must not leave a policy row behind, not even an empty one.
  EXPECT_EQ(Rows(PolicyCFG::Desc(), {{"name", std::string("fresh")}}), 0);
  // Zero is a value, not a refusal.
  EXPECT_TRUE(sqliteStorage::Update(*db_, "p", "yaml", "suricata:\n  max_suricata_file_age: 0\n",
                                    tutest::LogNoticesAfter()));
}

TEST_F(NonNegativeTest, GlobalDocumentsWithANegativeValueAreRefused) {
  const DocCase cases[] = {
      {"yaml", "interval_minutes: -5\n", "interval_minutes"},
      {"yaml", "logging:\n    max_log_age_days: -1\n", "max_log_age_days"},
      {"yaml", "geoip:\n    interval_hours: -1\n", "interval_hours"},
      {"yaml", "sensor_timeout_settings:\n    upload_wait_seconds: -1\n", "upload_wait_seconds"},
      {"json", R"({"download_timeout_settings": {"http_seconds": -60}})",
       "download_timeout_settings.http_seconds"},
  };
  // The baseline is the global record as the fixture provides it, and each refused document must
  // leave it unchanged.
  const std::string before = StoredGlobal();
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = sqliteStorage::UpdateGlobalConf(*db_, c.format, c.text, tutest::LogNoticesAfter());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find(c.key), std::string::npos) << st.error().What();
    EXPECT_EQ(StoredGlobal(), before);
  }
  ASSERT_TRUE(sqliteStorage::UpdateGlobalConf(*db_, "yaml", "parallel_push_limit: -1\n",
                                              tutest::LogNoticesAfter()));
  // Read back from the database, since a successful call alone would not show that -1 was kept.
  EXPECT_EQ(db_->GetGlobal()->ParallelPushLimit, -1);
}

// Unlike a document, a single setting with a negative value does not make the call fail: it
// returns success, logs an error and leaves the record alone. A caller cannot detect the refusal
// from the result.
TEST_F(NonNegativeTest, NegativeGlobalSettingsAreLoggedAndChangeNothing) {
  const std::string before = StoredGlobal();
  // Nested keys appear in two spellings, joined by a dot or, in the last entry, by an underscore.
  // Both must reach the same check.
  for (const std::string setting : {"interval_minutes=-5", "geoip.interval_hours=-1",
                                    "sensor_timeout_settings.http_seconds=-0x10",
                                    "download_timeout_settings_idle_conn_seconds=-1"}) {
    SCOPED_TRACE(setting);
    // Created anew in each round, so a message from an earlier setting cannot satisfy the checks.
    tutest::CaptureLog log;
    ASSERT_TRUE(sqliteStorage::UpdateGlobalSetting(*db_, setting, tutest::LogNoticesAfter()));
    // The key is the text before the equals sign, so geoip.interval_hours=-1 gives
    // geoip.interval_hours. The log must quote it in the spelling that was passed in.
    const std::string key = setting.substr(0, setting.find('='));
    EXPECT_TRUE(log.Contains("[ERROR] ")) << log.Text();
    EXPECT_TRUE(log.Contains("\"" + key + "\"")) << log.Text();
    EXPECT_TRUE(log.Contains("negative")) << log.Text();
    EXPECT_EQ(StoredGlobal(), before);
  }
  ASSERT_TRUE(sqliteStorage::UpdateGlobalSetting(*db_, "parallel_push_limit=-1",
                                                 tutest::LogNoticesAfter()));
  EXPECT_EQ(db_->GetGlobal()->ParallelPushLimit, -1);
}

}  // namespace
