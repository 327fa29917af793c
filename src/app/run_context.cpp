/*
 * Copies the run settings out of a global configuration record into a plain value, so that a
 * context holding them no longer depends on the record.
 */
#include "app/run_context.h"

#include <utility>

#include "content/source_cache.h"
#include "storage/global_settings.h"
#include "storage/manage_policy.h"

namespace app {

ProcessSettings SettingsOf(const storage::GlobalConfig& global) {
  ProcessSettings s;
  s.document_file_name = storage::DocumentFileName(global);
  s.parallel_push_limit = global.ParallelPushLimit;
  s.geoip = global.GeoIP;
  s.sensor_timeouts = global.TimeoutSettings;
  s.download_timeouts = global.DownloadSettings;
  s.shrink_guard = global.ShrinkGuard;
  return s;
}

const ProcessSettings& DefaultSettings() {
  // Built once, on the first call; a RunContext made without settings of its own starts from a
  // copy of it.
  static const ProcessSettings defaults = SettingsOf(storage::NewGlobalConfig());
  return defaults;
}

helpers::DownloadTimeouts RunContext::DownloadTimeouts() const {
  return content::DownloadTimeoutsOf(settings.download_timeouts);
}

RunContext WithGlobal(RunContext base, const storage::GlobalConfig& global) {
  base.settings = SettingsOf(global);
  return base;
}

}  // namespace app
