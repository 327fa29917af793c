// The pieces shared by the threat-intelligence vendors: date-time texts of
// the services, the value kept for a URL indicator, and the "since" text.
#include "integrations/intel_feed.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
// Midnight UTC at the start of 5 March 2026. Expected times are offsets from it, so kDay + 14h +
// 7min + 9s is 14:07:09 on that day.
const storage::Time kDay = std::chrono::sys_days(std::chrono::year(2026) / 3 / 5);

TEST(ParseDateTime, ReadsTheServicesFormsAsUTC) {
  struct Case {
    std::string text;
    std::optional<storage::Time> want;
  };
  // A zone offset is taken off to reach UTC: 14:07:09+02:00 gives 12:07:09, and 14:07:09-01:30
  // gives 15:37:09. Fractions of a second are dropped. A day the calendar lacks, such as 30
  // February, gives no value and does not roll over into March.
  const std::vector<Case> cases = {
      {"2026-03-05T14:07:09Z", kDay + 14h + 7min + 9s},
      {"2026-03-05T14:07:09", kDay + 14h + 7min + 9s},  // no zone: UTC
      {"2026-03-05T14:07:09.123456", kDay + 14h + 7min + 9s},
      {"2026-03-05T14:07:09+02:00", kDay + 12h + 7min + 9s},
      {"2026-03-05T14:07:09-01:30", kDay + 15h + 37min + 9s},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-03-05 14:07:09", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(integrations::ParseDateTime(c.text), c.want) << c.text;
  EXPECT_EQ(integrations::RFC3339(kDay + 14h + 7min + 9s), "2026-03-05T14:07:09Z");
}

TEST(HostPathQuery, DropsSchemeAndPortKeepsPathAndQuery) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"https://evil.example:8443/dl/p.exe?id=7&x=1", "evil.example/dl/p.exe?id=7&x=1"},
      {"http://evil.example", "evil.example"},
      {"http://evil.example/", "evil.example/"},
      {"evil.example/gate.php", "evil.example/gate.php"},
      {"ftp://files.example/a", "files.example/a"},
      {"http://[broken", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(integrations::HostPathQuery(c.url), c.want) << c.url;
}

TEST(HistoryStart, SinceTextSaysNeverOnlyAfterAYearWithoutRunsAndSomethingNew) {
  const storage::Time now = kDay;
  // Five hours before midnight falls on the day before, hence 2026-03-04T19:00:00Z below.
  const storage::Time start = now - 5h;
  EXPECT_EQ(integrations::SinceText(start, now - 5h, now, true), "2026-03-04T19:00:00Z");
  // A default storage::Time means no earlier run. Only the last argument differs between this call
  // and the next, and with false the start time is given.
  EXPECT_EQ(integrations::SinceText(start, storage::Time{}, now, true), "never");
  EXPECT_EQ(integrations::SinceText(start, storage::Time{}, now, false), "2026-03-04T19:00:00Z");
}

}  // namespace
