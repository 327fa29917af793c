// The wall clock as a replaceable dependency: code that decides by time of
// day or age (intervals in hours, pruning by age, stale files) asks a Clock
// handed to it, so tests can set the time.
//
// Thread use: Now() may be called from any thread.
#pragma once

#include <chrono>

namespace helpers {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The system's real-time clock; lives until the process ends.
const Clock& SystemClock();

}  // namespace helpers
