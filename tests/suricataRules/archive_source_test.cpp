// Reading the rules files of a tar archive as one stream.
#include "suricataRules/archive_source.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/capture_log.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "suricataRules/rule_reader.h"

namespace suricataRules {
namespace {

// Five members go in and only two are read: the folder entry and notes.txt appear in neither list,
// and the emerging file lands in members.excluded. The archive holds b.rules before a.rules, so
// members.read shows archive order while msgs shows the order by SID that ParseSortDedup makes.
TEST(RulesArchive, MergesTheRulesMembersNotExcluded) {
  tutest::TempDir dir;
  tutest::WriteTarGz(dir / "rules.tar.gz",
                     {{"rules/", ""},
                      {"rules/b.rules", "alert tcp any any -> any any (msg:b; sid:2;)"},
                      {"rules/emerging-x.rules", "alert tcp any any -> any any (msg:x; sid:3;)\n"},
                      {"rules/notes.txt", "alert tcp any any -> any any (msg:txt; sid:4;)\n"},
                      {"rules/a.rules", "alert tcp any any -> any any (msg:a; sid:1;)\n#x\n"}});
  // Declared before the source that receives its address, so it is destroyed after that source.
  ArchiveMembers members;
  // The pattern "emerging" carries no folder, yet it excludes rules/emerging-x.rules: the match is
  // on the name without its folder, which is also how both lists report members.
  auto source = OpenRulesArchive(dir / "rules.tar.gz", {"emerging"}, &members);
  ASSERT_TRUE(source.has_value()) << source.error().What();
  EXPECT_GT((*source)->SizeHint(), 0u);
  ReadStats stats;
  RuleList rules = ParseSortDedup(**source, &stats);
  std::vector<std::string> msgs;
  for (const auto& r : rules) msgs.emplace_back(r.Msg);
  // b.rules has no final line feed and still does not run into a.rules.
  EXPECT_EQ(msgs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(members.read, (std::vector<std::string>{"b.rules", "a.rules"}));
  EXPECT_EQ(members.excluded, (std::vector<std::string>{"emerging-x.rules"}));
  // The one skipped line is "#x" in a.rules.
  EXPECT_EQ(stats.skipped, 1u);
}

// Covers the two points of failure: a missing file fails in OpenRulesArchive, a cut one only while
// its rules are being read.
TEST(RulesArchive, OpenAndReadFailures) {
  tutest::TempDir dir;
  auto missing = OpenRulesArchive(dir / "none.tar.gz", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().What().starts_with("opening archive " +
                                                 (dir / "none.tar.gz").string() + ": "));

  // A damaged archive: the rules read before the damage are kept, the failure
  // is logged and ends the input.
  std::string rules;
  // The multiplied number varies the messages (7919, 15838, 23757, ...), which leaves the
  // compressor less repetition to remove.
  for (int i = 1; i <= 2000; ++i) {
    rules += "alert tcp any any -> any any (msg:\"rule number " + std::to_string(i * 7919) +
             "\"; sid:" + std::to_string(i) + ";)\n";
  }
  tutest::WriteTarGz(dir / "good.tar.gz", {{"rules/a.rules", rules}});
  std::string bytes = tutest::ReadFile(dir / "good.tar.gz");
  // Half of the compressed bytes cuts the gzip stream in the middle, so its end is lost.
  bytes.resize(bytes.size() / 2);
  tutest::WriteFile(dir / "cut.tar.gz", bytes);
  auto source = OpenRulesArchive(dir / "cut.tar.gz", {});
  ASSERT_TRUE(source.has_value());
  // Capturing starts after the open, so the message checked below comes from the read.
  tutest::CaptureLog log;
  RuleList read = ParseSortDedup(**source);
  // No exact count is possible, since it depends on where decompression stops.
  EXPECT_LT(read.size(), 2000u);
  EXPECT_TRUE(log.Contains("reading rules: reading archive " + (dir / "cut.tar.gz").string()))
      << log.Text();
}

}  // namespace
}  // namespace suricataRules
