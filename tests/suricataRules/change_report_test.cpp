// The change report of two rule sets: each kind of change, the pairing by
// GID and SID, continuation lines, counts, files as the writer leaves them,
// and input the single pass cannot pair.
#include "suricataRules/change_report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "suricataRules/rule_reader.h"
#include "suricataRules/rule_writer.h"

namespace suricataRules {
namespace {

// "alert ... (msg:"<msg>"; <extra>gid/sid/rev)" with gid left out when 0.
std::string R(uint64_t sid, uint64_t rev, std::string_view msg = "m", std::string_view extra = "",
              uint64_t gid = 0) {
  // A gid of 0 writes no gid option at all, which is how the cases tell "gid:1;" from an absent
  // gid. R(7, 1) gives msg "m", then sid:7 and rev:1. The extra text is pasted in as it is, so it
  // must end with its own "; ".
  std::string gid_text = gid == 0 ? "" : "gid:" + std::to_string(gid) + "; ";
  return "alert tcp any any -> any any (msg:\"" + std::string(msg) + "\"; " + std::string(extra) +
         gid_text + "sid:" + std::to_string(sid) + "; rev:" + std::to_string(rev) + ";)\n";
}

// Puts one "#" in front, which disables one rule. Pass the result of a single R call: with two
// rules joined, only the first would be switched off.
std::string Off(const std::string& rule) {
  return "#" + rule;
}

// One change as "<list> <gid>:<sid> r<rev>[<-r<previous>] <msg>".
std::vector<std::string> Listed(const RuleChanges& c) {
  // The lines come out list by list, in the order of the add calls below, and not by SID across
  // lists. Expected values must follow that order, as in "everything at once", where 1:9 stands
  // before 1:2.
  std::vector<std::string> out;
  auto add = [&](std::string_view list, const std::vector<RuleChange>& changes) {
    for (const RuleChange& r : changes) {
      std::string line = std::string(list) + " " + std::to_string(r.gid) + ":" +
                         std::to_string(r.sid) + " r" + std::to_string(r.rev);
      // A previous_rev of 0 means there is no older revision to show, as with a text change under
      // the same revision: "modified 1:7 r2 x" against "modified 1:7 r3<-r2 x".
      if (r.previous_rev != 0) line += "<-r" + std::to_string(r.previous_rev);
      out.push_back(line + " " + r.msg);
    }
  };
  add("added", c.added);
  add("removed", c.removed);
  add("modified", c.modified);
  add("enabled", c.enabled);
  add("disabled", c.disabled);
  return out;
}

// Both sources live only inside this call, while the returned changes are read after it.
tu::Result<RuleChanges> Compare(const std::string& previous, const std::string& current) {
  auto a = StringSource(previous);
  auto b = StringSource(current);
  return CompareRules(*a, *b);
}

// Both texts must have their rules in ascending SID order, since CompareRules refuses others. An
// empty expected list means that nothing is reported.
struct Case {
  const char* name;
  std::string previous;
  std::string current;
  std::vector<std::string> expected;
};

// Rules pair by GID and SID together, and a pair appears in one list at most: a rule that is
// disabled and also gets a new revision is listed as disabled with "r3<-r2", and not as modified
// as well.
TEST(ChangeReport, EachKindOfChange) {
  // SIDs 1 and 50 enclose the SID 7 used by the added and removed cases, so the pass has to fall
  // back into step after a rule that only one side has.
  const std::string common = R(1, 1, "kept") + R(50, 3, "kept too");
  // The last case uses one SID per outcome: 2 is removed, 3 is disabled, 4 is enabled, 5 is the
  // same, 6 gets a new revision and message, and 9 is added.
  const std::vector<Case> cases = {
      {"unchanged", common, common, {}},
      {"added",
       common,
       R(1, 1, "kept") + R(7, 1, "new one") + R(50, 3, "kept too"),
       {"added 1:7 r1 new one"}},
      {"removed",
       R(1, 1, "kept") + R(7, 2, "old one") + R(50, 3, "kept too"),
       common,
       {"removed 1:7 r2 old one"}},
      {"modified text, same revision",
       R(7, 2, "x", "content:\"a\"; "),
       R(7, 2, "x", "content:\"b\"; "),
       {"modified 1:7 r2 x"}},
      {"modified revision", R(7, 2, "x"), R(7, 3, "x"), {"modified 1:7 r3<-r2 x"}},
      {"modified message", R(7, 2, "before"), R(7, 2, "after"), {"modified 1:7 r2 after"}},
      {"enabled", Off(R(7, 2, "x")), R(7, 2, "x"), {"enabled 1:7 r2 x"}},
      {"disabled", R(7, 2, "x"), Off(R(7, 2, "x")), {"disabled 1:7 r2 x"}},
      {"disabled with a new revision", R(7, 2, "x"), Off(R(7, 3, "x")), {"disabled 1:7 r3<-r2 x"}},
      {"another gid is another rule",
       R(7, 1, "one"),
       R(7, 1, "three", "", 3),
       {"added 3:7 r1 three", "removed 1:7 r1 one"}},
      {"gid 1 written out pairs with no gid",
       R(7, 1, "x"),
       R(7, 2, "x", "", 1),
       {"modified 1:7 r2<-r1 x"}},
      {"one line pairs with the same rule over two lines",
       "alert tcp any any -> any any (msg:\"x\"; \\\n  sid:7; rev:1;)\n",
       "alert tcp any any -> any any (msg:\"x\"; sid:7; rev:1;)\n",
       {}},
      {"comments and blank lines are no rules",
       "# heading\n\n" + R(7, 1, "x"),
       R(7, 1, "x") + "# trailer\n",
       {}},
      {"first publish lists every rule",
       "",
       common,
       {"added 1:1 r1 kept", "added 1:50 r3 kept too"}},
      {"everything at once",
       R(2, 1, "gone") + R(3, 1, "on") + Off(R(4, 1, "off")) + R(5, 1, "same") + R(6, 1, "old"),
       Off(R(3, 1, "on")) + R(4, 1, "off") + R(5, 1, "same") + R(6, 2, "new") + R(9, 1, "fresh"),
       {"added 1:9 r1 fresh", "removed 1:2 r1 gone", "modified 1:6 r2<-r1 new",
        "enabled 1:4 r1 off", "disabled 1:3 r1 on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changes = Compare(c.previous, c.current);
    ASSERT_TRUE(changes) << changes.error().What();
    EXPECT_EQ(Listed(*changes), c.expected);
  }
}

// Disabled rules count as rules, comments do not. Before: 1, 2 and 3 with 2 switched off, so 3
// rules and 2 enabled. After: 1, 2, 4 and 5 with 4 and 5 switched off, so 4 rules and 2 enabled.
TEST(ChangeReport, CountsRulesOfBothFiles) {
  const std::string previous = R(1, 1) + Off(R(2, 1)) + R(3, 1) + "# comment\n";
  const std::string current = R(1, 1) + R(2, 1) + Off(R(4, 1)) + Off(R(5, 1));
  auto c = Compare(previous, current);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->previous_rules, 3u);
  EXPECT_EQ(c->previous_enabled, 2u);
  EXPECT_EQ(c->rules, 4u);
  EXPECT_EQ(c->enabled_rules, 2u);
  // Rules 4 and 5 arrive switched off and count as added, not as disabled; rule 3 is the one
  // removed and rule 2 the one enabled.
  EXPECT_EQ(ChangeSummary("suricata.rules", *c),
            "suricata.rules: +2 added, -1 removed, 0 modified, 1 enabled, 0 disabled");
}

TEST(ChangeReport, FilesAsTheWriterLeavesThem) {
  // Rules in no particular order, with duplicates, go through the reader and
  // the writer: the pass pairs what the writer wrote.
  tutest::TempDir dir;
  // Takes the text through the same steps as real output: ParseSortDedup puts it in order,
  // WriteRules saves it, and the path of the written file is returned. The unsorted input stays
  // beside it under the ".in" name.
  auto write = [&](const std::string& name, const std::string& text) {
    const auto in = dir.path() / (name + ".in");
    tutest::WriteFile(in, text);
    auto rules = ParseSortDedup(in);
    EXPECT_TRUE(rules);
    const auto out = dir.path() / name;
    EXPECT_TRUE(WriteRules(*rules, out, true));
    return out;
  };
  std::string before;
  std::string after;
  // Walks SIDs 400, 397, 394 and so on down to 100, which makes 101 rules in descending order, the
  // reverse of what CompareRules accepts.
  for (uint64_t sid = 400; sid >= 100; sid -= 3) {
    before += R(sid, 1, fmt::format("r{}", sid));
    // Leaves out SIDs 391, 361, 331 and so on down to 121, ten rules in all; they are in the first
    // file only.
    if (sid % 30 == 1) continue;           // removed
    uint64_t rev = sid % 33 == 0 ? 2 : 1;  // modified
    std::string rule = R(sid, rev, fmt::format("r{}", sid));
    after += sid % 45 == 0 ? Off(rule) : rule;  // disabled
  }
  // SID 10 is appended last although it is the lowest, so the comparison works only because the
  // write step sorts.
  after += R(1000, 1, "late") + R(10, 1, "early");  // added, out of order
  auto changes = CompareRuleFiles(write("before", before), write("after", after));
  ASSERT_TRUE(changes) << changes.error().What();
  EXPECT_EQ(changes->added.size(), 2u);
  // The added list follows SID order: 10 comes before 1000, the reverse of the order in which they
  // were appended.
  EXPECT_EQ(changes->added.front().sid, 10u);
  size_t removed = 0, modified = 0, disabled = 0;
  for (uint64_t sid = 400; sid >= 100; sid -= 3) {
    if (sid % 30 == 1) {
      ++removed;
    } else if (sid % 45 == 0) {
      ++disabled;
    } else if (sid % 33 == 0) {
      ++modified;
    }
  }
  EXPECT_EQ(changes->removed.size(), removed);
  EXPECT_EQ(changes->modified.size(), modified);
  EXPECT_EQ(changes->disabled.size(), disabled);
  EXPECT_TRUE(changes->enabled.empty());
  for (size_t i = 1; i < changes->modified.size(); ++i)
    EXPECT_LT(changes->modified[i - 1].sid, changes->modified[i].sid);
}

// A missing previous file is the normal state before a first publish and counts as an empty rule
// set.
TEST(ChangeReport, MissingPreviousFileListsEveryRuleAsAdded) {
  tutest::TempDir dir;
  tutest::WriteFile(dir.path() / "new", R(1, 1) + R(2, 1));
  auto changes = CompareRuleFiles(dir.path() / "absent", dir.path() / "new");
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->added.size(), 2u);
  EXPECT_EQ(changes->previous_rules, 0u);
  // The allowance is for the previous side only: when the current file is missing the call fails,
  // where treating it as empty would report every rule as removed.
  EXPECT_FALSE(CompareRuleFiles(dir.path() / "new", dir.path() / "absent"));
}

// A single pass over two sorted inputs decides what is added or removed from the next SID on each
// side, so disorder would give wrong lists. It is therefore an error and not a report.
TEST(ChangeReport, RulesOutOfOrderAreRefused) {
  // The disorder shows where the rules differ: 9 is modified, and 5 then
  // comes after it in the previous file.
  auto c = Compare(R(1, 1) + R(9, 1) + R(5, 1), R(1, 1) + R(5, 1) + R(9, 2));
  ASSERT_FALSE(c);
  // The message names the side at fault, then the rule that came too late, then the one before it.
  // The keys show gid 1 although the rules have no gid.
  EXPECT_EQ(c.error().What(), "previous rules are not sorted by SID: 1:5 after 1:9");
}

}  // namespace
}  // namespace suricataRules
