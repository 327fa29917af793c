// What the pipeline does around the CrowdStrike runs: merging cached input
// files and unpacking the rule archives into the policy's working folders.
#include <filesystem>

#include <fmt/format.h>

#include "helpers/archive.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "integrations/crowdstrike/crowdstrike.h"
#include "storage/config_records.h"
#include "zeek/input_files.h"

namespace integrations::crowdstrike {

namespace {

namespace fs = std::filesystem;

// Runs the hosts, Suricata and YARA steps, each in a due and a not-due form. The due handlers run
// the vendor first, then fill the working folder from the files kept on disk even if that run
// failed, so earlier data stays in use. State is recorded after the working files are handled, so
// an early return on a folder error leaves it untouched. The not-due handlers reuse the kept
// files; of these only the Suricata one may call the vendor, when its archive does not unpack.
void Frame(std::string_view line, const VendorCall& call) {
  // An empty line prints nothing. The text is known only at run time, hence fmt::runtime, and a
  // malformed one throws instead of failing to build.
  if (!line.empty()) helpers::Info("{}", fmt::format(fmt::runtime(line), call.policy.Name));
}

VendorResult RunVendor(const DispatchRow& row, const VendorCall& call) {
  VendorResult result = row.run(call);
  // The error member is a status, so it tests false when the run failed; error.error() may be read
  // only in that case.
  if (!result.error) helpers::LogError(row.failure_prefix, result.error.error());
  return result;
}

// Merges the cached files of the enabled kinds into the working input folder.
void MergeEnabled(const VendorCall& call) {
  const storage::CrowdStrikeConfiguration& config = call.policy.CrowdStrike;
  const storage::IntegrationVars& v = call.details.Vars;
  const fs::path working_input = tu::GetPaths().PolicyWorkingDir(call.policy.Name) / "input";
  // The first name and path pair belongs to hosts, the second to CVEs; swapping them would merge a
  // file under the wrong switch.
  const std::tuple<bool, const std::string*, const std::string*> files[] = {
      {config.HostsEnabled, &v.FileName, &v.FilePath},
      {config.CVEEnabled, &v.FileName2, &v.FilePath2}};
  for (const auto& [enabled, name, path] : files) {
    // An empty name would make the target the input folder itself.
    if (!enabled || name->empty() || path->empty()) continue;
    auto merged = zeek::CheckForExistingInput(call.policy.Name, *path, working_input / *name);
    // A failed merge is only logged, so trouble with the hosts file does not hold back the CVE
    // file.
    if (!merged) helpers::LogError("checking for existing input file:", merged.error());
  }
}

fs::path Archive(const VendorCall& call, std::string_view suffix) {
  // The suffix is appended to the string, not joined as a path element; this must stay the same
  // path that RunFeed writes.
  return call.details.Vars.FilePath + std::string(suffix);
}

// Unpacks the kept archive into the working folder, all or nothing.
tu::Status Unpack(const VendorCall& call, std::string_view suffix) {
  const fs::path archive = Archive(call, suffix);
  auto placed = helpers::CopyExtractedRules(call.details.Vars.WorkingDirPath, archive,
                                            archive.filename().string());
  if (!placed) return std::unexpected(placed.error());
  return {};
}

// Unpacks the Suricata archive; one that does not unpack is deleted and
// downloaded again. Returns the outcome of the recovery run, when one ran.
std::optional<bool> UnpackOrRecover(const DispatchRow& row, const VendorCall& call) {
  // No value means the kept archive unpacked at once and the vendor was not run again, which
  // callers must tell apart from false.
  if (Unpack(call, kSuricataSuffix)) return std::nullopt;
  helpers::Info("ungzipping {}.tar.gz, removing file and attempting to download again",
                call.details.Vars.FilePath);
  (void)helpers::DeleteFile(Archive(call, kSuricataSuffix));
  // The archive has to be deleted before this run: with it gone RunFeed sends no
  // If-Modified-Since, whereas a 304 would bring the same broken archive back.
  const VendorResult again = RunVendor(row, call);
  if (again.success) {
    // The fresh archive gets one attempt. If it does not unpack either, the outcome is false
    // although the download succeeded.
    if (auto unpacked = Unpack(call, kSuricataSuffix); !unpacked) {
      helpers::LogError(row.failure_prefix, unpacked.error());
      return false;
    }
  }
  return again.success;
}

// Creates the working YARA folder and unpacks the kept archive into it; a
// failed unpack is logged and the step goes on.
tu::Status UnpackYara(const VendorCall& call) {
  TU_TRY_WRAP("failed creating working YARA Directory",
              helpers::MakeDirs(call.details.Vars.WorkingDirPath));
  // Unlike the Suricata path, a YARA archive that does not unpack is neither deleted nor
  // downloaded again here.
  if (auto unpacked = Unpack(call, kYaraSuffix); !unpacked)
    helpers::LogError(
        fmt::format("failed to unzip {} and copy to {} directory",
                    Archive(call, kYaraSuffix).string(), call.details.Vars.WorkingDirPath),
        unpacked.error());
  return {};
}

}  // namespace

tu::Status HostsDue(const DispatchRow& row, const VendorCall& call) {
  Frame(row.start_line, call);
  const VendorResult result = RunVendor(row, call);
  if (!result.error) {
    helpers::Info("Using cached data for {}", row.display);
    MergeEnabled(call);
    // After a failed run with CVEs enabled the state is left alone, LastRun included; with CVEs
    // off the run is recorded as failed at the current time.
    if (!call.policy.CrowdStrike.CVEEnabled) Record(call.details, call.settings, false);
  } else {
    Record(call.details, call.settings, result.success);
  }
  Frame(row.finish_line, call);
  return {};
}

// Nothing is recorded, so the interval still counts from the last recorded run.
tu::Status HostsNotDue(const DispatchRow& row, const VendorCall& call) {
  helpers::Info("Using cached data for {}", row.display);
  MergeEnabled(call);
  return {};
}

tu::Status SuricataDue(const DispatchRow& row, const VendorCall& call) {
  Frame(row.start_line, call);
  bool success = RunVendor(row, call).success;
  // Needed even after a failed download, since the archive from an earlier run is still unpacked
  // below.
  TU_TRY_WRAP("failed creating working suricata Directory",
              helpers::MakeDirs(call.details.Vars.WorkingDirPath));
  // A recovery run overrides the first result. If the download failed but the old archive unpacks,
  // there is no recovery value and success stays false; if a 304 kept a broken archive and the
  // second download unpacks, it is true.
  if (std::optional<bool> recovered = UnpackOrRecover(row, call)) success = *recovered;
  Record(call.details, call.settings, success);
  Frame(row.finish_line, call);
  return {};
}

tu::Status SuricataNotDue(const DispatchRow& row, const VendorCall& call) {
  helpers::Info("Using cached data for {}", row.display);
  TU_TRY_WRAP("failed creating working suricata Directory",
              helpers::MakeDirs(call.details.Vars.WorkingDirPath));
  const std::optional<bool> recovered = UnpackOrRecover(row, call);
  Record(call.details, call.settings, recovered.value_or(false));
  return {};
}

tu::Status YaraDue(const DispatchRow& row, const VendorCall& call) {
  Frame(row.start_line, call);
  const VendorResult result = RunVendor(row, call);
  // Only a folder that cannot be created ends the step here, before the state is recorded.
  TU_TRY(UnpackYara(call));
  // Reflects the download alone; a failed unpack was logged but does not change it.
  Record(call.details, call.settings, result.success);
  Frame(row.finish_line, call);
  return {};
}

tu::Status YaraNotDue(const DispatchRow& row, const VendorCall& call) {
  helpers::Info("Using cached data for {}", row.display);
  TU_TRY(UnpackYara(call));
  return {};
}

}  // namespace integrations::crowdstrike
