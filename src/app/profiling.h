// The run profiler of -p: one profile of one run, written in the pprof format
// to a new temporary folder whose path is logged when profiling starts and
// stops.
//
// Profile names (capitalised or all lower case): "CPU" (processor time),
// "Mem", "MemHeap" (heap in use) and "MemAllocs" (heap allocations) are
// recorded with gperftools; "Tasks", "Block", "Threadcreation" and "Mutex"
// have no gperftools counterpart and record nothing, with a warning. Any
// other name profiles nothing. Builds without the profiler (sanitized ones)
// log that profiling is not available.
//
// Thread use: the main thread; one profile at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace app {

// Turns profiling on for the following runs, with the profile name of -p.
void SetProfiling(std::string name);
// Whether -p asked for profiling, and with which name.
bool ProfilingOn();
const std::string& ProfileName();

// One profile in progress; destroying it stops profiling and writes the
// profile.
class ProfileSession {
 public:
  virtual ~ProfileSession() = default;
  // The file the profile is written to.
  virtual const std::filesystem::path& Path() const = 0;
};

// Starts profiling `name` and returns the session, or nullptr when the name
// profiles nothing (logged) or the folder or profiler cannot be started
// (logged).
std::unique_ptr<ProfileSession> enableProfiling(std::string_view name);

}  // namespace app
