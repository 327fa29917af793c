// The change report of two intel files: indicators added and removed by
// type, rows of one indicator, other column orders, the list limit, and
// files that are not intel files.
#include "zeek/intel_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zeek {
namespace {

// Rows and several tests build on this column order, so a row must give indicator, type and source
// in that order. The closing newline lets the header stand alone as a file without rows.
constexpr std::string_view kHeader = "#fields\tindicator\tindicator_type\tmeta.source\n";

// Rows are passed without a line end; each gets its newline here.
std::string Rows(std::initializer_list<std::string_view> rows) {
  std::string out(kHeader);
  for (std::string_view r : rows) out += std::string(r) + "\n";
  return out;
}

// Flattens each change to "type indicator" and keeps the list's order, so a comparison checks
// order as well as content.
std::vector<std::string> Listed(const std::vector<IndicatorChange>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.type + " " + c.indicator);
  return out;
}

TEST(IntelChanges, AddedAndRemovedByType) {
  struct Case {
    const char* name;
    std::string previous;
    std::string current;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    // Totals come first, then the counts per type in parentheses; with no change the parentheses
    // are left out.
    std::string summary;
  };
  // A row is identified by type and indicator together. Going from "feed a" to two rows with "feed
  // b" and "feed c" gives +0 -0, while "abc" moving from FILE_NAME to SOFTWARE gives one removal
  // and one addition. An empty previous text is accepted and makes the current rows additions.
  const std::vector<Case> cases = {
      {"unchanged",
       Rows({"1.2.3.4\tIntel::ADDR\tfeed"}),
       Rows({"1.2.3.4\tIntel::ADDR\tfeed"}),
       {},
       {},
       "intel.dat: +0 added, -0 removed"},
      {"added and removed",
       Rows({"1.2.3.4\tIntel::ADDR\tfeed", "evil.example\tIntel::DOMAIN\tfeed"}),
       Rows({"evil.example\tIntel::DOMAIN\tfeed", "5.6.7.8\tIntel::ADDR\tfeed",
             "bad.example\tIntel::DOMAIN\tfeed"}),
       {"Intel::ADDR 5.6.7.8", "Intel::DOMAIN bad.example"},
       {"Intel::ADDR 1.2.3.4"},
       "intel.dat: +2 added, -1 removed (Intel::ADDR +1 -1, Intel::DOMAIN +1 -0)"},
      {"other meta values are no change",
       Rows({"1.2.3.4\tIntel::ADDR\tfeed a"}),
       Rows({"1.2.3.4\tIntel::ADDR\tfeed b", "1.2.3.4\tIntel::ADDR\tfeed c"}),
       {},
       {},
       "intel.dat: +0 added, -0 removed"},
      {"the same indicator under another type",
       Rows({"abc\tIntel::FILE_NAME\tx"}),
       Rows({"abc\tIntel::SOFTWARE\tx"}),
       {"Intel::SOFTWARE abc"},
       {"Intel::FILE_NAME abc"},
       "intel.dat: +1 added, -1 removed (Intel::FILE_NAME +0 -1, Intel::SOFTWARE +1 -0)"},
      {"columns in another order",
       "#fields\tmeta.source\tindicator_type\tindicator\nfeed\tIntel::ADDR\t1.2.3.4\n",
       Rows({"1.2.3.4\tIntel::ADDR\tfeed", "9.9.9.9\tIntel::ADDR\tfeed"}),
       {"Intel::ADDR 9.9.9.9"},
       {},
       "intel.dat: +1 added, -0 removed (Intel::ADDR +1 -0)"},
      {"first publish",
       "",
       Rows({"1.2.3.4\tIntel::ADDR\tfeed"}),
       {"Intel::ADDR 1.2.3.4"},
       {},
       "intel.dat: +1 added, -0 removed (Intel::ADDR +1 -0)"},
      {"emptied to its header",
       Rows({"1.2.3.4\tIntel::ADDR\tfeed"}),
       std::string(kHeader),
       {},
       {"Intel::ADDR 1.2.3.4"},
       "intel.dat: +0 added, -1 removed (Intel::ADDR +0 -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changes = CompareIntel(c.previous, c.current);
    ASSERT_TRUE(changes) << changes.error().What();
    EXPECT_EQ(Listed(changes->added), c.added);
    EXPECT_EQ(Listed(changes->removed), c.removed);
    // The call leaves the limit at its default, which these short lists must not reach.
    EXPECT_FALSE(changes->truncated);
    EXPECT_EQ(IntelChangeSummary("intel.dat", *changes), c.summary);
  }
}

TEST(IntelChanges, ListsStopAtTheLimitWhileCountsGoOn) {
  std::string previous(kHeader);
  std::string current(kHeader);
  // 25 additions exceed the limit of 10 passed below, while the 3 removals stay under it.
  for (int i = 0; i < 25; ++i) current += "10.0.0." + std::to_string(i) + "\tIntel::ADDR\tf\n";
  for (int i = 0; i < 3; ++i) previous += "old" + std::to_string(i) + "\tIntel::DOMAIN\tf\n";
  // The limit holds for each list by itself: 10 added plus 3 removed are 13 entries.
  auto changes = CompareIntel(previous, current, 10);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->added.size(), 10u);
  EXPECT_EQ(changes->removed.size(), 3u);
  EXPECT_TRUE(changes->truncated);
  // The count per type is not cut by the limit, so it still reports 25 where the list holds 10.
  EXPECT_EQ(changes->by_type.at("Intel::ADDR").added, 25u);
  EXPECT_EQ(changes->by_type.at("Intel::DOMAIN").removed, 3u);
  EXPECT_EQ(changes->rows, 25u);
  EXPECT_EQ(changes->previous_rows, 3u);
  EXPECT_EQ(changes->added.back().indicator, "10.0.0.9");
}

TEST(IntelChanges, RefusesTextsThatAreNoIntelFiles) {
  const std::string good = Rows({"1.2.3.4\tIntel::ADDR\tfeed"});
  // The other side is a valid file, so the error can come only from this text, and its prefix must
  // name the right side.
  auto a = CompareIntel("#separator \\x09\n", good);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().What(), "previous intel file: missing zeek header");
  // A #fields line is not enough: without the indicator columns it is refused with the same
  // message.
  auto b = CompareIntel(good, "#fields\thost\tname\nh\tn\n");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().What(), "current intel file: missing zeek header");
}

TEST(IntelChanges, AHeaderWithoutColumnsIsAFileWithoutRows) {
  // What the merge writes when a policy has no intel file at all.
  const std::string header_only = "#fields\t\n";
  const std::string good = Rows({"1.2.3.4\tIntel::ADDR\tfeed"});
  // No columns at all is accepted, unlike the header above that names only foreign columns.
  auto first = CompareIntel("", header_only);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(first->rows, 0u);
  auto grown = CompareIntel(header_only, good);
  ASSERT_TRUE(grown) << grown.error().What();
  EXPECT_EQ(grown->previous_rows, 0u);
  EXPECT_EQ(Listed(grown->added), std::vector<std::string>{"Intel::ADDR 1.2.3.4"});
  // Going back to the bare header must report the old row as removed instead of failing.
  auto emptied = CompareIntel(good, header_only);
  ASSERT_TRUE(emptied) << emptied.error().What();
  EXPECT_EQ(emptied->removed.size(), 1u);
}

TEST(IntelChanges, FilesWithAMissingPrevious) {
  tutest::TempDir dir;
  tutest::WriteFile(dir / "intel.dat", Rows({"1.2.3.4\tIntel::ADDR\tfeed"}));
  // An absent previous file counts as an empty one, so the single row is an addition.
  auto changes = CompareIntelFiles(dir / "absent", dir / "intel.dat");
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->added.size(), 1u);
  // The leniency is one-sided: an absent current file is an error and must not be reported as a
  // removal of every row.
  EXPECT_FALSE(CompareIntelFiles(dir / "intel.dat", dir / "absent"));
}

}  // namespace
}  // namespace zeek
