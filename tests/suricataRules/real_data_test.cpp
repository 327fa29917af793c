// The shared ET Open archive: every rule parses, and writing is a fixed point.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "suricataRules/archive_source.h"
#include "suricataRules/byte_source.h"
#include "suricataRules/rule_reader.h"
#include "suricataRules/rule_writer.h"

namespace suricataRules {
namespace {

const std::filesystem::path kArchive =
    std::filesystem::path(TU_SHARED_DATA) / "suricata" / "emerging-open-2024.rules.tar.gz";

// Whether a line looks like a rule, by a plain test independent of the
// parser: an optional "#", blanks, an action word and a blank, and an option
// part in parentheses that names a sid.
bool LooksLikeARule(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("#")) line.remove_prefix(1);
  while (line.starts_with(" ")) line.remove_prefix(1);
  bool action = false;
  for (std::string_view a : {"alert ", "drop ", "pass ", "reject "}) action |= line.starts_with(a);
  size_t open = line.find('(');
  return action && open != std::string_view::npos &&
         line.find("sid:", open) != std::string_view::npos && line.ends_with(")");
}

// Every line of the merged rules files, read without the rule parser.
std::string MergedText() {
  auto source = OpenRulesArchive(kArchive, {});
  if (!source) return "";
  std::string text;
  char buf[65536];
  while (true) {
    auto n = (*source)->Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

TEST(RealRuleSet, EveryRuleParsesAndWritingIsAFixedPoint) {
  if (!std::filesystem::exists(kArchive)) {
    GTEST_SKIP() << "shared data not found: " << kArchive;
  }
  std::string text = MergedText();
  size_t expected = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (LooksLikeARule(std::string_view(text).substr(pos, end - pos))) ++expected;
    pos = end + 1;
  }
  ASSERT_GT(expected, 30000u);

  auto source = StringSource(text);
  ReadStats stats;
  RuleList rules = ParseSortDedup(*source, &stats);
  EXPECT_EQ(stats.errors, 0u);
  EXPECT_EQ(stats.rules, expected);

  tutest::TempDir dir;
  ASSERT_TRUE(WriteRules(rules, dir / "once.rules", true).has_value());
  auto again = ParseSortDedup(dir / "once.rules");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), rules.size());
  ASSERT_TRUE(WriteRules(*again, dir / "twice.rules", true).has_value());
  std::string once = tutest::ReadFile(dir / "once.rules");
  EXPECT_EQ(once.size(), std::filesystem::file_size(dir / "twice.rules"));
  EXPECT_TRUE(once == tutest::ReadFile(dir / "twice.rules"));
}

}  // namespace
}  // namespace suricataRules
