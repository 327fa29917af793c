// The rule parser and the canonical writer.
#include "suricataRules/rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "suricataRules/text.h"

namespace suricataRules {
namespace {

// A failed parse becomes a text that matches no expected output, so it shows up in the comparison
// with its message instead of reading a value that is not there.
std::string Canon(const std::string& line) {
  auto r = Parse(line);
  if (!r) return "ERROR: " + r.error().What();
  return reassembleRule(*r);
}

struct WriteCase {
  const char* name;
  // Options may come in any order, runs of blanks between header fields count as one, and text
  // after the closing parenthesis is ignored. One leading hash disables the rule; a second one is
  // part of the action, so ##alert keeps both.
  const char* in;
  // The written order is msg, the other options as read, priority, metadata, classtype, threshold,
  // target, noalert, gid, sid, rev. The bits come after classtype and before sid, in the order
  // flowbits, xbits, hostbits. A group of entries ends in two blanks unless the noalert of its own
  // kind follows it. An empty msg is still written, while a zero priority, an empty metadata and a
  // missing rev are left out.
  const char* out;
};

// Every case is also checked to be a fixed point: its output parses and is
// written back byte for byte.
const WriteCase kWriteCases[] = {
    {"disabled rule kept as written", "#alert tcp any any -> any any (msg:x; sid:1;)",
     "#alert tcp any any -> any any (msg:x; sid:1;)"},
    {"blanks after the hash dropped", "#  alert tcp any any -> any any (msg:x; sid:1;)",
     "#alert tcp any any -> any any (msg:x; sid:1;)"},
    {"second hash belongs to the action", "##alert tcp any any -> any any (msg:x; sid:1;)",
     "##alert tcp any any -> any any (msg:x; sid:1;)"},
    {"plain rule with rev unchanged", "alert tcp any any -> any any (msg:x; sid:1; rev:2;)",
     "alert tcp any any -> any any (msg:x; sid:1; rev:2;)"},
    {"gid written before sid", "alert tcp any any -> any any (gid:1; msg:x; sid:1; rev:2;)",
     "alert tcp any any -> any any (msg:x; gid:1; sid:1; rev:2;)"},
    {"options reordered, two blanks after bits",
     "alert tcp any any -> any any (sid:1; content:a; msg:x; classtype:trojan-activity; "
     "flowbits:set,foo;)",
     "alert tcp any any -> any any (msg:x; content:a; classtype:trojan-activity; "
     "flowbits:set,foo;  sid:1;)"},
    {"zero priority and empty metadata left out, empty msg written",
     "alert tcp any any -> any any (priority:0; metadata:; sid:1;)",
     "alert tcp any any -> any any (msg:; sid:1;)"},
    {"last metadata wins",
     "alert tcp any any -> any any (msg:x; metadata:a 1; metadata:b 2; sid:1;)",
     "alert tcp any any -> any any (msg:x; metadata:b 2; sid:1;)"},
    {"full option order",
     "alert tcp any any -> any any (rev:3; sid:5; gid:2; noalert; target:src_ip; threshold:type "
     "limit; classtype:c; metadata:m; priority:4; content:a; msg:x;)",
     "alert tcp any any -> any any (msg:x; content:a; priority:4; metadata:m; classtype:c; "
     "threshold:type limit; target:src_ip; noalert; gid:2; sid:5; rev:3;)"},
    {"flowbits noalert alone", "alert tcp any any -> any any (msg:x; flowbits: NoAlert; sid:1;)",
     "alert tcp any any -> any any (msg:x; flowbits:noalert; sid:1;)"},
    {"flowbits noalert right after the entries",
     "alert tcp any any -> any any (msg:x; flowbits:noalert; flowbits:IsSet, a; sid:1;)",
     "alert tcp any any -> any any (msg:x; flowbits:isset,a; flowbits:noalert; sid:1;)"},
    {"xbits keep their arguments and a trailing comma when empty",
     "alert tcp any any -> any any (msg:x; xbits:set, foo, track ip_src, expire 60; "
     "xbits:isset,bar; sid:1;)",
     "alert tcp any any -> any any (msg:x; xbits:set,foo,track ip_src, expire 60; "
     "xbits:isset,bar,;  sid:1;)"},
    {"hostbits keep non-empty arguments",
     "alert tcp any any -> any any (msg:x; hostbits:set,foo,track ip_src; hostbits:isset,bar; "
     "sid:1;)",
     "alert tcp any any -> any any (msg:x; hostbits:set,foo,track ip_src; hostbits:isset,bar;  "
     "sid:1;)"},
    {"every bits kind with noalert",
     "alert tcp any any -> any any (msg:x; flowbits:set,a; xbits:noalert; hostbits:unset,h; "
     "hostbits:noalert; sid:1;)",
     "alert tcp any any -> any any (msg:x; flowbits:set,a;  xbits:noalert; hostbits:unset,h; "
     "hostbits:noalert; sid:1;)"},
    {"escaped semicolon stays in the argument",
     R"(alert tcp any any -> any any (msg:x; content:"a\;b"; pcre:"/c\\/"; sid:1;))",
     R"(alert tcp any any -> any any (msg:x; content:"a\;b"; pcre:"/c\\/"; sid:1;))"},
    {"unknown spellings stay other options",
     "alert tcp any any -> any any (msg:x; Msg:y; msg :z; nocase; sid:1;)",
     "alert tcp any any -> any any (msg:x; Msg:y; msg :z; nocase; sid:1;)"},
    {"runs of blanks in the header collapse",
     "alert   tcp  $HOME_NET  any   <>  [1.1.1.1,2.2.2.2]  80   (msg:x;   sid:1;   )  trailing",
     "alert tcp $HOME_NET any <> [1.1.1.1,2.2.2.2] 80 (msg:x; sid:1;)"},
    {"numbers written in decimal",
     "alert tcp any any -> any any (msg:x; sid:0018446744073709551615; priority:007;)",
     "alert tcp any any -> any any (msg:x; priority:7; sid:18446744073709551615;)"},
};

TEST(RuleWriter, CanonicalLayoutAndFixedPoint) {
  for (const auto& c : kWriteCases) {
    SCOPED_TRACE(c.name);
    std::string once = Canon(c.in);
    EXPECT_EQ(once, c.out);
    // Feeding the output back catches a layout the parser would read differently: the trailing
    // comma of "xbits:isset,bar," must come back as an empty third part, and the double blank
    // after bits must not grow.
    EXPECT_EQ(Canon(once), once);
  }
}

struct ErrorCase {
  const char* in;
  const char* error;
};

TEST(RuleParser, ErrorTexts) {
  const ErrorCase cases[] = {
      {"alert tcp any any -> any", "incomplete"},
      {"alert tcp any any -> any any", "incomplete"},
      {"", "incomplete"},
      {"alert tcp any any => any any (msg:x; sid:1;)", "invalid direction: =>"},
      {"alert tcp [1.1.1.1, 2.2.2.2] any -> any any (msg:x; sid:1;)", "invalid direction: any"},
      {"alert tcp any any -> any any msg:x; sid:1;)", "expected (, got m"},
      {"alert tcp any any -> any any (msg:x; sid:1;", "incomplete"},
      {"alert tcp any any -> any any (msg:x; sid:1; ", "incomplete"},
      {"alert tcp any any -> any any (msg:x; nocase)", "unterminated option"},
      {"alert tcp any any -> any any (msg:", "no argument"},
      {R"(alert tcp any any -> any any (msg:"a\;)", "unterminated option argument"},
      {"alert tcp any any -> any any (msg:x; sid: 1;)", "failed to parse sid:  1"},
      {"alert tcp any any -> any any (msg:x; sid:18446744073709551616;)",
       "failed to parse sid: 18446744073709551616"},
      {"alert tcp any any -> any any (msg:x; sid:1; gid:+1;)", "failed to parse gid: +1"},
      {"alert tcp any any -> any any (msg:x; sid:1; rev:2a;)", "failed to parse rev: 2a"},
      {"alert tcp any any -> any any (msg:x; sid:1; priority:-1;)", "failed to parse priority: -1"},
      {"alert tcp any any -> any any (msg:x; flowbits:set,a,b; sid:1;)",
       "unexpected flowbits argument \"set,a,b\", for rule alert tcp any any -> any any (msg:x; "
       "flowbits:set,a,b; sid:1;)"},
      {"alert tcp any any -> any any (msg:x; flowbits:set; sid:1;)",
       "unexpected flowbits argument \"set\", for rule alert tcp any any -> any any (msg:x; "
       "flowbits:set; sid:1;)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), c.error);
  }
}

TEST(RuleParser, FieldsOfARichRule) {
  auto r = Parse(
      "drop http $HOME_NET any -> $EXTERNAL_NET [80,443] (msg:\"ET x\"; flow:established; "
      "content:\"GET\"; http.method; classtype:trojan-activity; metadata:created_at 2024; "
      "threshold: type limit, track by_src; target:dest_ip; priority:2; flowbits:set,ET.a; "
      "xbits:isset,b,track ip_pair; hostbits:noalert; noalert; gid:3; sid:2000001; rev:7;)");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(r->Enabled);
  EXPECT_EQ(r->Action, "drop");
  EXPECT_EQ(r->Protocol, "http");
  EXPECT_EQ(r->SrcAddress, "$HOME_NET");
  EXPECT_EQ(r->SrcPort, "any");
  EXPECT_EQ(r->Direction, "->");
  EXPECT_EQ(r->DestAddress, "$EXTERNAL_NET");
  EXPECT_EQ(r->DestPort, "[80,443]");
  // The quotes are part of the field; the parser does not strip them.
  EXPECT_EQ(r->Msg, "\"ET x\"");
  EXPECT_EQ(r->Classtype, "trojan-activity");
  EXPECT_EQ(r->Metadata, "created_at 2024");
  // Option arguments keep the blank after the colon.
  EXPECT_EQ(r->Threshold, " type limit, track by_src");
  EXPECT_EQ(r->Target, "dest_ip");
  EXPECT_EQ(r->Priority, 2u);
  EXPECT_EQ(r->Key(), (RuleKey{3, 2000001, 7}));
  EXPECT_EQ(r->Flowbits, (std::vector<Bits>{{"set", "ET.a", ""}}));
  EXPECT_EQ(r->Xbits, (std::vector<Bits>{{"isset", "b", "track ip_pair"}}));
  EXPECT_TRUE(r->Hostbits.empty());
  // A hostbits noalert sets a flag and adds no entry. Each kind of bits has its own flag, and the
  // bare noalert option sets yet another, so FlowbitsNoAlert stays false here.
  EXPECT_TRUE(r->HostbitsNoAlert);
  EXPECT_FALSE(r->FlowbitsNoAlert);
  EXPECT_TRUE(r->NoAlert);
  EXPECT_EQ(r->RawOptions.substr(0, 10), "(msg:\"ET x");

  std::vector<RuleOption> options = r->Options();
  // Options() gives all 16 in the order read, those with a field of their own included, while
  // ParsedOther() and Other() give just the three that have none.
  ASSERT_EQ(options.size(), 16u);
  EXPECT_EQ(options[1], (RuleOption{"flow", "established"}));
  EXPECT_EQ(options[3], (RuleOption{"http.method", ""}));
  EXPECT_EQ(r->ParsedOther(),
            (std::vector<OtherOptions>{
                {"flow", "established"}, {"content", "\"GET\""}, {"http.method", ""}}));
  EXPECT_EQ(r->Other(), "flow:established; content:\"GET\"; http.method");
}

TEST(RuleParser, KeepsItsOwnCopyOfTheText) {
  std::string line = "alert tcp any any -> any any (msg:x; sid:1;)";
  auto r = Parse(line);
  ASSERT_TRUE(r.has_value());
  // Overwritten in place at the same length, the caller's buffer now holds only z's, so a rule
  // still pointing into it would be written as such.
  line.assign(line.size(), 'z');
  Rule copy = *r;
  // Replacing r ends the rule that the copy was made from; the copy must still have its text
  // afterwards.
  r = Parse("alert udp any any -> any any (msg:y; sid:2;)");
  EXPECT_EQ(reassembleRule(copy), "alert tcp any any -> any any (msg:x; sid:1;)");
}

TEST(RuleModel, SetOtherAndKeepGiveNewText) {
  auto r = Parse("alert tcp any any -> any any (msg:x; content:a; sid:1;)");
  ASSERT_TRUE(r.has_value());
  Rule copy = *r;
  r->SetOther("content:b; nocase");
  // New text for a field goes through Keep before it is assigned. The copy made earlier must see
  // neither this change nor the one to the other options.
  r->Msg = r->Keep("\"new\"");
  EXPECT_EQ(reassembleOptions(*r), "(msg:\"new\"; content:b; nocase; sid:1;)");
  EXPECT_EQ(reassembleOptions(copy), "(msg:x; content:a; sid:1;)");
  // An empty text removes the other options without leaving a stray semicolon or blank between msg
  // and sid.
  r->SetOther("");
  EXPECT_EQ(reassembleRuleHeaders(*r) + " " + reassembleOptions(*r),
            "alert tcp any any -> any any (msg:\"new\"; sid:1;)");
}

TEST(TextHelpers, SplitAtAndTrimComments) {
  struct Case {
    const char* in;
    const char* sep;
    const char* before;
    const char* after;
  };
  // The split is at the first separator only, and both halves are trimmed, so "b : c" stays whole
  // in the first case. Without a separator the whole text goes to the first half. In the third
  // case the tab before the blank falls into the first half and is trimmed away.
  const Case cases[] = {
      {" a : b : c ", ":", "a", "b : c"},
      {"  alone  ", ":", "alone", ""},
      {"a\t b", " ", "a", "b"},
      {"", ",", "", ""},
  };
  for (const auto& c : cases) {
    auto [before, after] = splitAt(c.in, c.sep);
    EXPECT_EQ(before, c.before) << c.in;
    EXPECT_EQ(after, c.after) << c.in;
  }
  // The cut is at the first hash, so a second one changes nothing; what is left is trimmed, a
  // carriage return included.
  EXPECT_EQ(trimComments("  2001 # note # more "), "2001");
  EXPECT_EQ(trimComments("# all comment"), "");
  EXPECT_EQ(trimComments(" plain \r"), "plain");
}

}  // namespace
}  // namespace suricataRules
