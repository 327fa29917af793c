// Enable and disable filters.
#include "suricataRules/filter.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "suricataRules/byte_source.h"

namespace suricataRules {
namespace {

// Checks how one line becomes a type, a value and keys. Keys are filled for SID filters and the
// value for the others; "*" needs neither.
TEST(ParseFilter, Lines) {
  using K = FilterRuleKey;
  struct Case {
    const char* line;
    FilterType type;
    const char* value;
    std::vector<FilterRuleKey> keys;
  };
  // A SID without a GID, with or without a trailing colon, gives keys for gid 1 and gid 0; a
  // written GID gives exactly one key. The comment is cut before the value is taken, so the regex
  // "^#alert" shrinks to "^". Metadata keeps its quotes at this stage.
  const Case cases[] = {
      {"*", FilterType::All, "", {}},
      {"2001", FilterType::FilterRuleKey, "", {K{1, 2001}, K{0, 2001}}},
      {"2001:", FilterType::FilterRuleKey, "", {K{1, 2001}, K{0, 2001}}},
      {"3:2001", FilterType::FilterRuleKey, "", {K{3, 2001}}},
      {"1:2001   # why it is off", FilterType::FilterRuleKey, "", {K{1, 2001}}},
      {"re:foo bar:baz", FilterType::Regex, "foo bar:baz", {}},
      {"re: ^#alert # a hash always starts a comment", FilterType::Regex, "^", {}},
      {"group:emerging-icmp.rules", FilterType::Filename, "emerging-icmp.rules", {}},
      {"Filename:emerging", FilterType::Filename, "emerging", {}},
      {"classtype:trojan-activity", FilterType::Classtype, "trojan-activity", {}},
      {"Metadata:\"deployment Perimeter\"", FilterType::Metadata, "\"deployment Perimeter\"", {}},
      {"srcport:any", FilterType::SrcPort, "any", {}},
      {"DestAddress:$HOME_NET", FilterType::DestAddress, "$HOME_NET", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto f = ParseFilter(c.line);
    ASSERT_TRUE(f.has_value()) << f.error().What();
    EXPECT_EQ(f->Type, c.type);
    EXPECT_EQ(f->Value, c.value);
    EXPECT_EQ(f->Key, c.keys);
    // Raw keeps the line as written, including the comment that was cut from the value.
    EXPECT_EQ(f->Raw, c.line);
  }
}

// A line that has no known type falls through to the SID parser, which explains the wording of the
// errors. "*" is recognised only when it stands alone. "ClassType" is not an accepted spelling, so
// the text before the colon is read as a GID. Twenty nines exceed the 64-bit maximum of
// 18446744073709551615.
TEST(ParseFilter, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"* # everything", "error converting SID: parsing \"*\": invalid syntax"},
      {"abc", "error converting SID: parsing \"abc\": invalid syntax"},
      {"ClassType:trojan-activity",
       "error parsing key: converting GID: parsing \"ClassType\": invalid syntax"},
      {"1:abc", "error parsing key: converting SID: parsing \"abc\": invalid syntax"},
      {"1:-5", "error parsing key: converting SID: parsing \"-5\": value out of range"},
      {"99999999999999999999",
       "error converting SID: parsing \"99999999999999999999\": value "
       "out of range"},
  };
  for (const auto& [line, error] : cases) {
    auto f = ParseFilter(line);
    ASSERT_FALSE(f.has_value()) << line;
    EXPECT_EQ(f.error().What(), error);
  }
}

// A small rule set for the matching cases: SID 4 comes disabled.
RuleList SampleRules() {
  // The GIDs differ on purpose for the key filters: SID 1 has none, SID 2 has gid 1, SID 3 has gid
  // 3. Tests that use indexes rely on this order: rules[0] is SID 1 and rules[3] is SID 4.
  auto source = StringSource(
      "alert tcp $HOME_NET any -> $EXTERNAL_NET 80 (msg:\"a b\"; classtype:trojan-activity; "
      "metadata:deployment Perimeter, signature_severity Major; sid:1;)\n"
      "alert udp any 53 -> any any (msg:x; gid:1; sid:2;)\n"
      "alert tcp any any -> any any (msg:x; gid:3; sid:3;)\n"
      "#alert http any any -> any [80,8080] (msg:\"old thing\"; classtype:policy-violation; "
      "sid:4;)\n");
  RuleReader reader(*source);
  return ParseReader(reader);
}

// Takes the text through FilterReader as a filter file would be, so blank lines and comments
// vanish and a line that does not parse is logged and dropped.
std::vector<RuleFilter> FiltersOf(const std::string& text) {
  auto source = StringSource(text);
  FilterReader reader(*source);
  return ParseFilterReader(reader);
}

// Each case starts from a fresh SampleRules list and applies one filter text in one direction.
TEST(ProcessFilters, WhatEachFilterSelects) {
  struct Case {
    const char* file;
    bool enable;
    // The SIDs whose state flips, not the ones that match: a rule already in the wanted state is
    // left out.
    std::set<uint64_t> changed;
  };
  // "3" selects nothing because a bare SID means gid 1 or 0 and rule 3 has gid 3. A "#" in a
  // pattern must be written \x23, or it would start a comment; that pattern matches the disabled
  // rule 4, so only enabling has an effect. Metadata matches any part of the option's text, across
  // commas and with case respected, while ports compare whole: "80" is not "[80,8080]". Filename
  // and group filters select no rules here.
  const Case cases[] = {
      {"1", false, {1}},
      {"2", false, {2}},
      {"3", false, {}},
      {"3:3", false, {3}},
      {"1:3", false, {}},
      {"re:a b", false, {1}},
      {"re:^\\x23alert", false, {}},
      {"re:^\\x23alert", true, {4}},
      {"classtype:trojan-activity", false, {1}},
      {"Classtype:policy-violation", true, {4}},
      {"Metadata:\"deployment Perimeter\"", false, {1}},
      {"metadata:'signature_severity Major'", false, {1}},
      {"metadata:Perimeter, signature", false, {1}},
      {"metadata:perimeter", false, {}},
      {"srcport:any", false, {1, 3}},
      {"DestPort:[80,8080]", true, {4}},
      {"DestPort:80", true, {}},
      {"protocol:udp", false, {2}},
      {"destaddress:$EXTERNAL_NET", false, {1}},
      {"*", false, {1, 2, 3}},
      {"*", true, {4}},
      {"Filename:x.rules\ngroup:y.rules", false, {}},
      {"# only comments\n\n", false, {}},
      {"1\nabc\n2 # bad line in the middle", false, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RuleList rules = SampleRules();
    tutest::CaptureLog log;
    auto changed = ProcessFilters("test.conf", FiltersOf(c.file), c.enable, rules);
    ASSERT_TRUE(changed.has_value()) << changed.error().What();
    std::set<uint64_t> sids;
    for (const auto& r : rules) {
      // Only SID 4 starts disabled in SampleRules, so the starting state can be worked out without
      // keeping a copy of the list.
      bool was_enabled = r.SID != 4;
      if (r.Enabled != was_enabled) sids.insert(r.SID);
    }
    EXPECT_EQ(sids, c.changed);
    EXPECT_EQ(*changed, c.changed.size());
    EXPECT_TRUE(log.Contains(fmt::format("{} changed rules from test.conf", c.changed.size())));
  }
}

// Two kinds of bad input have different reach: a line that does not parse costs only itself, an
// expression that does not compile costs the whole file.
TEST(ProcessFilters, BadLinesAndBadExpressions) {
  RuleList rules = SampleRules();
  {
    tutest::CaptureLog log;
    auto filters = FiltersOf("abc\n1\n");
    EXPECT_TRUE(log.Contains(
        "[ERROR] filter error error converting SID: parsing \"abc\": invalid syntax, line: abc"));
    ASSERT_EQ(filters.size(), 1u);
  }
  // One expression that does not compile voids the whole file.
  auto result = ProcessFilters("disable.conf", FiltersOf("1\nre:(unclosed\n2\n"), false, rules);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().What().starts_with(
      "generating rule filter config for filters disable.conf, skipping: error: error parsing "
      "regexp: "))
      << result.error().What();
  // SIDs 1 and 2 are still enabled although their own lines were valid, so no filter of the file
  // took effect. SID 4 is off because it started that way.
  for (const auto& r : rules) EXPECT_EQ(r.Enabled, r.SID != 4) << r.SID;
}

// All calls work on the same list, so the last one to touch a rule decides. SID 1 goes off, on and
// off again; SID 4 goes on and stays on.
TEST(ProcessFilters, LaterLevelsOverrideEarlierOnes) {
  RuleList rules = SampleRules();
  tutest::CaptureLog log(false, /*debug=*/true);
  ASSERT_TRUE(ProcessFilters("recommended disable", FiltersOf("1"), false, rules));
  ASSERT_TRUE(ProcessFilters("global enable", FiltersOf("1\n4"), true, rules));
  EXPECT_TRUE(rules[0].Enabled);
  EXPECT_TRUE(rules[3].Enabled);
  // Matching a rule already in the wanted state changes and counts nothing.
  auto again = ProcessFilters("global enable again", FiltersOf("1\n4"), true, rules);
  // The fallback of 99 makes a failed call fail this check too, without a separate assertion.
  EXPECT_EQ(again.value_or(99), 0u);
  ASSERT_TRUE(ProcessFilters("policy disable", FiltersOf("1"), false, rules));
  EXPECT_FALSE(rules[0].Enabled);
  EXPECT_TRUE(log.Contains("[DEBUG] disabled 1"));
  EXPECT_TRUE(log.Contains("[DEBUG] enabled 4"));
}

// A missing file and one without filters both give an empty list and no error, so filter files are
// optional; the log message tells the two apart.
TEST(PreProcessFilterFiles, MissingEmptyAndPresent) {
  tutest::TempDir dir;
  // A file that holds nothing but comments counts as empty.
  tutest::WriteFile(dir / "empty.conf", "# Tessarine-update - disable.conf\n# re:<regex>\n");
  // Two filters are expected from these four lines: the carriage return after 2001 must not spoil
  // the SID, and both the blank line and the indented comment are passed over.
  tutest::WriteFile(dir / "some.conf", "2001\r\n\n  # x\nre:foo\n");
  tutest::CaptureLog log(/*verbose=*/true);
  auto missing = PreProcessFilterFiles(dir / "missing.conf");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  EXPECT_TRUE(
      log.Contains("missing filter file, " + (dir / "missing.conf").string() + ", skipping"));
  auto empty = PreProcessFilterFiles(dir / "empty.conf");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(log.Contains("empty filter file " + (dir / "empty.conf").string() + ", skipping"));
  auto some = PreProcessFilterFiles(dir / "some.conf");
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[1].Type, FilterType::Regex);
}

// Filename and group filters act on names of rule files, before any rule is read. The values are
// gathered across the files in the order given; the SID line "1" and the missing file add nothing.
TEST(FileNameFilters, CollectedFromDisableFilesAndMatched) {
  tutest::TempDir dir;
  tutest::WriteFile(dir / "a.conf", "Filename:emerging\n1\ngroup:dir/tor.rules # the tor list\n");
  tutest::WriteFile(dir / "b.conf", "filename:ciarmy.rules\nGroup:drop.rules\n");
  tutest::CaptureLog log;
  auto patterns = GenerateAppendFileFilter({dir / "a.conf", dir / "missing.conf", dir / "b.conf"});
  EXPECT_EQ(patterns,
            (std::vector<std::string>{"emerging", "dir/tor.rules", "ciarmy.rules", "drop.rules"}));
  // A pattern matches when the file name begins with its last path element: "dir/tor.rules" covers
  // "tor.rules" and "tor.rules.bak", but not the shorter "tor". "x-emerging.rules" has the text in
  // the wrong place.
  const std::pair<const char*, bool> names[] = {
      {"emerging-icmp.rules", true},
      {"emerging", true},
      {"tor.rules", true},
      {"tor.rules.bak", true},
      {"ciarmy.rules", true},
      {"x-emerging.rules", false},
      {"tor", false},
      {"compromised.rules", false},
  };
  for (const auto& [name, excluded] : names) {
    EXPECT_EQ(FileNameMatches(name, patterns), excluded) << name;
  }
  // Without patterns no file is excluded.
  EXPECT_FALSE(FileNameMatches("emerging-icmp.rules", {}));
}

}  // namespace
}  // namespace suricataRules
