// The operations of the configuration database.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/builtin_values.h"
#include "storage/config_records.h"
#include "storage/document.h"
#include "storage/fill_records.h"
#include "storage/sqliteStorage/db_fixture.h"
#include "support/notices.h"

namespace {

namespace fs = std::filesystem;
using sqliteStorage::Count;
using sqliteStorage::Find;
using sqliteStorage::First;
using storage::PolicyCFG;
using storage::Source;
using tutest::DbTest;

using Names = std::optional<std::vector<std::string>>;

// Drives the policy database through its operations and checks the rows, files and error texts
// they leave behind. Many tests create a policy with Add, which writes rows, directories and a
// document, and then read it back through Get. GetOne wraps that read for one name: a wrong count
// is reported as a failure, and an empty result becomes a default policy so that front() is not
// called on an empty list. RemoveTest extends the shared fixture with two policies that have one
// source in common. States that the operations do not produce by themselves are set up with SQL
// through raw().
PolicyCFG GetOne(sqliteStorage::SqliteDBPolicy& db, const std::string& name) {
  auto got = db.Get(Names{{name}}, tutest::LogNoticesAfter());
  EXPECT_TRUE(got);
  EXPECT_EQ(got->size(), 1u) << name;
  return got->empty() ? PolicyCFG{} : got->front();
}

TEST_F(DbTest, AddCreatesThePolicyItsRowsFilesAndDocument) {
  ASSERT_TRUE(db_->Add("p1", false, tutest::LogNoticesAfter()));
  const PolicyCFG p = GetOne(*db_, "p1");
  EXPECT_EQ(p.Version, "1.16.1");

  // Sub-records of the fresh policy, with the defaults filled on insertion.
  EXPECT_TRUE(p.ManageIntel.IntelFileCleanUP);
  EXPECT_EQ(p.ManageIntel.IntelFileAge, 24);
  EXPECT_EQ(p.ManageIntel.DisableFilename, "disable.intel");
  EXPECT_EQ(p.CrowdStrike.CVEStatus, "open,reopen,expired");
  EXPECT_EQ(p.ICANNTLD.URL, storage::kPublicSuffixURL);
  EXPECT_TRUE(p.ICANNTLD.Enabled);
  EXPECT_EQ(p.FireEye.AcceptVersion, "2.6");
  EXPECT_TRUE(p.Suricata.TestRuleset);
  // All-zero sections have no row.
  EXPECT_EQ(Rows(storage::PushEnabled::Desc()), 0);
  EXPECT_EQ(Rows(storage::ZarvexCFG::Desc()), 0);
  EXPECT_EQ(Rows(storage::PolicySettings::Desc()), 0);
  EXPECT_EQ(Rows(storage::S3::Desc()), 0);
  EXPECT_EQ(Rows(storage::ManageYARA::Desc(), {{"policy_id", p.ID}}), 1);

  // One integration row per table entry, with its paths.
  ASSERT_EQ(p.Integrations.size(), storage::PolicyIntegrationTable().size());
  const fs::path working = tu::GetPaths().PolicyWorkingDir("p1");
  // Gives a copy of the integration with that name. The name must be in the list, because the
  // iterator is dereferenced as it comes.
  auto find = [&](const std::string& name) {
    return *std::find_if(p.Integrations.begin(), p.Integrations.end(),
                         [&](const auto& i) { return i.Name == name; });
  };
  const storage::IntegrationDetails mandiant = find("MandiantThreatIntel");
  EXPECT_EQ(mandiant.PolicyName, "p1");
  EXPECT_EQ(mandiant.Vars.Dir, (working / "mandiant").string());
  EXPECT_EQ(mandiant.Vars.Type, "intel");
  // One file name under two directories: FilePath lies in the integration's own directory,
  // WorkingFilePath in the policy's intel directory.
  EXPECT_EQ(mandiant.Vars.FilePath, (working / "mandiant" / "mandiant.dat").string());
  EXPECT_EQ(mandiant.Vars.WorkingFilePath, (working / "intel" / "mandiant.dat").string());
  EXPECT_EQ(mandiant.Vars.FileName2, "");
  EXPECT_EQ(find("Axonius").IntervalHours, 12);
  EXPECT_TRUE(find("ICANNTLD").Enabled);
  // Unlike the entry above, this path lies directly under the working directory, with no directory
  // of its own.
  EXPECT_EQ(find("ICANNTLD").Vars.FilePath, (working / "icannTLD").string());

  // The two built-in sources, linked in order.
  ASSERT_EQ(p.Sources.size(), 2u);
  EXPECT_EQ(p.Sources[0].Name, "Tessarine");
  EXPECT_TRUE(p.Sources[0].GlobalCache);
  EXPECT_EQ(p.Sources[0].AuthTokenHeader, "Authorization");
  EXPECT_EQ(p.Sources[1].URL, storage::kETOpenURL);
  EXPECT_FALSE(p.Sources[1].GlobalCache);

  // Directories, default files and the policy's document.
  const fs::path config = tu::GetPaths().PolicyConfigDir("p1");
  EXPECT_TRUE(fs::exists(config / "local-suricata"));
  EXPECT_TRUE(fs::exists(config / "bundle.manifest"));
  PolicyCFG from_document;
  ASSERT_TRUE(storage::FromYaml(tutest::ReadFile(config / "db-config.yaml"), from_document));
  // Both sides go through ToYaml, so only what a document can hold is compared; a field that YAML
  // leaves out cannot fail the test.
  EXPECT_EQ(storage::ToYaml(from_document), storage::ToYaml(p));
}

TEST_F(DbTest, AddLinksAnExistingSourceAndCanSkipThem) {
  Source et;
  et.Name = "my ET copy";
  et.URL = std::string(storage::kETOpenURL);
  // Inserted before Add, so the URL of a built-in source is already taken. URLs are unique in this
  // table, so Add has to link this row instead of inserting a second one.
  ASSERT_TRUE(sqliteStorage::Insert(raw(), et));
  ASSERT_TRUE(db_->Add("p1", false, tutest::LogNoticesAfter()));
  EXPECT_EQ(Rows(Source::Desc()), 2);
  const PolicyCFG p = GetOne(*db_, "p1");
  ASSERT_EQ(p.Sources.size(), 2u);
  // Insert has written the new key into et. The same ID together with the unchanged name shows
  // that the row was linked as it stood.
  EXPECT_EQ(p.Sources[1].ID, et.ID);
  EXPECT_EQ(p.Sources[1].Name, "my ET copy");

  // With true as second argument the policy is created without any links to sources.
  ASSERT_TRUE(db_->Add("p2", true, tutest::LogNoticesAfter()));
  EXPECT_TRUE(GetOne(*db_, "p2").Sources.empty());
}

TEST_F(DbTest, AddRefusesBadAndDuplicateNames) {
  // Policy names become directory names, so names such as .. or a/b must be refused before
  // anything is written. The zero counts and the absent configs directory below check that nothing
  // was.
  for (const char* name : {"", "..", "a/b", "-p"}) {
    auto st = db_->Add(name, false, tutest::LogNoticesAfter());
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Kind(), tu::ErrorKind::InvalidInput);
  }
  EXPECT_EQ(AllRows("policies"), 0);
  EXPECT_EQ(AllRows("sources"), 0);
  EXPECT_FALSE(fs::exists(tu::GetPaths().ConfigsDir()));

  ASSERT_TRUE(db_->Add("p1", false, tutest::LogNoticesAfter()));
  auto again = db_->Add("p1", false, tutest::LogNoticesAfter());
  ASSERT_FALSE(again);
  // rfind with a start of 0 can match only at position 0, which makes this a test of the prefix.
  // The rest of the message is left open.
  EXPECT_EQ(again.error().What().rfind("error adding policy: ", 0), 0u) << again.error().What();
  EXPECT_EQ(AllRows("policies"), 1);
  EXPECT_EQ(Rows(storage::IntegrationDetails::Desc()), 18);  // nothing of the second attempt
}

TEST_F(DbTest, GetByNamesAndAll) {
  // Passing nullopt asks for every policy and fails when there is none, while an empty list asks
  // for nothing and succeeds with an empty result.
  auto none = db_->Get(std::nullopt, tutest::LogNoticesAfter());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no policy exists");
  auto empty = db_->Get(Names{std::vector<std::string>{}}, tutest::LogNoticesAfter());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(db_->Add("a", true, tutest::LogNoticesAfter()));
  ASSERT_TRUE(db_->Add("b", true, tutest::LogNoticesAfter()));
  // An unknown name is passed over without failing the call, and the answer follows the order of
  // the request: b was added second but comes first here.
  auto some = db_->Get(Names{{"b", "missing", "a"}}, tutest::LogNoticesAfter());
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].Name, "b");
  EXPECT_EQ((*some)[1].Name, "a");
  auto all = db_->Get(std::nullopt, tutest::LogNoticesAfter());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "a");
  EXPECT_EQ((*all)[0].Integrations.size(), 18u);

  auto listed = db_->List();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].Name, "b");
  // Index 1 is b in both answers, so List and a Get without names have to agree on the order as
  // well as on the IDs.
  EXPECT_EQ((*listed)[1].ID, (*all)[1].ID);
}

// Every field of every table written with a policy comes back from Get.
TEST_F(DbTest, EveryColumnRoundTripsThroughTheDatabase) {
  // Fills the fields that a document would not carry too, so a column forgotten in the writing or
  // the reading shows up as a difference between the dumps.
  PolicyCFG p = tutest::Filled<PolicyCFG>(/*documents_only=*/false);
  p.Name = "full";
  p.OutputFiles.resize(1);  // one row per policy: its key is the policy's ID
  ASSERT_TRUE(raw().Transaction([&] { return sqliteStorage::InsertTree(raw(), p); }));
  const PolicyCFG back = GetOne(*db_, "full");
  // p is dumped after the insertion, so whatever InsertTree changes in it has to match what the
  // rows give back.
  EXPECT_EQ(tutest::DumpAll(back), tutest::DumpAll(p));
  // Checked on its own, because equal dumps would not reveal a time that is zero on both sides.
  EXPECT_FALSE(storage::IsZeroTime(back.Integrations[1].CreatedAt));
}

TEST_F(DbTest, InsertionKeepsExplicitFalseFromADocument) {
  PolicyCFG p;
  // Keeps track of the keys the document wrote. The record alone cannot tell a written false from
  // a key that was left out.
  storage::Presence present;
  ASSERT_TRUE(storage::FromYaml(R"(name: p
sensors:
- name: written-false
  intel: false
  ignore_tls: false
- name: left-out
)",
                                p, &present));
  // With `present` given, defaults go only into what the document left out. The first sensor keeps
  // intel as false but gets suricata as true; the second, which has nothing but a name, gets intel
  // as true and the default bundle path.
  ASSERT_TRUE(sqliteStorage::InsertTree(raw(), p, &present));
  const PolicyCFG back = GetOne(*db_, "p");
  ASSERT_EQ(back.Sensors.size(), 2u);
  EXPECT_FALSE(back.Sensors[0].Intel);
  EXPECT_TRUE(back.Sensors[0].Suricata);
  EXPECT_FALSE(back.Sensors[0].IgnoreTLS);
  EXPECT_TRUE(back.Sensors[1].Intel);
  EXPECT_EQ(back.Sensors[1].BundlePath, "/etc/tessarine/tessarine.bundle");
}

TEST_F(DbTest, GetGlobalCreatesTheFirstRecordOnce) {
  auto g = db_->GetGlobal();
  ASSERT_TRUE(g) << g.error().What();
  EXPECT_EQ(g->ID, 1u);
  EXPECT_EQ(g->WebServer.Port, 8443);
  EXPECT_TRUE(g->Logging.Compress);  // off in the record, on by the insertion rule
  EXPECT_EQ(g->GeoIP.IntervalHours, 0);
  EXPECT_EQ(g->AutoUpdatePolicies.Filename, "db-config.yaml");
  EXPECT_EQ(g->TimeoutSettings.UploadWaitSec, 60);
  EXPECT_EQ(g->DownloadSettings.IdleConnSec, 90);
  EXPECT_TRUE(g->WordColors.empty());
  ASSERT_EQ(g->Integrations.size(), 1u);
  EXPECT_EQ(g->Integrations[0].Name, "Maxmind");
  EXPECT_EQ(g->Integrations[0].Vars.Type, "geoip");

  auto again = db_->GetGlobal();
  ASSERT_TRUE(again);
  // Equal dumps would not rule out a second set of rows written by the repeated call; the counts
  // of 1 below do.
  EXPECT_EQ(tutest::DumpAll(*again), tutest::DumpAll(*g));
  EXPECT_EQ(AllRows("global_config"), 1);
  EXPECT_EQ(AllRows("global_integration"), 1);
  EXPECT_EQ(AllRows("sensor_timeout_settings"), 1);
}

TEST_F(DbTest, GetNetworkRepairsMissingTimeouts) {
  // Called on a fresh database before any GetGlobal, so GetNetwork cannot rely on timeout rows
  // being there already.
  auto n = db_->GetNetwork(tutest::LogNoticesAfter());
  ASSERT_TRUE(n) << n.error().What();
  const storage::SensorTimeoutSettings& s = n->TimeoutSettings;
  // One comparison covers the six values in seconds: 5 for dialing, 10 for the TLS handshake, 90
  // idle, 1 for expect-continue, 60 for HTTP and 60 for the upload wait.
  EXPECT_EQ(std::vector<int64_t>({s.TransportDialerSec, s.TLSHandshakeSec, s.IdleConnSec,
                                  s.ExpectContinueSec, s.HTTPSec, s.UploadWaitSec}),
            std::vector<int64_t>({5, 10, 90, 1, 60, 60}));
  EXPECT_EQ(n->DownloadSettings.HTTPSec, 60);

  // The global record shares the rows; emptying the sensor table brings back
  // the defaults, a changed download row stays.
  ASSERT_TRUE(db_->GetGlobal());
  // The 7 serves as a marker: if repairing the sensor table also rewrote this row, the next read
  // would give 60.
  ASSERT_TRUE(raw().Exec("UPDATE download_timeout_settings SET http_sec = 7"));
  ASSERT_TRUE(raw().Exec("DELETE FROM sensor_timeout_settings"));
  n = db_->GetNetwork(tutest::LogNoticesAfter());
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(n->TimeoutSettings.IdleConnSec, 90);
  EXPECT_EQ(n->DownloadSettings.HTTPSec, 7);
  // Now the download table is the empty one, and the marker gives way to the default of 60.
  ASSERT_TRUE(raw().Exec("DELETE FROM download_timeout_settings"));
  n = db_->GetNetwork(tutest::LogNoticesAfter());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->DownloadSettings.HTTPSec, 60);
  // Read through the global record, to check that it sees the repaired sensor row as well.
  EXPECT_EQ(db_->GetGlobal()->TimeoutSettings.UploadWaitSec, 60);
}

// Two policies sharing one source, the first with rows in every list.
class RemoveTest : public DbTest {
 protected:
  // The policies come first, because the rows added by SQL need their IDs. p1 gets both built-in
  // sources and p2 none, so the INSERT below links p2 to one of them alone. That leaves one source
  // used only by p1 and one used by both.
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(db_->Add("p1", false, tutest::LogNoticesAfter()));
    ASSERT_TRUE(db_->Add("p2", true, tutest::LogNoticesAfter()));
    p1_ = GetOne(*db_, "p1").ID;
    p2_ = GetOne(*db_, "p2").ID;
    const std::string et(storage::kETOpenURL);
    ASSERT_TRUE(
        raw().Exec("INSERT INTO policy_sources (policy_id, source_id) SELECT ?, id FROM "
                   "sources WHERE url = ?",
                   {p2_, et}));
    // Both policies get the same extra rows, so a deletion that forgot its policy condition would
    // change the counts of p2.
    for (uint64_t id : {p1_, p2_}) {
      ASSERT_TRUE(raw().Exec("INSERT INTO sensors (policy_id, name) VALUES (?, 's')", {id}));
      ASSERT_TRUE(
          raw().Exec("INSERT INTO remote_conf_file (policy_id, name) VALUES (?, 'r')", {id}));
      ASSERT_TRUE(raw().Exec("INSERT INTO push_enabled (policy_id, intel) VALUES (?, 1)", {id}));
      ASSERT_TRUE(raw().Exec("INSERT INTO output_file (policy_id) VALUES (?)", {id}));
      ASSERT_TRUE(raw().Exec("INSERT INTO policy_settings (policy_id) VALUES (?)", {id}));
    }
  }
  // Rows of every per-policy table that belong to `id`.
  std::vector<int64_t> RowsOf(uint64_t id) {
    std::vector<int64_t> counts;
    for (const char* table :
         {"manage_intel", "suricata", "crowdstrike", "analyst1_indicator_configuration",
          "push_enabled", "output_file", "sensors", "Integrations", "policy_sources",
          "remote_conf_file", "policy_settings"}) {
      // The table name has to be part of the text, since an SQL parameter can stand for a value
      // but not for a name.
      auto stmt =
          raw().Prepare(fmt::format("SELECT count(*) FROM \"{}\" WHERE policy_id = ?", table));
      EXPECT_TRUE(stmt);
      EXPECT_TRUE(stmt->Bind(1, id));
      EXPECT_TRUE(stmt->Step());
      counts.push_back(stmt->Int(0));
    }
    return counts;
  }
  uint64_t p1_ = 0, p2_ = 0;
};

TEST_F(RemoveTest, DeletesThePolicyAndNothingElse) {
  // Taken before the removal, so p2 is compared with its own earlier state and not with fixed
  // numbers.
  const std::vector<int64_t> p2_before = RowsOf(p2_);
  ASSERT_TRUE(db_->Remove("p1"));
  // Every row of p1 is gone except its policy_settings row.
  EXPECT_EQ(RowsOf(p1_), std::vector<int64_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(RowsOf(p2_), p2_before);
  EXPECT_EQ(AllRows("policies"), 1);
  // The source only p1 used is gone; the shared one stays.
  auto sources = Find<Source>(raw());
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].URL, storage::kETOpenURL);
  EXPECT_FALSE(fs::exists(tu::GetPaths().PolicyConfigDir("p1")));
  EXPECT_FALSE(fs::exists(tu::GetPaths().PolicyWorkingDir("p1")));
  EXPECT_TRUE(fs::exists(tu::GetPaths().PolicyConfigDir("p2")));
}

TEST_F(RemoveTest, AFailedDeletionChangesNothing) {
  // Makes the removal fail inside its database work. The trigger runs for each row about to be
  // deleted, so it needs the row that SetUp put into remote_conf_file for p1.
  ASSERT_TRUE(
      raw().Exec("CREATE TRIGGER refuse BEFORE DELETE ON remote_conf_file "
                 "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  const std::vector<int64_t> before = RowsOf(p1_);
  auto st = db_->Remove("p1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("removing policy: clearing suricata remote conf files: ", 0),
            0u)
      << st.error().What();
  // Whatever was deleted before the trigger struck has to be back, so the steps of the removal
  // must share one transaction.
  EXPECT_EQ(RowsOf(p1_), before);
  EXPECT_EQ(AllRows("policies"), 2);
  // The directory is still there, so files must not be removed before the database work has
  // succeeded.
  EXPECT_TRUE(fs::exists(tu::GetPaths().PolicyConfigDir("p1")));
}

TEST_F(RemoveTest, UnknownAndUnsafeNames) {
  auto missing = db_->Remove("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), tu::ErrorKind::NotFound);
  // The path ends in the name of an existing policy. A removal that used only the last part would
  // hit p1, which the counts below rule out.
  auto unsafe = db_->Remove("../p1");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(AllRows("policies"), 2);
  EXPECT_EQ(AllRows("sources"), 2);
}

TEST_F(DbTest, SaveStatesWritesOnlyTheStateColumns) {
  ASSERT_TRUE(db_->Add("p1", true, tutest::LogNoticesAfter()));
  PolicyCFG p = GetOne(*db_, "p1");
  // A whole number of seconds, so storing the time as text with six decimals gives back exactly
  // the same value.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (auto& i : p.Integrations) {
    if (i.Name != "FireEye") continue;
    i.State.LastRun = when;
    i.State.Successful = true;
    i.State.Details = "Threat Score";
    i.State.PreviousHistorySetting = 90;
    i.Enabled = true;           // not a state column: stays as stored
    i.Vars.Dir = "/elsewhere";  // likewise
  }
  // An integration without a row: saving has to pass over it, neither failing nor inserting, so
  // the count stays at 18.
  storage::IntegrationDetails stray;
  stray.Name = "NoSuchIntegration";
  p.Integrations.push_back(stray);
  ASSERT_TRUE(db_->SaveStates(p));
  EXPECT_EQ(Rows(storage::IntegrationDetails::Desc()), 18);

  auto fireeye = First<storage::IntegrationDetails>(
      raw(), {{"policy_id", p.ID}, {"name", std::string("FireEye")}});
  ASSERT_TRUE(fireeye && *fireeye);
  EXPECT_EQ((*fireeye)->State.LastRun, when);
  EXPECT_TRUE((*fireeye)->State.Successful);
  EXPECT_EQ((*fireeye)->State.Details, "Threat Score");
  EXPECT_EQ((*fireeye)->State.PreviousHistorySetting, 90);
  EXPECT_FALSE((*fireeye)->Enabled);
  EXPECT_NE((*fireeye)->Vars.Dir, "/elsewhere");

  auto g = db_->GetGlobal();
  ASSERT_TRUE(g);
  g->Integrations[0].State.LastRun = when;
  g->Integrations[0].State.Successful = true;
  g->Integrations[0].State.PreviousHistorySetting = 5;  // not saved for global integrations
  ASSERT_TRUE(db_->SaveGlobalStates(*g));
  auto reread = db_->GetGlobal();
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Integrations[0].State.LastRun, when);
  EXPECT_TRUE(reread->Integrations[0].State.Successful);
  EXPECT_EQ(reread->Integrations[0].State.PreviousHistorySetting, 0);
}

TEST_F(DbTest, ListGlobalCacheAndCleanupSources) {
  ASSERT_TRUE(db_->Add("p1", false, tutest::LogNoticesAfter()));
  Source intel;
  intel.URL = "https://feeds/x.intel";
  intel.SourceType = "intel";
  intel.GlobalCache = true;
  ASSERT_TRUE(sqliteStorage::Insert(raw(), intel));  // linked to no policy

  // Add has linked two sources, but only one of them has GlobalCache set, so the list holds one
  // entry.
  auto suricata = db_->ListGlobalCache("suricata");
  ASSERT_TRUE(suricata);
  ASSERT_EQ(suricata->size(), 1u);
  EXPECT_EQ((*suricata)[0].Name, "Tessarine");
  auto intel_list = db_->ListGlobalCache("intel");
  ASSERT_TRUE(intel_list);
  EXPECT_EQ(intel_list->size(), 1u);
  // A type without sources gives an empty list, not an error.
  EXPECT_TRUE(db_->ListGlobalCache("yara")->empty());

  // Links decide here, not the cache flag: the intel source has GlobalCache set and still goes,
  // because no policy refers to it.
  ASSERT_TRUE(db_->CleanupSources());
  EXPECT_EQ(Rows(Source::Desc()), 2);
  EXPECT_TRUE(db_->ListGlobalCache("intel")->empty());

  // Without the list of links nothing is pruned.
  ASSERT_TRUE(raw().Exec("ALTER TABLE policy_sources RENAME TO policy_sources_gone"));
  EXPECT_FALSE(db_->CleanupSources());
  EXPECT_EQ(Rows(Source::Desc()), 2);
}

}  // namespace
