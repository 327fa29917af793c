// Reading failing rules from Suricata's test output, and commenting them out
// of a written rules file.
#include "suricataRules/quarantine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "suricataRules/byte_source.h"
#include "suricataRules/rule_reader.h"
#include "suricataRules/rule_writer.h"

namespace suricataRules {
namespace {

namespace fs = std::filesystem;

// The msg holds escaped quotes, so when the output quotes this rule, the end of the quoted text
// cannot be taken at the first quote that follows.
const std::string kBad = R"(alert tcp any any -> any any (msg:"bad \"x\""; foo; sid:2;))";
const std::string kRules = "/var/work/suricata-output/suricata.rules";

// An error message that names no rule is remembered as the reason for the next rule reported. When
// there is none, the reason is the reporting message itself, cut before the quoted rule, as in
// Duplicate signature. A reason is used once: of two rules after one keyword error, the second
// gets only error parsing signature.
TEST(FailedRulesIn, FormsOfSuricata6And7) {
  struct Case {
    const char* name;
    std::string output;
    // What the output does not tell is left unset: a missing line number is std::nullopt, a
    // missing file or rule text an empty string.
    std::vector<FailedRule> want;
  };
  const std::string parsing = "error parsing signature \"" + kBad + "\" from file " + kRules;
  // The bracketed source location that ends a verbose message belongs neither to the reason nor to
  // the line number. In the case with a tab and trailing backslashes the reason becomes bad value:
  // it is later written as a comment line, and a backslash at its end would join the rule on the
  // next line to that comment.
  const Case cases[] = {
      {"Suricata 6: the keyword message, then the rule with file and line",
       "15/12/2026 -- 10:00:00 - <Notice> - This is Suricata version 6.0.10 RELEASE\n"
       "15/12/2026 -- 10:00:01 - <Error> - [ERRCODE: SC_ERR_RULE_KEYWORD_UNKNOWN(102)] - unknown "
       "rule keyword 'foo'.\n"
       "15/12/2026 -- 10:00:01 - <Error> - [ERRCODE: SC_ERR_INVALID_SIGNATURE(39)] - " +
           parsing +
           " at line 2\n"
           "15/12/2026 -- 10:00:01 - <Error> - [ERRCODE: SC_ERR_NO_RULES_LOADED(43)] - 1 rule "
           "files specified, but no rule was loaded at all!\n",
       {{kBad, 2, kRules, "unknown rule keyword 'foo'."}}},
      {"Suricata 7: short form, carriage returns",
       "Notice: suricata: This is Suricata version 7.0.2 RELEASE running in SYSTEM mode\r\n"
       "Error: detect-parse: unknown rule keyword 'foo'.\r\n"
       "Error: detect: " +
           parsing + " at line 2\r\nError: detect: Loading signatures failed.\r\n",
       {{kBad, 2, kRules, "unknown rule keyword 'foo'."}}},
      {"Suricata 7 verbose: the location after each message",
       "Error: detect-parse: unknown rule keyword 'foo'. [SigParseOptions:detect-parse.c:867]\n"
       "Error: detect: " +
           parsing + " at line 12 [DetectLoadSigFile:detect-engine-loader.c:183]\n",
       {{kBad, 12, kRules, "unknown rule keyword 'foo'."}}},
      {"Suricata 7 long form",
       "[4242 - Suricata-Main] 2026-12-15 10:00:01 <Error> (SigParseOptions) -- unknown rule "
       "keyword 'foo'.\n"
       "[4242 - Suricata-Main] 2026-12-15 10:00:01 <Error> (DetectLoadSigFile) -- " +
           parsing + " at line 5\n",
       {{kBad, 5, kRules, "unknown rule keyword 'foo'."}}},
      {"only the rule: a duplicate, its own message as the reason",
       "Error: detect: Duplicate signature \"" + kBad + "\"\n",
       {{kBad, std::nullopt, "", "Duplicate signature"}}},
      {"only the rule, without the file",
       "Error: detect: error parsing signature \"" + kBad + "\"\n",
       {{kBad, std::nullopt, "", "error parsing signature"}}},
      {"only the file and line",
       "Error: detect: error parsing signature from file " + kRules + " at line 9\n",
       {{"", 9, kRules, "error parsing signature"}}},
      {"a reason belongs to the next rule only; two rules in one output",
       "Error: detect-parse: unknown rule keyword 'foo'.\n"
       "Error: detect: " +
           parsing + " at line 2\nError: detect: " + parsing + " at line 4\n",
       {{kBad, 2, kRules, "unknown rule keyword 'foo'."},
        {kBad, 4, kRules, "error parsing signature"}}},
      {"a reason is one clean line that cannot continue into the rule after it",
       "Error: detect-parse: bad\tvalue \\\\\nError: detect: " + parsing + " at line 2\n",
       {{kBad, 2, kRules, "bad value"}}},
      {"warnings, notices and summaries name no rule",
       "Warning: detect: " + parsing +
           " at line 2\n"
           "15/12/2026 -- 10:00:00 - <Warning> - " +
           parsing +
           " at line 3\n"
           "Error: suricata: Loading signatures failed.\n"
           "Error: conf-yaml-loader: failed to parse configuration file at line 4 column 2\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = FailedRulesIn(c.output);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].signature, c.want[i].signature);
      EXPECT_EQ(got[i].line, c.want[i].line);
      EXPECT_EQ(got[i].file, c.want[i].file);
      EXPECT_EQ(got[i].reason, c.want[i].reason);
    }
  }
}

// R(3, 2) gives alert tcp any any -> any any (msg:"r3"; sid:3; rev:2;), so two revs of one sid
// differ only in the last option.
std::string R(int sid, int rev = 1) {
  return "alert tcp any any -> any any (msg:\"r" + std::to_string(sid) +
         "\"; sid:" + std::to_string(sid) + "; rev:" + std::to_string(rev) + ";)";
}

class QuarantineFileTest : public ::testing::Test {
 protected:
  fs::path Written(const std::string& text) {
    tutest::WriteFile(path_, text);
    return path_;
  }
  // Has to be declared ahead of path_, whose initialiser calls tmp_.path(); members are
  // initialised in order of declaration.
  tutest::TempDir tmp_;
  fs::path path_ = tmp_.path() / "suricata.rules";
};

// Quoted text decides over the line number when the two disagree. With no equal text, a rule that
// is complete is looked up by gid, sid and rev, and one cut short by its sid alone, provided that
// a single rule has it: sid:2 is found, sid:3 is not, since two revs share it. A complete rule
// with an unknown rev does not fall back to its sid.
TEST_F(QuarantineFileTest, MatchesByLineTextOrKey) {
  const std::string text = fmt::format("#{}\n{}\n{}\n{}\n", R(1), R(2), R(3), R(3, 2));
  struct Case {
    const char* name;
    FailedRule failure;
    int sid;  // the quarantined rule, 0: none
  };
  const std::string other = (tmp_.path() / "other.rules").string();
  const Case cases[] = {
      {"by line in the tested file", {"", 2, path_.string(), "r"}, 2},
      {"by line, the quoted rule agrees", {R(2), 2, path_.string(), "r"}, 2},
      {"a line of another file counts for nothing", {"", 2, other, "r"}, 0},
      {"a line that holds another rule: the quoted text wins",
       {R(3, 2), 2, path_.string(), "r"},
       3},
      {"by text alone", {R(2), std::nullopt, "", "r"}, 2},
      {"by gid, sid and rev when the text differs",
       {"alert tcp any any -> any any (sid:3; rev:2; msg:\"other\";)", std::nullopt, "", "r"},
       3},
      {"a rule cut short: by its sid when only one rule has it",
       {"alert tcp any any -> any any (msg:\"r2\"; sid:2; re", std::nullopt, "", "r"},
       2},
      {"a rule cut short whose sid two rules share",
       {"alert tcp (msg:\"r3\"; sid:3; re", std::nullopt, "", "r"},
       0},
      {"a disabled rule is never quarantined", {"", 1, path_.string(), "r"}, 0},
      {"a line past the end", {"", 40, path_.string(), "r"}, 0},
      {"another rev of the same sid is another rule",
       {"alert tcp any any -> any any (msg:\"r2\"; sid:2; rev:9;)", std::nullopt, "", "r"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mark changes the object, so the file is written and read again for each case.
    auto file = QuarantineFile::Read(Written(text));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Mark({c.failure}, path_), c.sid == 0 ? 0u : 1u);
    const auto rules = file->Quarantined();
    if (c.sid == 0) {
      EXPECT_TRUE(rules.empty());
      EXPECT_EQ(file->Text(), text);
    } else {
      ASSERT_EQ(rules.size(), 1u);
      EXPECT_EQ(rules[0].sid, static_cast<uint64_t>(c.sid));
    }
  }
}

// The written file comments the rule out after its reason; the next round's
// line numbers refer to that file; the reader takes the comment for nothing
// and the rule for a disabled one.
TEST_F(QuarantineFileTest, WrittenFileAndLaterRounds) {
  const std::string gid_rule = "alert tcp any any -> any any (msg:\"g\"; gid:3; sid:5;)";
  auto file =
      QuarantineFile::Read(Written(R(1) + "\n" + R(2) + "\n" + gid_rule + "\n" + R(7) + "\n"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Mark({{"", 2, path_.string(), "unknown rule keyword 'foo'."}}, path_), 1u);
  const std::string first = file->Text();
  EXPECT_EQ(first, R(1) + "\n# quarantined: unknown rule keyword 'foo'.\n#" + R(2) + "\n" +
                       gid_rule + "\n" + R(7) + "\n");

  // Line 4 of the written file is the gid rule; asking again for rule 2
  // (now a comment) quarantines nothing new.
  EXPECT_EQ(
      file->Mark({{"", 4, path_.string(), "second"}, {R(2), std::nullopt, "", "again"}}, path_),
      1u);
  // Each entry is sid, gid and reason. Rule 2 keeps its first reason and does not take on the
  // later one, and its missing gid is recorded as 0.
  EXPECT_EQ(file->Quarantined(), (std::vector<QuarantinedRule>{
                                     {2, 0, "unknown rule keyword 'foo'."}, {5, 3, "second"}}));
  const std::string second = file->Text();

  tutest::CaptureLog log;
  auto source = StringSource(second);
  RuleReader reader(*source);
  const RuleList rules = ParseReader(reader);
  // The reason lines must draw no complaint from the reader, as a broken rule would.
  EXPECT_EQ(log.Text(), "");
  // All four rules are still there, two of them disabled: quarantining comments a rule out and
  // does not delete it.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_TRUE(rules[0].Enabled);
  EXPECT_FALSE(rules[1].Enabled);
  EXPECT_EQ(rules[1].SID, 2u);
  EXPECT_FALSE(rules[2].Enabled);
  EXPECT_EQ(rules[2].SID, 5u);
  EXPECT_TRUE(rules[3].Enabled);
  // Written back canonically, the disabled rules keep their text.
  EXPECT_EQ(reassembleRule(rules[1]), fmt::format("#{}", R(2)));
  // Original gives the text as first read, whatever has been marked since.
  EXPECT_EQ(file->Original(), R(1) + "\n" + R(2) + "\n" + gid_rule + "\n" + R(7) + "\n");
}

// An unreadable file is an error and not an empty rules file, which would look as if there were
// nothing to quarantine.
TEST_F(QuarantineFileTest, UnreadableFile) {
  auto file = QuarantineFile::Read(tmp_.path() / "missing.rules");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().What().starts_with("reading ")) << file.error().What();
}

}  // namespace
}  // namespace suricataRules
