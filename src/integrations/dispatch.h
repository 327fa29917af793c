// Running a policy's integrations, and the global ones, by name.
//
// For each row of the policy's Integrations list, in list order: a disabled
// integration is passed over without a word; one whose vendor is not part of
// this build logs one verbose line ("<name> integration is not available in
// this build") and keeps its state. Otherwise the pipeline logs "Processing
// <name> integration" (verbose), creates Vars.Dir (set-group-id, 0775), and
// applies the due rule (due.h): a due integration runs its row's `when_due`
// handler, one that is not due logs the not-processing line and runs
// `when_not_due`. Handlers log their own failures with the row's prefix and
// record the outcome in the row's State; only a failure to create a folder
// the pipeline needs ends the loop (and the policy).
//
// Thread use: the run cycle's thread; one policy at a time.
#pragma once

#include <string_view>
#include <vector>

#include "helpers/download.h"
#include "helpers/error.h"
#include "integrations/client.h"
#include "storage/integration_records.h"
#include "tessarinePackageManager/bundle.h"

namespace storage {
struct GlobalConfig;
struct PolicyCFG;
}  // namespace storage

namespace integrations {

// What a run of the integrations needs from the run cycle.
struct RunSettings {
  storage::Time now{};                 // the run's clock reading; recorded as LastRun
  helpers::DownloadTimeouts timeouts;  // the global download time-outs
  bool debug = false;                  // -d: HTTP traces
  RetryPolicy retry;                   // how the vendors' clients retry; tests shorten it
  // Where a due PackageManagement run reports the bundle it built; null: not wanted.
  tessarinePackageManager::BundleResult* bundle = nullptr;
};

// One call of a vendor: its policy (the vendor reads its own section), the
// policy's row for it (Vars gives the paths to write) and the run's settings.
struct VendorCall {
  const storage::PolicyCFG& policy;
  storage::IntegrationDetails& details;
  const RunSettings& settings;
};

// What a vendor returns: whether it completed, and the error that stopped it.
struct VendorResult {
  bool success = false;
  tu::Status error;
};

// The vendor's ProcessIntegration: writes its result at Vars.FilePath (and
// FilePath2) and reports how it went. Never logs the failure prefix itself.
using VendorRun = VendorResult (*)(const VendorCall& call);

struct DispatchRow;

// What the pipeline does around a vendor run (when due) or instead of it (when
// not due). Returns an error only for a failure that ends the policy.
using Handler = tu::Status (*)(const DispatchRow& row, const VendorCall& call);

// One integration name of the integration table.
struct DispatchRow {
  std::string_view name;            // the table's Name
  std::string_view display;         // after "Using cached data for "
  std::string_view failure_prefix;  // logged before a vendor's error, e.g. "querying SentinelOne:"
  std::string_view start_line;      // INFO when a due run starts ("{}" = policy); empty: none
  std::string_view finish_line;     // INFO when the step reaches its end; empty: none
  VendorRun run = nullptr;          // null: the vendor is not part of this build
  Handler when_due = nullptr;
  Handler when_not_due = nullptr;
};

// Every name of the per-policy integration table, one row each.
const std::vector<DispatchRow>& DispatchTable();
// The row of that name, or nullptr.
const DispatchRow* FindDispatch(std::string_view name);
// Whether the vendor of that name is part of this build.
bool Available(std::string_view name);

// Runs the policy's integrations as described above, changing the rows'
// State in memory (the caller stores them, also after a failure). Errors
// (ending the policy): "failed to create Integration directory: <cause>",
// "failed creating working suricata Directory: <cause>", "failed creating
// working YARA Directory: <cause>".
tu::Status RunPolicyIntegrations(storage::PolicyCFG& policy, const RunSettings& settings);

// Runs each enabled, due global integration: "Maxmind", the GeoIP database
// update (geoip/update.h) with the global `geoip` account, licence key and
// database directory over GeoIP.conf. On success its state records the run
// (Details empty, LastRun the run's time, Successful); a failure is logged
// ("failed to process Maxmind") and leaves the state as it was, so the next
// run tries again. A global integration that is not due logs
// GlobalNotProcessingLine. The caller stores the states afterwards.
void RunGlobalIntegrations(storage::GlobalConfig& global, const RunSettings& settings);

// ---- The cached steps, shared by the handlers ---------------------------------

// "Merge cached input": for the first file (and the second), when its name
// is set, CheckForExistingInput of FilePath into the working input folder
// under the same name; a failure is logged with "checking for existing input
// file:". With `stop_after_failure` the second file is not tried after the
// first failed. Returns whether every tried file merged.
bool MergeCachedInput(const VendorCall& call, bool stop_after_failure);

// "Copy to working": copies Vars.FilePath to Vars.WorkingFilePath; a failure
// is logged ("failed to copy <from> to <to>") and returned as false.
bool CopyToWorking(const VendorCall& call);

// "Record": LastRun = the run's time, Details empty, Successful = `success`.
void Record(storage::IntegrationDetails& details, const RunSettings& settings, bool success);

}  // namespace integrations
