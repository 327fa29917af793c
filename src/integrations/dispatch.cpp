#include "integrations/dispatch.h"

#include <filesystem>

#include <fmt/format.h>

#include "geoip/update.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "integrations/analyst1/analyst1.h"
#include "integrations/axonius/axonius.h"
#include "integrations/crowdstrike/crowdstrike.h"
#include "integrations/due.h"
#include "integrations/fireeye/fireeye.h"
#include "integrations/icanntld/icanntld.h"
#include "integrations/indicator_store.h"
#include "integrations/mandiant/mandiant.h"
#include "integrations/msdefender/msdefender.h"
#include "integrations/otx/otx.h"
#include "integrations/package_bundle.h"
#include "integrations/sentinelone/sentinelone.h"
#include "integrations/stixtaxii/stixtaxii.h"
#include "integrations/tenableio/tenableio.h"
#include "integrations/tenablesc/tenablesc.h"
#include "storage/config_records.h"
#include "zeek/input_files.h"

namespace integrations {

namespace fs = std::filesystem;

namespace {

void Frame(std::string_view line, const VendorCall& call) {
  if (!line.empty()) helpers::Info("{}", fmt::format(fmt::runtime(line), call.policy.Name));
}

void UsingCached(const DispatchRow& row) {
  helpers::Info("Using cached data for {}", row.display);
}

// Runs the vendor and logs its failure with the row's prefix.
VendorResult RunVendor(const DispatchRow& row, const VendorCall& call) {
  VendorResult result = row.run(call);
  if (!result.error) helpers::LogError(row.failure_prefix, result.error.error());
  return result;
}

// ---- Handlers -----------------------------------------------------------------

// Run, copy to working, record (indicator, rule and YARA feeds that keep one
// output file: a failed vendor keeps its previous file, which is used again).
tu::Status RunCopyRecord(const DispatchRow& row, const VendorCall& call) {
  Frame(row.start_line, call);
  const VendorResult result = RunVendor(row, call);
  CopyToWorking(call);
  Record(call.details, call.settings, result.success);
  Frame(row.finish_line, call);
  return {};
}

tu::Status CachedCopy(const DispatchRow& row, const VendorCall& call) {
  UsingCached(row);
  CopyToWorking(call);
  return {};
}

// Run; on an error mark the run unsuccessful (keeping the time of the last
// recorded run, so it is due again next time) and merge the cached input
// (the second file not after the first failed); on success record.
tu::Status RunMergeOrRecord(const DispatchRow& row, const VendorCall& call) {
  Frame(row.start_line, call);
  const VendorResult result = RunVendor(row, call);
  if (!result.error) {
    call.details.State.Successful = false;
    UsingCached(row);
    if (!MergeCachedInput(call, true)) return {};
  } else {
    Record(call.details, call.settings, result.success);
  }
  Frame(row.finish_line, call);
  return {};
}

// Run; on an error merge the cached input (a failed merge ends the step
// without recording); record.
tu::Status RunMergeThenRecord(const DispatchRow& row, const VendorCall& call) {
  Frame(row.start_line, call);
  const VendorResult result = RunVendor(row, call);
  if (!result.error) {
    UsingCached(row);
    if (!MergeCachedInput(call, true)) return {};
  }
  Record(call.details, call.settings, result.success);
  Frame(row.finish_line, call);
  return {};
}

// Axonius: a discovery cycle still running is a wait, not a failure: the
// reason goes into Details, the last run's time stays, the run is due again,
// and the files of the last good run are merged so they stay published. Other
// errors merge the cached input; only a success is recorded.
tu::Status AxoniusRun(const DispatchRow& row, const VendorCall& call) {
  Frame(row.start_line, call);
  const VendorResult result = row.run(call);
  if (!result.error && result.error.error().What() == axonius::kStillInProcess) {
    helpers::Info("Skipping Axonius - Discovery still in process");
    call.details.State.Details = "Axonius Discovery still in process";
    call.details.State.Successful = false;
    MergeCachedInput(call, true);
  } else if (!result.error) {
    helpers::LogError(row.failure_prefix, result.error.error());
    UsingCached(row);
    if (!MergeCachedInput(call, true)) return {};
  } else {
    Record(call.details, call.settings, result.success);
  }
  Frame(row.finish_line, call);
  return {};
}

tu::Status CachedMerge(const DispatchRow& row, const VendorCall& call) {
  UsingCached(row);
  MergeCachedInput(call, true);
  return {};
}

// The public suffix lists: a fresh list is fetched when any of the four
// files is missing from the published input files; the outcome is recorded
// also when the run failed, so it is due again next time.
tu::Status SuffixRun(const DispatchRow& row, const VendorCall& call) {
  const fs::path published = tu::GetPaths().PolicyFilesDir(call.policy.Name) / "input-files";
  for (std::string_view name : icanntld::kOutputFiles) {
    if (helpers::FileExists(published / name)) continue;
    if (auto list = icanntld::ListPath(call.policy.ICANNTLD.URL, call.details.Vars.Dir); list)
      (void)helpers::DeleteFile(*list);
    break;
  }
  helpers::Verbose("Checking for updated ICANN TLD list");
  const VendorResult result = RunVendor(row, call);
  Record(call.details, call.settings, result.success);
  return {};
}

// Not due: the four files of the last good run go into the working input
// folder again, so the published files stay; when they are not all kept, the
// list is processed now.
tu::Status SuffixCached(const DispatchRow& row, const VendorCall& call) {
  UsingCached(row);
  if (icanntld::CopyKeptFiles(call.details.Vars.Dir, call.details.Vars.WorkingDirPath)) return {};
  helpers::Info("The {} files are not all kept, processing the list now", row.display);
  return SuffixRun(row, call);
}

// ---- The vendors with a local indicator store --------------------------------

// A vendor's rebuild of its intel file from its store.
using LocalQuery = tu::Status (*)(const VendorCall& call, SqliteDBIntel& db);

// "Query local database": opens Vars.Dir/<name in lower case>.db and rebuilds
// the intel file from it. False when the store cannot be opened (logged).
bool QueryLocalDatabase(const DispatchRow& row, const VendorCall& call, LocalQuery query) {
  std::string file(row.name);
  for (char& ch : file) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto db = OpenIntelDB(fs::path(call.details.Vars.Dir) / (file + ".db"));
  if (!db) {
    helpers::LogError(row.failure_prefix, db.error());
    return false;
  }
  if (auto built = query(call, *db); !built) helpers::LogError(row.failure_prefix, built.error());
  return true;
}

// Run; a vendor that failed (an error, or a download error it logged
// itself) gets its intel file rebuilt from the store and is marked
// unsuccessful with LastRun unchanged, so the next run downloads the same
// window again. A successful run is recorded with the history setting it
// used (and the scoring mode in Details, where the vendor has one).
template <LocalQuery Query, int64_t (*History)(const storage::PolicyCFG&),
          std::string (*Details)(const storage::PolicyCFG&)>
tu::Status StoreRun(const DispatchRow& row, const VendorCall& call) {
  Frame(row.start_line, call);
  const VendorResult result = RunVendor(row, call);
  if (!result.error) {
    UsingCached(row);
    if (!QueryLocalDatabase(row, call, Query)) return {};
  }
  if (!result.error || !result.success) {
    call.details.State.Successful = false;
  } else {
    Record(call.details, call.settings, true);
    call.details.State.Details = Details(call.policy);
    call.details.State.PreviousHistorySetting = History(call.policy);
  }
  Frame(row.finish_line, call);
  return {};
}

// The package bundle: recorded only when the build went through, so a failed
// build is tried again; nothing is cached when not due (the published bundle
// stays).
tu::Status BundleRun(const DispatchRow& row, const VendorCall& call) {
  Frame(row.start_line, call);
  const VendorResult result = RunVendor(row, call);
  if (result.success) Record(call.details, call.settings, true);
  Frame(row.finish_line, call);
  return {};
}

template <LocalQuery Query>
tu::Status StoreCached(const DispatchRow& row, const VendorCall& call) {
  UsingCached(row);
  QueryLocalDatabase(row, call, Query);
  return {};
}

int64_t MandiantHistory(const storage::PolicyCFG& p) {
  return p.MandiantThreatIntel.DownloadHistory;
}
std::string MandiantDetails(const storage::PolicyCFG& p) {
  return p.MandiantThreatIntel.UseThreatScore ? "Threat Score" : "";
}
int64_t OTXHistory(const storage::PolicyCFG& p) {
  return p.OTX.DownloadHistory;
}
int64_t FireEyeHistory(const storage::PolicyCFG& p) {
  return p.FireEye.DownloadHistory;
}
std::string NoDetails(const storage::PolicyCFG&) {
  return "";
}

}  // namespace

const std::vector<DispatchRow>& DispatchTable() {
  static const std::vector<DispatchRow> table = {
      {"Axonius", "Axonius", "querying Axonius:", "** Start Processing Axonius for {} **",
       "** Finished Processing Axonius for {} **", &axonius::ProcessIntegration, &AxoniusRun,
       &CachedMerge},
      {"CrowdStrike", "CrowdStrike",
       "querying CrowdStrike:", "  **** Start Processing CrowdStrike for {} **",
       "**** Finished Processing CrowdStrike for {} **", &crowdstrike::ProcessHosts,
       &crowdstrike::HostsDue, &crowdstrike::HostsNotDue},
      {"CrowdStrikeIndicators", "CrowdStrike Indicators", "Failed to run CrowdStrike Indicators:",
       "  **** Start Processing CrowdStrike Indicators for {} **",
       "  **** Finished Processing CrowdStrike Indicators for {} **",
       &crowdstrike::ProcessIndicators, &RunCopyRecord, &CachedCopy},
      {"CrowdStrikeSuricata", "CrowdStrike Suricata", "failed to run CrowdStrike Suricata:",
       "  **** Start Processing CrowdStrike Suricata for {} **",
       "  **** Finished Processing CrowdStrike Suricata for {} **", &crowdstrike::ProcessSuricata,
       &crowdstrike::SuricataDue, &crowdstrike::SuricataNotDue},
      {"CrowdStrikeYara", "CrowdStrike YARA",
       "failed to run CrowdStrike YARA:", "  **** Start Processing CrowdStrike YARA for {} **",
       "  **** Finished Processing CrowdStrike YARA for {} **", &crowdstrike::ProcessYara,
       &crowdstrike::YaraDue, &crowdstrike::YaraNotDue},
      {"FireEye", "FireEye", "processing FireEye",
       "  **** Start Processing FireEye Threat Intelligence for {} **",
       "  **** Finished Processing FireEye Threat Intelligence Vulns for {} **",
       &fireeye::ProcessIntegration,
       &StoreRun<&fireeye::QueryFireEyeLocalDB, &FireEyeHistory, &NoDetails>,
       &StoreCached<&fireeye::QueryFireEyeLocalDB>},
      {"AlienVaultOTX", "AlienVault OTX",
       "processing OTX subscriptions:", "  **** Start Processing AlienVault OTX for {} **",
       "  **** Finished Processing AlienVault OTX for {} **", &otx::ProcessIntegration,
       &StoreRun<&otx::QueryOTXLocalDB, &OTXHistory, &NoDetails>,
       &StoreCached<&otx::QueryOTXLocalDB>},
      {"MandiantThreatIntel", "Mandiant Threat Intel", "processing Mandiant Threat Intel:",
       "  **** Start Processing Mandiant Threat Intel for {} **",
       "  **** Finished Processing Mandiant Threat Intel for {} **", &mandiant::ProcessIntegration,
       &StoreRun<&mandiant::QueryMandiantLocalDB, &MandiantHistory, &MandiantDetails>,
       &StoreCached<&mandiant::QueryMandiantLocalDB>},
      {"STIXTAXII", "STIX/TAXII Indicators", "failed to run STIX/TAXII Indicators:",
       "  **** Start Processing STIX/TAXII Indicators for {} **",
       "  **** Finished Processing STIX/TAXII Indicators for {} **", &stixtaxii::ProcessIntegration,
       &RunCopyRecord, &CachedCopy},
      {"Analyst1Suricata", "Analyst1 Suricata",
       "Failed to run Analyst1 Suricata:", "  **** Start Processing Analyst1 Suricata for {} **",
       "** Finished Processing Analyst1 Suricata for {} **", &analyst1::ProcessSuricata,
       &RunCopyRecord, &CachedCopy},
      {"Analyst1Yara", "Analyst1 YARA",
       "Failed to run Analyst1 YARA:", "  **** Start Processing Analyst1 YARA for {} **",
       "** Finished Processing Analyst1 YARA for {} **", &analyst1::ProcessYara, &RunCopyRecord,
       &CachedCopy},
      {"Analyst1Indicator", "Analyst1 Indicators", "Failed to run Analyst1 Indicators:",
       "  **** Start Processing Analyst1 Indicators for {} **",
       "** Finished Processing Analyst1 Indicators for {} **", &analyst1::ProcessIndicators,
       &RunCopyRecord, &CachedCopy},
      {"SentinelOne", "SentinelOne", "querying SentinelOne:",
       "** start Processing SentinelOne for {} **", "** Finished Processing SentinelOne for {} **",
       &sentinelone::ProcessIntegration, &RunMergeOrRecord, &CachedMerge},
      {"MSDefender", "MS Defender", "processing MS Defender:",
       "** Start Processing MS Defender for {} **", "** Finished Processing MS Defender for {} **",
       &msdefender::ProcessIntegration, &RunMergeThenRecord, &CachedMerge},
      {"TenableIO", "TenableIO", "query TenableIO:", "**** Start Processing TenableIO for {} **",
       "  **** Finished Processing TenableIO for {} **", &tenableio::ProcessIntegration,
       &RunMergeThenRecord, &CachedMerge},
      {"TenableSC", "Tenable.SC", "query TenableSC:", "  **** Start Processing TenableSC for {} **",
       "  **** Finished Processing TenableSC for {} **", &tenablesc::ProcessIntegration,
       &RunMergeThenRecord, &CachedMerge},
      {"ICANNTLD", "ICANN TLD", "processing icannTLD:", "", "", &icanntld::ProcessIntegration,
       &SuffixRun, &SuffixCached},
      {"PackageManagement", "Package Management", "creating package bundle",
       "  **** Start Processing Package Management for {} **",
       "  **** Finished Package Bundle Creation for policy: {} **", &ProcessPackageManagement,
       &BundleRun, nullptr},
  };
  return table;
}

const DispatchRow* FindDispatch(std::string_view name) {
  for (const DispatchRow& row : DispatchTable())
    if (row.name == name) return &row;
  return nullptr;
}

bool Available(std::string_view name) {
  const DispatchRow* row = FindDispatch(name);
  return row != nullptr && row->run != nullptr && row->when_due != nullptr;
}

bool MergeCachedInput(const VendorCall& call, bool stop_after_failure) {
  const storage::IntegrationVars& v = call.details.Vars;
  const fs::path working_input = tu::GetPaths().PolicyWorkingDir(call.policy.Name) / "input";
  bool all = true;
  const std::pair<const std::string*, const std::string*> files[] = {{&v.FileName, &v.FilePath},
                                                                     {&v.FileName2, &v.FilePath2}};
  for (const auto& [name, path] : files) {
    if (name->empty() || path->empty()) continue;
    auto merged = zeek::CheckForExistingInput(call.policy.Name, *path, working_input / *name);
    if (!merged) {
      helpers::LogError("checking for existing input file:", merged.error());
      all = false;
      if (stop_after_failure) break;
    }
  }
  return all;
}

bool CopyToWorking(const VendorCall& call) {
  const storage::IntegrationVars& v = call.details.Vars;
  if (auto copied = helpers::CopyFile(v.FilePath, v.WorkingFilePath); !copied) {
    helpers::LogError(fmt::format("failed to copy {} to {}", v.FilePath, v.WorkingFilePath),
                      copied.error());
    return false;
  }
  return true;
}

void Record(storage::IntegrationDetails& details, const RunSettings& settings, bool success) {
  details.State.LastRun = settings.now;
  details.State.Details.clear();
  details.State.Successful = success;
}

tu::Status RunPolicyIntegrations(storage::PolicyCFG& policy, const RunSettings& settings) {
  for (storage::IntegrationDetails& details : policy.Integrations) {
    if (!details.Enabled) continue;
    const DispatchRow* row = FindDispatch(details.Name);
    if (row == nullptr || !Available(details.Name)) {
      helpers::Verbose("{} integration is not available in this build", details.Name);
      continue;
    }
    helpers::Verbose("Processing {} integration", details.Name);
    TU_TRY_WRAP("failed to create Integration directory", helpers::MakeDirs(details.Vars.Dir));
    const VendorCall call{policy, details, settings};
    if (IsDue(details.State, details.IntervalHours, settings.now)) {
      TU_TRY(row->when_due(*row, call));
      continue;
    }
    helpers::Info(
        "{}", NotProcessingLine(details.Name, details.IntervalHours, details.State, settings.now));
    if (row->when_not_due != nullptr) TU_TRY(row->when_not_due(*row, call));
  }
  return {};
}

void RunGlobalIntegrations(storage::GlobalConfig& global, const RunSettings& settings) {
  for (storage::GlobalIntegration& integration : global.Integrations) {
    if (!integration.Enabled) continue;
    if (!IsDue(integration.State, integration.IntervalHours, settings.now)) {
      helpers::Info("{}", GlobalNotProcessingLine(integration.Name, integration.IntervalHours));
      continue;
    }
    if (integration.Name != "Maxmind") {
      helpers::Verbose("{} integration is not available in this build", integration.Name);
      continue;
    }
    geoip::MaxmindSettings maxmind;
    maxmind.account_id = global.GeoIP.AccountID;
    maxmind.license_key = global.GeoIP.LicenseKey;
    maxmind.database_directory = global.GeoIP.DatabaseDirectory;
    maxmind.debug = settings.debug;
    maxmind.timeouts = settings.timeouts;
    if (auto updated = geoip::Maxmind(maxmind); !updated) {
      helpers::LogError("failed to process Maxmind", updated.error());
      continue;  // the state stays as it was: the next run tries again
    }
    integration.State.Details.clear();
    integration.State.LastRun = settings.now;
    integration.State.Successful = true;
  }
}

}  // namespace integrations
