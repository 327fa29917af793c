/*
 * Covers two helpers: Publish, which puts a freshly made file in its published place together with
 * a time-stamped copy, and the parsers for integers and booleans. The Publish tests use real files
 * in a temporary folder and check three outcomes: true when new content was published, false when
 * the content was the same, and an error that leaves the published file as it was. The parser
 * tests run through tables of accepted and rejected texts.
 */
#include "helpers/publish.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/files.h"
#include "helpers/parse.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::TempDir;
using tutest::WriteFile;

namespace {

// A folder that cannot be listed gives an empty list, so the caller's comparison fails instead of
// an error being dereferenced.
std::vector<std::string> Names(const fs::path& dir) {
  auto names = helpers::ListFiles(dir);
  return names ? *names : std::vector<std::string>{};
}

TEST(PublishTest, UnchangedContentPublishesNothingAndRemovesTheNewFile) {
  TempDir dir;
  fs::create_directories(dir / "out");
  WriteFile(dir / "out/x.dat", "same\n");
  WriteFile(dir / "x.new", "same\n");
  auto got = helpers::Publish(
      {.fresh = dir / "x.new", .published = dir / "out/x.dat", .stamp_name = "x.dat"});
  ASSERT_TRUE(got) << got.error().What();
  // The outer value says whether the call worked, the inner bool whether anything was published.
  // Equal content is a success with false inside.
  EXPECT_FALSE(*got);
  EXPECT_FALSE(fs::exists(dir / "x.new"));
  // Unchanged content gets no time-stamped copy either.
  EXPECT_EQ(Names(dir / "out"), std::vector<std::string>{"x.dat"});
}

TEST(PublishTest, NewContentIsPlacedWithItsTimeStampedCopy) {
  // Copied from elsewhere (kept), or a temporary file in the folder (consumed).
  for (bool temp : {false, true}) {
    TempDir dir;
    const fs::path out = dir / "out";
    const fs::path fresh = temp ? out / "x.dat.tmp" : dir / "x.new";
    fs::create_directories(out);
    WriteFile(out / "x.dat", "old\n");
    WriteFile(fresh, "new\n");
    // Taken once and passed in, so that the test can work out the same stamped name afterwards.
    const auto when = std::chrono::system_clock::now();
    auto got = helpers::Publish({.fresh = fresh,
                                 .published = out / "x.dat",
                                 .fresh_is_temp = temp,
                                 .stamp_name = "x.dat",
                                 .when = when});
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_TRUE(*got);
    EXPECT_EQ(ReadFile(out / "x.dat"), "new\n");
    EXPECT_EQ(ReadFile(out / helpers::TimestampedName("x.dat", when)), "new\n");
    // x.new outlives a publish of new content, whereas the test for unchanged content expects its
    // x.new to be gone.
    EXPECT_EQ(fs::exists(fresh), !temp);
    // The two files are x.dat and its stamped copy, in both cases.
    EXPECT_EQ(Names(out).size(), 2u) << "no temporary file is left";
  }
}

TEST(PublishTest, AFailureLeavesThePublishedFileAndNamesTheStep) {
  TempDir dir;
  fs::create_directories(dir / "out");
  WriteFile(dir / "out/x.dat", "old\n");
  WriteFile(dir / "out/x.dat.tmp", "new\n");
  // The time-stamped copy cannot be made: a folder stands in its place.
  const auto when = std::chrono::system_clock::now();
  // The inner folder keeps the blocking folder from being empty, so a plain remove cannot clear
  // the way.
  fs::create_directories(dir / "out" / helpers::TimestampedName("x.dat", when) / "sub");
  auto got = helpers::Publish({.fresh = dir / "out/x.dat.tmp",
                               .published = dir / "out/x.dat",
                               .fresh_is_temp = true,
                               .compare = false,
                               .stamp_name = "x.dat",
                               .when = when},
                              {.stamp = "stamping", .place = "placing"});
  ASSERT_FALSE(got);
  // The prefix is the stamp text passed above and not the place text, so the run stopped at the
  // stamped copy. The next check shows that x.dat was not replaced.
  EXPECT_TRUE(got.error().What().starts_with("stamping: ")) << got.error().What();
  EXPECT_EQ(ReadFile(dir / "out/x.dat"), "old\n");
  // A temporary file is used up on failure too, so a failed run leaves no x.dat.tmp behind.
  EXPECT_FALSE(fs::exists(dir / "out/x.dat.tmp"));
}

TEST(ParseTest, IntegersFollowTheirPrefix) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // A leading 0 alone means octal: 017 is 1 * 8 + 7 = 15, the same as 0o17. Single underscores may
  // stand between digits or right after a prefix. The last text is the smallest int64: its
  // magnitude does not fit a positive int64, so a parser that negates at the end must not hold it
  // in one.
  for (const Case& c : std::vector<Case>{{"42", 42},
                                         {"-42", -42},
                                         {"+7", 7},
                                         {"0x1F", 31},
                                         {"0o17", 15},
                                         {"017", 15},
                                         {"0b101", 5},
                                         {"0", 0},
                                         {"1_000", 1000},
                                         {"0x_ff", 255},
                                         {"-9223372036854775808", INT64_MIN}}) {
    auto got = helpers::ParseInt(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // These lack digits after a sign or prefix, have an underscore at an end or a doubled one, use 8
  // in an octal number, end in a letter, or are 2^63, one more than the largest int64.
  for (const char* bad : {"", "-", "0x", "1_", "_1", "1__0", "08", "12a", "9223372036854775808"}) {
    auto got = helpers::ParseInt(bad);
    EXPECT_FALSE(got) << bad;
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being called on a
    // parsed value.
    if (!got) {
      EXPECT_TRUE(got.error().What().starts_with(fmt::format("parsing \"{}\": ", bad)))
          << got.error().What();
    }
  }
}

TEST(ParseTest, BooleansTakeTheUsualSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(helpers::ParseBool(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(helpers::ParseBool(f), false);
  // "tRUE" shows that spellings are matched exactly and not by ignoring case.
  for (const char* bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(helpers::ParseBool(bad)) << bad;
}

}  // namespace
