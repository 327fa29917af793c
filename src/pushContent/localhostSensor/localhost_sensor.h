// Sensors of type "localhost": the content is copied on the machine that
// runs this program.
//
// Destinations come from the sensor record:
//
//   PushIntel     intel_path
//   PushInput     input_path / <base name>
//   PushSuricata  suricata.rules: suricata_path; the four configuration
//                 files: suricata_config_path / <base name>
//   PushPackage   installed in place with `zkg unbundle --force <path>`
//   PushYARA      nothing (succeeds)
//
// Every file is copied to "<destination>.tmp" (missing folders are created)
// and renamed over the destination, so a reader never sees part of a file; a
// failed copy removes the temporary file and leaves the destination as it
// was. Then the destination is read back: its SHA-256 must equal the
// source's, else the push fails ("delivery check failed: ..."). The bundle
// installed by zkg is recorded as not verifiable.
//
// PushPackage runs zkg only when it is found on the search path, without a
// shell and through `sudo` unless the program runs as root; zkg's failures
// and output only reach the log, and the operation always succeeds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/process.h"
#include "pushContent/sensor.h"

namespace pushContent {

// What PushPackage asks of this machine; tests replace them. The programs
// themselves run through the settings' process runner.
struct LocalTools {
  // Whether `program` is found on the search path.
  std::function<bool(std::string_view program)> available;
  // Whether the program runs as the user named "root".
  std::function<bool()> is_root;
  // Called with the destination after a file is renamed into place and
  // before it is read back; tests change the file here. May be empty.
  std::function<void(const std::string& destination)> placed;
};

// zkg looked up with `command -v`, and the user name of the effective user id.
LocalTools SystemLocalTools();

std::unique_ptr<Sensor> NewLocalhostSensor(storage::SensorCFG cfg, const PushSettings& settings,
                                           LocalTools tools = SystemLocalTools());

}  // namespace pushContent
