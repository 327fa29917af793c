/*
 * Brings stored policies up to the current format by copying settings from their older places into
 * the per-section records. Fix first carries the Maxmind state over to the global GeoIP settings,
 * then loads the policies and passes those with major version 1 to UpgradeFromMinor. That runs the
 * PolicyUpgrade steps in rising order on one in-memory PolicyCFG, so later steps see what earlier
 * ones set. The new version is stored after the steps have succeeded, so a policy whose step fails
 * keeps its old version and is upgraded again on the next call.
 */
#include "storage/sqliteStorage/migrate.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "helpers/files.h"
#include "helpers/paths.h"
#include "helpers/version.h"
#include "storage/builtin_values.h"
#include "storage/document_file.h"
#include "storage/sqliteStorage/orm.h"
#include "storage/sqliteStorage/policy_rows.h"

namespace sqliteStorage {

using storage::Col;
using storage::PolicyCFG;
using storage::Presence;
using storage::RecordDesc;

namespace {

// ---- The old CrowdStrike tables (read only) ------------------------------------

struct OldCSConfiguration {
  // OldRow selects by the policy_id column, so a record type used with it needs this field.
  uint64_t PolicyID = 0;
  std::string ClientId, ClientSecret, MemberCId, Cloud, HostOverride, BasePathOverride;
  bool Debug = false;

  static const RecordDesc& Desc() {
    using T = OldCSConfiguration;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The last argument is the table name, which TableExists looks up through
    // Desc().table.
    static const RecordDesc d =
        storage::StoredRecord("OldCSConfiguration",
                              {
                                  Col<&T::PolicyID>("PolicyID"),
                                  Col<&T::ClientId>("ClientId"),
                                  Col<&T::ClientSecret>("ClientSecret"),
                                  Col<&T::MemberCId>("MemberCId"),
                                  Col<&T::Cloud>("Cloud"),
                                  Col<&T::HostOverride>("HostOverride"),
                                  Col<&T::BasePathOverride>("BasePathOverride"),
                                  Col<&T::Debug>("Debug"),
                              },
                              "crowdstrike_configuration");
    return d;
  }
};

struct OldCSHosts {
  uint64_t PolicyID = 0;
  std::string FileName;
  // The hosts and CVE tables each have their own interval, while the section they move to has one;
  // Before12Sections settles on a single value.
  int64_t IntervalHours = 0;
  std::string EntityType;
  bool Enabled = false;

  static const RecordDesc& Desc() {
    using T = OldCSHosts;
    static const RecordDesc d = storage::StoredRecord("OldCSHosts",
                                                      {
                                                          Col<&T::PolicyID>("PolicyID"),
                                                          Col<&T::FileName>("FileName"),
                                                          Col<&T::IntervalHours>("IntervalHours"),
                                                          Col<&T::EntityType>("EntityType"),
                                                          Col<&T::Enabled>("Enabled"),
                                                      },
                                                      "crowdstrike_hosts");
    return d;
  }
};

struct OldCSCve {
  uint64_t PolicyID = 0;
  std::string FileName;
  // The request limit, severity and status exist for CVEs alone, and take a CVE prefix in the
  // merged section.
  int64_t RequestLimit = 0;
  std::string Severity;
  std::string Status;
  int64_t IntervalHours = 0;
  bool Enabled = false;

  static const RecordDesc& Desc() {
    using T = OldCSCve;
    static const RecordDesc d = storage::StoredRecord("OldCSCve",
                                                      {
                                                          Col<&T::PolicyID>("PolicyID"),
                                                          Col<&T::FileName>("FileName"),
                                                          Col<&T::RequestLimit>("RequestLimit"),
                                                          Col<&T::Severity>("Severity"),
                                                          Col<&T::Status>("Status"),
                                                          Col<&T::IntervalHours>("IntervalHours"),
                                                          Col<&T::Enabled>("Enabled"),
                                                      },
                                                      "crowdstrike_cve");
    return d;
  }
};

tu::Result<bool> TableExists(Database& db, std::string_view table) {
  // count(*) yields a row even when nothing matches, so the answer lies in the number and not in
  // whether a row came back. SQLite numbers bound parameters from 1 but result columns from 0,
  // hence Bind(1) and Int(0).
  auto stmt = db.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!stmt) return std::unexpected(stmt.error());
  TU_TRY(stmt->Bind(1, std::string(table)));
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row && stmt->Int(0) > 0;
}

// The policy's row of an old table, or nothing when the table or the row is
// missing.
template <class T>
tu::Result<std::optional<T>> OldRow(Database& db, uint64_t policy_id) {
  // Querying a table that does not exist would be an SQL error, so its existence is checked first.
  // Callers see three outcomes: an error, an empty optional, or the row.
  auto exists = TableExists(db, T::Desc().table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<T>{};
  return First<T>(db, {{"policy_id", policy_id}});
}

// ---- Steps ---------------------------------------------------------------------

// The keys a value was copied into: they are stored as copied, not replaced
// by declared defaults.
Presence Copied(std::initializer_list<std::string_view> fields) {
  // The names are record field names such as "IntervalHours", not document keys such as
  // interval_hours. A copied false or 0 needs its name listed, or it looks like a value that was
  // never given.
  Presence p;
  for (std::string_view f : fields) p.AddKey(f);
  return p;
}

// Holds the upgrade steps for one policy. A step named BeforeN is meant for policies whose minor
// version is below N; it changes the policy in memory and writes the affected sections at once.
// The database and the policy are borrowed and must outlive the object.
class PolicyUpgrade {
 public:
  PolicyUpgrade(Database& db, PolicyCFG& p)
      : db_(db), p_(p), context_(fmt::format("updating policy {}", p.Name)) {}

  // Writes a section as it is in memory; `copied` names the fields that hold
  // values taken from old places (null: none).
  template <class T>
  tu::Status Write(T& section, const Presence* copied = nullptr) {
    return WriteSection(db_, section, p_.ID, copied, context_, context_);
  }

  tu::Status Before4() {
    // The key lists do not depend on the policy, so they are built once and shared by later calls.
    static const Presence both = Copied({"Enabled", "IntervalHours"});
    static const Presence with_url = Copied({"Enabled", "IntervalHours", "URL"});
    static const Presence enabled_only = Copied({"Enabled"});
    // Works from the policy's Integrations rows: an integration without a row leaves its section
    // alone, and names not listed here are passed over. If a name occurred twice, the later row
    // would win.
    for (const storage::IntegrationDetails& row : p_.Integrations) {
      const std::string& n = row.Name;
      if (n == "FireEye") {
        TU_TRY(CopyState(p_.FireEye, row, both));
      } else if (n == "TenableSC") {
        TU_TRY(CopyState(p_.TenableSC, row, both));
      } else if (n == "AlienVaultOTX") {
        TU_TRY(CopyState(p_.OTX, row, both));
      } else if (n == "CrowdStrikeSuricata") {
        TU_TRY(CopyState(p_.CrowdStrikeSuricata, row, both));
      } else if (n == "CrowdStrikeIndicators") {
        TU_TRY(CopyState(p_.CrowdStrikeIndicators, row, both));
      } else if (n == "ICANNTLD") {
        // A URL that is already set is kept. The key list names URL in both cases, so the value
        // reaches the table as it stands.
        if (p_.ICANNTLD.URL.empty()) p_.ICANNTLD.URL = std::string(storage::kPublicSuffixURL);
        TU_TRY(CopyState(p_.ICANNTLD, row, with_url));
      } else if (n == "PackageManagement") {
        // Just the enabled state is taken over, so CopyState, which also sets the interval, does
        // not fit here.
        p_.PackageManagement.Enabled = row.Enabled;
        TU_TRY(Write(p_.PackageManagement, &enabled_only));
      }
    }
    return tu::Ok();
  }

  tu::Status Before8() {
    // Without a policy_settings row the old values are unknown: the
    // sections then take their declared defaults.
    const bool known = p_.Settings.PolicyID != 0;
    const storage::PolicySettings& old = p_.Settings;
    // The values are copied even when `known` is false; what differs is the key list. Example: an
    // IntelFileAge of 0 stays 0 when the settings row exists, but gives way to the declared
    // default when it does not. DisableFilename is set here and so is listed in both cases.
    p_.ManageIntel.IntelFileCleanUP = old.IntelFileCleanUP;
    p_.ManageIntel.IntelFileAge = old.IntelFileAge;
    p_.ManageIntel.DisableFilename = "disable.intel";
    Presence intel = known ? Copied({"IntelFileCleanUP", "IntelFileAge", "DisableFilename"})
                           : Copied({"DisableFilename"});
    TU_TRY(Write(p_.ManageIntel, &intel));

    p_.ManageInput.DefaultInput = old.DefaultInput;
    Presence input = known ? Copied({"DefaultInput"}) : Presence();
    TU_TRY(Write(p_.ManageInput, &input));

    p_.Suricata.SuricataFileCleanUP = old.SuricataFileCleanUP;
    p_.Suricata.SuricataFileAge = old.SuricataFileAge;
    Presence suricata = known ? Copied({"SuricataFileCleanUP", "SuricataFileAge"}) : Presence();
    // Calls WriteSection directly because a failed update and a failed insert are worded
    // differently for Suricata, which Write cannot express.
    return WriteSection(db_, p_.Suricata, p_.ID, &suricata,
                        fmt::format("updating Suricata settings for policy {}", p_.Name),
                        fmt::format("creating Suricata settings for policy {}", p_.Name));
  }

  // Copies nothing, so the section is written without a key list.
  tu::Status Before9() { return Write(p_.Axonius); }

  tu::Status Before12Sections() {
    TU_TRY(Write(p_.MandiantThreatIntel));
    TU_TRY(Write(p_.SentinelOne));
    TU_TRY(Write(p_.TenableIO));
    // A failure here also undoes the three sections written above, because UpgradeFromMinor runs
    // this step in one transaction.
    auto old = getOldCrowdStrikeConfig(db_, p_.ID);
    if (!old) return tu::Wrap("error fetching results", old.error());

    // Grows by one group of names for each old table that had a row, so a missing table costs only
    // its own fields. The views point at string literals and stay valid.
    std::vector<std::string_view> copied;
    storage::CrowdStrikeConfiguration& cs = p_.CrowdStrike;
    if (old->has_config) {
      copied.insert(copied.end(), {"ClientID", "ClientSecret", "MemberCID", "Cloud", "HostOverride",
                                   "BasePathOverride", "Debug"});
    }
    // The fields are assigned whether or not a row was found. Without one their names are missing
    // from `copied`, and the write treats them as not given.
    SetConnection(cs, *old);
    cs.HostsEnabled = old->hosts_enabled;
    cs.HostsFilename = old->hosts_file_name;
    cs.HostEntityType = old->hosts_entity_type;
    if (old->has_hosts)
      copied.insert(copied.end(), {"HostsEnabled", "HostsFilename", "HostEntityType"});
    cs.CVEEnabled = old->cve_enabled;
    cs.CVEFilename = old->cve_file_name;
    cs.CVERequestLimit = old->cve_request_limit;
    cs.CVESeverity = old->cve_severity;
    cs.CVEStatus = old->cve_status;
    if (old->has_cve)
      copied.insert(copied.end(),
                    {"CVEEnabled", "CVEFilename", "CVERequestLimit", "CVESeverity", "CVEStatus"});
    // One interval now serves both kinds of data, and the shorter one wins: 24 hours for hosts and
    // 12 for CVEs give 12.
    cs.IntervalHours = std::min(old->hosts_interval_hours, old->cve_interval_hours);
    if (old->has_hosts || old->has_cve) copied.push_back("IntervalHours");
    Presence cs_keys;
    for (std::string_view f : copied) cs_keys.AddKey(f);
    TU_TRY(Write(cs, &cs_keys));

    // The two sections below get the same connection values as the main one, so a single key list
    // serves both. Their other fields are written as they are in memory, including what Before4
    // put there.
    Presence connection = old->has_config
                              ? Copied({"ClientID", "ClientSecret", "MemberCID", "Cloud",
                                        "HostOverride", "BasePathOverride", "Debug"})
                              : Presence();
    SetConnection(p_.CrowdStrikeSuricata, *old);
    TU_TRY(Write(p_.CrowdStrikeSuricata, &connection));
    SetConnection(p_.CrowdStrikeIndicators, *old);
    return Write(p_.CrowdStrikeIndicators, &connection);
  }

  // Has to follow Before12Sections, because the integration row is made from the CrowdStrike
  // section that step filled in memory. It runs in its own transaction, so a failure here leaves
  // the sections stored; the version is then not stamped, and both steps run again next time.
  tu::Status Before12Integration() {
    PendingIntegration entry;
    PendingIntegrationFor("CrowdStrike", p_, entry);
    return WriteIntegrationRows(db_, p_.ID, p_.Name, {entry});
  }

  tu::Status Before13() { return Write(p_.MSDefender); }

  // Nothing is copied from older places. The caller's single transaction means that a failure in a
  // later section also undoes the ones before it.
  tu::Status Before14() {
    TU_TRY(Write(p_.STIXTAXII));
    TU_TRY(Write(p_.ManageYARA));
    TU_TRY(Write(p_.Analyst1Suricata));
    TU_TRY(Write(p_.CrowdStrikeYara));
    TU_TRY(Write(p_.Analyst1Yara));
    return Write(p_.Analyst1Indicator);
  }

 private:
  // Works for sections that have both Enabled and IntervalHours. `keys` must name both, and any
  // other field the caller has set, for them to count as copied.
  template <class T>
  tu::Status CopyState(T& section, const storage::IntegrationDetails& row, const Presence& keys) {
    section.Enabled = row.Enabled;
    section.IntervalHours = row.IntervalHours;
    return Write(section, &keys);
  }

  // A template because the three CrowdStrike sections are separate types that share these seven
  // fields. It does not look at has_config; the callers express that through their key lists.
  template <class T>
  static void SetConnection(T& section, const OldCrowdStrikeConfig& old) {
    section.ClientID = old.client_id;
    section.ClientSecret = old.client_secret;
    section.MemberCID = old.member_cid;
    section.Cloud = old.cloud;
    section.HostOverride = old.host_override;
    section.BasePathOverride = old.base_path_override;
    section.Debug = old.debug;
  }

  Database& db_;
  // A reference to the caller's record, so changes made by the steps remain visible in Fix.
  PolicyCFG& p_;
  std::string context_;
};

// Runs every step whose bound is greater than `minor`, in order.
tu::Status UpgradeFromMinor(Database& db, PolicyCFG& policy, int64_t minor) {
  // One object serves all steps, which keeps them on the same record. Example: minor 8 skips
  // Before4 and Before8 and runs the rest, while minor 14 runs none. The order must stay
  // ascending, since the steps build on each other's results.
  PolicyUpgrade up(db, policy);
  auto in_transaction = [&](const std::function<tu::Status()>& body) -> tu::Status {
    TU_TRY_WRAP("migrating policy", db.Transaction(body));
    return tu::Ok();
  };
  // Runs outside in_transaction, so its errors come without the "migrating policy" prefix.
  if (minor < 4) TU_TRY(up.Before4());
  if (minor < 8) TU_TRY(in_transaction([&] { return up.Before8(); }));
  if (minor < 9) TU_TRY(in_transaction([&] { return up.Before9(); }));
  if (minor < 12) {
    TU_TRY(in_transaction([&] { return up.Before12Sections(); }));
    TU_TRY(in_transaction([&] { return up.Before12Integration(); }));
  }
  if (minor < 13) TU_TRY(in_transaction([&] { return up.Before13(); }));
  if (minor < 14) TU_TRY(in_transaction([&] { return up.Before14(); }));
  return tu::Ok();
}

// Rewrites the policy's document in the format its file name asks for, when
// policy documents are in use. Failures are only logged.
void RewriteDocument(SqliteDBPolicy& db, const std::string& name,
                     const storage::GlobalConfig& global, storage::Notices& notices) {
  if (!global.AutoUpdatePolicies.Enable) return;
  const std::string& file = global.AutoUpdatePolicies.Filename;
  const storage::DocumentFile document(tu::GetPaths().PolicyConfigDir(name) / file);
  if (!document.ProgramWritten()) return;
  // The file name comes from the global configuration and becomes part of a path, so a name that
  // is refused ends here with a notice and nothing is written.
  if (auto ok = helpers::CheckPathComponent(file, "document file name"); !ok) {
    storage::AddError(notices, "writing file:", ok.error());
    return;
  }
  // Reads the policy again so that the document shows what the steps and the version stamp left in
  // the database.
  auto stored = db.Get(std::vector<std::string>{name}, notices);
  if (!stored || stored->empty()) return;
  if (auto st = document.Write(stored->front(), storage::YamlStyle::kStore); !st)
    storage::AddError(notices, "writing file:", st.error());
}

}  // namespace

// Merges up to three old tables into one value. A table or row that is missing is not an error:
// its group keeps its initial values and its has_ flag is not set. Callers need the flags to tell
// an old empty value from no value at all.
tu::Result<OldCrowdStrikeConfig> getOldCrowdStrikeConfig(Database& db, uint64_t policy_id) {
  OldCrowdStrikeConfig out;
  auto cve = OldRow<OldCSCve>(db, policy_id);
  if (!cve) return tu::Wrap("error fetching crowdstrike cve config", cve.error());
  if (*cve) {
    out.has_cve = true;
    out.cve_file_name = (*cve)->FileName;
    out.cve_request_limit = (*cve)->RequestLimit;
    out.cve_severity = (*cve)->Severity;
    out.cve_status = (*cve)->Status;
    out.cve_interval_hours = (*cve)->IntervalHours;
    out.cve_enabled = (*cve)->Enabled;
  }
  // The tables are read independently, so a policy may have a hosts row without a CVE row, or the
  // other way round.
  auto hosts = OldRow<OldCSHosts>(db, policy_id);
  if (!hosts) return tu::Wrap("error fetching crowdstrike hosts config", hosts.error());
  if (*hosts) {
    out.has_hosts = true;
    out.hosts_file_name = (*hosts)->FileName;
    out.hosts_interval_hours = (*hosts)->IntervalHours;
    out.hosts_entity_type = (*hosts)->EntityType;
    out.hosts_enabled = (*hosts)->Enabled;
  }
  auto config = OldRow<OldCSConfiguration>(db, policy_id);
  if (!config) return tu::Wrap("error fetching crowdstrike config", config.error());
  if (*config) {
    out.has_config = true;
    out.client_id = (*config)->ClientId;
    out.client_secret = (*config)->ClientSecret;
    out.member_cid = (*config)->MemberCId;
    out.cloud = (*config)->Cloud;
    out.host_override = (*config)->HostOverride;
    out.base_path_override = (*config)->BasePathOverride;
    out.debug = (*config)->Debug;
  }
  return out;
}

// Handles the global settings first, then the policies one after another. A failed step or stamp
// ends the call, and policies finished before it stay upgraded.
tu::Status Fix(SqliteDBPolicy& db, storage::Notices& notices) {
  Database& sql = db.DB();
  auto global = db.GetGlobal();
  if (!global) return tu::Wrap("getting Global config", global.error());
  for (const storage::GlobalIntegration& gi : global->Integrations) {
    // This copy does not depend on a version, so it is repeated on each call for as long as the
    // Maxmind row exists.
    if (gi.Name != "Maxmind") continue;
    global->GeoIP.Enabled = gi.Enabled;
    global->GeoIP.IntervalHours = gi.IntervalHours;
    // Writes the two named columns of the row with id 1 and leaves the other global settings
    // untouched.
    auto done = UpdateColumns(sql, storage::GlobalConfig::Desc(), &*global,
                              {"geoip_enabled", "geoip_interval_hours"}, {{"id", uint64_t{1}}});
    if (!done) return tu::Wrap("updating global config", done.error());
  }

  auto listed = db.List();
  if (!listed) return tu::Wrap("listing policies", listed.error());
  std::vector<std::string> names;
  for (const storage::PolicyName& n : *listed) names.push_back(n.Name);
  auto policies = db.Get(names, notices);
  if (!policies) return tu::Wrap("get policy configs", policies.error());

  for (PolicyCFG& policy : *policies) {
    // An empty version string skips the parsing and leaves this default value to decide whether
    // the steps run.
    helpers::Version version;
    if (!policy.Version.empty()) {
      auto parsed = helpers::VersionFloat(policy.Version);
      if (!parsed) {
        storage::AddError(notices, " converting policy version:", parsed.error());
        // Leaves the version as it is and goes on with the next policy, so one unreadable version
        // does not hold up the others.
        continue;
      }
      version = *parsed;
    }
    storage::AddInfo(notices,
                     fmt::format("Upgrading policy {} to the current format\n", policy.Name));
    // The steps cover major version 1; a policy with another major version is just stamped and has
    // its document rewritten. Example: major 1, minor 12 runs Before13 and Before14.
    if (version.major == 1) TU_TRY(UpgradeFromMinor(sql, policy, version.minor));

    // Comes after the steps, because the stored version is what marks them as done. Stamping
    // earlier would make a policy with a failed step look finished.
    policy.Version = helpers::kVersion;
    auto stamped = UpdateColumns(sql, PolicyCFG::Desc(), &policy, {"version"}, {{"id", policy.ID}});
    if (!stamped)
      return tu::Wrap(fmt::format("updating policy version for {}", policy.Name), stamped.error());
    // Follows the stamp so that the policy read back for the document already has the new version.
    // A problem here becomes a notice at most and does not stop the loop.
    RewriteDocument(db, policy.Name, *global, notices);
  }
  return tu::Ok();
}

}  // namespace sqliteStorage
