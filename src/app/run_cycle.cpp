/*
 * Repeats a complete update run on a timer until a stop signal arrives. mainLoop installs the
 * signal handling, reads the interval and hands runOnce to RunLoop, which asks LoopEvents for the
 * time and the stop state between runs. Within a run the global record and its document are loaded
 * first, because the context built from them supplies the settings for the global tasks and the
 * policy processing that follow. Most failures are logged and the run goes on with what it has, so
 * a later step must cope with an earlier one having failed.
 */
#include "app/run_cycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/deploy.h"
#include "app/global_config.h"
#include "app/profiling.h"
#include "app/subcommands.h"
#include "content/source_cache.h"
#include "content/working_files.h"
#include "helpers/download.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "integrations/dispatch.h"
#include "storage/document_file.h"
#include "storage/global_settings.h"
#include "storage/stale_temp_files.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// ---- Stop signals ------------------------------------------------------------

// Write end of the pipe the handler writes to; -1 while no handler is set.
volatile sig_atomic_t g_signal_fd = -1;

extern "C" void OnStopSignal(int signo) {
  // Copied once, so that the test and the write use the same descriptor even if the global changes
  // in between.
  int fd = g_signal_fd;
  if (fd < 0) return;
  // write may change errno, and the handler can interrupt code that is about to read it, so the
  // value is put back before returning.
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: a full pipe already holds a pending stop.
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  errno = saved;
}

class SignalEvents : public LoopEvents {
 public:
  SignalEvents() {
    // Close-on-exec keeps the pipe out of the programs that a run starts.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      helpers::LogError("subscribing to signals:",
                        tu::Error(fmt::format("pipe: {}", std::strerror(errno))));
      // Both ends at -1 mark an object without a pipe: the destructor then leaves the handlers
      // alone, since none were installed, and WaitUntil watches the time alone.
      fds_[0] = fds_[1] = -1;
      return;
    }
    // Set before the handlers are installed; a signal arriving between the two steps would
    // otherwise find -1 and be lost.
    g_signal_fd = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets many system calls that a signal interrupts during a run resume instead of
    // failing with EINTR. poll is not among them, which is one reason why WaitUntil loops.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~SignalEvents() override {
    if (fds_[0] < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    // New signals now go to the restored handlers, so the descriptor can be withdrawn and closed
    // without OnStopSignal being started on a closed pipe.
    g_signal_fd = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalEvents(const SignalEvents&) = delete;
  SignalEvents& operator=(const SignalEvents&) = delete;

  LoopClock::time_point Now() override { return LoopClock::now(); }

  // The byte in the pipe is not read here, so once a signal has come, this call and later ones
  // return true at once.
  bool WaitUntil(LoopClock::time_point deadline) override {
    for (;;) {
      // Rounded up: a remainder of 0.4 ms becomes 1 ms. Rounding down would give poll a time-out
      // of 0 and spin until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LoopClock::now());
      // A deadline already past gives 0, which is one look at the pipe without waiting. The upper
      // bound of 2^30 ms, about 12 days, keeps the value within int; for a longer wait the loop
      // polls again.
      int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
      if (fds_[0] < 0) {
        // Without a pipe no signal can be seen; only time passes.
        if (timeout == 0) return false;
        ::poll(nullptr, 0, timeout);
        continue;
      }
      struct pollfd p {
        fds_[0], POLLIN, 0
      };
      int rc = ::poll(&p, 1, timeout);
      if (rc > 0) return true;
      if (rc == 0 && LoopClock::now() >= deadline) return false;
      // EINTR, or woken early: look again.
    }
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// ---- Remote global configuration files ----------------------------------------

void DownloadRemoteGlobalFiles(const std::vector<storage::RemoteGlobalFiles>& files,
                               const RunContext& ctx) {
  content::SourceCacheOptions options;
  options.debug = ctx.debug;
  options.timeouts = ctx.DownloadTimeouts();
  content::DownloadRemoteFiles(content::RemoteFilesOf(files), tu::GetPaths().GlobalDir(), true,
                               {"pre-processing remote Suricata config file:",
                                "decrypting remote config file password for {}:",
                                "downloading remote Suricata config file {}:"},
                               options);
}

std::optional<std::vector<std::string>> Wanted(const std::vector<std::string>& names) {
  // An empty list of names stands for all policies, which db.Get is told by passing no value.
  if (names.empty()) return std::nullopt;
  return names;
}

}  // namespace

// ---- The loop ------------------------------------------------------------------

std::unique_ptr<LoopEvents> StopSignalEvents() {
  return std::make_unique<SignalEvents>();
}

void RunLoop(LoopEvents& events, LoopClock::duration period, const std::function<void()>& run) {
  run();
  // The ticker starts when the first run has ended. `next` is its next
  // regular tick; `waiting` says a tick fell due during the last run and
  // waits to be taken (never more than one).
  LoopClock::time_point next = events.Now() + period;
  bool waiting = false;
  for (;;) {
    // While a tick waits, the deadline is the present moment: the call returns at once but still
    // looks for a stop signal, so a pending stop wins over the waiting run.
    if (events.WaitUntil(waiting ? events.Now() : next)) return;
    // For a waiting tick, next was already moved past it at the end of the last run, so it
    // advances here only for a tick taken on time.
    if (!waiting) next += period;
    waiting = false;
    helpers::Debug("Main Loop Ticker");
    run();
    const LoopClock::time_point now = events.Now();
    if (next <= now) {
      // The first tick missed waits; the others are dropped.
      waiting = true;
      // Example with a period of 60 and next at 120: a run ending at 250 gives (130 / 60 + 1) * 60
      // = 180, so next becomes 300. One run starts at once for the tick of 120; those of 180 and
      // 240 are dropped.
      next += ((now - next) / period + 1) * period;
    }
  }
}

void mainLoop(storage::ManagePolicy& db, const std::vector<std::string>& names,
              const RunContext& base) {
  // Created before anything is read, so that a signal during the first run is already caught and
  // ends the loop after that run instead of killing the process.
  std::unique_ptr<LoopEvents> events = StopSignalEvents();
  int64_t minutes = 0;
  if (auto global = db.GetGlobal(); !global) {
    // minutes stays 0 here, so the check below selects 60.
    helpers::LogFatal("reading global config,", global.error());
  } else {
    minutes = global->IntervalMinutes;
  }
  if (minutes <= 0) {
    helpers::Warning("interval_minutes {} is not a positive number, running every 60 minutes",
                     minutes);
    minutes = 60;
  }
  RunLoop(*events, std::chrono::minutes(minutes), [&] { runOnce(db, names, base); });

  helpers::Debug("Main loop got a signal");
  auto policies = db.List();
  if (!policies) {
    helpers::LogFatal("failed to List Policies:", policies.error());
  } else {
    for (const auto& policy : *policies) {
      if (policy.Name.ends_with("_backup")) continue;
      helpers::Debug("Cleaning up working files for policy: {}", policy.Name);
      helpers::LogError(fmt::format("failed to remove working files for policy: {}", policy.Name),
                        content::CleanupWorkingFiles(policy.Name));
    }
  }
  helpers::Debug("Cleanly exiting mainLoop");
}

// ---- One run -------------------------------------------------------------------

void runOnce(storage::ManagePolicy& db, const std::vector<std::string>& names,
             const RunContext& base) {
  std::unique_ptr<ProfileSession> profile;
  // Held until runOnce returns, so the session spans the whole run.
  if (ProfilingOn()) profile = enableProfiling(ProfileName());
  // Runs never overlap: every temporary file older than this run was left by
  // one that was killed.
  storage::RemoveStaleTempFiles(base.Now());

  storage::GlobalConfig global;
  if (auto read = db.GetGlobal(); !read) {
    helpers::LogFatal("reading global config,", read.error());
    global = db.NewGlobalConfig();
  } else {
    global = std::move(*read);
  }
  global = LoadGlobalDocument(db, std::move(global), base);
  const RunContext ctx = WithGlobal(base, global);

  if (auto processed = processGlobalConfig(db, global, ctx); !processed) {
    helpers::LogFatal("processing global config,", processed.error());
  } else {
    // ctx was built before this and is not rebuilt, so the returned configuration serves only the
    // auto-update steps below.
    global = std::move(*processed);
  }

  if (global.AutoUpdatePolicies.Enable) {
    auto advised = autoUpdatePolicies(db, names, global);
    if (!advised) {
      helpers::LogFatal("auto updating policies,", advised.error());
    } else if (*advised) {
      helpers::Warning("replacing outdated policy format in config file");
      replaceConfigFile(db, names, global);
    }
  }

  helpers::LogFatal("failed to process policies: ", ProcessandDeployPolicies(db, names, ctx));
}

tu::Result<storage::GlobalConfig> processGlobalConfig(storage::ManagePolicy& db,
                                                      const storage::GlobalConfig& given,
                                                      const RunContext& ctx) {
  helpers::Info("  **** Start Global Tasks **");
  // A working copy: the integrations write their states into it, while the caller's configuration
  // stays as given until it takes the result.
  storage::GlobalConfig global = given;
  helpers::LogError("processing global integrations", ProcessGlobalIntegrations(db, global, ctx));
  CheckMasterKey(db);
  content::SourceCacheOptions options;
  options.debug = ctx.debug;
  options.timeouts = ctx.DownloadTimeouts();
  content::ProcessGlobalCache(db, options);
  DownloadRemoteGlobalFiles(global.RemoteConfFiles, ctx);
  helpers::Info("  **** Finished Global Tasks **");
  return global;
}

tu::Status ProcessGlobalIntegrations(storage::ManagePolicy& db, storage::GlobalConfig& global,
                                     const RunContext& ctx) {
  integrations::RunSettings settings;
  settings.now = ctx.Now();
  settings.timeouts = ctx.DownloadTimeouts();
  settings.debug = ctx.debug;
  integrations::RunGlobalIntegrations(global, settings);
  helpers::LogError("saving integration state: ", db.SaveGlobalStates(global));
  return {};
}

tu::Result<bool> autoUpdatePolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names,
                                    const storage::GlobalConfig& global) {
  helpers::Info("Auto Policy Update enabled, auto-updating policies");
  std::vector<std::string> wanted = names;
  if (wanted.empty()) {
    auto listed = db.List();
    if (!listed) {
      // wanted stays empty then, so the loop below does nothing and the result is false, not an
      // error.
      helpers::LogFatal("listing policies,", listed.error());
    } else {
      for (const auto& p : *listed) wanted.push_back(p.Name);
    }
  }
  const std::string document = storage::DocumentFileName(global);
  bool advised = false;
  for (const auto& name : wanted) {
    // A name from the command line becomes a folder name: refuse unsafe ones.
    if (auto safe = helpers::CheckPolicyName(name); !safe) {
      helpers::LogError("auto-updating policy:", safe.error());
      return std::unexpected(safe.error());
    }
    auto updated = UpdatePolicyFile(db, name, tu::GetPaths().PolicyConfigDir(name) / document);
    if (!updated) {
      helpers::LogError("auto-updating policy:", updated.error());
      // Returning here also drops advice already gathered from earlier policies, so after a
      // failure runOnce rewrites no document.
      return std::unexpected(updated.error());
    }
    advised = advised || *updated;
  }
  return advised;
}

void replaceConfigFile(storage::ManagePolicy& db, const std::vector<std::string>& names,
                       const storage::GlobalConfig& global) {
  storage::Notices notices;
  auto policies = db.Get(Wanted(names), notices);
  storage::LogNotices(notices);
  if (!policies) {
    helpers::LogError("reading policy:", policies.error());
    return;
  }
  const std::string document = storage::DocumentFileName(global);
  for (const auto& policy : *policies) {
    const storage::DocumentFile target(tu::GetPaths().PolicyConfigDir(policy.Name) / document);
    helpers::Info("file type: {}", target.Path().extension().string());
    // A hand-written document of another kind is never rewritten.
    if (!target.ProgramWritten()) continue;
    if (auto written = target.Write(policy, storage::YamlStyle::kDisplay); !written) {
      helpers::LogError("writing file:", written.error());
      return;
    }
  }
}

}  // namespace app
