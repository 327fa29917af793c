/*
 * Binds each policy integration to its section of PolicyCFG and describes the rows that hold
 * integration data. Entry, instantiated with a member pointer, fills a table row with functions
 * that read the section's switch, interval and file names from a given policy, so callers can walk
 * the table without knowing the section types. The lookups lead from a name or a section field to
 * a row, and NewIntegrationDetails turns a row into a starting record with its paths. The
 * descriptors for policy and global integrations share RunFields, which keeps their common fields
 * alike.
 */
#include "storage/integration_records.h"

#include <cstdlib>

#include "helpers/paths.h"
#include "storage/config_records.h"

namespace storage {

namespace {

// Readers of a policy section S (a PolicyCFG member pointer). A section with
// an Enabled flag is enabled by it; one with hosts and CVE outputs when
// either is on. A section without an interval runs every cycle (0).
template <auto S>
bool SectionEnabled(const PolicyCFG& p) {
  const auto& s = p.*S;
  // The choice is made at compile time from the section's members. A section without Enabled must
  // have both CVEEnabled and HostsEnabled, or its table row does not compile.
  if constexpr (requires { s.Enabled; })
    return s.Enabled;
  else
    return s.CVEEnabled || s.HostsEnabled;
}
template <auto S>
int64_t SectionInterval(const PolicyCFG& p) {
  if constexpr (requires { (p.*S).IntervalHours; })
    return (p.*S).IntervalHours;
  else
    return 0;
}
// Default for File1 and File2, so that both can be called on every row built by Entry without a
// null check.
std::string NoFile(const PolicyCFG&) {
  return "";
}
template <auto S>
std::string FileName(const PolicyCFG& p) {
  return (p.*S).FileName;
}
template <auto S>
std::string HostsFile(const PolicyCFG& p) {
  return (p.*S).HostsFilename;
}
template <auto S>
std::string CveFile(const PolicyCFG& p) {
  return (p.*S).CVEFilename;
}

// Which of the section's file names are the integration's outputs.
enum class Files { kTable, kFileName, kCveHosts, kHostsCve };

// Takes the constant columns ready-made in `e` and adds the functions bound to S. With kTable the
// file functions keep returning "", and the file names in the row itself are the ones to use.
template <auto S>
IntegrationMapStruct Entry(IntegrationMapStruct e, Files files = Files::kTable) {
  // The address of this instantiation also serves as the section's identity: IntegrationSection
  // finds the field by comparing it with the member accessor in the descriptor.
  e.Section = &detail::Access<S>;
  e.IsEnabled = &SectionEnabled<S>;
  e.IntervalHours = &SectionInterval<S>;
  e.File1 = e.File2 = &NoFile;
  // The guards keep FileName, CveFile and HostsFile from being instantiated for sections that lack
  // those members, which would not compile. A selector that does not fit the section is therefore
  // ignored without an error.
  if constexpr (requires(const PolicyCFG& p) { (p.*S).FileName; }) {
    if (files == Files::kFileName) e.File1 = &FileName<S>;
  }
  if constexpr (requires(const PolicyCFG& p) { (p.*S).CVEFilename; }) {
    // The order must follow the file names in the row: Axonius lists cve_data.tsv first and uses
    // kCveHosts, CrowdStrike lists hosts_data.tsv first and uses kHostsCve. Swapping one without
    // the other would pair a configured name with the wrong output.
    if (files == Files::kCveHosts) e.File1 = &CveFile<S>, e.File2 = &HostsFile<S>;
    if (files == Files::kHostsCve) e.File1 = &HostsFile<S>, e.File2 = &CveFile<S>;
  }
  return e;
}

}  // namespace

const std::vector<IntegrationMapStruct>& PolicyIntegrationTable() {
  using P = PolicyCFG;
  // Built once on first use and constant afterwards, so the pointers handed out by the lookups
  // stay valid. The switch and interval here are starting values; the current ones come from the
  // policy through IsEnabled and IntervalHours. A row's name can differ from its member, as
  // AlienVaultOTX does from P::OTX, so the two lookups are not interchangeable.
  static const std::vector<IntegrationMapStruct> table = {
      Entry<&P::Axonius>(
          {"Axonius", false, 12, "input", "axonius", "cve_data.tsv", "hosts_data.tsv"},
          Files::kCveHosts),
      Entry<&P::FireEye>({"FireEye", false, 0, "intel", "fireeye", "fireeye.dat", ""}),
      Entry<&P::CrowdStrikeIndicators>(
          {"CrowdStrikeIndicators", false, 1, "intel", "crowdstrike", "crowdstrike.dat", ""}),
      Entry<&P::CrowdStrikeSuricata>(
          {"CrowdStrikeSuricata", false, 0, "suricata", "crowdstrike", "crowdstrike.rules", ""}),
      Entry<&P::CrowdStrikeYara>(
          {"CrowdStrikeYara", false, 0, "yara", "crowdstrike", "crowdstrike.yar", ""}),
      Entry<&P::CrowdStrike>(
          {"CrowdStrike", false, 24, "input", "crowdstrike", "hosts_data.tsv", "cve_data.tsv"},
          Files::kHostsCve),
      Entry<&P::TenableSC>({"TenableSC", false, 24, "input", "tenable", "cve_data.tsv", ""},
                           Files::kFileName),
      Entry<&P::PackageManagement>(
          {"PackageManagement", false, 0, "bundle", "bundle", "tessarine.bundle", ""}),
      Entry<&P::ICANNTLD>({"ICANNTLD", true, 0, "input", "icannTLD", "", ""}),
      Entry<&P::OTX>({"AlienVaultOTX", false, 0, "intel", "otx", "otx.dat", ""}),
      Entry<&P::MandiantThreatIntel>(
          {"MandiantThreatIntel", false, 0, "intel", "mandiant", "mandiant.dat", ""}),
      Entry<&P::SentinelOne>(
          {"SentinelOne", false, 2, "input", "sentinelone", "hosts_data.tsv", "cve_data.tsv"},
          Files::kHostsCve),
      Entry<&P::TenableIO>({"TenableIO", false, 24, "input", "tenableio", "cve_data.tsv", ""},
                           Files::kFileName),
      Entry<&P::MSDefender>(
          {"MSDefender", false, 2, "input", "msDefender", "hosts_data.tsv", "cve_data.tsv"},
          Files::kHostsCve),
      Entry<&P::STIXTAXII>({"STIXTAXII", false, 24, "intel", "stix-taxii", "intel.dat", ""}),
      Entry<&P::Analyst1Suricata>(
          {"Analyst1Suricata", false, 1, "suricata", "analyst1Suricata", "analyst1.rules", ""}),
      Entry<&P::Analyst1Yara>(
          {"Analyst1Yara", false, 24, "yara", "analyst1Yara", "analyst1.yar", ""}),
      Entry<&P::Analyst1Indicator>(
          {"Analyst1Indicator", false, 24, "intel", "analyst1Indicator", "analyst1.dat", ""}),
  };
  return table;
}

const std::vector<IntegrationMapStruct>& GlobalIntegrationTable() {
  // This row does not pass through Entry, so no section or reader function is bound to it here. It
  // must not be given to IntegrationSection.
  static const std::vector<IntegrationMapStruct> table = {
      {"Maxmind", false, 0, "geoip", "geoip", "", ""},
  };
  return table;
}

// The match is exact, case included. Only the policy table is searched, so "Maxmind" gives
// nullptr.
const IntegrationMapStruct* FindPolicyIntegration(std::string_view name) {
  for (const IntegrationMapStruct& e : PolicyIntegrationTable())
    if (e.Name == name) return &e;
  return nullptr;
}

const FieldDesc& IntegrationSection(const IntegrationMapStruct& entry) {
  for (const FieldDesc& f : PolicyCFG::Desc().fields)
    if (f.member == entry.Section) return f;
  // A new row whose member is absent from PolicyCFG::Desc() ends the process here, as soon as a
  // section lookup reaches it.
  std::abort();  // every entry's section is a PolicyCFG field
}

const IntegrationMapStruct* FindIntegrationBySection(std::string_view field) {
  for (const IntegrationMapStruct& e : PolicyIntegrationTable())
    if (IntegrationSection(e).name == field) return &e;
  return nullptr;
}

namespace {
// dir/name, or dir alone when name is empty.
std::string JoinPath(const std::filesystem::path& dir, std::string_view name) {
  // Appending an empty path would leave a separator at the end ("intel/"), hence the separate
  // case.
  return name.empty() ? dir.string() : (dir / name).string();
}
}  // namespace

// Builds the record in memory from the row's constants; the policy's own switch and interval are
// not consulted. ID, PolicyID, State and Vars.StateFile keep their defaults. Each file gets two
// paths under the policy's working folder, one below entry.Dir and one below entry.Type.
IntegrationDetails NewIntegrationDetails(const IntegrationMapStruct& entry,
                                         std::string_view policy) {
  const auto working = tu::GetPaths().PolicyWorkingDir(policy);
  IntegrationDetails d;
  d.Name = entry.Name;
  d.PolicyName = std::string(policy);
  d.Enabled = entry.Enabled;
  d.IntervalHours = entry.Interval;
  d.Vars.Dir = (working / entry.Dir).string();
  d.Vars.Type = entry.Type;
  d.Vars.FileName = entry.Filename;
  d.Vars.FilePath = JoinPath(working / entry.Dir, entry.Filename);
  d.Vars.WorkingDirPath = (working / entry.Type).string();
  d.Vars.WorkingFilePath = JoinPath(working / entry.Type, entry.Filename);
  // Without a second file these fields stay empty, unlike FilePath and WorkingFilePath, which fall
  // back to the folder when the row has no first file, as for ICANNTLD.
  if (!entry.Filename2.empty()) {
    d.Vars.FileName2 = entry.Filename2;
    d.Vars.FilePath2 = (working / entry.Dir / entry.Filename2).string();
    d.Vars.WorkingFilePath2 = (working / entry.Type / entry.Filename2).string();
  }
  return d;
}

const RecordDesc& IntegrationState::Desc() {
  using T = IntegrationState;
  // No field is given a document key, so the run state stays out of YAML and JSON.
  static const RecordDesc d = PlainRecord("IntegrationState", {
                                                                  TU_FIELD(LastRun),
                                                                  TU_FIELD(Successful),
                                                                  TU_FIELD(Details),
                                                                  TU_FIELD(PreviousHistorySetting),
                                                              });
  return d;
}

const RecordDesc& IntegrationVars::Desc() {
  using T = IntegrationVars;
  static const RecordDesc d = PlainRecord("IntegrationVars", {
                                                                 TU_FIELD(Dir),
                                                                 TU_FIELD(Type),
                                                                 TU_FIELD(StateFile),
                                                                 TU_FIELD(FileName),
                                                                 TU_FIELD(FileName2),
                                                                 TU_FIELD(FilePath),
                                                                 TU_FIELD(FilePath2),
                                                                 TU_FIELD(WorkingDirPath),
                                                                 TU_FIELD(WorkingFilePath),
                                                                 TU_FIELD(WorkingFilePath2),
                                                             });
  return d;
}

namespace {
// The descriptor lines of IntegrationRunFields, after each row's header.
template <class T>
std::vector<FieldDesc> RunFields() {
  // The macros work on whatever type T names, so each type using this list needs members with
  // these five names. State and Vars are embedded without a key and add no level of their own to a
  // document.
  return {
      TU_FIELD(Name, "name"),
      TU_FIELD(Enabled, "enabled"),
      TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
      TU_EMBED(State, "", "state_"),
      TU_EMBED(Vars, "", "vars_"),
  };
}
}  // namespace

const RecordDesc& IntegrationDetails::Desc() {
  using T = IntegrationDetails;
  static const RecordDesc d =
      StoredRecord("IntegrationDetails",
                   Fields(
                       {
                           TU_FIELD(ID).AutoIncrement(),
                           TU_FIELD(PolicyID).Link(),
                           TU_FIELD(PolicyName),
                           TU_FIELD(CreatedAt).Flags(kCreatedAt),
                           TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                       },
                       RunFields<T>()),
                   "Integrations", {IndexDesc{"idx_integration", {"policy_id", "name"}, true}});
  return d;
}

const RecordDesc& GlobalIntegration::Desc() {
  using T = GlobalIntegration;
  // The link to the global configuration is also the primary key, so one configuration can have at
  // most one such row. IntegrationDetails has an ID of its own instead, which allows many rows per
  // policy.
  static const RecordDesc d =
      StoredRecord("GlobalIntegration", Fields(
                                            {
                                                TU_FIELD(GlobalConfigID).PrimaryKey().Link(),
                                                TU_FIELD(CreatedAt).Flags(kCreatedAt),
                                                TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                                            },
                                            RunFields<T>()));
  return d;
}

const RecordDesc& OutputFile::Desc() {
  using T = OutputFile;
  // The leading fields come from PolicyHeader. The three listed here have no document key, so
  // CheckControlCharacters passes over them too.
  static const RecordDesc d =
      StoredRecord("OutputFile", Fields(PolicyHeader<T>(), {
                                                               TU_FIELD(Filename),
                                                               TU_FIELD(Path),
                                                               TU_FIELD(Filetype),
                                                           }));
  return d;
}

}  // namespace storage
