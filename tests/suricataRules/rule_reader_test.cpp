// Reading rules files, sorting and de-duplicating, writing them back.
#include "suricataRules/rule_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "suricataRules/byte_source.h"
#include "suricataRules/rule_writer.h"

namespace suricataRules {
namespace {

// The rules of a text, read with ParseReader, each written canonically.
std::vector<std::string> ReadAll(const std::string& text, ReadStats* stats = nullptr) {
  auto source = StringSource(text);
  RuleReader reader(*source);
  RuleList rules = ParseReader(reader, stats);
  std::vector<std::string> out;
  // Rules are compared in canonical form, so an expected text can differ from its input in blanks
  // and option order even when nothing was lost.
  for (const auto& r : rules) out.push_back(reassembleRule(r));
  return out;
}

TEST(RuleReader, LinesContinuationsAndSkips) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rules;
  };
  // A backslash at the end of a line joins it to the next one with text: in the first case the
  // bare line feed and the CR LF line in between are passed over without ending the rule. In the
  // last case "# alert is a word here" starts like a disabled rule but is taken as a comment, and
  // the reject line is passed over before its unterminated nocase can count as an error.
  const Case cases[] = {
      {"continuation over three lines with empty lines between",
       "alert tcp any any -> any any (msg:x; \\\n\n  content:a;\\\n\r\n sid:1;)\n",
       {"alert tcp any any -> any any (msg:x; content:a; sid:1;)"}},
      {"carriage returns and a last line without line feed",
       "alert tcp any any -> any any (msg:x; sid:1;)\r\n#alert udp any any -> any any (msg:y; "
       "sid:2;)",
       {"alert tcp any any -> any any (msg:x; sid:1;)",
        "#alert udp any any -> any any (msg:y; sid:2;)"}},
      {"pending continuation at the end is dropped",
       "alert tcp any any -> any any (msg:x; sid:1;)\nalert tcp any any -> any any (msg:y; \\\n",
       {"alert tcp any any -> any any (msg:x; sid:1;)"}},
      {"comments, headings and other actions are skipped",
       "# Emerging Threats\n#\n# alert is a word here\nreject tcp any any -> any any (nocase)\n"
       "pass ip any any -> any any (msg:z; sid:3;)\n",
       {"pass ip any any -> any any (msg:z; sid:3;)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tutest::CaptureLog log;
    EXPECT_EQ(ReadAll(c.text), c.rules);
    // The empty log is half of the check: a dropped continuation, a heading or an action such as
    // reject must not be reported as a parse error.
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(RuleReader, RuleLikeFailuresAreLoggedAndDropped) {
  tutest::CaptureLog log;
  ReadStats stats;
  auto rules = ReadAll(
      "alert tcp any any => any any (msg:x; sid:1;)\n"
      "#drop tcp any any -> any any (msg:x; sid: 2;)\n"
      "# a comment line with ordinary words\n"
      "alert tcp any any -> any any (msg:ok; sid:3;)\n",
      &stats);
  EXPECT_EQ(rules, (std::vector<std::string>{"alert tcp any any -> any any (msg:ok; sid:3;)"}));
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR]  parsing rule: invalid direction: =>"), std::string::npos) << text;
  // Two blanks before the 2: one belongs to the message, the other is the start of the argument,
  // which is reported untrimmed.
  EXPECT_NE(text.find("[ERROR]  parsing rule: failed to parse sid:  2"), std::string::npos) << text;
  // Only the third input line holds this word, so its absence shows that an ordinary comment is
  // skipped without a message.
  EXPECT_EQ(text.find("comment"), std::string::npos) << text;
  EXPECT_EQ(stats.rules, 1u);
  EXPECT_EQ(stats.errors, 2u);
  EXPECT_EQ(stats.skipped, 1u);
}

TEST(RuleReader, LongLinesAcrossTheBuffer) {
  // Lines longer than the reader's buffer still read whole.
  std::string content(200000, 'a');
  std::string text = "alert tcp any any -> any any (msg:x; content:" + content + "; sid:1;)\n" +
                     "alert tcp any any -> any any (msg:y; sid:2;)";
  auto rules = ReadAll(text);
  ASSERT_EQ(rules.size(), 2u);
  // The long line is already canonical, so it must come back with the same length, 45 + 200000 + 9
  // = 200054 characters up to the line feed.
  EXPECT_EQ(rules[0].size(), text.find('\n'));
}

TEST(SortDedup, OrderAndSurvivors) {
  // SID 10 is read first and SID 2 last; sorted as text, 10 would stay ahead of both 2 and 9.
  auto source = StringSource(
      "alert tcp any any -> any any (msg:ten; sid:10;)\n"
      "#alert tcp any any -> any any (msg:nine-disabled; sid:9; rev:1;)\n"
      "alert tcp any any -> any any (msg:nine-enabled; sid:9; rev:1;)\n"
      "alert tcp any any -> any any (msg:nine-rev2; sid:9; rev:2;)\n"
      "alert tcp any any -> any any (msg:nine-gid3; gid:3; sid:9; rev:1;)\n"
      "alert tcp any any -> any any (msg:ten-again; sid:10;)\n"
      "alert tcp any any -> any any (msg:two; sid:2;)\n");
  tutest::CaptureLog log(/*verbose=*/true);
  RuleList rules = ParseSortDedup(*source);
  std::vector<std::string> msgs;
  for (const auto& r : rules) msgs.emplace_back(r.Msg);
  // Numeric SID order; the first copy read of each (GID, SID, Rev) survives,
  // so the commented-out copy of 9/1 wins over the enabled one read later.
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"two", "nine-disabled", "nine-rev2", "nine-gid3", "ten"}));
  // The two duplicates dropped, nine-enabled and ten-again, are both enabled, so the enabled count
  // falls from 6 to 4 while the disabled one stays at 1.
  std::string text = log.Text();
  for (const char* line :
       {"start parse temp rules files", "start sort temp rules files",
        "start count dedup temp rules files", "7 total rules", "6 enabled rules",
        "1 disabled rules", "start dedup temp rules files", "finish dedup temp rules files",
        "5 total deduped rules", "4 enabled deduped rules", "1 disabled deduped rules"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(ParseSortDedup, MissingFile) {
  tutest::TempDir dir;
  // Given a path instead of a source, the call can fail, so a missing file comes back as an error
  // and is not mistaken for an empty rule list.
  auto rules = ParseSortDedup(dir / "none.rules");
  ASSERT_FALSE(rules.has_value());
  EXPECT_TRUE(rules.error().What().starts_with("error opening file: "));
  EXPECT_EQ(rules.error().Kind(), tu::ErrorKind::NotFound);
}

TEST(ConcatSource, FilesAreSeparatedByALineFeed) {
  tutest::TempDir dir;
  // No line feed at the end: joined directly, this rule and the one of b.rules would form a single
  // line, and the second would be lost as text after the closing parenthesis.
  tutest::WriteFile(dir / "a.rules", "alert tcp any any -> any any (msg:a; sid:1;)");
  tutest::WriteFile(dir / "b.rules", "alert tcp any any -> any any (msg:b; sid:2;)\n");
  tutest::WriteFile(dir / "c.rules", "alert tcp any any -> any any (msg:c; sid:3;)");
  tutest::CaptureLog log;
  auto source =
      ConcatSource({dir / "a.rules", dir / "missing.rules", dir / "b.rules", dir / "c.rules"});
  RuleReader reader(*source);
  RuleList rules = ParseReader(reader);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].Msg, "a");
  EXPECT_EQ(rules[2].Msg, "c");
  EXPECT_TRUE(log.Contains("failed to append file: " + (dir / "missing.rules").string()));
}

TEST(WriteRules, DisabledRulesOnlyWhenAsked) {
  tutest::TempDir dir;
  // The input is out of order twice: SID 2 comes before SID 1, and in the second rule sid comes
  // before msg. ParseSortDedup settles the first, the writer the second.
  auto source = StringSource(
      "#alert tcp any any -> any any (msg:off; sid:2;)\n"
      "alert tcp any any -> any any (sid:1; msg:on;)\n");
  RuleList rules = ParseSortDedup(*source);
  ASSERT_TRUE(WriteRules(rules, dir / "enabled.rules", false).has_value());
  ASSERT_TRUE(WriteRules(rules, dir / "all.rules", true).has_value());
  EXPECT_EQ(tutest::ReadFile(dir / "enabled.rules"),
            "alert tcp any any -> any any (msg:on; sid:1;)\n");
  EXPECT_EQ(tutest::ReadFile(dir / "all.rules"),
            "alert tcp any any -> any any (msg:on; sid:1;)\n"
            "#alert tcp any any -> any any (msg:off; sid:2;)\n");
  // Writing replaces the file whole.
  ASSERT_TRUE(WriteRules(RuleList(), dir / "all.rules", true).has_value());
  EXPECT_EQ(tutest::ReadFile(dir / "all.rules"), "");
}

TEST(WriteRules, FailuresAreReported) {
  tutest::TempDir dir;
  auto source = StringSource("alert tcp any any -> any any (msg:on; sid:1;)\n");
  RuleList rules = ParseSortDedup(*source);
  auto missing_dir = WriteRules(rules, dir / "no" / "such.rules", false);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(missing_dir.error().What().starts_with("failed to create " +
                                                     (dir / "no" / "such.rules").string() + ": "));
  // On Linux /dev/full opens normally but fails writes with ENOSPC, which reaches the write error
  // rather than the create error above. The skip comes this late so that the first half still runs
  // on systems without the device.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fill up";
  auto full = WriteRules(rules, "/dev/full", false);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().What(), "error writing rule: No space left on device");
}

}  // namespace
}  // namespace suricataRules
