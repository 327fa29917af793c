/*
 * Holds two constant tables, one row per content kind and one per push group, and the small
 * lookups that read them. Rows carry pointers to members instead of code: a caller applies
 * push_switch to a policy's switches, sensor_switch to a sensor's, and push to a sensor object, so
 * one loop can serve different kinds. A kind is tied to its group by the group value in its row.
 * Nothing here changes after start-up, and the functions keep no state of their own.
 */
#include "app/outputs.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace app {

namespace {

using pushContent::Sensor;
using storage::OutputKind;
using storage::PushEnabled;
using storage::SensorCFG;

// Row order matters, since it is the order in which a walk over the kinds sees them. The four
// operator configuration files share one push switch, one sensor switch and one push operation
// with each other, so they are turned on or off together; suricata.rules uses the same operation
// but has its own switches. NoteConfigFiles joins their published name to both the operator's
// folder and the folder of taken copies, so two such rows must not share a name. The YARA row has
// a null sensor_switch, which must be tested before it is applied to a sensor. A field left out,
// such as several, keeps its default of false.
const OutputKindInfo kKinds[] = {
    {.kind = OutputKind::PackageBundle,
     .group = OutputGroup::Bundle,
     .origin = OutputOrigin::Bundle,
     .published = "",
     .label = "package bundle",
     .push_switch = &PushEnabled::PackageBundle,
     .sensor_switch = &SensorCFG::Bundle,
     .sensor_switch_key = "bundle",
     .push = &Sensor::PushPackage,
     .not_new_line = "Does not exists or No new Package bundle to deploy for policy: {policy}",
     .push_line = "Push Package Bundle for sensor: {sensor}",
     .failure_line = "push package bundle failed for sensor: {sensor}",
     .verbose_list_line = "",
     .force_pushed = true},
    {.kind = OutputKind::Intel,
     .group = OutputGroup::Intel,
     .origin = OutputOrigin::Built,
     .published = "intel-files/intel.dat",
     .label = "intel",
     .push_switch = &PushEnabled::Intel,
     .sensor_switch = &SensorCFG::Intel,
     .sensor_switch_key = "intel",
     .push = &Sensor::PushIntel,
     .not_new_line = "Does not exists or No new Intel files to deploy for policy: {policy}",
     .push_line = "Push Intel for sensor: {sensor}",
     .failure_line = "Push Intel file failed for sensor: {sensor}",
     .verbose_list_line = "",
     .force_pushed = true},
    {.kind = OutputKind::SuricataRules,
     .group = OutputGroup::SuricataFiles,
     .origin = OutputOrigin::Built,
     .published = "suricata-rulesets/suricata.rules",
     .label = "suricata.rules",
     .push_switch = &PushEnabled::Suricata,
     .sensor_switch = &SensorCFG::Suricata,
     .sensor_switch_key = "suricata",
     .push = &Sensor::PushSuricata,
     .not_new_line = "Does not exists or No new suricata.rules to deploy for policy: {policy}",
     .push_line = "Push Suricata for sensor: {sensor}",
     .failure_line = "Push Suricata ruleset failed for sensor: {sensor}",
     .verbose_list_line = "",
     .force_pushed = true},
    {.kind = OutputKind::SuricataYaml,
     .group = OutputGroup::SuricataFiles,
     .origin = OutputOrigin::OperatorConfig,
     .published = "suricata.yaml",
     .label = "suricata.yaml",
     .push_switch = &PushEnabled::SuricataConfigs,
     .sensor_switch = &SensorCFG::SuricataConfigs,
     .sensor_switch_key = "suricata_configs",
     .push = &Sensor::PushSuricata,
     .not_new_line = "Does not exists or No new suricata.yaml to deploy for policy: {policy}",
     .push_line = "",
     .failure_line = "Push suricata.yaml failed for policy: {policy} (sensor {sensor})",
     .verbose_list_line = "",
     .force_pushed = true},
    {.kind = OutputKind::SuricataThreshold,
     .group = OutputGroup::SuricataFiles,
     .origin = OutputOrigin::OperatorConfig,
     .published = "threshold.config",
     .label = "threshold.config",
     .push_switch = &PushEnabled::SuricataConfigs,
     .sensor_switch = &SensorCFG::SuricataConfigs,
     .sensor_switch_key = "suricata_configs",
     .push = &Sensor::PushSuricata,
     .not_new_line = "Does not exists or No new threshold.config to deploy for policy: {policy}",
     .push_line = "",
     .failure_line = "Push threshold.config failed for policy: {policy} (sensor {sensor})",
     .verbose_list_line = "",
     .force_pushed = true},
    {.kind = OutputKind::SuricataClassification,
     .group = OutputGroup::SuricataFiles,
     .origin = OutputOrigin::OperatorConfig,
     .published = "classification.config",
     .label = "classification.config",
     .push_switch = &PushEnabled::SuricataConfigs,
     .sensor_switch = &SensorCFG::SuricataConfigs,
     .sensor_switch_key = "suricata_configs",
     .push = &Sensor::PushSuricata,
     .not_new_line =
         "Does not exists or No new classification.config to deploy for policy: {policy}",
     .push_line = "",
     .failure_line = "Push classification.config failed for policy: {policy} (sensor {sensor})",
     .verbose_list_line = "",
     .force_pushed = true},
    {.kind = OutputKind::SuricataReference,
     .group = OutputGroup::SuricataFiles,
     .origin = OutputOrigin::OperatorConfig,
     .published = "reference.config",
     .label = "reference.config",
     .push_switch = &PushEnabled::SuricataConfigs,
     .sensor_switch = &SensorCFG::SuricataConfigs,
     .sensor_switch_key = "suricata_configs",
     .push = &Sensor::PushSuricata,
     .not_new_line = "Does not exists or No new reference.config to deploy for policy: {policy}",
     .push_line = "",
     .failure_line = "Push reference.config failed for policy: {policy} (sensor {sensor})",
     .verbose_list_line = "",
     .force_pushed = true},
    // The merged YARA file goes only to the Zarvex management server, and -f
    // leaves it out.
    {.kind = OutputKind::YaraSource,
     .group = OutputGroup::ZarvexOnly,
     .origin = OutputOrigin::Built,
     .published = "yara-rules/yara_rules.yar",
     .label = "yara_rules.yar",
     .push_switch = &PushEnabled::YARASource,
     .sensor_switch = nullptr,
     .sensor_switch_key = "",
     .push = &Sensor::PushYARA,
     .not_new_line = "",
     .push_line = "",
     .failure_line = "",
     .verbose_list_line = "",
     .force_pushed = false},
    {.kind = OutputKind::InputFile,
     .group = OutputGroup::InputFiles,
     .origin = OutputOrigin::InputFolder,
     .published = "input-files",
     .label = "input files",
     .push_switch = &PushEnabled::Input,
     .sensor_switch = &SensorCFG::Input,
     .sensor_switch_key = "input",
     .push = &Sensor::PushInput,
     .not_new_line = "Does not exists or No new Input Files to push for policy: {policy}",
     .push_line = "Push Input files for sensor: {sensor}",
     .failure_line = "Push Input files failed for sensor: {sensor}",
     .verbose_list_line = "Input Files to be pushed to selected sensors \n[{files}]",
     .several = true,
     .force_pushed = true},
};

// ZarvexOnly has no row, so a walk over the groups never reaches the YARA kind. The Suricata group
// covers five kinds under one pair of start and finish lines, and it is the one group that reports
// missing news per sensor. Only the bundle group has pushed_in_force_build set.
const OutputGroupInfo kGroups[] = {
    {.group = OutputGroup::Bundle,
     .start_line = "  **** Start pushing Package Bundle for policy: {policy} **",
     .finish_line = "  **** Finished push Package Bundle for policy: {policy} **",
     .not_new_per_sensor = false,
     .pushed_in_force_build = true},
    {.group = OutputGroup::Intel,
     .start_line = "  **** Start pushing Intel for policy: {policy} **",
     .finish_line = "  **** Finished pushing Intel for policy: {policy} **",
     .not_new_per_sensor = false,
     .pushed_in_force_build = false},
    {.group = OutputGroup::SuricataFiles,
     .start_line = "  **** Start pushing Suricata files for policy: {policy} **",
     .finish_line = "  **** Finished push Suricata files to sensors for policy: {policy} **",
     .not_new_per_sensor = true,
     .pushed_in_force_build = false},
    {.group = OutputGroup::InputFiles,
     .start_line = "  **** Start pushing Input files for policy: {policy} **",
     .finish_line = "  **** Finished pushing general Input files for policy: {policy} **",
     .not_new_per_sensor = false,
     .pushed_in_force_build = false},
};

}  // namespace

// The span views the static table, so it and the rows stay valid for the whole run and can be kept
// by pointer or reference.
std::span<const OutputKindInfo> OutputKinds() {
  return kKinds;
}

// Searches the table row by row, comparing the kind field, and returns a reference into the table,
// not a copy. A new OutputKind value needs its row before anything asks for it, because the lookup
// ends the process instead of returning an empty row.
const OutputKindInfo& KindInfo(storage::OutputKind kind) {
  auto it = std::ranges::find(kKinds, kind, &OutputKindInfo::kind);
  // Every OutputKind has its row; a missing one is a programming error.
  if (it == std::end(kKinds)) std::abort();
  return *it;
}

std::span<const OutputGroupInfo> OutputGroups() {
  return kGroups;
}

// Looks at the policy's switches alone; whether a sensor accepts the kind is not considered. With
// only YARASource on, the plain call returns true but the force_only call returns false, because
// that row has force_pushed off. With only SuricataConfigs on, both return true.
bool AnyPushEnabled(const storage::PushEnabled& push, bool force_only) {
  return std::ranges::any_of(kKinds, [&](const OutputKindInfo& k) {
    // The force test comes first, so with force_only a row that is not force-pushed cannot make
    // the result true, whatever its switch says.
    return (!force_only || k.force_pushed) && push.*k.push_switch;
  });
}

// Fills the placeholders by name, so a line may use them in any order or not at all: "Push Intel
// for sensor: {sensor}" with policy "p1" and sensor "s1" becomes "Push Intel for sensor: s1". An
// empty table line comes back as an empty string. Braces inside a policy or sensor name are copied
// as they are, since only the line itself is read as a format.
std::string FormatLine(std::string_view line, std::string_view policy, std::string_view sensor,
                       std::string_view files) {
  // The line is chosen at run time, so fmt cannot check it while compiling. A placeholder other
  // than policy, sensor or files in a table row would compile and then throw fmt::format_error
  // when that line is first filled.
  return fmt::format(fmt::runtime(line), fmt::arg("policy", policy), fmt::arg("sensor", sensor),
                     fmt::arg("files", files));
}

}  // namespace app
