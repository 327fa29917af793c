// The run cycle: one run (reload the global document, the global tasks, the
// policy documents, then every policy processed and deployed) and the loop
// that repeats it every interval_minutes until SIGINT or SIGTERM.
//
// Runs never overlap. A stop signal is taken only between runs: one that
// arrives during a run waits until the run has ended. Ticks that fall due
// during a long run do not pile up: at most one waits when the run ends, and
// the following run starts at the next regular tick. The loop survives every
// failure of a run; each is logged.
//
// Thread use: the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/run_context.h"
#include "helpers/error.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"

namespace app {

// The loop: one run now, then one per interval_minutes of the global
// configuration read at its start (60 when that is not a positive number or
// cannot be read), until SIGINT or SIGTERM. After the signal the working
// folders of every policy whose name does not end with "_backup" are removed.
// Each run builds its context from `base` (switches, clock, runner).
void mainLoop(storage::ManagePolicy& db, const std::vector<std::string>& names,
              const RunContext& base);

// One run for the named policies (all when empty), with the profile of -p
// when profiling is on. It begins by removing the temporary files that
// killed runs left in the published, cache and document folders
// (storage/stale_temp_files.h). It reads the global record once, creates the
// missing global items, loads the global document and builds the run's
// context from `base` and the loaded configuration; everything after that
// (global tasks, policy reload, pipelines, deployment) takes its settings
// from that context.
void runOnce(storage::ManagePolicy& db, const std::vector<std::string>& names,
             const RunContext& base);

// The global tasks on the run's configuration `global`: global
// integrations, the global source cache and the remote global configuration
// files. Returns `global` with the integration states of this run. Every
// failure is logged; the error is always empty.
tu::Result<storage::GlobalConfig> processGlobalConfig(storage::ManagePolicy& db,
                                                      const storage::GlobalConfig& global,
                                                      const RunContext& ctx);

// Runs each enabled global integration that is due by ctx's clock and
// stores their states. Only Maxmind is known: the GeoIP database update
// (integrations/dispatch.h). The error is always empty.
tu::Status ProcessGlobalIntegrations(storage::ManagePolicy& db, storage::GlobalConfig& global,
                                     const RunContext& ctx);

// Reloads each named policy (all when empty) from its document
// configs/<policy>/<document file name of `global`>. Returns whether a document used an
// outdated section (its file should be rewritten). The first failure is
// logged ("auto-updating policy:") and returned; the policies after it are
// not reloaded.
tu::Result<bool> autoUpdatePolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names,
                                    const storage::GlobalConfig& global);

// Rewrites each named policy's document (all when empty; the document file
// name of `global`) from the database (storage::DocumentFile): JSON
// (four-space indentation) for ".json", YAML (four-space indentation) for
// ".yaml" and ".yml", in any case; any other extension is left alone. Each
// file is written whole and renamed into place. Failures are logged; a write
// failure ends the rewriting.
void replaceConfigFile(storage::ManagePolicy& db, const std::vector<std::string>& names,
                       const storage::GlobalConfig& global);

// ---- The loop's time and signals (replaceable in tests) ----------------------

using LoopClock = std::chrono::steady_clock;

class LoopEvents {
 public:
  virtual ~LoopEvents() = default;
  virtual LoopClock::time_point Now() = 0;
  // Blocks until `deadline` or a stop signal; true when a stop signal is
  // pending (one that arrived earlier is returned at once).
  virtual bool WaitUntil(LoopClock::time_point deadline) = 0;
};

// SIGINT and SIGTERM caught (through a pipe written by the handler, so any
// thread may receive them) while the object lives; the previous handlers
// come back when it is destroyed. One object at a time.
std::unique_ptr<LoopEvents> StopSignalEvents();

// The loop itself: `run` now, then a ticker of `period` started when the
// first run has ended; returns when `events` reports a stop signal, checked
// before each tick is taken.
void RunLoop(LoopEvents& events, LoopClock::duration period, const std::function<void()>& run);

}  // namespace app
