// The store steps the intel vendors share: the type switches of the intel
// file's selection, and the expiry by publication or modification time with
// its log line at the vendor's level.
#include "integrations/local_intel.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace integrations {
namespace {

TEST(SwitchedTypesQuery, SwitchesGiveTheKeptAndNoticingTypes) {
  const TypeSwitch types[] = {{"ipv4", true, false}, {"url", false, true}, {"md5", true, true}};
  const LocalIndicatorQuery q = SwitchedTypesQuery(types, 30, "Vendor");
  ASSERT_TRUE(q.includeTypes);
  EXPECT_EQ(*q.includeTypes, (TypeSet{"ipv4", "md5"}));
  EXPECT_EQ(q.doNoticeTypes, (TypeSet{"md5", "url"}));
  EXPECT_EQ(q.historyDays, 30);
  EXPECT_EQ(q.sourceName, "Vendor");

  // Every type off keeps nothing: an empty set, not "no set" (every type).
  const TypeSwitch off[] = {{"ipv4", false, true}};
  const LocalIndicatorQuery none = SwitchedTypesQuery(off, 30, "Vendor");
  ASSERT_TRUE(none.includeTypes);
  EXPECT_TRUE(none.includeTypes->empty());
}

TEST(ExpireIndicators, ReadsTheAgeFromTheChosenTimeAndLogsAtTheVendorsLevel) {
  using std::chrono::hours;
  const storage::Time now = std::chrono::system_clock::now();
  const storage::Time old = now - hours(24 * 40);
  // One row published long ago but modified lately, two the other way round.
  auto row = [](std::string value, storage::Time published, storage::Time modified) {
    IntelIndicator in;
    in.Indicator = std::move(value);
    in.MetaSource = "s";
    in.OtherType = "ipv4";
    in.PublishedDate =
        std::chrono::duration_cast<std::chrono::seconds>(published.time_since_epoch()).count();
    in.ModifiedDate = modified;
    return in;
  };
  const std::vector<IntelIndicator> rows = {
      row("198.51.100.1", old, now), row("198.51.100.2", now, old), row("198.51.100.3", now, old)};
  struct Case {
    std::string name;
    RowAge age;
    helpers::Level level;
    bool verbose;
    std::string logged;  // empty: no line
  };
  const std::vector<Case> cases = {
      {"published, verbose line", RowAge::kPublished, helpers::Level::Verbose, true,
       "[VERBOSE] Removed 1 records older than 30 days from the FireEye DB"},
      {"modified, info line", RowAge::kModified, helpers::Level::Info, false,
       "[INFO] Removed 2 records older than 30 days from the Mandiant DB"},
      {"verbose line while verbose is off", RowAge::kModified, helpers::Level::Verbose, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tutest::TempDir dir;
    auto db = OpenIntelDB(dir.path() / "vendor.db");
    ASSERT_TRUE(db) << db.error().What();
    ASSERT_TRUE(db->AddIntelIndicatorData(rows));
    const std::string vendor = c.age == RowAge::kPublished ? "FireEye" : "Mandiant";
    tutest::CaptureLog log(c.verbose);
    ASSERT_TRUE(ExpireIndicators(*db, c.age, 30, vendor, c.level));
    if (c.logged.empty())
      EXPECT_FALSE(log.Contains("Removed")) << log.Text();
    else
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

}  // namespace
}  // namespace integrations
