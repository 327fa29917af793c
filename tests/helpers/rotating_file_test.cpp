/*
 * Checks RotatingFile, a log file that starts afresh when a size limit would be passed and keeps
 * the old content in backups named after the time. The fixture sets the limits and opens the file,
 * then the tests write lines and look at the folder. Backups, ReadMaybeGz and AllContent rebuild
 * the written text from plain and gzipped backups plus the live file, so a lost or misplaced line
 * shows up as a difference. Further tests cover pruning by count and by age, a rename that fails,
 * and several threads writing at once.
 */
#include "helpers/rotating_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace helpers {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The content of a file, gunzipped when its name ends in ".gz".
std::string ReadMaybeGz(const fs::path& p) {
  if (p.extension() != ".gz") return tutest::ReadFile(p);
  gzFile gz = gzopen(p.c_str(), "rb");
  // A marker instead of an empty text, so that a backup that cannot be opened spoils the
  // comparison visibly.
  if (gz == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  // Signed, because gzread returns 0 at the end and -1 on an error. Either one ends the loop, so a
  // damaged file yields the text before the damage.
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Backup file names in the folder, oldest first (the time in the name sorts
// as text).
std::vector<std::string> Backups(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // The live file does not match, since the prefix ends in a hyphen. The time itself is not
    // checked: tessarine-update-notatime.log counts as a backup here, and the pruning test allows
    // for it.
    if (n.starts_with("tessarine-update-") && (n.ends_with(".log") || n.ends_with(".log.gz"))) {
      names.push_back(n);
    }
  }
  // directory_iterator promises no order, and AllContent relies on this one to rebuild the text as
  // it was written.
  std::sort(names.begin(), names.end());
  return names;
}

// Everything written so far: the backups, oldest first, then the live file.
std::string AllContent(const fs::path& dir) {
  std::string all;
  for (const auto& n : Backups(dir)) all += ReadMaybeGz(dir / n);
  return all + tutest::ReadFile(dir / "tessarine-update.log");
}

// 5 bytes for "line ", 4 digits, a space, 19 x and the newline. The size limits in the tests are
// chosen around these 30 bytes, which hold for numbers up to 9999.
std::string Line(int i) {
  return fmt::format("line {:04d} xxxxxxxxxxxxxxxxxxx\n", i);
}  // 30 bytes

class RotatingFileTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE in here leaves only this helper, not the test that called it.
  void OpenWith(RotationLimits limits) {
    file_.SetLimits(limits);
    ASSERT_TRUE(file_.Open(log_)) << log_;
  }
  tutest::TempDir tmp_;
  // The order of the members matters: tmp_ must exist before the paths are derived from it, and
  // file_, declared last, is destroyed before the temporary folder. This folder is not created
  // here, so except in the pruning test opening the log has to create it.
  fs::path dir_ = tmp_ / "logs";
  fs::path log_ = dir_ / "tessarine-update.log";
  RotatingFile file_;
};

TEST(RotatingFileNameTest, BackupNameCarriesTheUtcTime) {
  // 2026-12-15 02:10:29.123 UTC.
  auto when = system_clock::from_time_t(1797300629) + std::chrono::milliseconds(123);
  // The folder is dropped, so callers join the name to it themselves. The colons of the time
  // become hyphens.
  EXPECT_EQ(RotatingFile::BackupName("/x/tessarine-update.log", when),
            "tessarine-update-2026-12-15T02-10-29.123.log");
}

TEST_F(RotatingFileTest, RotatesBeforeTheLimitWouldBePassedAndLosesNoLine) {
  // A 0 for backups and for days switches off both kinds of pruning, so each backup stays to be
  // counted.
  OpenWith({.max_size_bytes = 100, .max_backups = 0, .max_age_days = 0, .compress = false});
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(file_.Write(Line(i)));
    expected += Line(i);
  }
  // 3 lines (90 bytes) fit; the 4th would pass 100: 10 lines make 3 backups.
  auto backups = Backups(dir_);
  // These rotations may fall within the same millisecond, so finding three files also shows that
  // no backup overwrote another.
  ASSERT_EQ(backups.size(), 3u);
  for (const auto& n : backups) {
    EXPECT_TRUE(n.ends_with(".log")) << n;
    EXPECT_EQ(fs::file_size(dir_ / n), 90u) << n;
  }
  EXPECT_EQ(AllContent(dir_), expected);
}

TEST_F(RotatingFileTest, LineLongerThanTheLimitIsWrittenWholeToAFreshFile) {
  OpenWith({.max_size_bytes = 50, .max_backups = 0, .max_age_days = 0, .compress = false});
  std::string big(120, 'b');
  big += "\n";
  ASSERT_TRUE(file_.Write(Line(1)));
  ASSERT_TRUE(file_.Write(big));
  ASSERT_TRUE(file_.Write(Line(2)));
  // 30 + 121 bytes would pass 50, so Line(1) is moved to a backup first. The long line is already
  // over the limit alone, so Line(2) rotates again, and each line ends up in its own file.
  EXPECT_EQ(Backups(dir_).size(), 2u);
  EXPECT_EQ(AllContent(dir_), Line(1) + big + Line(2));
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackupsCompressed) {
  OpenWith({.max_size_bytes = 100, .max_backups = 2, .max_age_days = 0, .compress = true});
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(file_.Write(Line(i)));
  // Lines 0-17 went to six backups; the two newest hold lines 12-17.
  auto backups = Backups(dir_);
  // Nothing waits here, so compressing and pruning must be finished when the last Write returns.
  ASSERT_EQ(backups.size(), 2u);
  std::string kept;
  for (const auto& n : backups) {
    EXPECT_TRUE(n.ends_with(".log.gz")) << n;
    // Compressed backups are no more open than the live file (0660 under
    // the mask), and never open to others.
    struct stat st {
    }, live{};
    ASSERT_EQ(::stat((dir_ / n).c_str(), &st), 0);
    ASSERT_EQ(::stat(log_.c_str(), &live), 0);
    EXPECT_EQ(st.st_mode & 0777, live.st_mode & 0777) << n;
    EXPECT_EQ(st.st_mode & 0007, 0u) << n;
    kept += ReadMaybeGz(dir_ / n);
  }
  std::string expected;
  for (int i = 12; i < 18; ++i) expected += Line(i);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(tutest::ReadFile(log_), Line(18) + Line(19));
  // No temporary files left behind by compression.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(RotatingFileTest, PrunesBackupsOlderThanTheAgeLimitByTheirNameOnly) {
  fs::create_directories(dir_);
  auto now = system_clock::now();
  const std::string old_plain = RotatingFile::BackupName(log_, now - std::chrono::days(10));
  // BackupName gives the plain form, so the ending of a compressed backup is added by hand.
  // Pruning must recognise both forms.
  const std::string old_gz = RotatingFile::BackupName(log_, now - std::chrono::days(8)) + ".gz";
  const std::string recent = RotatingFile::BackupName(log_, now - std::chrono::days(1));
  const std::vector<std::string> unrelated = {"other.log", "tessarine-update-notatime.log",
                                              "tessarine-update-2020-01-01T00-00-00.000.txt"};
  // The files are all written just now, so their modification times are fresh. Only the time in
  // the name can mark two of them as older than 7 days.
  for (const auto& n : {old_plain, old_gz, recent}) tutest::WriteFile(dir_ / n, "old\n");
  for (const auto& n : unrelated) tutest::WriteFile(dir_ / n, "keep\n");

  // One 30-byte line fits in 40 bytes and the second forces a rotation. With no limit on the
  // number of backups, age alone decides what goes.
  OpenWith({.max_size_bytes = 40, .max_backups = 0, .max_age_days = 7, .compress = false});
  ASSERT_TRUE(file_.Write(Line(1)));
  ASSERT_TRUE(file_.Write(Line(2)));  // rotates, then prunes

  EXPECT_FALSE(fs::exists(dir_ / old_plain));
  EXPECT_FALSE(fs::exists(dir_ / old_gz));
  EXPECT_TRUE(fs::exists(dir_ / recent));
  for (const auto& n : unrelated) EXPECT_TRUE(fs::exists(dir_ / n)) << n;
  EXPECT_EQ(Backups(dir_).size(), 3u);  // recent, the new backup, notatime
}

TEST_F(RotatingFileTest, FailedRotationIsReportedAndWritingGoesOn) {
  OpenWith({.max_size_bytes = 40, .max_backups = 0, .max_age_days = 0, .compress = false});
  ASSERT_TRUE(file_.Write(Line(1)));
  // The folder moves away under the open file: renaming the file fails.
  const fs::path moved = tmp_ / "moved";
  // The open descriptor follows the file into the moved folder, so writing still works, but a
  // rename by the old path finds nothing.
  fs::rename(dir_, moved);
  auto st = file_.Write(Line(2));
  // The error is about the rotation only. Line(2) has been written all the same, as the last check
  // shows, so a caller that repeated it would log it twice.
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("rotating log file: renaming"), std::string::npos)
      << st.error().What();
  // The next line is not another error report: the retry waits.
  EXPECT_TRUE(file_.Write(Line(3)));
  EXPECT_EQ(tutest::ReadFile(moved / "tessarine-update.log"), Line(1) + Line(2) + Line(3));
}

TEST_F(RotatingFileTest, ConcurrentWritersLoseNoLineAcrossRotations) {
  OpenWith({.max_size_bytes = 2000, .max_backups = 0, .max_age_days = 0, .compress = true});
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        auto st = file_.Write(fmt::format("thread {} line {:04d}\n", t, i));
        // A failed EXPECT lets the thread go on with its other lines, while an ASSERT would leave
        // the lambda.
        EXPECT_TRUE(st) << st.error().What();
      }
    });
  }
  // The files may be read only once the writers are done.
  for (auto& th : threads) th.join();
  std::string all = AllContent(dir_);
  // A line has 19 bytes, so 105 fit in 2000 and the 1200 lines make 11 backups. More than 5 is a
  // loose bound that shows rotation took place while the threads were writing.
  EXPECT_GT(Backups(dir_).size(), 5u);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's lines appear whole and in its own order.
    size_t pos = 0;
    for (int i = 0; i < kLines; ++i) {
      // Each search starts where the previous line was found, so a line that appears too early is
      // not seen and fails the check.
      pos = all.find(fmt::format("thread {} line {:04d}\n", t, i), pos);
      ASSERT_NE(pos, std::string::npos) << "thread " << t << " line " << i;
    }
  }
  // The searches would not notice a line written twice, but the total of 4 * 300 = 1200 newlines
  // does.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kThreads * kLines);
}

}  // namespace
}  // namespace helpers
