// The run cycle's loop (ticker and stop signals) and the run profiler.
#include "app/run_cycle.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/profiling.h"
#include "helpers/clock.h"
#include "helpers/paths.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Time that moves only when the loop waits or a run takes it forward, and a
// stop signal raised at a chosen moment.
class FakeEvents : public app::LoopEvents {
 public:
  app::LoopClock::time_point Now() override { return now; }
  bool WaitUntil(app::LoopClock::time_point deadline) override {
    // A signal counts as inside the wait when it falls at or before the later of now and the
    // deadline. One raised during the run is therefore already in the past here and ends the wait
    // at once: in the fourth case it comes at minute 106, the run ends at 151, and it wins over
    // the tick waiting since 121.
    if (signal_at && *signal_at <= std::max(now, deadline)) {
      now = std::max(now, *signal_at);
      return true;
    }
    now = std::max(now, deadline);
    return false;
  }

  app::LoopClock::time_point now{};
  // Stays set once raised, so each later wait that reaches it reports the signal again, as a
  // pending stop does.
  std::optional<app::LoopClock::time_point> signal_at;
};

// The fake clock starts at its epoch, so this reads as minutes since the start of the test.
int64_t Minutes(app::LoopClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count();
}

TEST(RunLoop, TickerStartsAfterFirstRunAndNeverQueuesMoreThanOneTick) {
  struct Case {
    const char* name;
    std::vector<int> run_minutes;  // a stop signal arrives during the last run
    std::vector<int64_t> starts;   // minute each run started
  };
  // With a 60 minute interval and a first run from 0 to 1, the ticks fall at 61, 121, 181 and so
  // on. A 90 minute run from 61 ends at 151 with the tick of 121 waiting, so the next run starts
  // at once and the one after keeps to the grid at 181. A 200 minute run passes 121, 181 and 241,
  // yet only one run follows at 261 before the tick at 301.
  const Case cases[] = {
      {"short runs on every tick", {1, 1, 1, 1}, {0, 61, 121, 181}},
      {"a run longer than the interval", {1, 90, 1, 1}, {0, 61, 151, 181}},
      {"a run over several ticks", {1, 200, 1, 1}, {0, 61, 261, 301}},
      {"a signal during a run with a tick waiting", {1, 90}, {0, 61}},
      {"a signal during the first run", {5}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEvents events;
    std::vector<int64_t> starts;
    auto run = [&] {
      starts.push_back(Minutes(events.now));
      const size_t i = starts.size() - 1;
      // Guards the index below. A fatal assertion leaves only the lambda, so the loop itself still
      // needs the pending signal to end.
      ASSERT_LT(i, c.run_minutes.size()) << "a run after the stop signal";
      // The run is split so that the signal can land in its middle: 5 minutes become 2 before the
      // signal and 3 after. Adding the remainder, not a second half, keeps the total exact under
      // integer division.
      events.now += std::chrono::minutes(c.run_minutes[i] / 2);
      if (i + 1 == c.run_minutes.size()) events.signal_at = events.now;
      events.now += std::chrono::minutes(c.run_minutes[i] - c.run_minutes[i] / 2);
    };
    // Returns only through the signal set in the last run, so every case must reach that run.
    app::RunLoop(events, 60min, run);
    EXPECT_EQ(starts, c.starts);
  }
}

TEST(StopSignalEvents, SignalIsHeldUntilTakenAndHandlersRestored) {
  struct sigaction before {};
  // A null new action only reads the current handling, which is compared again once the events
  // object is gone.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    // Lives in a block of its own because the handlers must be back when it is destroyed, not at
    // the end of the test.
    auto events = app::StopSignalEvents();
    auto start = app::LoopClock::now();
    EXPECT_FALSE(events->WaitUntil(start + 30ms));
    EXPECT_GE(app::LoopClock::now() - start, 30ms);

    ASSERT_EQ(::raise(SIGTERM), 0);  // caught: the test goes on
    start = app::LoopClock::now();
    EXPECT_TRUE(events->WaitUntil(start + 10s));
    // The wait was allowed 10 seconds. Ending well below that shows the signal, raised before the
    // wait began, cut it short.
    EXPECT_LT(app::LoopClock::now() - start, 5s);
    EXPECT_TRUE(events->WaitUntil(events->Now()));  // still pending
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

#ifdef TU_HAVE_PROFILER
TEST(Profiling, WritesThePprofFileOfTheNamedProfile) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: nothing is profiled
  };
  // Letter case does not matter for CPU, and both memory names share one output file. A name that
  // is not known gives no session, "Heap" among them, although the file is called heap.pprof.
  const Case cases[] = {
      {"CPU", "cpu.pprof"},        {"cpu", "cpu.pprof"}, {"memheap", "heap.pprof"},
      {"MemAllocs", "heap.pprof"}, {"Heap", nullptr},    {"Mutex", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tutest::CaptureLog log;
    auto session = app::enableProfiling(c.name);
    if (c.file == nullptr) {
      EXPECT_EQ(session, nullptr);
      continue;
    }
    ASSERT_NE(session, nullptr);
    // Copied because the session is destroyed before the file is looked at.
    const fs::path path = session->Path();
    EXPECT_EQ(path.filename(), c.file);
    EXPECT_TRUE(path.parent_path().filename().string().starts_with("tessarine-update-profile-"));
    // Gives the profiler some processor time and allocations to record.
    std::vector<std::string> work;
    for (int i = 0; i < 20000; ++i) work.push_back(std::to_string(i * 7919));
    // Ending the session is what completes the file, so size and log message are checked only
    // afterwards.
    session.reset();
    EXPECT_GT(fs::file_size(path), 0u);
    EXPECT_TRUE(log.Contains(path.string()));
    fs::remove_all(path.parent_path());
  }
}
#endif

}  // namespace

namespace {

// A clock that says what the test sets.
class FixedClock : public helpers::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return now; }
  std::chrono::system_clock::time_point now{};
};

// A global integration is due when its interval has passed since its last
// successful run, by the run's clock.
TEST(ProcessGlobalIntegrations, DueByTheIntervalOnTheRunsClock) {
  tutest::TempDir root;
  // The paths are global to the process, so the test puts the environment's paths back at its end.
  tu::SetPaths(tu::Paths(root.path()));
  fs::create_directories(tu::GetPaths().EtcDir());
  auto db = sqliteStorage::OpenSqliteDB(tu::GetPaths().ConfigDB());
  ASSERT_TRUE(db) << db.error().What();
  // A fixed date: whether an update is due depends on the distance to the fixed clock below, not
  // on the day the test runs.
  const auto last_run = std::chrono::sys_days{std::chrono::March / 1 / 2025} + 10h;

  struct Case {
    const char* name;
    bool successful;
    std::chrono::hours after;
    bool due;
  };
  // The interval is 24 hours, so 23 is too early and 25 is due. A failed last run is due after a
  // single hour, because the interval only counts from a success.
  const Case cases[] = {
      {"an hour later", true, 1h, false},
      {"just short of the interval", true, 23h, false},
      {"the interval passed", true, 25h, true},
      {"last run failed", false, 1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto global = (*db)->GetGlobal();
    ASSERT_TRUE(global) << global.error().What();
    global->Integrations = {storage::GlobalIntegration{}};
    // A reference into the settings handed to the call, so the checks at the end see any change
    // the call makes to the state.
    storage::GlobalIntegration& maxmind = global->Integrations.front();
    maxmind.Name = "Maxmind";
    maxmind.Enabled = true;
    maxmind.IntervalHours = 24;
    maxmind.State.Successful = c.successful;
    maxmind.State.LastRun = last_run;
    FixedClock clock;
    clock.now = last_run + c.after;
    app::RunContext ctx;
    ctx.clock = &clock;

    tutest::CaptureLog log(/*verbose=*/true);
    // True in every case, also when the due update fails: one failed integration does not fail the
    // whole step.
    EXPECT_TRUE(app::ProcessGlobalIntegrations(**db, *global, ctx));
    EXPECT_EQ(log.Contains("Not processing Maxmind based on an interval of 24 hours"), !c.due)
        << log.Text();
    // A due update runs; with no GeoIP.conf on this root it fails and the
    // state stays as it was.
    EXPECT_EQ(log.Contains("Checking for Maxmind GeoIP Database"), c.due) << log.Text();
    EXPECT_EQ(log.Contains("failed to process Maxmind"), c.due) << log.Text();
    EXPECT_EQ(maxmind.State.LastRun, last_run);
    EXPECT_EQ(maxmind.State.Successful, c.successful);
  }
  // Closes the database while its folder still exists and before the paths change.
  db->reset();
  tu::SetPaths(tu::Paths::FromEnvironment());
}

}  // namespace
