/*
 * Carries out the steps that vendors with a local indicator store have in common: building the row
 * selection, writing the intel file, expiring old rows and logging counts. The functions keep no
 * state; the caller passes in the database and the vendor's name, which goes into errors and log
 * lines.
 */
#include "integrations/local_intel.h"

#include <fmt/format.h>

namespace integrations {

LocalIndicatorQuery SwitchedTypesQuery(std::span<const TypeSwitch> types, int64_t history_days,
                                       std::string source_name) {
  LocalIndicatorQuery q;
  TypeSet included;
  for (const TypeSwitch& t : types) {
    if (t.included) included.emplace(t.name);
    // Noted independently of `included`, so a type that is switched off can still be listed here.
    if (t.notice) q.doNoticeTypes.emplace(t.name);
  }
  q.includeTypes = std::move(included);
  q.historyDays = history_days;
  q.sourceName = std::move(source_name);
  return q;
}

tu::Status WriteIntelFile(SqliteDBIntel& db, const LocalIndicatorQuery& query,
                          const std::filesystem::path& path, std::string_view vendor) {
  auto written = db.WriteLocalIndicators(query, path);
  if (!written) return tu::Wrap(fmt::format("querying {} database", vendor), written.error());
  return {};
}

tu::Status ExpireIndicators(SqliteDBIntel& db, RowAge age, int64_t days, std::string_view vendor,
                            helpers::Level level) {
  auto removed = age == RowAge::kPublished ? db.DeleteIndicatorData("publish_date", days)
                                           : db.DeleteIndicatorDataAsTime("modified_date", days);
  if (!removed)
    return tu::Wrap(fmt::format("deleting records from the {} DB", vendor), removed.error());
  // A verbose line is not even formatted while verbose output is off.
  if (level != helpers::Level::Verbose || helpers::VerboseOn())
    helpers::Log(level, fmt::format("Removed {} records older than {} days from the {} DB",
                                    *removed, days, vendor));
  return {};
}

int64_t AddedOrLogged(const tu::Result<int64_t>& stored) {
  if (stored) return *stored;
  // The failure ends here as a count of 0, so a StorePages run goes on to the next page.
  helpers::LogError("writing indicators to db", stored.error());
  return 0;
}

void LogSkipped(std::string_view vendor, std::string_view url_type, int64_t unknown,
                int64_t bad_url) {
  if (unknown > 0 || bad_url > 0)
    helpers::Info(
        "Skipped {} {} indicators of a type without a Zeek intel type and {} {} indicators "
        "that do not parse",
        unknown, vendor, bad_url, url_type);
}

}  // namespace integrations
