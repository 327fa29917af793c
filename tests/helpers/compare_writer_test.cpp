/*
 * Feeds content to CompareWriter in pieces and checks both its verdict, true when the content
 * equals the existing file, and what is left on disk. WriteInPieces runs the required order of
 * Open, Write and Finish. The tests cover equal and differing content, a folder in place of the
 * existing file, and writes that fail or are abandoned, where no temporary file may remain.
 */
#include "helpers/compare_writer.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::TempDir;
using tutest::WriteFile;

namespace {

// Text of `size` bytes that differs from place to place, so a misplaced
// comparison or copy shows.
std::string Text(std::size_t size, char salt = 'a') {
  // With the default salt the text starts "0a\n7919b\n15838c\n". The loop may overshoot, so resize
  // cuts the last line to reach the exact size.
  std::string s;
  s.reserve(size);
  for (std::size_t i = 0; s.size() < size; ++i) {
    s += std::to_string(i * 7919) + static_cast<char>(salt + i % 20) + '\n';
  }
  s.resize(size);
  return s;
}

// Writes `content` through a writer in pieces of `piece` bytes.
tu::Result<bool> WriteInPieces(helpers::CompareWriter& w, const std::string& content,
                               std::size_t piece) {
  TU_TRY(w.Open());
  // Empty content makes no Write call at all, so that case goes straight from Open to Finish.
  // substr shortens the last piece by itself.
  for (std::size_t at = 0; at < content.size(); at += piece) {
    TU_TRY(w.Write(std::string_view(content).substr(at, piece)));
  }
  return w.Finish();
}

TEST(CompareWriter, WritesTheTemporaryFileOnlyWhenTheContentDiffers) {
  // Larger than the writer's block, so comparisons and the copy of the equal
  // part cross block borders.
  const std::string big = Text(700000);
  std::string late_change = big;
  // Flipping one bit keeps the length the same, so only comparing the bytes can find the change.
  // The offset lies in the second of the 400000-byte pieces.
  late_change[600001] ^= 1;
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // nullopt: no existing file
    std::string content;
    bool same;
  };
  const std::vector<Case> cases = {
      {"equal", big, big, true},
      {"equal and empty", "", "", true},
      {"differs late", big, late_change, false},
      {"differs at the first byte", big, Text(700000, 'b'), false},
      {"content is a prefix of the existing file", big, big.substr(0, 300000), false},
      {"existing file is a prefix of the content", big.substr(0, 300000), big, false},
      {"empty content, existing file not empty", "x", "", false},
      {"no existing file", std::nullopt, big, false},
  };
  for (const Case& c : cases) {
    // For 700000 bytes this means 700 small writes, or one of 400000 followed by one of 300000.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{400000}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      TempDir dir;
      const fs::path existing = dir / "intel.dat";
      const fs::path temp = dir / "intel.dat.tmp";
      if (c.existing) WriteFile(existing, *c.existing);
      // The stale file must be gone when the contents are equal, and fully replaced when they
      // differ.
      WriteFile(temp, "left by an interrupted run");

      helpers::CompareWriter w(existing, temp);
      auto same = WriteInPieces(w, c.content, piece);
      ASSERT_TRUE(same.has_value()) << same.error().What();
      EXPECT_EQ(*same, c.same);
      EXPECT_FALSE(w.CompareError().has_value());
      if (c.same) {
        EXPECT_FALSE(fs::exists(temp));
      } else {
        EXPECT_TRUE(ReadFile(temp) == c.content) << "temporary file differs from the content";
      }
      if (c.existing) {
        EXPECT_TRUE(ReadFile(existing) == *c.existing) << "existing file changed";
      }
    }
  }
}

TEST(CompareWriter, AnExistingPathThatIsNoRegularFileCountsAsDifferent) {
  TempDir dir;
  fs::create_directories(dir / "published");
  helpers::CompareWriter w(dir / "published", dir / "new");
  auto same = WriteInPieces(w, "content\n", 3);
  ASSERT_TRUE(same.has_value()) << same.error().What();
  EXPECT_FALSE(*same);
  EXPECT_EQ(ReadFile(dir / "new"), "content\n");
}

TEST(CompareWriter, FailuresAndAbandonedWritesLeaveNoTemporaryFile) {
  TempDir dir;
  {
    helpers::CompareWriter w("", dir / "no-such-folder" / "t");
    auto opened = w.Open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().What().starts_with("open " + (dir / "no-such-folder/t").string()))
        << opened.error().What();
  }
  {
    // Destroyed before Finish: the half-written file goes.
    helpers::CompareWriter w("", dir / "abandoned");
    ASSERT_TRUE(w.Open().has_value());
    ASSERT_TRUE(w.Write(Text(300000)).has_value());
    EXPECT_TRUE(fs::exists(dir / "abandoned"));
  }
  EXPECT_FALSE(fs::exists(dir / "abandoned"));

  // A full disk while the content diverges from a shorter existing file.
  WriteFile(dir / "published", "short\n");
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. When ignored, the
  // write fails with an error the writer can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  limit.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  helpers::CompareWriter w(dir / "published", dir / "full");
  auto same = WriteInPieces(w, Text(600000), 1000);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are restored before the first ASSERT, because a failing one returns and
  // would leave them in place for later tests.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(same.has_value());
  EXPECT_TRUE(same.error().What().starts_with("write " + (dir / "full").string()))
      << same.error().What();
  // The writer is still alive here, so the file was removed by the failure and not by the
  // destructor.
  EXPECT_FALSE(fs::exists(dir / "full"));
  EXPECT_EQ(ReadFile(dir / "published"), "short\n");
}

}  // namespace
