// Flowbits, xbits and hostbits dependencies.
#include "suricataRules/bits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_log.h"
#include "suricataRules/byte_source.h"

namespace suricataRules {
namespace {

// Parses the text with the reader alone, without ParseSortDedup. The tests below address rules by
// their position in the text, so index 0 is the first rule and index 1 the second.
RuleList Read(const std::string& text) {
  auto source = StringSource(text);
  RuleReader reader(*source);
  return ParseReader(reader);
}

// Renders each rule back to text, so a single comparison covers the enabled state (the leading
// "#"), the options and the order of the list. An untouched rule shows two spaces before its gid
// or sid; an added noalert option appears in that gap.
std::vector<std::string> Written(const RuleList& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(reassembleRule(r));
  return out;
}

// Each case makes one call of EnableBitsDependencies and compares the whole list afterwards, so a
// rule that was changed by mistake fails the case as surely as one that was missed.
TEST(EnableBitsDependencies, Cases) {
  struct Case {
    const char* name;
    std::string rules;
    bool modify;
    std::vector<std::string> after;
    // Expected return value. It counts rules, not bits or checkers: the xbits and hostbits case
    // gives 2, for B and C.
    size_t enabled;
    // Text the log must contain. When it is empty and enabled is 0 the log must be empty too; when
    // it is empty and enabled is above 0 the log is not checked.
    const char* logged;
  };
  // In "setters up to the first enabled one", B is switched on, C is already on and stops the
  // walk, so D stays off and the count is 1. In the chain case B is switched on and itself tests
  // y, but C stays off because that need arises only after the pass has begun. In the last case C
  // and D share SID 3, and only C with gid 1 is enabled: dependencies are turned into filters for
  // gid 1 and gid 0, so gid 5 does not match.
  const Case cases[] = {
      {"disabled setter of a tested flowbit is enabled",
       "alert tcp any any -> any any (msg:A; flowbits:isset,x; sid:1;)\n"
       "#alert tcp any any -> any any (msg:B; flowbits:set,x; sid:2;)\n",
       false,
       {"alert tcp any any -> any any (msg:A; flowbits:isset,x;  sid:1;)",
        "alert tcp any any -> any any (msg:B; flowbits:set,x;  sid:2;)"},
       1,
       "1 changed rules from flowbits, xbits, & hostbits dependency correction"},
      {"with the modify flag the setter raises no alert",
       "alert tcp any any -> any any (msg:A; flowbits:isset,x; sid:1;)\n"
       "#alert tcp any any -> any any (msg:B; flowbits:set,x; sid:2;)\n",
       true,
       {"alert tcp any any -> any any (msg:A; flowbits:isset,x;  sid:1;)",
        "alert tcp any any -> any any (msg:B; flowbits:set,x; flowbits:noalert; sid:2;)"},
       1,
       "1 modified rules from flowbits, xbits, & hostbits dependency correction"},
      {"a bit nobody sets is reported",
       "alert tcp any any -> any any (msg:A; flowbits:isnotset,ghost; sid:1;)\n",
       false,
       {"alert tcp any any -> any any (msg:A; flowbits:isnotset,ghost;  sid:1;)"},
       0,
       "rule with SID 1 has flowbits:isnotset for nonexistent name \"ghost\""},
      {"setters up to the first enabled one",
       "alert tcp any any -> any any (msg:A; flowbits:isset,x; sid:1;)\n"
       "#alert tcp any any -> any any (msg:B; flowbits:set,x; sid:2;)\n"
       "alert tcp any any -> any any (msg:C; flowbits:toggle,x; sid:3;)\n"
       "#alert tcp any any -> any any (msg:D; flowbits:unset,x; sid:4;)\n",
       false,
       {"alert tcp any any -> any any (msg:A; flowbits:isset,x;  sid:1;)",
        "alert tcp any any -> any any (msg:B; flowbits:set,x;  sid:2;)",
        "alert tcp any any -> any any (msg:C; flowbits:toggle,x;  sid:3;)",
        "#alert tcp any any -> any any (msg:D; flowbits:unset,x;  sid:4;)"},
       1,
       ""},
      {"an enabled setter ends the work on the whole checker",
       "alert tcp any any -> any any (msg:A; flowbits:isset,x; flowbits:isset,y; sid:1;)\n"
       "alert tcp any any -> any any (msg:B; flowbits:set,x; sid:2;)\n"
       "#alert tcp any any -> any any (msg:C; flowbits:set,y; sid:3;)\n",
       false,
       {"alert tcp any any -> any any (msg:A; flowbits:isset,x; flowbits:isset,y;  sid:1;)",
        "alert tcp any any -> any any (msg:B; flowbits:set,x;  sid:2;)",
        "#alert tcp any any -> any any (msg:C; flowbits:set,y;  sid:3;)"},
       0,
       ""},
      {"a disabled checker needs nothing",
       "#alert tcp any any -> any any (msg:A; flowbits:isset,x; sid:1;)\n"
       "#alert tcp any any -> any any (msg:B; flowbits:set,x; sid:2;)\n",
       false,
       {"#alert tcp any any -> any any (msg:A; flowbits:isset,x;  sid:1;)",
        "#alert tcp any any -> any any (msg:B; flowbits:set,x;  sid:2;)"},
       0,
       ""},
      {"one link of a chain per pass",
       "alert tcp any any -> any any (msg:A; flowbits:isset,x; sid:1;)\n"
       "#alert tcp any any -> any any (msg:B; flowbits:set,x; flowbits:isset,y; sid:2;)\n"
       "#alert tcp any any -> any any (msg:C; flowbits:set,y; sid:3;)\n",
       false,
       {"alert tcp any any -> any any (msg:A; flowbits:isset,x;  sid:1;)",
        "alert tcp any any -> any any (msg:B; flowbits:set,x; flowbits:isset,y;  sid:2;)",
        "#alert tcp any any -> any any (msg:C; flowbits:set,y;  sid:3;)"},
       1,
       ""},
      {"xbits and hostbits setters get noalert",
       "alert tcp any any -> any any (msg:A; xbits:isset,x,track ip_src; hostbits:isnotset,h; "
       "sid:1;)\n"
       "#alert tcp any any -> any any (msg:B; xbits:set,x,track ip_src; sid:2;)\n"
       "#alert tcp any any -> any any (msg:C; hostbits:set,h,track ip_dst; gid:1; sid:3;)\n"
       "#alert tcp any any -> any any (msg:D; hostbits:set,h; gid:5; sid:3;)\n",
       true,
       {"alert tcp any any -> any any (msg:A; xbits:isset,x,track ip_src;  hostbits:isnotset,h;  "
        "sid:1;)",
        "alert tcp any any -> any any (msg:B; xbits:set,x,track ip_src;  noalert; sid:2;)",
        "alert tcp any any -> any any (msg:C; hostbits:set,h,track ip_dst;  noalert; gid:1; "
        "sid:3;)",
        "#alert tcp any any -> any any (msg:D; hostbits:set,h;  gid:5; sid:3;)"},
       2,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleList rules = Read(c.rules);
    // Capturing starts after parsing, so the check for an empty log below sees only what the
    // dependency pass writes.
    tutest::CaptureLog log;
    // The rules are changed in place; the returned number must agree with the edits seen in
    // c.after.
    auto n = EnableBitsDependencies(rules, c.modify);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.enabled);
    EXPECT_EQ(Written(rules), c.after);
    if (*c.logged != '\0') {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    if (c.enabled == 0 && *c.logged == '\0') {
      EXPECT_EQ(log.Text(), "");
    }
  }
}

// Looks at the steps behind EnableBitsDependencies one at a time: the map of setters and checkers,
// the list of SIDs and modifiers drawn from it, and the filters made from SIDs.
TEST(BitsDependencies, MapsAndLists) {
  RuleList rules = Read(
      "alert tcp any any -> any any (msg:A; flowbits:isset,x; flowbits:isset,x; sid:1;)\n"
      "#alert tcp any any -> any any (msg:B; flowbits:set,x; flowbits:unset,x; sid:2;)\n"
      "#alert tcp any any -> any any (msg:C; flowbits:isset,x; sid:3;)\n");
  BitsDependencies deps = mapBitsDependencies(rules);
  ASSERT_EQ(deps.flowbits.setters.count("x"), 1u);
  // Setters hold positions in the rule list, one entry per option: B is at index 1 and has both
  // set and unset for x, hence {1, 1}. B is disabled and is listed all the same.
  EXPECT_EQ(deps.flowbits.setters.at("x"), (std::vector<size_t>{1, 1}));
  // Checkers hold one entry per testing option of an enabled rule. A at index 0 tests x twice; C
  // at index 2 is disabled and is left out.
  EXPECT_EQ(deps.flowbits.checkers, (std::vector<size_t>{0, 0}));
  EXPECT_TRUE(deps.xbits.setters.empty());
  // The 8 copies of SID 2 are 2 entries for A, times 2 tests of x in A, times 2 setter entries for
  // B.
  RulesToEnable todo = listRulesToEnable(rules, true, deps);
  // Repeats are harmless: the checker is listed twice and B sets x twice.
  EXPECT_EQ(todo.sids, (std::vector<uint64_t>(8, 2)));
  ASSERT_FALSE(todo.modifiers.empty());
  // With the modify flag set, the list also carries modifiers, whose text names the SID and then
  // the action.
  EXPECT_EQ(todo.modifiers[0].Raw, "2 FlowbitsNoAlert:true");
  auto filters = parseDependenciesFilter({2, 7});
  ASSERT_TRUE(filters.has_value());
  ASSERT_EQ(filters->size(), 2u);
  // Each SID becomes one filter with two keys, so it finds the rule whether gid:1 is written out
  // or left out.
  EXPECT_EQ((*filters)[1].Key, (std::vector<FilterRuleKey>{{1, 7}, {0, 7}}));
}

}  // namespace
}  // namespace suricataRules
