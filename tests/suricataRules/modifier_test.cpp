// Rule modifiers (modify.conf).
#include "suricataRules/modifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "suricataRules/byte_source.h"

namespace suricataRules {
namespace {

using K = FilterRuleKey;

// Each case pins the whole parsed result of one line. A bare SID stands for two keys, GID 1 first
// and then GID 0, while gid:sid gives exactly one, so 100,200,3:300 becomes five keys. A Msg value
// ends up in one pair of double quotes whether or not the line quotes it.
TEST(ParseModifier, Lines) {
  struct Case {
    const char* line;
    FilterType type;
    std::vector<FilterRuleKey> keys;
    const char* type_value;
    const char* field;
    const char* new_value;
    const char* rule_options;
    const char* from;
    const char* to;
  };
  // Where a list mixes re: with a SID, as in re:foo,100, the type is FilterRuleKey and the keys
  // are those of 100. A third quoted string after from and to is ignored. RuleOptions takes the
  // rest of the line, inner semicolons and quotes included, without setting Field.
  const Case cases[] = {
      {"2019401 Msg:hello world",
       FilterType::FilterRuleKey,
       {K{1, 2019401}, K{0, 2019401}},
       "",
       "Msg",
       "\"hello world\"",
       "",
       "",
       ""},
      {"2019401 Msg:\"hello world\";",
       FilterType::FilterRuleKey,
       {K{1, 2019401}, K{0, 2019401}},
       "",
       "Msg",
       "\"hello world\"",
       "",
       "",
       ""},
      {"SID:1:100,1:200 Classtype:'trojan-activity'",
       FilterType::FilterRuleKey,
       {K{1, 100}, K{1, 200}},
       "",
       "Classtype",
       "trojan-activity",
       "",
       "",
       ""},
      {"100,200,3:300 Priority:1",
       FilterType::FilterRuleKey,
       {K{1, 100}, K{0, 100}, K{1, 200}, K{0, 200}, K{3, 300}},
       "",
       "Priority",
       "1",
       "",
       "",
       ""},
      {"re:\"ET POLICY\" Priority:3", FilterType::Regex, {}, "", "Priority", "3", "", "", ""},
      {"re:foo,100 Priority:3",
       FilterType::FilterRuleKey,
       {K{1, 100}, K{0, 100}},
       "",
       "Priority",
       "3",
       "",
       "",
       ""},
      {"classtype:trojan-activity Priority:1",
       FilterType::Classtype,
       {},
       "trojan-activity",
       "Priority",
       "1",
       "",
       "",
       ""},
      {"metadata:\"signature_severity Major\" Priority:1",
       FilterType::Metadata,
       {},
       "signature_severity Major",
       "Priority",
       "1",
       "",
       "",
       ""},
      {"* Target:src_ip", FilterType::All, {}, "", "Target", "src_ip", "", "", ""},
      {"2019401 \"alert\" \"drop\"",
       FilterType::FilterRuleKey,
       {K{1, 2019401}, K{0, 2019401}},
       "",
       "",
       "",
       "",
       "alert",
       "drop"},
      {"5 \"a b\" \"c d\" \"ignored\"",
       FilterType::FilterRuleKey,
       {K{1, 5}, K{0, 5}},
       "",
       "",
       "",
       "",
       "a b",
       "c d"},
      {"2019401 RuleOptions: (msg:\"x\"; sid:2019401; rev:9;)",
       FilterType::FilterRuleKey,
       {K{1, 2019401}, K{0, 2019401}},
       "",
       "",
       "",
       "(msg:\"x\"; sid:2019401; rev:9;)",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = ParseModifier(c.line);
    ASSERT_TRUE(m.has_value()) << m.error().What();
    EXPECT_EQ(m->Raw, c.line);
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Key, c.keys);
    EXPECT_EQ(m->TypeValue, c.type_value);
    EXPECT_EQ(m->Field, c.field);
    EXPECT_EQ(m->NewValue, c.new_value);
    EXPECT_EQ(m->RuleOptions, c.rule_options);
    EXPECT_EQ(m->From, c.from);
    EXPECT_EQ(m->To, c.to);
    EXPECT_EQ(m->Legacy, *c.from != '\0');
    // A re: item is compiled even where a later item decides the type.
    EXPECT_EQ(m->SIDRegex != nullptr, std::string_view(c.line).starts_with("re:"));
  }
}

// A field name without a value, or one quoted string without a second, is no modifier at all. An
// empty list item, as in 100,,200, is an invalid SID and is not skipped. A re: with nothing after
// it is read as gid:sid, hence the complaint about a GID named re. The from text of a legacy line
// is compiled as a regex, so a lone ( fails there as it does in a selector.
TEST(ParseModifier, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"2019401", "parsing modifier: invalid modifier"},
      {"2019401 Classtype", "parsing modifier: invalid modifier"},
      {"2019401 \"alert\"", "parsing modifier: invalid modifier"},
      {"abc Msg:x", "converting SID: parsing \"abc\": invalid syntax"},
      {"100,,200 Msg:x", "converting SID: parsing \"\": invalid syntax"},
      {"x:1 Msg:y", "parsing key: converting GID: parsing \"x\": invalid syntax"},
      {"re: Msg:y", "parsing key: converting GID: parsing \"re\": invalid syntax"},
      {"re:( Msg:y", "error parsing regexp: missing ): ("},
      {"1 \"(\" \"x\"", "error parsing regexp: missing ): ("},
  };
  for (const auto& [line, error] : cases) {
    auto m = ParseModifier(line);
    ASSERT_FALSE(m.has_value()) << line;
    EXPECT_EQ(m.error().What(), error);
  }
}

// Three rules that tell the selectors apart: one enabled without a gid, one disabled with an
// explicit gid of 1, and one with gid 3, which a bare SID does not reach.
RuleList SampleRules() {
  auto source = StringSource(
      "alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
      "classtype:trojan-activity; metadata:created_at 2024; sid:100; rev:1;)\n"
      "#alert udp any any -> any 53 (msg:\"ET two\"; gid:1; sid:200; rev:1;)\n"
      "alert tcp any any -> any any (msg:\"gid three\"; gid:3; sid:300;)\n");
  RuleReader reader(*source);
  return ParseReader(reader);
}

// The untouched rules as reassembleRule writes them. Here metadata comes before classtype, the
// reverse of the source text, so the input line cannot serve as the expected value; the other two
// read the same as their input.
const char* const kR1 =
    "alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
    "metadata:created_at 2024; classtype:trojan-activity; sid:100; rev:1;)";
const char* const kR2 = "#alert udp any any -> any 53 (msg:\"ET two\"; gid:1; sid:200; rev:1;)";
const char* const kR3 = "alert tcp any any -> any any (msg:\"gid three\"; gid:3; sid:300;)";

// Parses text as the lines of a modify.conf. Bad lines are skipped with a log message and the
// result does not tell of them, so a test that wants to see one must capture the log first.
std::vector<RuleModifier> ModifiersOf(const std::string& text) {
  auto source = StringSource(text);
  FilterReader reader(*source);
  return ParseModifierReader(reader);
}

// All three rules are compared in every case, so a change that reaches the wrong rule fails as
// well. A refused value, such as Action:reject or SID:abc, leaves the rule as it was and is only
// logged.
TEST(ProcessModifyFilters, FieldsAndForms) {
  struct Case {
    const char* file;
    std::vector<std::string> rules;  // the three rules afterwards
    // Counts matches of a line and a rule, not distinct rules or successful changes. Two different
    // lines for rule 100 give 2, and * Target:both gives 3 although the value is refused each
    // time. Equal lines in one file count once: two equal MetadataAppend lines for 100 and one for
    // 200 give 2.
    size_t modified;
    const char* logged;  // a text the log must hold, or ""
  };
  // In a legacy replacement ${w} becomes the matched ET, $$ a single dollar sign, and the unknown
  // $9 and $x nothing, so the msg ends in a dollar sign and two blanks. 1:100 does not match the
  // first rule, which has no gid; plain 100 does, through its GID 0 key. A legacy change keeps
  // rule 200 disabled, but new RuleOptions leave it enabled.
  const Case cases[] = {
      {"100 Msg:hello",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"hello\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:trojan-activity; sid:100; rev:1;)",
        kR2, kR3},
       1,
       ""},
      {"100 Msg:a #b is a comment",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"a\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:trojan-activity; sid:100; rev:1;)",
        kR2, kR3},
       1,
       ""},
      {"1:100,1:200 Classtype:bad-unknown",
       {kR1,
        "#alert udp any any -> any 53 (msg:\"ET two\"; classtype:bad-unknown; gid:1; "
        "sid:200; rev:1;)",
        kR3},
       1,
       ""},
      {"100,200 Classtype:bad-unknown",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:bad-unknown; sid:100; rev:1;)",
        "#alert udp any any -> any 53 (msg:\"ET two\"; classtype:bad-unknown; gid:1; sid:200; "
        "rev:1;)",
        kR3},
       2,
       ""},
      {"300 Classtype:x", {kR1, kR2, kR3}, 0, "0 modified rules from modify.conf"},
      {"3:300 Classtype:x",
       {kR1, kR2, "alert tcp any any -> any any (msg:\"gid three\"; classtype:x; gid:3; sid:300;)"},
       1,
       ""},
      {"re:ET,200 Priority:1",
       {kR1, "#alert udp any any -> any 53 (msg:\"ET two\"; priority:1; gid:1; sid:200; rev:1;)",
        kR3},
       1,
       ""},
      {"re:\"ET one\" Priority:3",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; priority:3; "
        "metadata:created_at 2024; classtype:trojan-activity; sid:100; rev:1;)",
        kR2, kR3},
       1,
       ""},
      {"protocol:udp DestPort:5353",
       {kR1, "#alert udp any any -> any 5353 (msg:\"ET two\"; gid:1; sid:200; rev:1;)", kR3},
       1,
       ""},
      {"metadata:\"created_at 2024\" SrcAddress:[10.0.0.0/8]",
       {"alert tcp [10.0.0.0/8] any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:trojan-activity; sid:100; rev:1;)",
        kR2, kR3},
       1,
       ""},
      {"100 \"alert\" \"drop\"\n200 \"alert udp\" \"drop udp\"",
       {"drop tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:trojan-activity; sid:100; rev:1;)",
        "#drop udp any any -> any 53 (msg:\"ET two\"; gid:1; sid:200; rev:1;)", kR3},
       2,
       ""},
      {"100 \"content:(\\S+);\" \"content:$1; nocase;\"\n"
       "100 \"(?P<w>ET) one\" \"${w}-1 $$ $9 $x\"",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET-1 $  \"; content:\"a\"; nocase; "
        "metadata:created_at 2024; classtype:trojan-activity; sid:100; rev:1;)",
        kR2, kR3},
       2,
       ""},
      {"100 \"sid:100\" \"sid:x\"",
       {kR1, kR2, kR3},
       1,
       "applying legacy modifier: failed to parse sid: x"},
      {"100 RuleOptions:(msg:\"new\"; sid:100; rev:9;)\n"
       "200 ruleoptions:(msg:\"x\"; sid:200;)",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"new\"; sid:100; rev:9;)",
        "alert udp any any -> any 53 (msg:\"x\"; sid:200;)", kR3},
       2,
       ""},
      {"100 RuleOptions:(msg:\"new\"",
       {kR1, kR2, kR3},
       1,
       "re-parsing updated RuleOptions unterminated option argument"},
      {"100 Action:reject",
       {kR1, kR2, kR3},
       1,
       "Allowed actions are: 'alert', 'pass', 'drop' invalid Action in modifier.  "},
      {"100 Action:pass",
       {"pass tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:trojan-activity; sid:100; rev:1;)",
        kR2, kR3},
       1,
       ""},
      {"* Target:src_ip",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:trojan-activity; target:src_ip; sid:100; rev:1;)",
        "#alert udp any any -> any 53 (msg:\"ET two\"; target:src_ip; gid:1; sid:200; rev:1;)",
        "alert tcp any any -> any any (msg:\"gid three\"; target:src_ip; gid:3; sid:300;)"},
       3,
       ""},
      {"* Target:both",
       {kR1, kR2, kR3},
       3,
       "Allowed actions are: 'src_ip' or 'dest_ip' invalid Action in modifier"},
      {"100 MetadataAppend:a 1\n100 MetadataAppend:a 1\n200 MetadataAppend:x",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "metadata:created_at 2024, a 1; classtype:trojan-activity; sid:100; rev:1;)",
        "#alert udp any any -> any 53 (msg:\"ET two\"; metadata:x; gid:1; sid:200; rev:1;)", kR3},
       2,
       ""},
      {"100 OtherAppend:reference:url,example.com\n3:300 OtherAppend:nocase",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "reference:url,example.com; metadata:created_at 2024; classtype:trojan-activity; "
        "sid:100; rev:1;)",
        kR2, "alert tcp any any -> any any (msg:\"gid three\"; nocase; gid:3; sid:300;)"},
       2,
       ""},
      {"100 Other:content:\"b\"; nocase",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"b\"; nocase; "
        "metadata:created_at 2024; classtype:trojan-activity; sid:100; rev:1;)",
        kR2, kR3},
       1,
       ""},
      {"100 SID:abc\n3:300 Rev:-1", {kR1, kR2, kR3}, 2, "parsing SID parsing \"abc\""},
      {"100 SID:101\n200 GID:0\n3:300 Priority:+2",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:trojan-activity; sid:101; rev:1;)",
        "#alert udp any any -> any 53 (msg:\"ET two\"; sid:200; rev:1;)",
        "alert tcp any any -> any any (msg:\"gid three\"; priority:2; gid:3; sid:300;)"},
       3,
       ""},
      {"100 NoAlert:true\n200 FlowbitsNoAlert:yes\n3:300 NoAlert:false",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:trojan-activity; noalert; sid:100; rev:1;)",
        "#alert udp any any -> any 53 (msg:\"ET two\"; flowbits:noalert; gid:1; sid:200; rev:1;)",
        "alert tcp any any -> any any (msg:\"gid three\"; gid:3; sid:300;)"},
       3,
       ""},
      {"100 Unknown:1", {kR1, kR2, kR3}, 1, "no matching modify.conf field for Unknown"},
      {"bad\n100 Threshold:type limit\nre:( Msg:x",
       {"alert tcp $HOME_NET any -> any 80 (msg:\"ET one\"; content:\"a\"; "
        "metadata:created_at 2024; classtype:trojan-activity; threshold:type limit; sid:100; "
        "rev:1;)",
        kR2, kR3},
       1,
       "***skipping bad modifier*** error parsing regexp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Rules are changed in place, so each case needs a fresh list. It is made before the log is
    // captured, which keeps messages from parsing the sample out of the checks.
    RuleList rules = SampleRules();
    // Must exist before ModifiersOf runs in the call below: the message about a skipped line is
    // written while the lines are parsed, not while they are applied.
    tutest::CaptureLog log;
    // Succeeds even where a modifier matches nothing or its value is refused; those show only in
    // the count and the log.
    ASSERT_TRUE(ProcessModifyFilters("modify.conf", ModifiersOf(c.file), rules).has_value());
    std::vector<std::string> written;
    // The rebuilt text has a # before a disabled rule, so one comparison covers the fields and the
    // Enabled flag.
    for (const auto& r : rules) written.push_back(reassembleRule(r));
    EXPECT_EQ(written, c.rules);
    EXPECT_TRUE(log.Contains(fmt::format("{} modified rules from modify.conf", c.modified)))
        << log.Text();
    if (*c.logged != '\0') {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
  }
}

// Modifiers run in file order, and Raw is rebuilt after a change. The first line adds priority:1
// to rule 200; the regex of the second finds that text in the new Raw and adds the classtype. Were
// Raw left as read, the second line would match nothing.
TEST(ProcessModifyFilters, RawIsRebuiltAndSeenByLaterLines) {
  RuleList rules = SampleRules();
  tutest::CaptureLog log(false, /*debug=*/true);
  // The second line selects by the text that the first one produced.
  ASSERT_TRUE(
      ProcessModifyFilters("m", ModifiersOf("200 Priority:1\nre:priority:1 Classtype:c"), rules));
  const Rule& r2 = rules[1];
  // Raw carries no # for a disabled rule, so this flag alone records the state and must survive
  // the rebuild.
  EXPECT_FALSE(r2.Enabled);
  EXPECT_EQ(r2.Raw,
            "alert udp any any -> any 53 (msg:\"ET two\"; priority:1; classtype:c; gid:1; sid:200; "
            "rev:1;)");
  EXPECT_EQ(r2.RawOptions, "(msg:\"ET two\"; priority:1; classtype:c; gid:1; sid:200; rev:1;)");
  EXPECT_TRUE(log.Contains("[DEBUG] 200 Priority:1"));
  EXPECT_EQ(reassembleRule(rules[0]), kR1);
}

// Within one file an equal line takes effect once, as the MetadataAppend case above shows, but
// that does not carry over from one call to the next: x is appended by global and again by policy.
TEST(ProcessModifyFilters, SameLineInTwoFilesAppliesTwice) {
  RuleList rules = SampleRules();
  tutest::CaptureLog log;
  auto line = ModifiersOf("100 MetadataAppend:x");
  ASSERT_TRUE(ProcessModifyFilters("global", line, rules));
  ASSERT_TRUE(ProcessModifyFilters("policy", line, rules));
  EXPECT_EQ(rules[0].Metadata, "created_at 2024, x, x");
}

// A missing file and a file with only comments both give an empty list and a message, not an
// error, so a caller need not check that the file exists.
TEST(ParseModifyFilters, Files) {
  tutest::TempDir dir;
  tutest::WriteFile(dir / "modify.conf",
                    "# Tessarine-update - modify.conf\n\n100 Msg:x\n200 Priority:2 # why\n");
  tutest::WriteFile(dir / "empty.conf", "# 2019401 \"alert\" \"drop\"\n");
  tutest::CaptureLog log(/*verbose=*/true);
  auto missing = ParseModifyFilters(dir / "missing.conf");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(log.Contains("missing filter file, " + (dir / "missing.conf").string()));
  auto empty = ParseModifyFilters(dir / "empty.conf");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(log.Contains("empty filter file " + (dir / "empty.conf").string()));
  auto two = ParseModifyFilters(dir / "modify.conf");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  // The trailing comment is cut off together with the blank before it, so Raw ends at the value.
  EXPECT_EQ((*two)[1].Raw, "200 Priority:2");
  EXPECT_TRUE(log.Contains("2 modifiers"));
}

}  // namespace
}  // namespace suricataRules
