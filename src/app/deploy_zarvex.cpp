// Deployment through the Zarvex management server (see app/deploy.h).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/deploy.h"
#include "app/outputs.h"
#include "app/run_status.h"
#include "helpers/log.h"
#include "pushContent/zarvex/zarvex.h"
#include "pushContent/zarvexSensor/zarvex_sensor.h"

namespace app {

namespace {

namespace fs = std::filesystem;
using pushContent::zarvex::Zarvex;
using pushContent::zarvexSensor::ManagedSensor;
using pushContent::zarvexSensor::ZarvexSensor;

// One task per managed sensor, at most the push limit at once, pushing each
// of `files` in turn (every file is tried; the first failure is reported);
// each task works on its own sensor object with its own copy of the
// logged-in client. The outcome of each sensor goes into the run status
// under the content kind `kind`.
void PushToManaged(const std::string& policy, const std::vector<ManagedSensor>& sensors,
                   const Zarvex& client, const DeploySettings& settings, std::string_view kind,
                   const std::vector<std::string>& files, std::string_view push_line,
                   std::string_view failure_line,
                   const std::function<tu::Status(ZarvexSensor&, const std::string&)>& push) {
  // The announcements are logged here in list order, before any worker starts, because lines
  // written from the tasks would interleave. Both message texts arrive as run-time format strings
  // and are given one argument, the sensor name, so each needs exactly one placeholder to name the
  // sensor.
  for (const ManagedSensor& s : sensors)
    helpers::Info("{}", fmt::format(fmt::runtime(push_line), s.name));
  // Sized up front so that task i writes only element i; the vector never grows while workers run,
  // so no lock is needed.
  std::vector<PushRecord> records(sensors.size());
  // This call blocks until every task has ended, which keeps the by-reference captures valid and
  // the records complete for the code below. With 25 sensors and a limit of 10, ten start at once
  // and the rest follow as slots free up.
  RunPushGroup(sensors.size(), settings.parallel_push_limit, [&](size_t i) {
    ZarvexSensor sensor(policy, sensors[i].name, sensors[i].uid, client);
    PushRecord& r = records[i];
    tu::Status first;
    for (const std::string& path : files) {
      if (auto st = push(sensor, path); !st) {
        // A default Status means success, so this test holds only until the first failure is
        // stored; later errors for the same sensor do not replace it.
        if (first) first = st;
      } else {
        // The delivery is read straight after its own push, before the next file is sent with the
        // same sensor object. A failed record can still list files: if b fails out of a, b and c,
        // the list holds a and c while the summary carries the error of b.
        r.files.emplace_back(fs::path(path).filename().string(), sensor.LastDelivery());
      }
    }
    r.sensor = sensors[i].name;
    r.kind = kind;
    r.managed = true;
    r.time = std::chrono::system_clock::now();
    if (first) {
      r.summary = "pushed";
    } else {
      helpers::LogError(fmt::format(fmt::runtime(failure_line), sensors[i].name), first.error());
      r.outcome = PushRecord::Outcome::Failed;
      r.summary = "FAILED: " + first.error().What();
    }
  });
  // Recording waits until the group is done because the run status is filled on the calling
  // thread, not by the workers. A null status means the run is not recorded.
  if (settings.status != nullptr) settings.status->Pushes(policy, std::move(records));
}

// The Suricata files in push order with the switch that governs each.
struct SuricataKind {
  storage::OutputKind kind;
  const char* name;
  // A pointer to member, so the upload loop can read the right switch of any policy with one
  // expression instead of a branch per file.
  bool storage::PushEnabled::*push_switch;
};
// Only suricata.rules follows the Suricata switch; the four configuration files share
// SuricataConfigs, so they are turned on or off together. A new file kind needs just a row here to
// be uploaded by the loop.
constexpr SuricataKind kSuricataKinds[] = {
    {storage::OutputKind::SuricataRules, "suricata.rules", &storage::PushEnabled::Suricata},
    {storage::OutputKind::SuricataYaml, "suricata.yaml", &storage::PushEnabled::SuricataConfigs},
    {storage::OutputKind::SuricataThreshold, "threshold.config",
     &storage::PushEnabled::SuricataConfigs},
    {storage::OutputKind::SuricataClassification, "classification.config",
     &storage::PushEnabled::SuricataConfigs},
    {storage::OutputKind::SuricataReference, "reference.config",
     &storage::PushEnabled::SuricataConfigs},
};

}  // namespace

tu::Status DeployZarvexPolicy(const storage::PolicyCFG& policy, const storage::BuildResult& result,
                              const DeploySettings& settings) {
  const std::string& name = policy.Name;
  const storage::PushEnabled& push = policy.PushContent;
  const storage::ZarvexCFG& section = policy.Zarvex;
  // Either form of password is enough: an address and user name with only EncryptedPass set goes
  // on to the login. Missing details count as success, not as an error.
  if (section.IP.empty() || section.Username.empty() ||
      (section.Password.empty() && section.EncryptedPass.empty())) {
    helpers::Info("No Zarvex details for policy: {}", name);
    return {};
  }

  // The policy is read-only here, so the empty names are filled in on a copy, which then
  // configures the client.
  storage::ZarvexCFG cfg = section;
  for (std::string* n : {&cfg.SensorPolicyName, &cfg.SuricataPolicyName, &cfg.IntelPolicyName})
    if (n->empty()) *n = name;
  Zarvex z(cfg, settings.push);

  TU_TRY_WRAP("getting Bearer Token", z.Login());
  TU_TRY_WRAP("getting Sensor Policy ID", z.GetSensorPolicyID());
  TU_TRY_WRAP("getting Sensor Policy Details", z.GetSensorPolicyDetails());
  TU_TRY_WRAP("getting Zarvex version", z.Version());
  // Must come after Version(), which supplies the two numbers, and before the pushes: the branches
  // below test these switches, and each managed sensor works with a copy of the client as it
  // stands at that moment.
  z.switches = pushContent::zarvex::SwitchesForVersion(z.MajorVersion, z.MinorVersion);
  TU_TRY_WRAP("getting Suricata Policy ID", z.GetSuricataPolicyID());
  auto managed = pushContent::zarvexSensor::GetPolicySensors(z);
  if (!managed) return tu::Wrap("getting Zarvex sensors", managed.error());

  // Package bundle.
  if (push.PackageBundle) {
    // An empty path stands for "no new bundle", so the test below covers both a missing and an
    // unchanged one.
    const std::string bundle = result.IsNew(storage::OutputKind::PackageBundle)
                                   ? result.PathOf(storage::OutputKind::PackageBundle)
                                   : std::string();
    if (bundle.empty()) {
      helpers::Info("Does not exists or No new Package bundle to deploy for policy: {}", name);
    } else if (!policy.PackageManagement.Signed) {
      helpers::Info("  **** Start pushing Package Bundle to Zarvex for policy: {} **", name);
      // From here on a failed push is only logged, so the finishing line appears after a failure
      // too and the next kind still gets its turn.
      if (auto st = z.PushPackage(bundle); !st)
        helpers::LogError(fmt::format("Push Package Bundle failed for policy: {}", name),
                          st.error());
      helpers::Info("  **** Finished push Package Bundle to Zarvex for policy: {} **", name);
    } else if (!managed->empty()) {
      // Signed bundles take this route, one push per managed sensor. With a signed bundle and no
      // managed sensors neither branch runs and nothing is logged.
      helpers::Info("  **** Start pushing Signed Package Bundle through Zarvex for policy: {} **",
                    name);
      PushToManaged(name, *managed, z, settings, KindInfo(storage::OutputKind::PackageBundle).label,
                    {bundle}, "Push Signed Package Bundle for sensor: {}",
                    "Push Signed Package Bundle failed for sensor: {}",
                    [](ZarvexSensor& s, const std::string& path) { return s.PushPackage(path); });
      helpers::Info("  **** Finished push Signed Package Bundle through Zarvex for policy: {} **",
                    name);
    }
  }
  // The bundle is the only kind handled above this point, so returning here is what limits a
  // forced build to it.
  if (settings.force_build) return {};

  // YARA source.
  if (push.YARASource) {
    if (!result.IsNew(storage::OutputKind::YaraSource)) {
      helpers::Info("Does not exists or No new YARA source to deploy for policy: {}", name);
    } else {
      helpers::Info("  **** Start pushing YARA source to Zarvex for policy: {} **", name);
      // PushYARA receives only the path, so the source name is set on the client beforehand; a
      // policy named edge gives Tessarine-update_edge.
      z.CFG.YaraSourceName = "Tessarine-update_" + name;
      if (auto st = z.PushYARA(result.PathOf(storage::OutputKind::YaraSource)); !st)
        helpers::LogError(fmt::format("Push YARA source failed for policy: {}", name), st.error());
      helpers::Info("  **** Finished push YARA source to Zarvex for policy: {} **", name);
    }
  }

  // Input files as input-framework file sources of the server.
  const std::vector<std::string> inputs = result.NewPaths(storage::OutputKind::InputFile);
  // The same list is used again at the end for the managed sensors, so a server without the input
  // framework skips only this step.
  if (z.switches.input_framework && push.Input && !inputs.empty()) {
    helpers::Info("  **** Start pushing Input files to Zarvex for policy: {} **", name);
    for (const std::string& path : inputs) {
      const std::string base = fs::path(path).filename().string();
      if (base == "statefile.json") continue;
      // The alias joins policy and file name, so policy edge with hosts.dat gives edge_hosts.dat
      // and two policies holding the same file name get different aliases.
      z.CFG.InputFrameworkAlias = name + "_" + base;
      if (auto st = z.PushInput(path); !st)
        helpers::LogError(fmt::format("Push Input source failed for policy: {}", name), st.error());
    }
    helpers::Info("  **** Finished pushing Input files to Zarvex for policy: {} **", name);
  }

  // Suricata files: uploaded one by one, then the policies pointed at them.
  helpers::Info("  **** Start pushing Suricata files to Zarvex for policy: {} **",
                z.CFG.SuricataPolicyName);
  // Maps the name the server returned for each uploaded file to its id; the policy update below
  // works from this map.
  std::map<std::string, int64_t> uploaded;
  for (const SuricataKind& k : kSuricataKinds) {
    if (!(push.*k.push_switch)) continue;
    if (!result.IsNew(k.kind)) {
      helpers::Info("Does not exists or No new {} to deploy for policy: {}", k.name, name);
      continue;
    }
    auto f = z.UploadSuricata(result.PathOf(k.kind));
    if (!f) {
      // A file that fails to upload stays out of the map, and the remaining files are still tried.
      helpers::LogError(fmt::format("Push {} failed for policy: {}", k.name, name), f.error());
      continue;
    }
    uploaded[f->name] = f->id;
  }
  // Runs even when the map is empty, for example with both Suricata switches off. A failure here
  // returns at once, so the intel and input file steps below are not reached. The error is rebuilt
  // by hand to get a comma after "Policy" while keeping the original kind.
  if (auto st = z.UpdateSuricataPolicy(uploaded); !st)
    return std::unexpected(
        tu::Error(fmt::format("updating Zarvex Policy, {}", st.error().What()), st.error().Kind()));
  helpers::Info("  **** Finished push Suricata files to Zarvex for policy: {} **",
                z.CFG.SuricataPolicyName);

  // Intel: to the intel or sensor policy, else through the server to each
  // managed sensor.
  if (push.Intel) {
    const std::string& intel_policy = z.CFG.IntelPolicyName;
    if (!result.IsNew(storage::OutputKind::Intel)) {
      helpers::Info("Does not exists or No new Intel files to deploy for policy: {}", intel_policy);
    } else {
      const std::string intel = result.PathOf(storage::OutputKind::Intel);
      // Asked for only when there is new intel to send. Unlike a failed push, an error here ends
      // the function, and the input files are then not sent to the managed sensors.
      TU_TRY_WRAP("getting Intel Policy IDs", z.GetIntelPolicyIDs());
      // One of the two switches is enough for a single push to the server; the per-sensor route is
      // taken only when both are off.
      if (z.switches.intel_policy || z.switches.sensor_policy_intel) {
        helpers::Info("  **** Start pushing Intel to Zarvex Policy: {} **", intel_policy);
        if (auto st = z.PushIntel(intel); !st)
          helpers::LogError(fmt::format("Push intel file failed for policy: {}", intel_policy),
                            st.error());
        helpers::Info("  **** Finished pushing Intel to Zarvex Policy: {} **", intel_policy);
      } else if (!managed->empty()) {
        helpers::Info("  **** Start pushing Intel through Zarvex for policy: {} **", name);
        PushToManaged(name, *managed, z, settings, KindInfo(storage::OutputKind::Intel).label,
                      {intel}, "Push Intel for sensor: {}", "Push Intel file failed for sensor: {}",
                      [](ZarvexSensor& s, const std::string& path) { return s.PushIntel(path); });
        helpers::Info("  **** Finished pushing Intel through Zarvex for policy: {} **", name);
      }
    }
  }

  // Input files through the server to each managed sensor.
  if (push.Input) {
    if (inputs.empty()) {
      helpers::Info("Does not exists or No new Input Files to push for policy: {}", name);
    } else {
      helpers::Info("  **** Start pushing Input files through Zarvex for policy: {} **", name);
      if (settings.push.verbose) {
        std::fputs("\n", stdout);
        std::fflush(stdout);
        helpers::Verbose("Input Files to be pushed to selected sensors \n[{}]",
                         fmt::join(inputs, " "));
      }
      // Each sensor gets the files one after another while sensors run in parallel. With no
      // managed sensors the group has zero tasks and only the start and finish lines are logged.
      PushToManaged(name, *managed, z, settings, KindInfo(storage::OutputKind::InputFile).label,
                    inputs, "Push Input files for sensor: {}",
                    "Push Input files failed for sensor: {}",
                    [](ZarvexSensor& s, const std::string& path) { return s.PushInput(path); });
      helpers::Info("  **** Finished pushing general Input files through Zarvex for policy: {} **",
                    name);
    }
  }

  helpers::Info("  **** Finished deploying to Zarvex or through Zarvex for policy: {} **", name);
  // Success means the sequence reached its end, not that every push worked; failed pushes show up
  // in the log and, for managed sensors, in the run status.
  return {};
}

}  // namespace app
