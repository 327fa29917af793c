// The rules file read into an index: the same rules, messages and output as
// reading the whole list, the visitor, reading back, and the held messages of
// the rule steps.
#include "suricataRules/rule_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "suricataRules/held_log.h"
#include "suricataRules/rule_reader.h"
#include "suricataRules/rule_writer.h"

namespace suricataRules {
namespace {

// Log text without the time stamps, one message a line.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // The text from the first [ on is kept, so a time stamp followed by [INFO] at once becomes
    // [INFO] at once; a line without a bracket is kept whole.
    size_t tag = line.find('[');
    out.push_back(tag == std::string::npos ? line : line.substr(tag));
    start = end + 1;
  }
  return out;
}

// Duplicates, continuation lines, carriage returns, a comment, a broken
// rule, a line longer than the reader's buffer, and enough rules that the
// parsing arenas are emptied and replaced on the way.
std::string MixedRules() {
  // The => in place of -> makes sid 11 the one rule that cannot be parsed. Sids 9 and 10 each
  // occur twice with the same rev, the second sid 10 being the very last line.
  std::string text =
      "alert tcp any any -> any any (msg:ten; sid:10;)\n"
      "#alert tcp any any -> any any (msg:nine-disabled; sid:9; rev:1;)\n"
      "alert tcp any any -> any any (msg:nine-enabled; sid:9; rev:1;)\n"
      "# a comment\n"
      "alert tcp any any => any any (msg:broken; sid:11;)\n"
      "alert tcp any any -> any any (msg:cont; \\\n\n  content:a;\\\r\n sid:12;)\r\n"
      "alert tcp any any -> any any (msg:long; content:" +
      std::string(100000, 'x') + "; sid:13;)\n";
  // The sids descend, so the sorted output cannot simply follow the file. The 4000 rules have more
  // than 400 bytes each, over 1.6 MB in all.
  for (int sid = 5000; sid > 1000; --sid) {
    text += "alert tcp any any -> any any (msg:bulk; content:" + std::string(400, 'b') +
            "; flowbits:set,b" + std::to_string(sid % 7) + "; sid:" + std::to_string(sid) + ";)\n";
  }
  // There is no newline at the end, so the last rule has to be recognised at the end of input.
  return text + "alert tcp any any -> any any (msg:ten-again; sid:10;)";
}

TEST(RuleIndex, SameRulesMessagesAndOutputAsTheWholeList) {
  tutest::TempDir dir;
  const auto rules_file = dir / "merged.rules";
  tutest::WriteFile(rules_file, MixedRules());
  for (bool write_disabled : {true, false}) {
    SCOPED_TRACE(write_disabled);
    std::string list_log;
    {
      tutest::CaptureLog log(/*verbose=*/true);
      auto rules = ParseSortDedup(rules_file);
      ASSERT_TRUE(rules.has_value());
      ASSERT_TRUE(WriteRules(*rules, dir / "list.rules", write_disabled));
      list_log = log.Text();
    }
    tutest::CaptureLog log(/*verbose=*/true);
    ReadStats stats;
    // With disabled rules written but no lines kept for them, those are
    // parsed again when written.
    auto index = RuleIndex::Read(rules_file, nullptr, &stats, /*disabled_lines=*/!write_disabled);
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(WriteRules(*index, dir / "index.rules", write_disabled));
    EXPECT_EQ(Messages(log.Text()), Messages(list_log));
    EXPECT_EQ(tutest::ReadFile(dir / "index.rules"), tutest::ReadFile(dir / "list.rules"));
    // Duplicates count as read: five rules before the loop, 4000 from it and the last one make
    // 4006. The rule with => is the one error and is not in that number.
    EXPECT_EQ(stats.rules, 4006u);
    EXPECT_EQ(stats.errors, 1u);
  }
}

// The visitor runs in file order, b, a, c, while the output is in sid order. Of the two rules with
// sid 2 only the first is shown to it.
TEST(RuleIndex, VisitorSeesEachSurvivorOnceAndItsChangesAreWritten) {
  tutest::TempDir dir;
  const auto rules_file = dir / "merged.rules";
  tutest::WriteFile(rules_file,
                    "alert tcp any any -> any any (msg:\"b\"; sid:2;)\n"
                    "alert tcp any any -> any any (msg:\"a\"; sid:1;)\n"
                    "alert tcp any any -> any any (msg:\"b-again\"; sid:2;)\n"
                    "alert tcp any any -> any any (msg:\"c\"; sid:3;)\n");
  std::vector<std::string> seen;
  auto index = RuleIndex::Read(rules_file, [&](Rule& r) {
    seen.emplace_back(r.Msg);
    if (r.SID == 1) {
      // The new text is handed to r.Keep for the rule to refer to, and returning true has the
      // changed rule kept for writing.
      r.Msg = r.Keep("\"a changed\"");
      return true;
    }
    // Switching Enabled takes effect although the visitor returns false here: the rule is written
    // commented out.
    if (r.SID == 3) r.Enabled = false;
    return false;
  });
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"\"b\"", "\"a\"", "\"c\""}));
  ASSERT_TRUE(WriteRules(*index, dir / "out.rules", true));
  EXPECT_EQ(tutest::ReadFile(dir / "out.rules"),
            "alert tcp any any -> any any (msg:\"a changed\"; sid:1;)\n"
            "alert tcp any any -> any any (msg:\"b\"; sid:2;)\n"
            "#alert tcp any any -> any any (msg:\"c\"; sid:3;)\n");

  // A rule kept later (as the bits step does) replaces what was kept.
  auto two = index->Load(1);
  // Position 1 is the second rule in sorted order, sid 2, not the second line of the file.
  ASSERT_TRUE(two.has_value());
  two->Enabled = false;
  two->Msg = two->Keep("\"b kept\"");
  index->Keep(1, *two);
  // Disabled rules are left out this time, so b, disabled just above, and c, disabled by the
  // visitor, are both missing from the output.
  ASSERT_TRUE(WriteRules(*index, dir / "out.rules", false));
  EXPECT_EQ(tutest::ReadFile(dir / "out.rules"),
            "alert tcp any any -> any any (msg:\"a changed\"; sid:1;)\n");
}

TEST(RuleIndex, ARuleThatNoLongerReadsAsIndexedIsAnError) {
  // Rules not kept are read back from the rules file when loaded (the bits
  // step); the canonical lines the writer copies do not depend on it.
  const std::string rules =
      "alert tcp any any -> any any (msg:one; sid:1;)\n"
      "alert tcp any any -> any any (msg:two; sid:2;)\n";
  struct Case {
    const char* name;
    std::string replaced_by;
    const char* cause;
  };
  // The first line is 47 bytes with its newline, so cutting at 60 leaves rule one whole and ends
  // inside rule two. The other replacement is as long as the original, so a rule still stands in
  // the place of rule two, but with sid 8; the error names the expected gid, sid and rev, 0:2:0.
  const Case cases[] = {
      {"file cut short", rules.substr(0, 60), "unexpected end of file"},
      {"other rules in its place",
       "alert tcp any any -> any any (msg:one; sid:7;)\n"
       "alert tcp any any -> any any (msg:two; sid:8;)\n",
       "no longer reads as 0:2:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tutest::TempDir dir;
    tutest::WriteFile(dir / "merged.rules", rules);
    auto index = RuleIndex::Read(dir / "merged.rules", nullptr);
    ASSERT_TRUE(index.has_value());
    tutest::WriteFile(dir / "merged.rules", c.replaced_by);
    auto loaded = index->Load(1);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().What().find(c.cause), std::string::npos) << loaded.error().What();
    ASSERT_TRUE(WriteRules(*index, dir / "out.rules", true));
    EXPECT_EQ(tutest::ReadFile(dir / "out.rules"), rules);
  }
}

TEST(RuleIndex, MissingFile) {
  tutest::TempDir dir;
  auto index = RuleIndex::Read(dir / "none.rules", nullptr);
  ASSERT_FALSE(index.has_value());
  EXPECT_TRUE(index.error().What().starts_with("error opening file: "));
}

// The messages of a step come out part by part: those logged before the rules, then those of the
// rules in key order, sid 2 ahead of 9 although 9 ran first. What is logged after After comes
// behind all parts.
TEST(HeldLog, WrittenStepByStepInPartAndRuleOrder) {
  tutest::CaptureLog log;
  steplog::Info("at once");
  {
    HeldLog held;
    held.Before(0);
    steplog::Info("0 before");
    held.Before(1);
    HeldLog::SetPart(1);
    steplog::Info("1 part 1 before");
    HeldLog::SetPart(0);
    steplog::Info("1 part 0 before");
    for (uint64_t sid : {9, 2}) {
      for (size_t step : {0, 1}) {
        // ForRule also goes back to part 0; otherwise the SetPart(1) of the previous round would
        // still apply.
        held.ForRule(step, RuleKey{1, sid, 0});
        steplog::Info("{} rule {}", step, sid);
        HeldLog::SetPart(1);
        if (step == 1) steplog::Info("1 part 1 rule {}", sid);
      }
    }
    held.After(1);
    steplog::Info("1 after");
    held.After(0);
    steplog::Info("0 after");
    EXPECT_EQ(Messages(log.Text()), (std::vector<std::string>{"[INFO] at once"}));
    // Steps are written in the order of these calls, so step 1 comes out before step 0.
    held.WriteStep(1);
    held.WriteStep(0);
  }
  EXPECT_EQ(Messages(log.Text()),
            (std::vector<std::string>{"[INFO] at once", "[INFO] 1 part 0 before", "[INFO] 1 rule 2",
                                      "[INFO] 1 rule 9", "[INFO] 1 part 1 before",
                                      "[INFO] 1 part 1 rule 2", "[INFO] 1 part 1 rule 9",
                                      "[INFO] 1 after", "[INFO] 0 before", "[INFO] 0 rule 2",
                                      "[INFO] 0 rule 9", "[INFO] 0 after"}));
}

}  // namespace
}  // namespace suricataRules
