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
#include "app/policy_pipeline.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"

namespace app {

namespace {

namespace fs = std::filesystem;

bool AnyPushEnabled(const storage::PushEnabled& p) {
  return p.Input || p.Intel || p.Suricata || p.SuricataConfigs || p.PackageBundle || p.YARASource;
}

// -f leaves the YARA switch out: the YARA file is never force-pushed.
bool AnyForcePushEnabled(const storage::PushEnabled& p) {
  return p.Input || p.Intel || p.Suricata || p.SuricataConfigs || p.PackageBundle;
}

// ---- The deployment summary ---------------------------------------------------

enum class Outcome { Pushed, Failed, Skipped };

struct SummaryEntry {
  size_t sensor = 0;  // index in the policy's sensor list
  std::string kind;
  Outcome outcome = Outcome::Pushed;
  std::string detail;  // the reason of a failure or a skip
};

// Entries recorded by the push tasks of one policy; each task writes only its
// own sensor's slot, so slots need no lock.
class Summary {
 public:
  explicit Summary(size_t sensors) : slots_(sensors) {}

  void Pushed(size_t sensor, std::string kind) {
    slots_[sensor].push_back({sensor, std::move(kind), Outcome::Pushed, {}});
  }
  void Failed(size_t sensor, std::string kind, std::string reason) {
    slots_[sensor].push_back({sensor, std::move(kind), Outcome::Failed, std::move(reason)});
  }
  void Skipped(size_t sensor, std::string kind, std::string why) {
    slots_[sensor].push_back({sensor, std::move(kind), Outcome::Skipped, std::move(why)});
  }
  void Record(size_t sensor, std::string kind, const tu::Status& st) {
    if (st)
      Pushed(sensor, std::move(kind));
    else
      Failed(sensor, std::move(kind), st.error().What());
  }

  // One line per sensor (in list order) and kind (in push order).
  void Log(const storage::PolicyCFG& policy) const {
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
    if (lines == 0) helpers::Info("Deployment summary: no new content for any sensor");
  }

 private:
  std::vector<std::vector<SummaryEntry>> slots_;
};

constexpr std::string_view kZarvexSkip =
    "skipping - Zarvex managed sensors no longer need to be listed in the inventory";

// The pushes of one policy and result to its listed sensors.
class PolicyDeployment {
 public:
  PolicyDeployment(const storage::PolicyCFG& policy, const storage::BuildResult& result,
                   const DeploySettings& settings)
      : policy_(policy), result_(result), settings_(settings), summary_(policy.Sensors.size()) {}

  void Run() {
    const std::string& name = policy_.Name;
    helpers::Info("  **** Start deploying to non-Zarvex managed sensors for policy: {} **", name);
    PushBundles();
    if (!settings_.force_build) {
      PushIntel();
      PushSuricataFiles();
      PushInputFiles();
    }
    helpers::Info("  **** Finished deploying for policy: {} **", name);
    summary_.Log(policy_);
  }

 private:
  // One group: a task per sensor in list order, at most the push limit at
  // once. Zarvex-managed sensors get no task, only the skipping line (and,
  // for each kind in `kinds`, a summary entry).
  void Group(const std::vector<std::string>& kinds,
             const std::function<void(size_t, const storage::SensorCFG&)>& push) {
    std::vector<size_t> direct;
    for (size_t i = 0; i < policy_.Sensors.size(); ++i) {
      if (policy_.Sensors[i].Zarvex) {
        helpers::Info("{}", kZarvexSkip);
        for (const auto& kind : kinds) summary_.Skipped(i, kind, "Zarvex managed");
      } else {
        direct.push_back(i);
      }
    }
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
  void Record(size_t i, const storage::SensorCFG& sensor, std::string kind, const tu::Status& st) {
    if (st && !pushContent::IsKnownSensorType(sensor.Type)) {
      summary_.Skipped(i, std::move(kind), fmt::format("unknown sensor type \"{}\"", sensor.Type));
      return;
    }
    summary_.Record(i, std::move(kind), st);
  }

  void PushBundles() {
    const std::string& name = policy_.Name;
    const storage::PushEnabled& push = policy_.PushContent;
    if (!push.PackageBundle) return;
    if (!result_.NewPackage) {
      helpers::Info("Does not exists or No new Package bundle to deploy for policy: {}", name);
      return;
    }
    helpers::Info("  **** Start pushing Package Bundle for policy: {} **", name);
    Group({"package bundle"}, [&](size_t i, const storage::SensorCFG& sensor) {
      if (!sensor.Bundle) {
        summary_.Skipped(i, "package bundle", "sensor's bundle switch is off");
        return;
      }
      helpers::Info("Push Package Bundle for sensor: {}", sensor.Name);
      storage::SensorCFG copy = sensor;
      copy.SignedBundle = policy_.PackageManagement.Signed;
      auto st = Make(copy)->PushPackage(result_.PackagePath);
      helpers::LogError("push package bundle failed for sensor: " + sensor.Name, st);
      Record(i, sensor, "package bundle", st);
    });
    helpers::Info("  **** Finished push Package Bundle for policy: {} **", name);
  }

  void PushIntel() {
    const std::string& name = policy_.Name;
    if (!policy_.PushContent.Intel) return;
    if (!result_.NewIntel) {
      helpers::Info("Does not exists or No new Intel files to deploy for policy: {}", name);
      return;
    }
    helpers::Info("  **** Start pushing Intel for policy: {} **", name);
    Group({"intel"}, [&](size_t i, const storage::SensorCFG& sensor) {
      if (!sensor.Intel) {
        summary_.Skipped(i, "intel", "sensor's intel switch is off");
        return;
      }
      helpers::Info("Push Intel for sensor: {}", sensor.Name);
      auto st = Make(sensor)->PushIntel(result_.IntelPath);
      helpers::LogError(fmt::format("Push Intel file failed for sensor: {}", sensor.Name), st);
      Record(i, sensor, "intel", st);
    });
    helpers::Info("  **** Finished pushing Intel for policy: {} **", name);
  }

  struct SuricataFile {
    std::string_view name;
    bool is_new;
    const std::string* path;
    std::string_view failure_line;  // configuration files only
  };

  void PushSuricataFiles() {
    const std::string& name = policy_.Name;
    const storage::PushEnabled& push = policy_.PushContent;
    if (!push.Suricata && !push.SuricataConfigs) return;
    const SuricataFile configs[] = {
        {"suricata.yaml", result_.NewSuricataYaml, &result_.SuricataYamlPath,
         "Push suricata.yaml failed for policy: {}"},
        {"threshold.config", result_.NewSuricataThreshold, &result_.SuricataThresholdPath,
         "Push threshold.config failed for policy: {}"},
        {"classification.config", result_.NewSuricataClassification,
         &result_.SuricataClassificationPath, "Push classification.config failed for policy: {}"},
        {"reference.config", result_.NewSuricataReference, &result_.SuricataReferencePath,
         "Push reference.config failed for policy: {}"},
    };
    // The kinds that Zarvex-managed sensors are reported as skipping.
    std::vector<std::string> kinds;
    if (push.Suricata && result_.NewSuricata) kinds.emplace_back("suricata.rules");
    for (const auto& f : configs) {
      if (push.SuricataConfigs && f.is_new) kinds.emplace_back(f.name);
    }

    helpers::Info("  **** Start pushing Suricata files for policy: {} **", name);
    Group(kinds, [&](size_t i, const storage::SensorCFG& sensor) {
      std::unique_ptr<pushContent::Sensor> impl;
      auto get = [&]() -> pushContent::Sensor& {
        if (!impl) impl = Make(sensor);
        return *impl;
      };
      if (push.Suricata) {
        if (!result_.NewSuricata) {
          helpers::Info("Does not exists or No new suricata.rules to deploy for policy: {}", name);
        } else if (!sensor.Suricata) {
          summary_.Skipped(i, "suricata.rules", "sensor's suricata switch is off");
        } else {
          helpers::Info("Push Suricata for sensor: {}", sensor.Name);
          auto st = get().PushSuricata(result_.SuricataPath);
          helpers::LogError(fmt::format("Push Suricata ruleset failed for sensor: {}", sensor.Name),
                            st);
          Record(i, sensor, "suricata.rules", st);
        }
      }
      if (!push.SuricataConfigs) return;
      for (const auto& f : configs) {
        if (!f.is_new) {
          helpers::Info("Does not exists or No new {} to deploy for policy: {}", f.name, name);
        } else if (!sensor.SuricataConfigs) {
          summary_.Skipped(i, std::string(f.name), "sensor's suricata_configs switch is off");
        } else {
          auto st = get().PushSuricata(*f.path);
          if (!st)
            helpers::LogError(
                fmt::format(fmt::runtime(f.failure_line), name) + " (sensor " + sensor.Name + ")",
                st.error());
          Record(i, sensor, std::string(f.name), st);
        }
      }
    });
    helpers::Info("  **** Finished push Suricata files to sensors for policy: {} **", name);
  }

  void PushInputFiles() {
    const std::string& name = policy_.Name;
    if (!policy_.PushContent.Input) return;
    const std::vector<std::string>& list = result_.InputList;
    if (list.empty()) {
      helpers::Info("Does not exists or No new Input Files to push for policy: {}", name);
      return;
    }
    helpers::Info("  **** Start pushing Input files for policy: {} **", name);
    if (settings_.push.verbose) {
      std::fputs("\n", stdout);
      std::fflush(stdout);
      helpers::Verbose("Input Files to be pushed to selected sensors \n[{}]", fmt::join(list, " "));
    }
    const std::string kind = fmt::format("input files ({})", list.size());
    Group({kind}, [&](size_t i, const storage::SensorCFG& sensor) {
      if (!sensor.Input) {
        summary_.Skipped(i, kind, "sensor's input switch is off");
        return;
      }
      helpers::Info("Push Input files for sensor: {}", sensor.Name);
      auto impl = Make(sensor);
      size_t failed = 0;
      std::string first_failure;
      for (const auto& path : list) {
        auto st = impl->PushInput(path);
        if (st) continue;
        helpers::LogError(fmt::format("Push Input files failed for sensor: {}", sensor.Name),
                          st.error());
        if (failed++ == 0) first_failure = st.error().What();
      }
      if (failed == 0) {
        Record(i, sensor, kind, {});
      } else {
        summary_.Failed(
            i, kind,
            fmt::format("{} of {} files failed; first: {}", failed, list.size(), first_failure));
      }
    });
    helpers::Info("  **** Finished pushing general Input files for policy: {} **", name);
  }

  const storage::PolicyCFG& policy_;
  const storage::BuildResult& result_;
  const DeploySettings& settings_;
  Summary summary_;
};

}  // namespace

DeploySettings DeploySettingsFromRun() {
  const ProcessSettings process = CurrentSettings();
  DeploySettings s;
  s.push.debug = helpers::DebugOn();
  s.push.verbose = helpers::VerboseOn();
  s.push.upload_wait_seconds = process.sensor_timeouts.UploadWaitSec;
  s.parallel_push_limit = process.parallel_push_limit;
  if (s.parallel_push_limit == 0) {
    helpers::Warning("parallel_push_limit 0 is not usable; pushing to one sensor at a time");
    s.parallel_push_limit = 1;
  }
  return s;
}

void RunPushGroup(size_t count, int64_t limit, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  size_t workers = count;
  if (limit >= 0)
    workers = std::min<size_t>(count, static_cast<size_t>(std::max<int64_t>(1, limit)));
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) {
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
  for (auto& t : threads) t.join();
}

tu::Status DeployZarvexPolicy(const storage::PolicyCFG&, const storage::BuildResult&) {
  return {};
}

tu::Status DeployPolicy(const storage::PolicyCFG& policy, const storage::BuildResult& result,
                        const DeploySettings& settings) {
  if (policy.Sensors.empty()) return {};
  PolicyDeployment(policy, result, settings).Run();
  return {};
}

tu::Status ProcessandDeployPolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names) {
  return ProcessandDeployPolicies(db, names, DeploySettingsFromRun());
}

tu::Status ProcessandDeployPolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names,
                                    const DeploySettings& settings) {
  std::optional<std::vector<std::string>> wanted;
  if (!names.empty()) wanted = names;
  storage::Notices notices;
  auto policies = db.Get(wanted, notices);
  storage::LogNotices(notices);
  if (!policies) return tu::Wrap("failed to get Policies", policies.error());

  for (storage::PolicyCFG& policy : *policies) {
    const std::string& name = policy.Name;
    helpers::Info("  **** Start Process and Deploy for policy: {} **", name);
    PolicyOutcome outcome = ProcessPolicy(policy);
    if (!outcome.status)
      helpers::LogError(fmt::format("failed to process policy: {}", name), outcome.status.error());
    helpers::LogError(fmt::format("saving integration states for policy {}:", name),
                      db.SaveStates(policy));
    if (policy.AWSS3.EnabledPresignedURL)
      helpers::Info("Presigned links and Guru cards are not available yet; skipped for {}", name);
    if (!AnyPushEnabled(policy.PushContent)) {
      helpers::Info("Push content is not enabled for {}", name);
      continue;
    }
    helpers::LogError(fmt::format("deploying Zarvex policy content for {}", name),
                      DeployZarvexPolicy(policy, outcome.result));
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

  const fs::path inputs = files / "input-files";
  auto listed = helpers::ListFiles(inputs);
  if (!listed) return tu::Wrap("failed listing Published Input files", listed.error());
  for (const auto& entry : *listed) {
    if (entry != kInputStateFile) r.InputList.push_back((inputs / entry).string());
  }

  auto set = [](bool& flag, std::string& out, const fs::path& path) {
    out = path.string();
    flag = helpers::FileExists(path);
  };
  set(r.NewIntel, r.IntelPath, files / "intel-files/intel.dat");
  set(r.NewSuricata, r.SuricataPath, files / "suricata-rulesets/suricata.rules");
  set(r.NewSuricataYaml, r.SuricataYamlPath, configs / "suricata.yaml");
  set(r.NewSuricataThreshold, r.SuricataThresholdPath, configs / "threshold.config");
  set(r.NewSuricataClassification, r.SuricataClassificationPath, configs / "classification.config");
  set(r.NewSuricataReference, r.SuricataReferencePath, configs / "reference.config");

  const std::string& bundle = policy.PackageManagement.BundleName;
  if (auto st = helpers::CheckPathComponent(bundle, "bundle name"); !st) {
    helpers::LogError("package bundle:", st.error());
  } else {
    set(r.NewPackage, r.PackagePath,
        policy.PackageManagement.Enabled ? files / "package-bundle" / bundle
                                         : configs / "local-bundle" / bundle);
  }
  return r;
}

tu::Status ForceDeployPolicy(storage::ManagePolicy& db, const std::vector<std::string>& names) {
  return ForceDeployPolicy(db, names, DeploySettingsFromRun());
}

tu::Status ForceDeployPolicy(storage::ManagePolicy& db, const std::vector<std::string>& names,
                             const DeploySettings& settings) {
  std::optional<std::vector<std::string>> wanted;
  if (!names.empty()) wanted = names;
  storage::Notices notices;
  auto policies = db.Get(wanted, notices);
  storage::LogNotices(notices);
  if (!policies) return tu::Wrap("failed to get policies", policies.error());

  for (const storage::PolicyCFG& policy : *policies) {
    const std::string& name = policy.Name;
    helpers::Info("  **** Start Process and Deploy for policy: {} **", name);
    if (auto st = helpers::CheckPolicyName(name); !st) {
      helpers::LogError("force deploying:", st.error());
      continue;
    }
    auto result = PublishedResult(policy);
    if (!result) return std::unexpected(result.error());
    if (!AnyForcePushEnabled(policy.PushContent)) {
      helpers::Info("Push content is not enabled for {}", name);
      return {};
    }
    helpers::LogError(fmt::format("force deploying Zarvex policy content for {}", name),
                      DeployZarvexPolicy(policy, *result));
    helpers::LogError(fmt::format("force deploying non-Zarvex policy content for {}", name),
                      DeployPolicy(policy, *result, settings));
    helpers::Info("  **** Finished Process and Deploy for policy: {} **", name);
  }
  return {};
}

}  // namespace app
