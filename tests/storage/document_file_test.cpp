/*
 * Checks the object that ties a document's path to its format and to reading and writing it. The
 * file name alone settles the format and whether the program writes the file, and that choice then
 * decides which serializer a record goes through. The tests write into a temporary directory and
 * read the bytes back independently, so that layout, replacement of older content and failure can
 * be compared exactly.
 */
#include "storage/document_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using storage::DocumentFile;
using storage::DocumentFormat;
using storage::YamlStyle;

// Reads the raw bytes without going through the class under test. A file that cannot be opened
// gives an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One rule for every reader and writer: the name's extension.
TEST(DocumentFile, FormatAndKindFollowTheFileName) {
  struct Case {
    const char* name;
    DocumentFormat format;
    bool program_written;
  };
  // The last case has its .json in a folder name: just the final path component counts, so it is
  // treated like a name without an extension.
  const Case cases[] = {
      {"db-config.yaml", DocumentFormat::kYaml, true},
      {"db-config.yml", DocumentFormat::kYaml, true},
      {"DB.YAML", DocumentFormat::kYaml, true},
      {"global.json", DocumentFormat::kJson, true},
      {"GLOBAL.JSON", DocumentFormat::kJson, true},
      // Only the exact spellings read as JSON, as the document readers take them.
      {"mixed.Json", DocumentFormat::kYaml, true},
      {"policy.conf", DocumentFormat::kYaml, false},
      {"no-extension", DocumentFormat::kYaml, false},
      {"dir.json/policy", DocumentFormat::kYaml, false},
  };
  for (const Case& c : cases) {
    const DocumentFile doc(fs::path("/etc/x") / c.name);
    EXPECT_EQ(doc.Format(), c.format) << c.name;
    EXPECT_EQ(doc.ProgramWritten(), c.program_written) << c.name;
  }
  EXPECT_EQ(DocumentFile("/a/p.json").FormatWord(), "json");
  EXPECT_EQ(DocumentFile("/a/p").FormatWord(), "");
}

// JSON documents have four-space indentation and end with a line feed; YAML
// keeps the layout its writer asks for.
TEST(DocumentFile, WritesTheRecordInTheFormatOfItsName) {
  tutest::TempDir dir;
  const storage::GlobalConfig global = storage::NewGlobalConfig();

  const DocumentFile json(dir.path() / "global.json");
  ASSERT_TRUE(json.Write(global, YamlStyle::kDisplay));
  const std::string json_text = Slurp(json.Path());
  EXPECT_EQ(json_text, storage::ToJson(global, 4) + "\n");
  // A line feed, four spaces and a quote match a key at the first nesting level, which pins the
  // indentation apart from the serializer's own output.
  EXPECT_NE(json_text.find("\n    \"verbose\""), std::string::npos) << json_text;

  // Both styles go to the same file name, so the second write also has to replace the first one's
  // content.
  for (YamlStyle style : {YamlStyle::kStore, YamlStyle::kDisplay}) {
    const DocumentFile yaml(dir.path() / "db-config.yaml");
    ASSERT_TRUE(yaml.Write(global, style));
    EXPECT_EQ(Slurp(yaml.Path()), storage::ToYaml(global, style));
    auto back = yaml.Read();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, storage::ToYaml(global, style));
  }
}

// A write replaces the file whole or not at all, and leaves no temporary
// file behind.
TEST(DocumentFile, WriteReplacesWholeOrLeavesTheOldFile) {
  tutest::TempDir dir;
  const DocumentFile doc(dir.path() / "db-config.yaml");
  ASSERT_TRUE(doc.WriteText("old: 1\n"));
  ASSERT_TRUE(doc.WriteText("new: 2\n"));
  EXPECT_EQ(Slurp(doc.Path()), "new: 2\n");
  // Counts the directory entries; a temporary file left by either write would raise the count
  // above one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(doc.Path()).permissions() & fs::perms::others_write, fs::perms::none);

  // The parent folder does not exist. The write must fail and must not create the folder's file on
  // the way.
  const DocumentFile missing_folder(dir.path() / "absent" / "db-config.yaml");
  EXPECT_FALSE(missing_folder.WriteText("x: 1\n"));
  EXPECT_FALSE(fs::exists(missing_folder.Path()));

  auto unreadable = DocumentFile(dir.path() / "none.yaml").Read();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().What().starts_with("readFileContentType: "))
      << unreadable.error().What();
}

}  // namespace
