// Policy documents applied to the configuration database: Import and Update.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/builtin_values.h"
#include "storage/config_records.h"
#include "storage/document.h"
#include "storage/fill_records.h"
#include "storage/integration_records.h"
#include "storage/sqliteStorage/db_fixture.h"
#include "storage/sqliteStorage/import.h"
#include "support/capture_log.h"
#include "support/notices.h"

namespace {

namespace fs = std::filesystem;
using sqliteStorage::Find;
using storage::PolicyCFG;

// Runs documents through Import and Update on a fresh database per test and reads the result back
// through the policy interface. The ASSERT inside a helper ends just that helper, so a test
// continues after a failed MustImport or MustUpdate with whatever is stored.
class ImportTest : public tutest::DbTest {
 protected:
  // Imports a YAML document, failing the test when the import fails.
  void MustImport(const std::string& name, const std::string& yaml, bool force = false) {
    auto r = sqliteStorage::Import(*db_, name, "yaml", yaml, force, tutest::LogNoticesAfter());
    ASSERT_TRUE(r) << r.error().What();
  }
  void MustUpdate(const std::string& name, const std::string& yaml,
                  sqliteStorage::ApplyMode mode = sqliteStorage::ApplyMode::kMerge) {
    auto r = sqliteStorage::Update(*db_, name, "yaml", yaml, tutest::LogNoticesAfter(), mode);
    ASSERT_TRUE(r) << r.error().What();
  }
  // Returns an empty policy when nothing could be read, so the caller's checks fail on values
  // instead of reading the front of an empty list.
  PolicyCFG Stored(const std::string& name) {
    auto got = db_->Get(std::vector<std::string>{name}, tutest::LogNoticesAfter());
    EXPECT_TRUE(got && got->size() == 1) << name;
    return got && !got->empty() ? got->front() : PolicyCFG{};
  }
  // Finds the row by name, so callers need not know its position in the list; a missing row is
  // recorded as a failure and an empty one returned.
  storage::IntegrationDetails Integration(const PolicyCFG& p, const std::string& name) {
    auto it = std::find_if(p.Integrations.begin(), p.Integrations.end(),
                           [&](const auto& i) { return i.Name == name; });
    EXPECT_NE(it, p.Integrations.end()) << name;
    return it == p.Integrations.end() ? storage::IntegrationDetails{} : *it;
  }
  // Everything stored for the policy, for before/after comparisons.
  std::string Dump(const std::string& name) { return tutest::DumpAll(Stored(name)); }
};

// Three imports under one name: the first creates, the second is refused with neither the database
// nor the written document changed, the third replaces because force is set.
TEST_F(ImportTest, ImportCreatesAPolicyAndReplacesItOnlyWhenForced) {
  auto created =
      sqliteStorage::Import(*db_, "p", "yaml", "intel_management:\n  max_intel_file_age: 12\n",
                            false, tutest::LogNoticesAfter());
  ASSERT_TRUE(created) << created.error().What();
  EXPECT_EQ(created->message, "Successfully created policy");
  PolicyCFG p = Stored("p");
  EXPECT_EQ(p.ManageIntel.IntelFileAge, 12);
  // Keys the section left out take their declared defaults.
  EXPECT_TRUE(p.ManageIntel.IntelFileCleanUP);
  EXPECT_EQ(p.ManageIntel.DisableFilename, "disable.intel");
  // An imported policy gets no built-in sources.
  EXPECT_TRUE(p.Sources.empty());
  const fs::path doc = tu::GetPaths().PolicyConfigDir("p") / "db-config.yaml";
  const std::string written = tutest::ReadFile(doc);
  // The leading spaces and the line feed are part of the search, so 12 must be the whole value of
  // an indented key.
  EXPECT_NE(written.find("  max_intel_file_age: 12\n"), std::string::npos) << written;

  const std::string before = Dump("p");
  auto refused =
      sqliteStorage::Import(*db_, "p", "yaml", "intel_management:\n  max_intel_file_age: 99\n",
                            false, tutest::LogNoticesAfter());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "policy p already exists, use \"-f\" to force the import");
  EXPECT_EQ(Dump("p"), before);
  EXPECT_EQ(tutest::ReadFile(doc), written);

  auto replaced =
      sqliteStorage::Import(*db_, "p", "yaml", "intel_management:\n  max_intel_file_age: 99\n",
                            true, tutest::LogNoticesAfter());
  ASSERT_TRUE(replaced) << replaced.error().What();
  EXPECT_EQ(replaced->message, "Successfully replaced policy");
  EXPECT_EQ(Stored("p").ManageIntel.IntelFileAge, 99);
}

TEST_F(ImportTest, ADocumentThatCannotBeReadChangesNothing) {
  MustImport("p", "crowdstrike:\n  interval_hours: 5\n");
  const std::string before = Dump("p");
  struct Case {
    std::string format, text, expected;
  };
  const Case cases[] = {
      {"yaml", "crowdstrike:\n  interval_hours: 7\nsuricata:\n  test_ruleset: [1\n",
       "unmarshal YAML policy config: yaml-cpp: error at line 5"},
      {"yaml", "crowdstrike:\n  interval_hours: \"abc\"\n",
       "unmarshal YAML policy config: line 2: key \"interval_hours\": cannot read \"abc\""},
      {"json", "{\"crowdstrike\": {\"interval_hours\": 7},\n \"suricata\": {\n",
       "unmarshal JSON policy config: [json.exception.parse_error.101] parse error at line 3"},
      {"JSON", "{\"crowdstrike\": {\"interval_hours\": \"7\"}}",
       "unmarshal JSON policy config: cannot read string as a whole number for key "
       "\"crowdstrike.interval_hours\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto updated = sqliteStorage::Update(*db_, "p", c.format, c.text, tutest::LogNoticesAfter());
    ASSERT_FALSE(updated);
    // rfind with position 0 can match just at the start, so this is a prefix test and the rest of
    // the parser's message may vary.
    EXPECT_EQ(updated.error().What().rfind(c.expected, 0), 0u) << updated.error().What();
    EXPECT_EQ(Dump("p"), before);

    // A new policy is not created for a document that cannot be read.
    auto imported =
        sqliteStorage::Import(*db_, "fresh", c.format, c.text, false, tutest::LogNoticesAfter());
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().What().rfind("updating imported policy: " + c.expected, 0), 0u)
        << imported.error().What();
    // Neither a visible row nor a folder may remain; Rows does not count soft-deleted rows.
    EXPECT_EQ(Rows(PolicyCFG::Desc(), {{"name", std::string("fresh")}}), 0);
    EXPECT_FALSE(fs::exists(tu::GetPaths().PolicyConfigDir("fresh")));
  }
}

TEST_F(ImportTest, FileNamesThatWouldLeaveTheirFolderAreRefused) {
  MustImport("p", "crowdstrike:\n  interval_hours: 5\n");
  const std::string before = Dump("p");
  // A path through the parent folder, a bare ".." without any separator, and a separator that
  // leads downwards are all refused. The second string is the field path the error must name.
  const std::pair<std::string, std::string> cases[] = {
      {"crowdstrike:\n  hosts_filename: ../hosts.tsv\n", "crowdstrike.hosts_filename"},
      {"package_management:\n  manifest_file: ..\n", "package_management.manifest_file"},
      {"sources:\n- url: https://x.example/a.rules\n  filename: a/b.rules\n", "sources.filename"},
  };
  for (const auto& [text, what] : cases) {
    SCOPED_TRACE(text);
    auto updated = sqliteStorage::Update(*db_, "p", "yaml", text, tutest::LogNoticesAfter());
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().What().find("invalid " + what), std::string::npos)
        << updated.error().What();
    EXPECT_EQ(Dump("p"), before);
  }
  // The policy name becomes a folder name too, so it is held to the same rule; "../up" would land
  // beside the configuration folder, where the next check looks.
  EXPECT_FALSE(sqliteStorage::Import(*db_, "../up", "yaml", "verbose: true\n", false,
                                     tutest::LogNoticesAfter()));
  EXPECT_FALSE(fs::exists(tu::GetPaths().ConfigsDir().parent_path() / "up"));
}

TEST_F(ImportTest, OldSectionsAreReportedAndAnIntegrationsTableIsRefused) {
  MustImport("p", "");
  tutest::CaptureLog log;
  const std::string before = Dump("p");
  // The fireeye section alone would be accepted, but the integrations key refuses the whole
  // document, and the advice is logged even so.
  auto refused = sqliteStorage::Update(
      *db_, "p", "yaml", "integrations:\n- name: FireEye\nfireeye:\n  enabled: true\n",
      tutest::LogNoticesAfter());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "integrations table should not be configured directly");
  EXPECT_TRUE(
      log.Contains("** The Integrations table is no longer managed directly.\n"
                   "  ** The 'enabled' and 'interval_hours'"));
  EXPECT_EQ(Dump("p"), before);

  struct Case {
    std::string text;
    bool advised;
  };
  // Update's value on success tells whether an old section was reported: settings and
  // crowdstrike_spotlight_cve give true, the fireeye section alone gives false. An old section
  // does not make the update fail.
  const Case cases[] = {
      {"fireeye:\n  enabled: true\n", false},
      {"settings:\n  test_mode: true\nfireeye:\n  enabled: true\n", true},
      {"crowdstrike_spotlight_cve:\n  enabled: true\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = sqliteStorage::Update(*db_, "p", "yaml", c.text, tutest::LogNoticesAfter());
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, c.advised);
  }
  EXPECT_TRUE(
      log.Contains("** The Settings table is no longer used.\n  ** The settings have been "
                   "moved to `intel_management`, `input_management` and `suricata`.\n"));
  EXPECT_TRUE(log.Contains("have been renamed to 'crowdstrike_cve' and crowdstrike_hosts'."));
}

// A section the document names replaces the stored one even when every
// value it gives is false or 0; one it leaves out keeps the stored one,
// except push_content and zarvex in reset mode.
TEST_F(ImportTest, ANamedSectionReplacesTheStoredOneEvenWhenAllZero) {
  // Non-zero values in each of the three sections, so that a later replacement by false, empty or
  // 0 can be seen.
  const std::string set =
      "push_content:\n  intel: true\n  suricata: true\n"
      "zarvex:\n  ip: 10.0.0.9\n  username: admin\n"
      "crowdstrike:\n  interval_hours: 5\n";
  MustImport("p", set);
  // The push_content switches are written out as false, so no default fills them in. zarvex gives
  // only an empty ip and leaves username out.
  const std::string zero =
      "push_content:\n  intel: false\n  suricata: false\n  suricata_configs: false\n"
      "  input: false\n  package_bundle: false\n  yara_source: false\n"
      "zarvex:\n  ip: \"\"\n"
      "crowdstrike:\n  interval_hours: 0\n";
  MustUpdate("p", zero);
  PolicyCFG p = Stored("p");
  EXPECT_FALSE(p.PushContent.Intel);
  EXPECT_FALSE(p.PushContent.Suricata);
  EXPECT_EQ(p.Zarvex.IP, "");
  // The section is replaced, not merged key by key: username was left out, so the stored admin is
  // gone.
  EXPECT_EQ(p.Zarvex.Username, "");
  EXPECT_EQ(p.CrowdStrike.IntervalHours, 0);

  // Puts the values back, then applies a document that names none of the three sections; merge
  // mode must leave them as they are.
  MustUpdate("p", set);
  MustUpdate("p", "fireeye:\n  enabled: false\n");
  p = Stored("p");
  EXPECT_TRUE(p.PushContent.Intel);
  EXPECT_EQ(p.Zarvex.IP, "10.0.0.9");
  EXPECT_EQ(p.CrowdStrike.IntervalHours, 5);

  // The same document in reset mode clears zarvex although it is not mentioned.
  MustUpdate("p", "fireeye:\n  enabled: false\n", sqliteStorage::ApplyMode::kReset);
  p = Stored("p");
  EXPECT_EQ(p.Zarvex.IP, "");
  EXPECT_EQ(p.Zarvex.Username, "");
  // Other sections left out stay in reset mode too.
  EXPECT_EQ(p.CrowdStrike.IntervalHours, 5);
}

// The public suffix lists are on in a new policy; what a document's
// icann_tld section does to them, in YAML and JSON.
TEST_F(ImportTest, AnExplicitFalseSwitchesAnIntegrationOff) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string json;
    bool enabled;
    int64_t interval;
  };
  // A null section and an empty one count as left out, so the new policy's true and 24 remain. One
  // key is enough for the section to replace the stored one: enabled: false alone gives false and
  // an interval of 0 rather than 24, and interval_hours: 0 alone leaves enabled to its default,
  // true.
  const Case cases[] = {
      {"section left out", "fireeye:\n  enabled: false\n", R"({"fireeye": {"enabled": false}})",
       true, 24},
      {"section null", "icann_tld:\n", R"({"icann_tld": null})", true, 24},
      {"section without keys", "icann_tld: {}\n", R"({"icann_tld": {}})", true, 24},
      {"enabled: false alone", "icann_tld:\n  enabled: false\n",
       R"({"icann_tld": {"enabled": false}})", false, 0},
      {"enabled: true alone", "icann_tld:\n  enabled: true\n",
       R"({"icann_tld": {"enabled": true}})", true, 0},
      {"interval_hours: 0 alone: enabled takes its default", "icann_tld:\n  interval_hours: 0\n",
       R"({"icann_tld": {"interval_hours": 0}})", true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* format : {"yaml", "json"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + format);
      const std::string name = "p" + std::to_string(n++);
      // Add gives the policy its built-in settings first, so Update meets the stored true and 24
      // that the cases are measured against.
      auto created = db_->Add(name, false, tutest::LogNoticesAfter());
      ASSERT_TRUE(created) << created.error().What();
      const std::string& doc = std::string(format) == "json" ? c.json : c.yaml;
      auto r = sqliteStorage::Update(*db_, name, format, doc, tutest::LogNoticesAfter());
      ASSERT_TRUE(r) << r.error().What();
      const PolicyCFG p = Stored(name);
      EXPECT_EQ(p.ICANNTLD.Enabled, c.enabled);
      EXPECT_EQ(p.ICANNTLD.IntervalHours, c.interval);
      // No case gives a URL, and replacing the section must not leave it empty.
      EXPECT_EQ(p.ICANNTLD.URL, storage::kPublicSuffixURL);
      // The run follows the integration row, which follows the section.
      EXPECT_EQ(Integration(p, "ICANNTLD").Enabled, c.enabled);
    }
  }
}

// A document written from a stored policy names every section with its
// stored values, false and 0 included; applying it again changes no section
// and switches no integration on or off. Only the rows of integrations whose
// section was never written take the section's interval.
TEST_F(ImportTest, AWrittenBackDocumentChangesNothing) {
  // An interval of 6 differs from the 24 of a new policy, so falling back to the built-in value
  // would be noticed.
  MustImport("p", "icann_tld:\n  enabled: true\n  interval_hours: 6\nfireeye:\n  enabled: false\n");
  for (const char* format : {"yaml", "json"}) {
    SCOPED_TRACE(format);
    // Read again on each pass, so the JSON pass compares with what the YAML pass left.
    const PolicyCFG before = Stored("p");
    const bool json = std::string(format) == "json";
    const std::string doc = json ? storage::ToJson(before) : storage::ToYaml(before);
    auto r = sqliteStorage::Update(*db_, "p", format, doc, tutest::LogNoticesAfter());
    ASSERT_TRUE(r) << r.error().What();
    const PolicyCFG after = Stored("p");
    EXPECT_EQ(json ? storage::ToJson(after) : storage::ToYaml(after), doc);
    ASSERT_EQ(after.Integrations.size(), before.Integrations.size());
    for (size_t i = 0; i < after.Integrations.size(); ++i) {
      SCOPED_TRACE(after.Integrations[i].Name);
      EXPECT_EQ(after.Integrations[i].Enabled, before.Integrations[i].Enabled);
      // The entry found by name reads the switch and interval out of the policy's sections, which
      // lets the loop check that row and section agree.
      const storage::IntegrationMapStruct* entry =
          storage::FindPolicyIntegration(after.Integrations[i].Name);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(after.Integrations[i].Enabled, entry->IsEnabled(after));
      // Compared with the section and not with the earlier row, because a row whose section was
      // never written may take a new interval here.
      EXPECT_EQ(after.Integrations[i].IntervalHours, entry->IntervalHours(after));
    }
    EXPECT_TRUE(Integration(after, "ICANNTLD").Enabled);
  }
}

TEST_F(ImportTest, SourcesAreRelinkedOnlyWhenListedAndSharedByUrl) {
  // A leaves the source type and the token header out; B gives both, the header as an empty
  // string. The two show absent and empty side by side.
  const std::string two =
      "sources:\n"
      "- name: A\n  url: https://a.example/a.rules\n"
      "- name: B\n  url: https://b.example/b.tar.gz\n  source_type: intel\n"
      "  auth_token_header: \"\"\n";
  MustImport("p", two);
  PolicyCFG p = Stored("p");
  ASSERT_EQ(p.Sources.size(), 2u);
  // A key left out takes its default; an explicit empty value is kept.
  EXPECT_EQ(p.Sources[0].SourceType, "suricata");
  EXPECT_EQ(p.Sources[0].AuthTokenHeader, "Authorization");
  EXPECT_EQ(p.Sources[1].SourceType, "intel");
  EXPECT_EQ(p.Sources[1].AuthTokenHeader, "");

  MustUpdate("p", "crowdstrike:\n  interval_hours: 3\n");
  EXPECT_EQ(Stored("p").Sources.size(), 2u);

  // Another policy names the same URL differently: the one shared row changes.
  MustImport("q", "sources:\n- name: Renamed\n  url: https://a.example/a.rules\n");
  // Read through p although q made the change: the URL identifies the row, and both policies link
  // to it.
  EXPECT_EQ(Stored("p").Sources[0].Name, "Renamed");
  EXPECT_EQ(Rows(storage::Source::Desc()), 2);

  // An empty list unlinks everything; sources nobody links are removed.
  MustUpdate("p", "sources: []\n");
  EXPECT_TRUE(Stored("p").Sources.empty());
  auto left = Find<storage::Source>(raw());
  ASSERT_TRUE(left);
  // p no longer links to either row; a.rules survives because q still uses it, and b.tar.gz, with
  // no policy left, is removed.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().URL, "https://a.example/a.rules");
}

TEST_F(ImportTest, SensorsAreRebuiltWithExplicitFalseKept) {
  // s1 writes false for intel and ignore_tls, s2 leaves them out, so the sensors show a kept false
  // next to a filled default.
  MustImport("p",
             "sensors:\n"
             "- name: s1\n  type: physical\n  ip: 10.0.0.1\n  intel: false\n  ignore_tls: false\n"
             "- name: s2\n  type: micro\n  ip: 10.0.0.2\n");
  PolicyCFG p = Stored("p");
  ASSERT_EQ(p.Sensors.size(), 2u);
  EXPECT_FALSE(p.Sensors[0].Intel);
  EXPECT_TRUE(p.Sensors[0].Suricata);
  EXPECT_FALSE(p.Sensors[0].IgnoreTLS);
  EXPECT_TRUE(p.Sensors[1].Intel);
  EXPECT_EQ(p.Sensors[1].IntelPath, "/etc/tessarine/intel/intel.dat");

  MustUpdate("p", "sensors:\n- name: s3\n  type: localhost\n");
  p = Stored("p");
  // The list is replaced as a whole: s1 and s2 are gone, not joined by s3.
  ASSERT_EQ(p.Sensors.size(), 1u);
  EXPECT_EQ(p.Sensors[0].Name, "s3");

  // Without the key the sensors stay, except in reset mode.
  MustUpdate("p", "crowdstrike:\n  interval_hours: 3\n");
  EXPECT_EQ(Stored("p").Sensors.size(), 1u);
  MustUpdate("p", "crowdstrike:\n  interval_hours: 3\n", sqliteStorage::ApplyMode::kReset);
  EXPECT_TRUE(Stored("p").Sensors.empty());
  // The mode belongs to that one call: the next plain update keeps sensors.
  MustUpdate("p", "sensors:\n- name: s4\n  type: localhost\n");
  MustUpdate("p", "crowdstrike:\n  interval_hours: 4\n");
  EXPECT_EQ(Stored("p").Sensors.size(), 1u);
}

TEST_F(ImportTest, ASuricataSectionAlwaysReplacesTheRemoteFiles) {
  MustImport("p",
             "suricata:\n  test_ruleset: true\n  remote_conf_files:\n"
             "  - name: t\n    url: https://c.example/threshold.config\n"
             "  - name: c\n    url: https://c.example/classification.config\n");
  EXPECT_EQ(Stored("p").Suricata.RemoteConfFiles.size(), 2u);
  EXPECT_EQ(Stored("p").Suricata.RemoteConfFiles[0].AuthTokenHeader, "Authorization");

  MustUpdate("p", "crowdstrike:\n  interval_hours: 3\n");
  EXPECT_EQ(Stored("p").Suricata.RemoteConfFiles.size(), 2u);

  // A suricata section without remote_conf_files empties the list, unlike sensors and sources,
  // which a merge leaves alone when their key is missing.
  MustUpdate("p", "suricata:\n  ip_extraction: true\n");
  PolicyCFG p = Stored("p");
  EXPECT_TRUE(p.Suricata.RemoteConfFiles.empty());
  EXPECT_TRUE(p.Suricata.IPExtraction);
  EXPECT_TRUE(p.Suricata.TestRuleset);  // declared default of a key left out
}

TEST_F(ImportTest, IntegrationSectionsUpdateTheirIntegrationRows) {
  MustImport("p",
             "tenable_sc:\n  enabled: true\n  interval_hours: 6\n  filename: vulns.tsv\n"
             "crowdstrike:\n  hosts_enabled: true\n  interval_hours: 4\n"
             "package_management:\n  enabled: true\n");
  const fs::path working = tu::GetPaths().PolicyWorkingDir("p");
  PolicyCFG p = Stored("p");
  storage::IntegrationDetails sc = Integration(p, "TenableSC");
  EXPECT_TRUE(sc.Enabled);
  EXPECT_EQ(sc.IntervalHours, 6);
  EXPECT_EQ(sc.Vars.FileName, "vulns.tsv");
  // One file name yields two paths: the file in the integration's own folder and the one in the
  // policy's input folder.
  EXPECT_EQ(sc.Vars.FilePath, (working / "tenable" / "vulns.tsv").string());
  EXPECT_EQ(sc.Vars.WorkingFilePath, (working / "input" / "vulns.tsv").string());
  storage::IntegrationDetails cs = Integration(p, "CrowdStrike");
  EXPECT_TRUE(cs.Enabled);  // hosts_enabled or cve_enabled
  EXPECT_EQ(cs.IntervalHours, 4);
  EXPECT_EQ(cs.Vars.FileName, "hosts_data.tsv");
  EXPECT_EQ(cs.Vars.FileName2, "cve_data.tsv");
  EXPECT_EQ(cs.Vars.FilePath2, (working / "crowdstrike" / "cve_data.tsv").string());
  EXPECT_EQ(Integration(p, "PackageManagement").IntervalHours, 0);
  // Sections the document did not hold keep the rows of the new policy.
  EXPECT_FALSE(Integration(p, "FireEye").Enabled);

  // A policy that lost an integration row gets a full one back.
  ASSERT_TRUE(raw().Exec(R"(DELETE FROM "Integrations" WHERE "name" = 'FireEye')"));
  // The row was just deleted, so it cannot be updated in place; policy name, type, folder and file
  // path must be filled in again besides the two values from the section.
  MustUpdate("p", "fireeye:\n  enabled: true\n  interval_hours: 8\n");
  storage::IntegrationDetails fe = Integration(Stored("p"), "FireEye");
  EXPECT_TRUE(fe.Enabled);
  EXPECT_EQ(fe.IntervalHours, 8);
  EXPECT_EQ(fe.PolicyName, "p");
  EXPECT_EQ(fe.Vars.Type, "intel");
  EXPECT_EQ(fe.Vars.Dir, (working / "fireeye").string());
  EXPECT_EQ(fe.Vars.FilePath, (working / "fireeye" / "fireeye.dat").string());
}

TEST_F(ImportTest, UpdateOfAMissingPolicyFails) {
  // Import creates a policy that is not there; Update refuses.
  auto r = sqliteStorage::Update(*db_, "nobody", "yaml", "fireeye:\n  enabled: true\n",
                                 tutest::LogNoticesAfter());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "skipping policy nobody, it does not exists");
}

// A document with every key set, imported, read back and written again,
// gives the same document in both formats.
TEST_F(ImportTest, ExportThenImportIsLossless) {
  for (const char* format : {"yaml", "json"}) {
    SCOPED_TRACE(format);
    // Filled leaves out fields without a document key, which could not come back through a
    // document, and gives numbers and texts distinct values, so two swapped fields would change
    // the text.
    PolicyCFG full = tutest::Filled<PolicyCFG>();
    const bool json = std::string(format) == "json";
    const std::string doc = json ? storage::ToJson(full) : storage::ToYaml(full);
    const std::string name = std::string("full-") + format;
    auto r = sqliteStorage::Import(*db_, name, format, doc, false, tutest::LogNoticesAfter());
    ASSERT_TRUE(r) << r.error().What();
    PolicyCFG stored = Stored(name);
    // The policy was stored under the name passed to Import, so the filled name is put back before
    // the texts are compared.
    stored.Name = full.Name;
    EXPECT_EQ(json ? storage::ToJson(stored) : storage::ToYaml(stored), doc);
  }
}

}  // namespace
