// What one run (or one command) works with, built at its start and passed
// down the call chain: the settings taken from the global configuration
// loaded for it, the -d/-v switches, the clock and the process runner.
// Nothing here is process-wide: a caller that builds its own context (a web
// request beside the run cycle, a test) never sees or changes another's.
//
// The fixed paths (tu::GetPaths()) are not carried: they are built once from
// the environment before anything runs and never change during the process.
// The logger's switches and settings are the one shared thing by design.
//
// Lower layers take only the parts they need as plain parameters
// (content::SourceCacheOptions, pushContent::PushSettings, a
// tu::ProcessRunner, a helpers::Clock); they never include this header.
//
// Thread use: a context is a value; copies may be read from any thread. The
// clock and the runner it points to live until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "helpers/clock.h"
#include "helpers/download.h"
#include "helpers/process.h"
#include "storage/config_records.h"

namespace app {

// The settings of the global configuration that a run reads between two
// loads of the global document.
struct ProcessSettings {
  std::string document_file_name = "db-config.yaml";  // auto_update_policies.filename
  int64_t parallel_push_limit = 10;
  storage::GeoIPSettings geoip;
  storage::SensorTimeoutSettings sensor_timeouts;  // only upload_wait_seconds takes effect
  storage::DownloadTimeoutSettings download_timeouts;
  bool shrink_guard = false;  // keep a published file that a new one would halve
};

// The settings of `global` (a blank document file name reads as
// "db-config.yaml").
ProcessSettings SettingsOf(const storage::GlobalConfig& global);

// The settings of a new global configuration (storage::NewGlobalConfig):
// what a context holds before any configuration was read.
const ProcessSettings& DefaultSettings();

struct RunContext {
  ProcessSettings settings = DefaultSettings();
  bool debug = false;    // -d
  bool verbose = false;  // -v or the global `verbose`
  const helpers::Clock* clock = &helpers::SystemClock();
  const tu::ProcessRunner* runner = &tu::SystemProcessRunner();

  std::chrono::system_clock::time_point Now() const { return clock->Now(); }
  const tu::ProcessRunner& Runner() const { return *runner; }
  // The HTTP client's time-outs from the download time-out settings.
  helpers::DownloadTimeouts DownloadTimeouts() const;
};

// `base` (switches, clock, runner) with the settings of `global`.
RunContext WithGlobal(RunContext base, const storage::GlobalConfig& global);

}  // namespace app
