/*
 * Decides from a recorded state, an interval and a clock reading whether an integration runs, and
 * words the log lines for when it does not.
 */
#include "integrations/due.h"

#include <fmt/format.h>

#include "helpers/files.h"

namespace integrations {

bool IsDue(const storage::IntegrationState& state, int64_t interval_hours, storage::Time now) {
  if (!state.Successful || interval_hours <= 0) return true;
  const auto since = now - state.LastRun;
  if (since < std::chrono::seconds(0)) return true;
  // The bound itself is due: with an interval of 24, a gap of exactly 24 hours runs and one of
  // 23h59m59s does not.
  return since >= std::chrono::hours(interval_hours);
}

std::string NotProcessingLine(std::string_view name, int64_t interval_hours,
                              const storage::IntegrationState& state, storage::Time now) {
  // Rounds to the nearest minute instead of cutting off, so 59m40s counts as a full hour.
  const auto since = std::chrono::round<std::chrono::minutes>(now - state.LastRun);
  return fmt::format(
      "Not processing {} based on an interval of {} hours.  Last successful run was {} ago.", name,
      interval_hours, helpers::FormatDuration(since));
}

std::string GlobalNotProcessingLine(std::string_view name, int64_t interval_hours) {
  return fmt::format("Not processing {} based on an interval of {} hours", name, interval_hours);
}

}  // namespace integrations
