// Turning IP and JA3 rules into Zeek intel rows.
#include "suricataRules/intel_extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_log.h"
#include "suricataRules/byte_source.h"

namespace suricataRules {
namespace {

// Parses the text without sorting it, so extracted rows can be compared in the order of the rules.
RuleList Read(const std::string& text) {
  auto source = StringSource(text);
  RuleReader reader(*source);
  return ParseReader(reader);
}

// indicator, type, source: the three columns that differ between the rows.
using Short = std::vector<std::string>;

// Keeps the three columns that identify a row. The at() lookups throw when a column is missing, so
// a row without one fails the test instead of showing up blank.
std::vector<Short> Shorten(const zeek::InputData& data) {
  std::vector<Short> out;
  for (const auto& row : data.data) {
    out.push_back({row.at("indicator"), row.at("indicator_type"), row.at("meta.source")});
  }
  return out;
}

// Shared by both tests, so each also proves that it leaves the other's rules alone. SIDs 9 to 11
// yield IP rows, and 20 and 21 yield JA3 rows; the others each miss one condition, such as the
// protocol, the enabled state or the position of the content.
const char* const kRules =
    "alert ip [1.2.3.4,10.0.0.0/8] any -> $HOME_NET any (msg:\"ET CINS bad\"; "
    "classtype:misc-attack; sid:9;)\n"
    "alert ip $HOME_NET any -> 5.6.7.8 any (msg:\"ET DROP\"; sid:10;)\n"
    "alert ip [4.4.4.4,!5.5.5.5] any -> [6.6.6.6] any (msg:x; sid:11;)\n"
    "alert ip {3.3.3.3} any -> any any (msg:braces do not qualify; sid:15;)\n"
    "#alert ip 7.7.7.7 any -> any any (msg:disabled; sid:12;)\n"
    "alert tcp 8.8.8.8 any -> any any (msg:tcp; sid:13;)\n"
    "alert ip any any -> !9.9.9.9 any (msg:negated; sid:14;)\n"
    "alert tls $EXTERNAL_NET any -> $HOME_NET any (msg:\"ET JA3 Hash\"; "
    "ja3.hash; content:\"e7d705a3286e19ea42f587b344ee6865\"; classtype:unknown; sid:20;)\n"
    "alert tls any any -> any any (msg:ja3s; ja3s.hash; content:'abc'; ja3_hash; "
    "content:def; sid:21;)\n"
    "alert tls any any -> any any (msg:nothing after; content:x; ja3.hash; sid:22;)\n"
    "alert http any any -> any any (msg:http; ja3.hash; content:\"zzz\"; sid:23;)\n";

// Three rules give six rows: two from SID 9, one from SID 10 and three from SID 11. Within a rule
// the source addresses come before the destination ones, and variables such as $HOME_NET give no
// row.
TEST(ExtractAtomicIntel, IPRules) {
  RuleList rules = Read(kRules);
  tutest::CaptureLog log;
  auto data = ExtractAtomicIntel(rules, kExtractIP, true);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->fields,
            (std::vector<std::string>{"indicator", "indicator_type", "meta.source", "meta.desc",
                                      "meta.do_notice", "meta.category"}));
  EXPECT_EQ(Shorten(*data), (std::vector<Short>{
                                {"1.2.3.4", "Intel::ADDR", "Suricata ruleset 9"},
                                {"10.0.0.0/8", "Intel::SUBNET", "Suricata ruleset 9"},
                                {"5.6.7.8", "Intel::ADDR", "Suricata ruleset 10"},
                                {"4.4.4.4", "Intel::ADDR", "Suricata ruleset 11"},
                                {"!5.5.5.5", "Intel::ADDR", "Suricata ruleset 11"},
                                {"6.6.6.6", "Intel::ADDR", "Suricata ruleset 11"},
                            }));
  // The description is the msg value with its quotes kept.
  EXPECT_EQ(data->data[0].at("meta.desc"), "\"ET CINS bad\"");
  EXPECT_EQ(data->data[0].at("meta.do_notice"), "T");
  EXPECT_EQ(data->data[0].at("meta.category"), "misc-attack");
  // Row 2 comes from SID 10, which has no classtype; the column is still there, but empty.
  EXPECT_EQ(data->data[2].at("meta.category"), "");
  std::vector<uint64_t> disabled;
  for (const auto& r : rules) {
    if (!r.Enabled) disabled.push_back(r.SID);
  }
  // SID 12 was disabled in the input, so extraction switched off only 9, 10 and 11, the 3 that the
  // log reports.
  EXPECT_EQ(disabled, (std::vector<uint64_t>{9, 10, 11, 12}));
  EXPECT_TRUE(
      log.Contains("Extracted IP rules from the Suricata ruleset:\n disabled 3 Suricata "
                   "rules\n created 6 Intel rules"))
      << log.Text();
}

// A content counts only when it follows a hash keyword: SID 22 has its content before ja3.hash and
// gives nothing, while SID 21 has two keywords, each followed by a content, and gives two rows.
// Double, single or no quotes around the value make no difference. SID 23 is an http rule and is
// passed over.
TEST(ExtractAtomicIntel, JA3Rules) {
  RuleList rules = Read(kRules);
  tutest::CaptureLog log;
  auto data = ExtractAtomicIntel(rules, kExtractJA3, false);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(Shorten(*data),
            (std::vector<Short>{
                {"e7d705a3286e19ea42f587b344ee6865", "Intel::JA3", "Suricata ruleset 20"},
                {"abc", "Intel::JA3", "Suricata ruleset 21"},
                {"def", "Intel::JA3", "Suricata ruleset 21"},
            }));
  EXPECT_EQ(data->data[0].at("meta.do_notice"), "F");
  EXPECT_EQ(data->data[0].at("meta.desc"), "\"ET JA3 Hash\"");
  EXPECT_EQ(data->data[0].at("meta.category"), "unknown");
  for (const auto& r : rules) {
    // Only the two rules that gave rows are switched off; 12 was off already, and the IP rules
    // stay enabled.
    EXPECT_EQ(r.Enabled, r.SID != 20 && r.SID != 21 && r.SID != 12) << r.SID;
  }
}

// A kind that is not known, here "MD5", gives an empty result and no error. The six field names
// are present even without rows.
TEST(ExtractAtomicIntel, NothingToExtract) {
  // The address alone is not enough: this is a tcp rule, and IP extraction takes rules with the ip
  // protocol.
  RuleList rules = Read("alert tcp 1.1.1.1 any -> any any (msg:x; sid:1;)\n");
  tutest::CaptureLog log;
  for (std::string_view kind : {kExtractIP, kExtractJA3, std::string_view("MD5")}) {
    auto data = ExtractAtomicIntel(rules, kind, false);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->fields.size(), 6u);
    EXPECT_TRUE(data->data.empty());
  }
  // A rule that yields no row must stay enabled, or its detection would be lost without an intel
  // row to replace it.
  EXPECT_TRUE(rules[0].Enabled);
}

}  // namespace
}  // namespace suricataRules
