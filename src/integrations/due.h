// The due rule shared by the policy's and the global integrations: whether an
// enabled integration runs now or reuses what it produced last time.
//
// Pure functions of the row's state, its interval and the current time, so
// callers pass their own clock reading. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/integration_records.h"

namespace integrations {

// An integration is not due when its last recorded run succeeded and less
// than `interval_hours` hours have passed since it; otherwise it is due. A
// never-run or failed integration is always due; interval 0 makes it due on
// every run. A last run in the future (a clock set back) counts as due, so a
// wrong clock never stops an integration for good.
bool IsDue(const storage::IntegrationState& state, int64_t interval_hours, storage::Time now);

// The pipeline's line for an integration that is not due: "Not processing
// <name> based on an interval of <n> hours.  Last successful run was <d>
// ago." with <d> the time since the last run rounded to the minute
// ("1h0m0s").
std::string NotProcessingLine(std::string_view name, int64_t interval_hours,
                              const storage::IntegrationState& state, storage::Time now);

// The global run's shorter line: "Not processing <name> based on an interval
// of <n> hours".
std::string GlobalNotProcessingLine(std::string_view name, int64_t interval_hours);

}  // namespace integrations
