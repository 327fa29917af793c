// The table of content kinds: for every storage::OutputKind, what it is
// called, where it comes from, which switches govern it, which sensor
// operation pushes it and the lines deployment writes for it; and the table
// of push groups in deployment order.
//
// Deployment (app/deploy.h) walks the groups in order and, inside a group,
// its kinds in table order; -f builds its result from the rows; the policy
// pipeline takes the operator's Suricata configuration files from the rows.
// A new content kind is one row here (plus, for a kind the pipeline builds,
// the code that builds it and one storage::OutputKind value).
//
// Lines are {fmt} formats with the named arguments {policy} (the policy
// name), {sensor} (the sensor name) and, for verbose_list_line, {files}
// (the paths of the group's files, separated by blanks).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "pushContent/sensor.h"
#include "storage/sensor_records.h"

namespace app {

// The groups of pushes to listed sensors. Each group is waited for before the
// next one starts.
enum class OutputGroup {
  Bundle,
  Intel,
  SuricataFiles,
  InputFiles,
  ZarvexOnly,  // taken only by the Zarvex management server, never by listed sensors
};

// Where an output comes from, which also says where -f finds it.
enum class OutputOrigin {
  Built,           // built by the pipeline and published as files/P/<published>
  OperatorConfig,  // the operator's file configs/P/<published>, taken when it changed
  Bundle,          // package_management.bundle_name under files/P/package-bundle when
                   // package management is enabled, else under configs/P/local-bundle
  InputFolder,     // every file of files/P/<published> except the state file
};

struct OutputKindInfo {
  storage::OutputKind kind;
  OutputGroup group;
  OutputOrigin origin;
  std::string_view published;  // see OutputOrigin; empty for the bundle
  std::string_view label;      // the kind's name in the deployment summary
  bool storage::PushEnabled::*push_switch;
  bool storage::SensorCFG::*sensor_switch;  // nullptr: no listed sensor takes it
  std::string_view sensor_switch_key;       // the sensor switch's document key
  tu::Status (pushContent::Sensor::*push)(const std::string& local_path);
  std::string_view not_new_line;       // nothing new to push ({policy})
  std::string_view push_line;          // before the sensor's push ({sensor}); may be empty
  std::string_view failure_line;       // context of a failed push ({policy}, {sensor})
  std::string_view verbose_list_line;  // with -v, the files of the group ({files}); may be empty
  bool several = false;                // a result may hold several files of this kind
  bool force_pushed = false;           // -f pushes it
};

struct OutputGroupInfo {
  OutputGroup group;
  std::string_view start_line;   // ({policy})
  std::string_view finish_line;  // ({policy})
  // True: the task of each sensor writes the not-new line of each of the
  // group's kinds that has nothing new, and the group's start and finish
  // lines are written whenever one of its push switches is on. False: the
  // group is pushed only when one of its kinds has something new; otherwise
  // each switched-on kind's not-new line is written once and the group ends.
  bool not_new_per_sensor = false;
  bool pushed_in_force_build = false;  // -b pushes this group (and no other)
};

// Every kind, in the order deployment walks them inside their group.
std::span<const OutputKindInfo> OutputKinds();

// The row of `kind`.
const OutputKindInfo& KindInfo(storage::OutputKind kind);

// The groups pushed to listed sensors, in deployment order.
std::span<const OutputGroupInfo> OutputGroups();

// Whether one of the push switches of the kinds (of the kinds -f pushes, with
// `force_only`) is on.
bool AnyPushEnabled(const storage::PushEnabled& push, bool force_only = false);

// A line of the tables filled with its named arguments; unused ones are
// ignored.
std::string FormatLine(std::string_view line, std::string_view policy, std::string_view sensor = {},
                       std::string_view files = {});

}  // namespace app
