/*
 * Checks how a loaded global configuration is turned into log settings, word colours and a
 * document file name, and which file names count as documents the program may rewrite.
 */
#include "storage/global_settings.h"

#include <gtest/gtest.h>

#include "storage/document.h"

namespace {

TEST(GlobalSettings, LoggingSectionAndWordColours) {
  storage::GlobalConfig g;
  // The three numbers differ from each other, so two swapped fields in the conversion would show.
  ASSERT_TRUE(storage::FromYaml(R"(logging:
  color_terminal_enable: false
  color_file_enable: true
  max_log_size_MB: 3
  max_log_backups: 2
  max_log_age_days: 9
  compress_log_backups: false
word_colors:
- word: start
  color: Bright Green
- word: cache
  color: Yellow
)",
                                g));
  helpers::LogSettings s = storage::ToLogSettings(g);
  EXPECT_FALSE(s.color_terminal_enable);
  EXPECT_TRUE(s.color_file_enable);
  EXPECT_EQ(s.max_log_size_mb, 3);
  EXPECT_EQ(s.max_log_backups, 2);
  EXPECT_EQ(s.max_log_age_days, 9);
  EXPECT_FALSE(s.compress_log_backups);
  auto words = storage::ToWordColors(g);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1].word, "cache");
  EXPECT_EQ(words[1].color, "Yellow");
}

// A configured name of spaces and tabs counts as empty and gives way to db-config.yaml; the other
// names are used as written.
TEST(GlobalSettings, DocumentFileName) {
  const struct {
    const char* configured;
    const char* used;
  } cases[] = {{"", "db-config.yaml"},
               {" \t ", "db-config.yaml"},
               {"policy.json", "policy.json"},
               {"db-config.yaml", "db-config.yaml"}};
  for (const auto& c : cases) {
    storage::GlobalConfig g;
    g.AutoUpdatePolicies.Filename = c.configured;
    EXPECT_EQ(storage::DocumentFileName(g), c.used) << c.configured;
  }
}

// The extension decides, whatever its case: p.YML counts, while yaml has no dot and so no
// extension.
TEST(GlobalSettings, OnlyJsonAndYamlDocumentsAreTheProgramsToRewrite) {
  const struct {
    const char* name;
    bool program;
  } cases[] = {{"db-config.yaml", true}, {"global.json", true}, {"p.YML", true},
               {"policy.conf", false},   {"policy", false},     {"yaml", false}};
  for (const auto& c : cases)
    EXPECT_EQ(storage::IsProgramWrittenDocument(c.name), c.program) << c.name;
}

}  // namespace
