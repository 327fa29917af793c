/*
 * Delivers policy content to sensors in three ways: process and push, push what is already
 * published, or build and push just the package bundle. Each way loads the policies, obtains a
 * BuildResult and hands it to DeployZarvexPolicy and then to DeployPolicy. There a
 * PolicyDeployment goes through the output groups and RunPushGroup runs one task per directly
 * managed sensor. The tasks note outcomes in a shared Summary, one slot per sensor, which is read
 * only after their threads have joined. A RunStatus, when the settings carry one, receives those
 * records between the begin and end set by StatusScope.
 */
#include "app/deploy.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/global_config.h"
#include "app/outputs.h"
#include "app/policy_pipeline.h"
#include "app/presigned_cards.h"
#include "app/run_status.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "integrations/package_bundle.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// ---- The deployment summary ---------------------------------------------------

enum class Outcome { Pushed, Failed, Skipped };

using Deliveries = std::vector<std::pair<std::string, pushContent::Delivery>>;

// The outcome of one kind of content on one sensor. The sensor is held as an index, so Log and
// Records must be given the same policy the Summary was sized for.
struct SummaryEntry {
  size_t sensor = 0;  // index in the policy's sensor list
  std::string kind;   // as the summary line shows it ("input files (2)")
  Outcome outcome = Outcome::Pushed;
  std::string detail;  // the reason of a failure or a skip
  std::string base;    // the kind's label without the file count
  Deliveries files;    // what the pushes delivered (base name, delivery)
  // Set by Add when the outcome is recorded, which is after the push and not at its start.
  WallTime time{};
};

// Entries recorded by the push tasks of one policy; each task writes only its
// own sensor's slot, so slots need no lock.
class Summary {
 public:
  // The outer vector is never resized after this. Tasks can therefore append to different slots at
  // the same time without moving each other's data.
  explicit Summary(size_t sensors) : slots_(sensors) {}

  void Pushed(size_t sensor, std::string kind, std::string base = {}, Deliveries files = {}) {
    Add(sensor, std::move(kind), Outcome::Pushed, {}, std::move(base), std::move(files));
  }
  void Failed(size_t sensor, std::string kind, std::string reason, std::string base = {},
              Deliveries files = {}) {
    Add(sensor, std::move(kind), Outcome::Failed, std::move(reason), std::move(base),
        std::move(files));
  }
  void Skipped(size_t sensor, std::string kind, std::string why, std::string base = {}) {
    Add(sensor, std::move(kind), Outcome::Skipped, std::move(why), std::move(base), {});
  }
  void Record(size_t sensor, std::string kind, const tu::Status& st, std::string base = {},
              Deliveries files = {}) {
    // A failure keeps its deliveries too, as some files of the kind may have arrived before
    // another failed.
    if (st)
      Pushed(sensor, std::move(kind), std::move(base), std::move(files));
    else
      Failed(sensor, std::move(kind), st.error().What(), std::move(base), std::move(files));
  }

  // One line per sensor (in list order) and kind (in push order).
  void Log(const storage::PolicyCFG& policy) const {
    // Reads the slots without a lock, so it may run only once all push tasks have ended; Run calls
    // it after the last group.
    helpers::Info("  **** Deployment summary for policy: {} **", policy.Name);
    size_t lines = 0;
    for (const auto& slot : slots_) {
      for (const SummaryEntry& e : slot) {
        const std::string& sensor = policy.Sensors[e.sensor].Name;
        ++lines;
        switch (e.outcome) {
          case Outcome::Pushed:
            helpers::Info("Deployment summary: sensor {}: {}: pushed", sensor, e.kind);
            break;
          case Outcome::Failed:
            helpers::Warning("Deployment summary: sensor {}: {}: FAILED: {}", sensor, e.kind,
                             e.detail);
            break;
          case Outcome::Skipped:
            helpers::Info("Deployment summary: sensor {}: {}: skipped ({})", sensor, e.kind,
                          e.detail);
            break;
        }
      }
    }
    // Nothing was recorded at all: no kind was switched on with new files. A skipped sensor counts
    // as a line and suppresses this message.
    if (lines == 0) helpers::Info("Deployment summary: no new content for any sensor");
  }

  // The entries as the run status records them, in the order of Log.
  std::vector<PushRecord> Records(const storage::PolicyCFG& policy) const {
    std::vector<PushRecord> out;
    for (const auto& slot : slots_) {
      for (const SummaryEntry& e : slot) {
        PushRecord r;
        r.sensor = policy.Sensors[e.sensor].Name;
        // Uses the label without the file count, so that the record's kind stays the same from run
        // to run: "input files (2)" is recorded as "input files". An entry without a base label
        // keeps its full one.
        r.kind = e.base.empty() ? e.kind : e.base;
        r.time = e.time;
        r.files = e.files;
        switch (e.outcome) {
          case Outcome::Pushed:
            r.outcome = PushRecord::Outcome::Pushed;
            r.summary = "pushed";
            break;
          case Outcome::Failed:
            r.outcome = PushRecord::Outcome::Failed;
            r.summary = "FAILED: " + e.detail;
            break;
          case Outcome::Skipped:
            r.outcome = PushRecord::Outcome::Skipped;
            r.summary = "skipped (" + e.detail + ")";
            break;
        }
        out.push_back(std::move(r));
      }
    }
    return out;
  }

 private:
  void Add(size_t sensor, std::string kind, Outcome outcome, std::string detail, std::string base,
           Deliveries files) {
    // `sensor` indexes without a bounds check; callers pass positions in the policy's own sensor
    // list, whose size gave the number of slots.
    slots_[sensor].push_back({sensor, std::move(kind), outcome, std::move(detail), std::move(base),
                              std::move(files), std::chrono::system_clock::now()});
  }

  std::vector<std::vector<SummaryEntry>> slots_;
};

constexpr std::string_view kZarvexSkip =
    "skipping - Zarvex managed sensors no longer need to be listed in the inventory";

// The pushes of one policy and result to its listed sensors.
class PolicyDeployment {
 public:
  // Keeps references to all three arguments, so they must outlive the object. DeployPolicy meets
  // this by running a temporary within one statement.
  PolicyDeployment(const storage::PolicyCFG& policy, const storage::BuildResult& result,
                   const DeploySettings& settings)
      : policy_(policy), result_(result), settings_(settings), summary_(policy.Sensors.size()) {}

  void Run() {
    const std::string& name = policy_.Name;
    helpers::Info("  **** Start deploying to non-Zarvex managed sensors for policy: {} **", name);
    for (const OutputGroupInfo& group : OutputGroups()) {
      // In a force build, groups not marked for it are passed over without a log line or a summary
      // entry.
      if (settings_.force_build && !group.pushed_in_force_build) continue;
      PushGroup(group);
    }
    helpers::Info("  **** Finished deploying for policy: {} **", name);
    summary_.Log(policy_);
    // Handed over after every group has finished, so the run status sees this policy's pushes in
    // one piece.
    if (settings_.status != nullptr) settings_.status->Pushes(name, summary_.Records(policy_));
  }

 private:
  // One group: a task per sensor in list order, at most the push limit at
  // once. Zarvex-managed sensors get no task, only the skipping line (and,
  // for each kind in `kinds`, a summary entry).
  void Group(const std::vector<std::pair<std::string, std::string>>& kinds,
             const std::function<void(size_t, const storage::SensorCFG&)>& push) {
    // Maps task numbers to sensor positions. With sensors 0 and 2 direct and 1 Zarvex managed it
    // holds {0, 2}, so task 1 pushes to sensor 2 and records in slot 2.
    std::vector<size_t> direct;
    for (size_t i = 0; i < policy_.Sensors.size(); ++i) {
      if (policy_.Sensors[i].Zarvex) {
        helpers::Info("{}", kZarvexSkip);
        // Written on the calling thread before any push task starts, so these entries cannot
        // collide with those of the tasks.
        for (const auto& [kind, base] : kinds) summary_.Skipped(i, kind, "Zarvex managed", base);
      } else {
        direct.push_back(i);
      }
    }
    // Returns only when all tasks are done; until then the lambda's references to `direct` and
    // `push` must stay valid.
    RunPushGroup(direct.size(), settings_.parallel_push_limit,
                 [&](size_t n) { push(direct[n], policy_.Sensors[direct[n]]); });
  }

  // A new implementation object for the pushes of one task; a sensor of
  // unknown type gets the no-op sensor, which logs its warning.
  std::unique_ptr<pushContent::Sensor> Make(const storage::SensorCFG& sensor) {
    return pushContent::NewSensor(sensor, settings_.push);
  }

  // Records the outcome of a push; one that went to the no-op sensor of an
  // unknown type counts as skipped, so the summary never claims a delivery.
  void Record(size_t i, const storage::SensorCFG& sensor, std::string kind, const tu::Status& st,
              std::string base, Deliveries files) {
    // Only a success is turned into a skip; a failed status keeps its error and is recorded as a
    // failure below.
    if (st && !pushContent::IsKnownSensorType(sensor.Type)) {
      summary_.Skipped(i, std::move(kind), fmt::format("unknown sensor type \"{}\"", sensor.Type),
                       std::move(base));
      return;
    }
    summary_.Record(i, std::move(kind), st, std::move(base), std::move(files));
  }

  // One group of the table: its kinds whose push switch is on, pushed to
  // each listed sensor in one task per sensor.
  void PushGroup(const OutputGroupInfo& group) {
    const std::string& name = policy_.Name;
    // Holds pointers into the OutputKinds() table, which must therefore outlive the call.
    std::vector<const OutputKindInfo*> kinds;
    for (const OutputKindInfo& k : OutputKinds()) {
      // push_switch is a pointer to a member, so each table row names the policy switch it obeys
      // and a new kind needs no new branch here.
      if (k.group == group.group && policy_.PushContent.*k.push_switch) kinds.push_back(&k);
    }
    if (kinds.empty()) return;
    // Two ways to report "not new". Without the flag each such kind is logged once here, and a
    // group with nothing new ends before its start line. With it the tasks run regardless, and
    // each sensor's task logs the line itself.
    if (!group.not_new_per_sensor) {
      bool any_new = false;
      for (const OutputKindInfo* k : kinds) {
        if (result_.IsNew(k->kind)) {
          any_new = true;
        } else {
          helpers::Info("{}", FormatLine(k->not_new_line, name));
        }
      }
      if (!any_new) return;
    }
    helpers::Info("{}", FormatLine(group.start_line, name));

    // The new files of each kind with its summary label ("input files (2)"),
    // and the labels of the kinds Zarvex-managed sensors are reported as
    // skipping: those with something new.
    std::vector<std::vector<std::string>> files(kinds.size());
    // files, labels and kinds run in parallel: position n means the same kind in all three.
    std::vector<std::string> labels(kinds.size());
    std::vector<std::pair<std::string, std::string>> skipped_kinds;  // (label, base label)
    for (size_t n = 0; n < kinds.size(); ++n) {
      const OutputKindInfo& k = *kinds[n];
      files[n] = result_.NewPaths(k.kind);
      labels[n] =
          k.several ? fmt::format("{} ({})", k.label, files[n].size()) : std::string(k.label);
      // A kind without new files gets no skip entry for Zarvex-managed sensors, as nothing was
      // withheld from them.
      if (files[n].empty()) continue;
      skipped_kinds.emplace_back(labels[n], k.label);
      if (settings_.push.verbose && !k.verbose_list_line.empty()) {
        // Flushed at once, so that the blank line cannot appear after the verbose line that
        // follows it.
        std::fputs("\n", stdout);
        std::fflush(stdout);
        helpers::Verbose("{}", FormatLine(k.verbose_list_line, name, {},
                                          fmt::format("{}", fmt::join(files[n], " "))));
      }
    }

    // This body runs on several threads at once. It captures by reference but only reads the
    // shared vectors; what it changes is local or in the slot of sensor i. Keep it that way when
    // adding state.
    Group(skipped_kinds, [&](size_t i, const storage::SensorCFG& sensor) {
      // One implementation object for the task's pushes, made at the first,
      // from a copy that carries package_management.signed (read only by the
      // bundle push).
      storage::SensorCFG copy = sensor;
      copy.SignedBundle = policy_.PackageManagement.Signed;
      std::unique_ptr<pushContent::Sensor> impl;
      for (size_t n = 0; n < kinds.size(); ++n) {
        const OutputKindInfo& k = *kinds[n];
        if (files[n].empty()) {
          if (group.not_new_per_sensor) helpers::Info("{}", FormatLine(k.not_new_line, name));
          continue;
        }
        // sensor_switch is the sensor's own switch for this kind, on top of the policy-wide one
        // checked earlier. Switched-off content is recorded as skipped, so the summary shows why
        // it did not go out.
        if (!(sensor.*k.sensor_switch)) {
          summary_.Skipped(i, labels[n],
                           fmt::format("sensor's {} switch is off", k.sensor_switch_key),
                           std::string(k.label));
          continue;
        }
        if (!k.push_line.empty()) helpers::Info("{}", FormatLine(k.push_line, name, sensor.Name));
        if (!impl) impl = Make(copy);
        size_t failed = 0;
        tu::Status first_failure;
        Deliveries delivered;
        for (const std::string& path : files[n]) {
          tu::Status st = ((*impl).*k.push)(path);
          if (st) {
            // One object serves all pushes of the task, so the delivery is read right after its
            // own push, before the next one starts.
            delivered.emplace_back(fs::path(path).filename().string(), impl->LastDelivery());
            continue;
          }
          helpers::LogError(FormatLine(k.failure_line, name, sensor.Name), st.error());
          // Later files are still tried after a failure. Each error is logged, but only the first
          // is kept for the summary.
          if (failed++ == 0) first_failure = st;
        }
        // A kind with a single file reports its own error, and a full success reports the
        // untouched first_failure, which is still a success. Only kinds with several files reach
        // the other branch: one failure among three reads "1 of 3 files failed; first: ...", and
        // the files that arrived are still listed.
        if (!k.several || failed == 0) {
          Record(i, sensor, labels[n], first_failure, std::string(k.label), std::move(delivered));
        } else {
          summary_.Failed(i, labels[n],
                          fmt::format("{} of {} files failed; first: {}", failed, files[n].size(),
                                      first_failure.error().What()),
                          std::string(k.label), std::move(delivered));
        }
      }
    });
    // The push threads have joined by now, so no push of this group can follow its finish line.
    helpers::Info("{}", FormatLine(group.finish_line, name));
  }

  const storage::PolicyCFG& policy_;
  const storage::BuildResult& result_;
  const DeploySettings& settings_;
  Summary summary_;
};

// The record of one policy in the run status (when the settings carry one):
// begun at construction, ended when the scope ends.
class StatusScope {
 public:
  StatusScope(const DeploySettings& settings, const storage::PolicyCFG& policy)
      : status_(settings.status), name_(policy.Name) {
    // The status is optional and not owned; each method tests for null, so callers can use the
    // scope without asking whether a status is kept.
    if (status_ != nullptr) status_->Begin(policy, std::chrono::system_clock::now());
  }
  // Runs on every way out of the scope, so the `continue` and early `return` paths of the loops
  // below also close the record.
  ~StatusScope() {
    if (status_ != nullptr) status_->End(name_, std::chrono::system_clock::now());
  }
  // A copy would end the same policy's record twice.
  StatusScope(const StatusScope&) = delete;
  StatusScope& operator=(const StatusScope&) = delete;

  void Processed(const storage::PolicyCFG& policy, const tu::Status& pipeline) {
    if (status_ != nullptr) status_->Processed(policy, pipeline);
  }
  // A failed step of deployment outside the per-sensor pushes.
  void Failed(std::string_view what, const tu::Status& st) {
    // Successful statuses are ignored, so callers can pass every result without testing it first.
    if (status_ != nullptr && !st)
      status_->Failed(name_, fmt::format("{}: {}", what, st.error().What()));
  }

 private:
  RunStatus* status_;
  std::string name_;
};

// The stored policies called `names` (all of them when empty), their load
// notices logged.
tu::Result<std::vector<storage::PolicyCFG>> GetPolicies(storage::ManagePolicy& db,
                                                        const std::vector<std::string>& names) {
  // Left unset for an empty list, so that no names means no filter rather than a filter that
  // matches nothing.
  std::optional<std::vector<std::string>> wanted;
  if (!names.empty()) wanted = names;
  storage::Notices notices;
  auto policies = db.Get(wanted, notices);
  // Logged before the result is looked at, so notices appear even when loading failed.
  storage::LogNotices(notices);
  return policies;
}

}  // namespace

DeploySettings DeploySettingsFromRun(const RunContext& ctx) {
  const ProcessSettings& process = ctx.settings;
  DeploySettings s;
  s.push.debug = ctx.debug;
  s.push.verbose = ctx.verbose;
  s.push.http_timeouts = ctx.DownloadTimeouts();
  s.push.runner = ctx.runner;
  s.push.upload_wait_seconds = process.sensor_timeouts.UploadWaitSec;
  s.parallel_push_limit = process.parallel_push_limit;
  // Only 0 is changed here. A negative limit goes through as it is and means one thread per sensor
  // in RunPushGroup.
  if (s.parallel_push_limit == 0) {
    helpers::Warning("parallel_push_limit 0 is not usable; pushing to one sensor at a time");
    s.parallel_push_limit = 1;
  }
  return s;
}

namespace {

// Runs `body` with the run's delivery settings recording into a run status
// of `mode`, then writes the status (a failure to write is only a warning).
template <class Body>
tu::Status WithRunStatus(const char* mode, const RunContext& ctx, Body&& body) {
  RunStatus status(mode);
  DeploySettings settings = DeploySettingsFromRun(ctx);
  // Points at a local of this function, so neither `body` nor anything it starts may keep the
  // settings after returning.
  settings.status = &status;
  tu::Status st = body(settings);
  // Comes after `body` whether it succeeded or failed, so a run that failed early leaves a status
  // as well.
  WriteRunStatusOrWarn(status);
  return st;
}

}  // namespace

void RunPushGroup(size_t count, int64_t limit, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  // One worker per task unless a limit applies. For 5 tasks, limit 2 gives 2 workers, limit 0 is
  // raised to 1, limit 10 is cut to 5 and limit -1 leaves 5.
  size_t workers = count;
  if (limit >= 0)
    workers = std::min<size_t>(count, static_cast<size_t>(std::max<int64_t>(1, limit)));
  // Hands out each index once, in rising order, to whichever worker is free. Each worker stops at
  // its first index past the end, so 3 tasks on 2 workers leave the counter at 5.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) {
      // An exception leaving a thread function would end the process. Caught inside the loop, it
      // costs that one task, and the worker goes on to the next index.
      try {
        task(i);
      } catch (const std::exception& e) {
        helpers::Error("push task failed: {}", e.what());
      } catch (...) {
        helpers::Error("push task failed");
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
  // The threads use locals of this function by reference, so it must not return before all have
  // joined. The joins also make the tasks' results visible to the caller.
  for (auto& t : threads) t.join();
}

tu::Status DeployPolicy(const storage::PolicyCFG& policy, const storage::BuildResult& result,
                        const DeploySettings& settings) {
  // Push failures do not come back in the status, which is a success on both paths; they are found
  // in the log, the summary and the run status.
  if (policy.Sensors.empty()) return {};
  PolicyDeployment(policy, result, settings).Run();
  return {};
}

tu::Status ProcessandDeployPolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names, const RunContext& ctx) {
  // Sets up a run status and passes on to the overload that takes the settings.
  return WithRunStatus("run", ctx, [&](const DeploySettings& settings) {
    return ProcessandDeployPolicies(db, names, ctx, settings);
  });
}

tu::Status ProcessandDeployPolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names, const RunContext& ctx,
                                    const DeploySettings& settings) {
  auto policies = GetPolicies(db, names);
  if (!policies) return tu::Wrap("failed to get Policies", policies.error());

  for (storage::PolicyCFG& policy : *policies) {
    const std::string& name = policy.Name;
    helpers::Info("  **** Start Process and Deploy for policy: {} **", name);
    // Opened before processing, so the recorded time span covers both the processing and the
    // pushes.
    StatusScope recorded(settings, policy);
    // A failed status does not end the turn of this policy: the error is recorded and logged, and
    // whatever the result holds is still published and pushed.
    PolicyOutcome outcome = ProcessPolicy(policy, ctx);
    recorded.Processed(policy, outcome.status);
    if (!outcome.status)
      helpers::LogError(fmt::format("failed to process policy: {}", name), outcome.status.error());
    // The states are saved and the links published ahead of the push switch test, so a policy that
    // pushes nothing gets both as well.
    helpers::LogError(fmt::format("saving integration states for policy {}:", name),
                      db.SaveStates(policy));
    PublishPresignedLinks(policy, outcome.result, ctx);
    if (!AnyPushEnabled(policy.PushContent)) {
      helpers::Info("Push content is not enabled for {}", name);
      continue;
    }
    // Its failure is logged and recorded but does not keep the directly managed sensors from
    // getting their content.
    const tu::Status zarvex = DeployZarvexPolicy(policy, outcome.result, settings);
    helpers::LogError(fmt::format("deploying Zarvex policy content for {}", name), zarvex);
    recorded.Failed("Zarvex server", zarvex);
    helpers::LogError(fmt::format("deploying non-Zarvex policy content for {}", name),
                      DeployPolicy(policy, outcome.result, settings));
    helpers::Info("  **** Finished Process and Deploy for policy: {} **", name);
  }
  return {};
}

tu::Result<storage::BuildResult> PublishedResult(const storage::PolicyCFG& policy) {
  const tu::Paths& paths = tu::GetPaths();
  const std::string& name = policy.Name;
  const fs::path files = paths.PolicyFilesDir(name);
  const fs::path configs = paths.PolicyConfigDir(name);
  storage::BuildResult r;
  r.PolicyName = name;

  // The listed folders first: a listing failure ends the whole operation.
  for (const OutputKindInfo& k : OutputKinds()) {
    // Only kinds kept as a folder of files are listed here; the second loop covers those with one
    // file each.
    if (!k.force_pushed || k.origin != OutputOrigin::InputFolder) continue;
    const fs::path dir = files / k.published;
    auto listed = helpers::ListFiles(dir);
    if (!listed) return tu::Wrap("failed listing Published Input files", listed.error());
    for (const auto& entry : *listed) {
      // The folder also holds a state file, which is not content for sensors. The rest is added as
      // new, because a forced push sends what exists, changed or not.
      if (entry != kInputStateFile) r.Add(k.kind, (dir / entry).string(), true);
    }
  }

  for (const OutputKindInfo& k : OutputKinds()) {
    if (!k.force_pushed) continue;
    fs::path path;
    switch (k.origin) {
      case OutputOrigin::InputFolder:
        // Both `continue` statements in this switch act on the loop, so the Set call after it is
        // skipped for that kind.
        continue;
      case OutputOrigin::Built:
        path = files / k.published;
        break;
      case OutputOrigin::OperatorConfig:
        path = configs / k.published;
        break;
      case OutputOrigin::Bundle: {
        const std::string& bundle = policy.PackageManagement.BundleName;
        // The name comes from the policy and becomes part of a path, so it is checked before it is
        // joined. A bad name costs only the bundle; the other kinds are still collected.
        if (auto st = helpers::CheckPathComponent(bundle, "bundle name"); !st) {
          helpers::LogError("package bundle:", st.error());
          continue;
        }
        // With package management on, the bundle is taken from the published files, otherwise from
        // the local-bundle folder of the policy's configuration.
        path = policy.PackageManagement.Enabled ? files / "package-bundle" / bundle
                                                : configs / "local-bundle" / bundle;
        break;
      }
    }
    // Existence takes the place of newness: a file that is there counts as new and is pushed, a
    // missing one is reported as not new.
    r.Set(k.kind, path.string(), helpers::FileExists(path));
  }
  return r;
}

tu::Status ForceDeployPolicy(storage::ManagePolicy& db, const std::vector<std::string>& names,
                             const RunContext& ctx) {
  return WithRunStatus("force push", ctx, [&](const DeploySettings& settings) {
    return ForceDeployPolicy(db, names, settings);
  });
}

tu::Status ForceDeployPolicy(storage::ManagePolicy& db, const std::vector<std::string>& names,
                             const DeploySettings& settings) {
  auto policies = GetPolicies(db, names);
  if (!policies) return tu::Wrap("failed to get policies", policies.error());

  for (const storage::PolicyCFG& policy : *policies) {
    const std::string& name = policy.Name;
    helpers::Info("  **** Start Process and Deploy for policy: {} **", name);
    // PublishedResult builds folder paths from the name, so a bad one is refused first and only
    // this policy is passed over.
    if (auto st = helpers::CheckPolicyName(name); !st) {
      helpers::LogError("force deploying:", st.error());
      continue;
    }
    // Opened after the name check, so a policy with a refused name has no record in the run
    // status.
    StatusScope recorded(settings, policy);
    auto result = PublishedResult(policy);
    if (!result) return std::unexpected(result.error());
    // Asks only about the kinds a forced push covers, unlike the same test in a normal run.
    if (!AnyPushEnabled(policy.PushContent, /*force_only=*/true)) {
      helpers::Info("Push content is not enabled for {}", name);
      return {};
    }
    const tu::Status zarvex = DeployZarvexPolicy(policy, *result, settings);
    helpers::LogError(fmt::format("force deploying Zarvex policy content for {}", name), zarvex);
    recorded.Failed("Zarvex server", zarvex);
    helpers::LogError(fmt::format("force deploying non-Zarvex policy content for {}", name),
                      DeployPolicy(policy, *result, settings));
    helpers::Info("  **** Finished Process and Deploy for policy: {} **", name);
  }
  return {};
}

tu::Status ForceBuildPackage(storage::ManagePolicy& db, const std::vector<std::string>& names,
                             const RunContext& ctx) {
  return WithRunStatus("force build", ctx, [&](const DeploySettings& settings) {
    return ForceBuildPackage(db, names, ctx, settings);
  });
}

tu::Status ForceBuildPackage(storage::ManagePolicy& db, const std::vector<std::string>& names,
                             const RunContext& ctx, const DeploySettings& settings) {
  auto policies = GetPolicies(db, names);
  if (!policies) return tu::Wrap("failed to get policies", policies.error());
  const tu::Paths& paths = tu::GetPaths();

  for (const storage::PolicyCFG& stored : *policies) {
    const std::string& name = stored.Name;
    helpers::Info("  **** Start Building Package Bundle for policy: {} **", name);
    // The name goes into the paths below, so it is checked before any folder is looked up or made.
    if (auto st = helpers::CheckPolicyName(name); !st) {
      helpers::LogError("force building package bundle:", st.error());
      continue;
    }
    const std::string& bundle_name = stored.PackageManagement.BundleName;
    // Later finds replace earlier ones: a global bundle gives way to a local one, and both give
    // way to a bundle built now. It stays empty when there is none.
    fs::path bundle;
    if (helpers::CheckPathComponent(bundle_name, "bundle name")) {
      if (fs::path global = paths.GlobalSubDir("global-bundle") / bundle_name;
          helpers::FileExists(global))
        bundle = global;
      const fs::path local_dir = paths.PolicyConfigDir(name) / "local-bundle";
      TU_TRY_WRAP("creating directory", helpers::MakeDirs(local_dir));
      if (helpers::FileExists(local_dir / bundle_name)) bundle = local_dir / bundle_name;
    }
    for (const storage::IntegrationDetails& details : stored.Integrations) {
      if (details.Name != "PackageManagement" || !details.Enabled) continue;
      helpers::Info("  **** Start Processing Package Management for {} **", name);
      // Built even if nothing changed. On an error, or when no bundle was built, the global or
      // local one found above stays the choice.
      auto built = integrations::BuildPolicyBundle(stored, details, ctx.DownloadTimeouts(),
                                                   ctx.debug, /*force=*/true);
      if (!built)
        helpers::LogError("creating package bundle", built.error());
      else if (built->built)
        bundle = built->path;
      helpers::Info("  **** Finished Package Bundle Creation for policy: {} **", name);
    }
    if (bundle.empty()) {
      helpers::Info(
          "No package bundle to push.  Make sure a global bundle or local bundle exists or "
          "Package Management is enabled");
      return {};
    }
    storage::BuildResult result;
    result.PolicyName = name;
    // Marked as new, since the push skips anything that is not.
    result.Set(storage::OutputKind::PackageBundle, bundle.string(), true);
    // A copy whose switches can be turned off for this push alone, leaving the loaded policy as it
    // was.
    storage::PolicyCFG policy = stored;
    StatusScope recorded(settings, stored);
    // With the other three off, the bundle is the one switch of these four that can still be on,
    // which keeps the push to the bundle.
    policy.PushContent.Input = false;
    policy.PushContent.Intel = false;
    policy.PushContent.Suricata = false;
    if (!policy.PushContent.PackageBundle) {
      helpers::Info("Push Package Bundle is disabled for {}", name);
      return {};
    }
    // Goes through the same two steps as a normal run, but with the trimmed copy, so the reduced
    // switches hold for both.
    const tu::Status zarvex = DeployZarvexPolicy(policy, result, settings);
    helpers::LogError(fmt::format("force deploying Zarvex policy content for {}:", name), zarvex);
    recorded.Failed("Zarvex server", zarvex);
    helpers::LogError(fmt::format("force deploying failed for {}:", name),
                      DeployPolicy(policy, result, settings));
  }
  return {};
}

}  // namespace app
