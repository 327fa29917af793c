// Deployment of a run's results: every policy is processed in turn, its
// integration states are stored, and each new output whose push switch is on
// is pushed to the sensors the policy lists, group by group of content kinds
// (package bundle, intel, Suricata files, input files: the tables of
// app/outputs.h, which also hold every line written for a kind), at most
// parallel_push_limit sensors at a time. Each group of pushes is waited for
// before the next group starts.
//
// One sensor's failure affects only that sensor and that file: it is logged
// with the sensor's name and the other sensors and kinds go on. At the end of
// each policy a deployment summary gives one line per sensor and kind:
// pushed, failed (with the reason) or skipped (with why).
//
// A policy with a `zarvex` section first hands its new outputs to that
// management server (DeployZarvexPolicy); sensors marked `zarvex` are then
// skipped by the direct pushes with a line saying so. Before the pushes,
// new YARA, intel and rule-set files get presigned links in knowledge-base
// cards when the policy asks for them (app/presigned_cards.h).
//
// Thread use: called on the run cycle's thread; the pushes of one kind run on
// worker threads that share only read-only data. Policies are deployed one
// after another.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/run_context.h"
#include "helpers/error.h"
#include "pushContent/sensor.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"

namespace app {

class RunStatus;  // app/run_status.h

// What deployment needs from the run, read once at its start and passed down.
struct DeploySettings {
  pushContent::PushSettings push;
  // Sensors pushed to at once; negative: no limit. Zero is not usable and is
  // read as 1 (with a warning) by DeploySettingsFromRun.
  int64_t parallel_push_limit = 10;
  // -b: the package bundle is the only kind pushed.
  bool force_build = false;
  // Where the run's policies, their pipelines' outcomes and the deployment
  // summary entries (with the deliveries of pushes) are recorded, on the
  // calling thread; none: not recorded. The forms below that take only a
  // RunContext record into a RunStatus of their own and write the run status
  // files at the end (app/run_status.h).
  RunStatus* status = nullptr;
};

// The settings of the run `ctx`: -d, -v, the global upload_wait_seconds and
// parallel_push_limit, the download time-outs for API sensors and the
// process runner. A limit of 0 logs a warning and becomes 1.
DeploySettings DeploySettingsFromRun(const RunContext& ctx);

// Runs task(0) .. task(count - 1), starting them in index order with at most
// `limit` running at once (all at once when `limit` is negative; 0 counts as
// 1), and returns when all have ended. An exception escaping a task is
// logged and ends only that task.
void RunPushGroup(size_t count, int64_t limit, const std::function<void(size_t)>& task);

// Processes and deploys the named policies (all when `names` is empty), in
// order. A failing policy pipeline is logged ("failed to process policy:
// <name> <cause>") and the outputs it published before failing are still
// pushed; a failure to store the integration states is logged and deployment
// goes on. Error: "failed to get Policies: <cause>" when the policies cannot
// be read. The pipelines run with `ctx`; the first form reads the push
// settings with DeploySettingsFromRun(ctx), records the run and writes the
// run status files at its end (app/run_status.h; mode "run").
tu::Status ProcessandDeployPolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names, const RunContext& ctx);
tu::Status ProcessandDeployPolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names, const RunContext& ctx,
                                    const DeploySettings& settings);

// Delivery through the policy's Zarvex management server, before the pushes
// to listed sensors. Without `ip`, `username` or any password it logs "No
// Zarvex details for policy: <name>" and sends nothing. Otherwise it logs in
// (empty sensor, Suricata and intel policy names take the policy's name),
// reads the sensor policy, the server version (which sets the client's
// switches, pushContent/zarvex/zarvex.h), the Suricata policy and the
// connected managed sensors, then pushes what is new and switched on, in
// this order: the package bundle (to the server; signed bundles through the
// server to each managed sensor), and, except with -b, the YARA source, input
// files as file sources (servers with the input framework), the Suricata
// files with the policy update, the intel file (to the intel or sensor
// policy, else through the server to each managed sensor) and the input
// files through the server to each managed sensor. Pushes to managed
// sensors run at most parallel_push_limit at once.
//
// Errors end the Zarvex part only: "getting Bearer Token: ...", "getting
// Sensor Policy ID: ...", "getting Sensor Policy Details: ...", "getting
// Zarvex version: ...", "getting Suricata Policy ID: ...", "getting Zarvex
// sensors: ...", "updating Zarvex Policy, ...", "getting Intel Policy IDs:
// ...". A failed push of one kind is logged and the later kinds follow.
tu::Status DeployZarvexPolicy(const storage::PolicyCFG& policy, const storage::BuildResult& result,
                              const DeploySettings& settings);

// Pushes the new outputs of `result` to the sensors the policy lists (see
// above), then logs the deployment summary. Every push failure is logged
// where it happens; the status is always success.
tu::Status DeployPolicy(const storage::PolicyCFG& policy, const storage::BuildResult& result,
                        const DeploySettings& settings);

// What is already published for the policy (the kinds of app/outputs.h that
// -f pushes), every existing file marked new:
// the input files of files/P/input-files (statefile.json excepted),
// files/P/intel-files/intel.dat, files/P/suricata-rulesets/suricata.rules,
// the four Suricata configuration files of configs/P, and the package bundle
// (files/P/package-bundle/<bundle_name> when package management is enabled,
// else configs/P/local-bundle/<bundle_name>). The YARA file is not included.
// Error: "failed listing Published Input files: <cause>".
tu::Result<storage::BuildResult> PublishedResult(const storage::PolicyCFG& policy);

// -f: pushes what is already published for each named policy, in order,
// without processing. A policy whose push switches (input, intel, suricata,
// suricata_configs, package_bundle) are all off logs "Push content is not
// enabled for <name>" and ends the operation. Errors: "failed to get
// policies: <cause>", "failed listing Published Input files: <cause>". The
// first form reads its settings with DeploySettingsFromRun(ctx) and writes
// the run status files at the end (mode "force push").
tu::Status ForceDeployPolicy(storage::ManagePolicy& db, const std::vector<std::string>& names,
                             const RunContext& ctx);
tu::Status ForceDeployPolicy(storage::ManagePolicy& db, const std::vector<std::string>& names,
                             const DeploySettings& settings);

// -b: for each named policy, in order, builds (forced) and pushes only its
// package bundle. The bundle pushed is, the later found winning:
// global/global-bundle/<bundle_name>, configs/P/local-bundle/<bundle_name>
// (the folder is created first), and the bundle built now when the policy's
// PackageManagement integration is enabled (a failed build is logged with
// "creating package bundle" and pushes no new bundle from it). With no bundle:
// "No package bundle to push.  Make sure a global bundle or local bundle
// exists or Package Management is enabled" and the operation ends; with the
// policy's package_bundle switch off: "Push Package Bundle is disabled for
// <name>" and the operation ends. Errors: "failed to get policies: <cause>",
// "creating directory: <cause>". The first form reads its settings with
// DeploySettingsFromRun(ctx) and writes the run status files at the end
// (mode "force build").
tu::Status ForceBuildPackage(storage::ManagePolicy& db, const std::vector<std::string>& names,
                             const RunContext& ctx);
tu::Status ForceBuildPackage(storage::ManagePolicy& db, const std::vector<std::string>& names,
                             const RunContext& ctx, const DeploySettings& settings);

}  // namespace app
