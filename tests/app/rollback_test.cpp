// Rolling an output back to a time-stamped copy: the copies in time order,
// which copy "previous" and a time pick, the republished bytes and report,
// and the mark that has the next run push it.
#include "app/rollback.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/change_reports.h"
#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

class RollbackTest : public ::testing::Test {
 protected:
  // The paths are global to the process, so TearDown has to put back those from the environment,
  // or later tests would use a deleted folder.
  void SetUp() override { tu::SetPaths(tu::Paths(root_.path())); }
  void TearDown() override { tu::SetPaths(tu::Paths::FromEnvironment()); }

  fs::path Published() const {
    return app::PublishedPathOf("lab", storage::OutputKind::SuricataRules);
  }
  void Copy(const std::string& stamp, const std::string& text) const {
    WriteFile(Published().parent_path() / ("suricata.rules_" + stamp), text);
  }
  // Turns each copy into its stamp, with " *" added when it holds the published bytes, so order
  // and mark are checked in one comparison.
  std::vector<std::string> Listed() const {
    auto copies = app::ListCopies(Published());
    EXPECT_TRUE(copies) << copies.error().What();
    std::vector<std::string> out;
    for (const auto& c : *copies) out.push_back(c.stamp + (c.current ? " *" : ""));
    return out;
  }

  tutest::TempDir root_;
};

TEST_F(RollbackTest, CopiesNewestFirstByTheTimeInTheirNames) {
  Copy("05-Mar-2025-14:07", "three\n");
  Copy("28-Feb-2025-23:59", "two\n");
  Copy("01-Jan-2026-00:00", "four\n");
  Copy("05-Mar-2025-09:30", "two\n");
  Copy("junk", "x\n");
  WriteFile(Published().parent_path() / "suricata.rules.changes.json_05-Mar-2025-14:07", "{}");
  WriteFile(Published(), "three\n");
  // Sorted as text, 28-Feb-2025 would come first and 01-Jan-2026 last; by time it is the reverse.
  // "junk" is no time and is skipped, and the stamped change report belongs to another file. The
  // mark follows the content, so it need not be on the newest copy.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"01-Jan-2026-00:00", "05-Mar-2025-14:07 *",
                                                "05-Mar-2025-09:30", "28-Feb-2025-23:59"}));
}

TEST_F(RollbackTest, PickingACopy) {
  using C = app::StampedCopy;
  // Newest first; `current` holds the published bytes.
  const std::vector<C> after_publish = {
      {"d/r_4", "4", true}, {"d/r_3", "3", false}, {"d/r_2", "2", false}};
  // Here "previous" looks from the current copy towards older ones: 3 is published, so it gives 2
  // and does not return to 4.
  const std::vector<C> after_rollback = {
      {"d/r_4", "4", false}, {"d/r_3", "3", true}, {"d/r_2", "2", false}};
  // Both 4 and 3 hold the published bytes. Going back to 3 would change nothing, so the first
  // older copy with other bytes, 2, is picked.
  const std::vector<C> same_twice = {
      {"d/r_4", "4", true}, {"d/r_3", "3", true}, {"d/r_2", "2", false}};
  // With no copy marked current, the newest one already counts as earlier than what is published.
  const std::vector<C> none_current = {{"d/r_4", "4", false}, {"d/r_3", "3", false}};
  const std::vector<C> only_current(1, C{"d/r_4", "4", true});
  const std::vector<C> no_copies;
  struct Case {
    const char* name;
    // A reference, so the lists above must outlive the cases.
    const std::vector<C>& copies;
    std::string to;
    std::string picked;  // the stamp, or the error text
  };
  const std::vector<Case> cases = {
      {"previous after a publish", after_publish, "previous", "3"},
      {"previous again steps further back", after_rollback, "previous", "2"},
      {"previous skips copies of the same bytes", same_twice, "previous", "2"},
      {"previous with no copy published", none_current, "previous", "4"},
      {"by time", after_publish, "2", "2"},
      {"by name", after_publish, "r_3", "3"},
      {"no such time", after_publish, "9",
       "no copy of r at 9; available copies (newest first): r_4, r_3, r_2"},
      {"nothing earlier", only_current, "previous",
       "no earlier copy of r; available copies (newest first): r_4"},
      {"no copies", no_copies, "previous",
       "no earlier copy of r; available copies (newest first): none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto picked = app::PickCopy(c.copies, "r", c.to);
    if (picked) {
      EXPECT_EQ(picked->stamp, c.picked);
    } else {
      // A wrong time and the lack of an earlier copy are the same kind of error; the text tells
      // them apart and lists what can be chosen.
      EXPECT_EQ(picked.error().Kind(), tu::ErrorKind::NotFound);
      EXPECT_EQ(picked.error().What(), c.picked);
    }
  }
}

TEST_F(RollbackTest, RepublishesTheCopyWithItsReportAndMarksItForTheNextPush) {
  Copy("14-Dec-2026-08:00", "old rules\n");
  Copy("15-Dec-2026-08:00", "new rules\n");
  // Equal to the copy of 15-Dec, which makes that one current and 14-Dec the previous one.
  WriteFile(Published(), "new rules\n");
  const fs::path dir = Published().parent_path();
  // The stamped report belongs to the 14-Dec copy, the unstamped one to the published file. The
  // copy of 15-Dec has no stamped report, which the roll forward below relies on.
  WriteFile(dir / "suricata.rules.changes.json_14-Dec-2026-08:00", "{\"copy\": \"old\"}\n");
  WriteFile(dir / "suricata.rules.changes.json", "{\"copy\": \"new\"}\n");

  auto done = app::Rollback("lab", storage::OutputKind::SuricataRules, "previous");
  ASSERT_TRUE(done) << done.error().What();
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(done->copy.stamp, "14-Dec-2026-08:00");
  EXPECT_EQ(ReadFile(Published()), "old rules\n");
  EXPECT_EQ(ReadFile(app::ChangeReportPath(Published())), "{\"copy\": \"old\"}\n");

  // The next run pushes it, once.
  tutest::CaptureLog log;
  storage::BuildResult result;
  // Stands for a run that built nothing new. The mark must turn this entry into a new one and fill
  // in the published path.
  result.Set(storage::OutputKind::SuricataRules, "", false);
  app::TakePendingPushes("lab", result);
  EXPECT_TRUE(result.IsNew(storage::OutputKind::SuricataRules));
  EXPECT_EQ(result.PathOf(storage::OutputKind::SuricataRules), Published().string());
  EXPECT_FALSE(result.IsNew(storage::OutputKind::Intel));
  storage::BuildResult next;
  app::TakePendingPushes("lab", next);
  // The mark was used up by the first call, so a second run gets no entry at all.
  EXPECT_EQ(next.Find(storage::OutputKind::SuricataRules), nullptr);

  // Rolled forward to a copy without a report: no report describes it.
  auto forward = app::Rollback("lab", storage::OutputKind::SuricataRules, "15-Dec-2026-08:00");
  ASSERT_TRUE(forward) << forward.error().What();
  EXPECT_EQ(ReadFile(Published()), "new rules\n");
  // The report of the old rules must go, or it would describe content that is no longer published.
  EXPECT_FALSE(fs::exists(app::ChangeReportPath(Published())));
}

TEST_F(RollbackTest, NewerContentOfTheRunWinsOverTheMark) {
  Copy("14-Dec-2026-08:00", "old rules\n");
  // No copy holds these bytes, so "previous" picks the newest copy, 14-Dec.
  WriteFile(Published(), "new rules\n");
  ASSERT_TRUE(app::Rollback("lab", storage::OutputKind::SuricataRules, "previous"));
  storage::BuildResult result;
  result.Set(storage::OutputKind::SuricataRules, "/built/now", true);
  app::TakePendingPushes("lab", result);
  // The run's own path stays, because it already has something newer to push than the rolled-back
  // copy.
  EXPECT_EQ(result.PathOf(storage::OutputKind::SuricataRules), "/built/now");
  storage::BuildResult next;
  app::TakePendingPushes("lab", next);
  // The mark is used up even though it was not needed; otherwise the next run would push without
  // cause.
  EXPECT_EQ(next.Find(storage::OutputKind::SuricataRules), nullptr);
}

TEST_F(RollbackTest, AMissingCopyChangesNothing) {
  Copy("14-Dec-2026-08:00", "old rules\n");
  WriteFile(Published(), "new rules\n");
  auto done = app::Rollback("lab", storage::OutputKind::SuricataRules, "01-Jan-2020-00:00");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().What(),
            "no copy of suricata.rules at 01-Jan-2020-00:00; available copies (newest first): "
            "suricata.rules_14-Dec-2026-08:00");
  EXPECT_EQ(ReadFile(Published()), "new rules\n");
  storage::BuildResult result;
  app::TakePendingPushes("lab", result);
  // A failed rollback leaves no mark, so the next run has nothing extra to push.
  EXPECT_EQ(result.Find(storage::OutputKind::SuricataRules), nullptr);
}

}  // namespace
