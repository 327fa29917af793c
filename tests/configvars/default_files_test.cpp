/*
 * Checks the built-in default configuration texts byte for byte in size and by their first lines,
 * then checks that replacing a file on disk gives the right content, mode and error text.
 */
#include "configvars/default_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(DefaultFiles, TextsAndNames) {
  const struct {
    const char* name;
    size_t size;
    const char* first_line;
  } expected[] = {
      {"disable.conf", 459, "# Tessarine-update - disable.conf"},
      {"enable.conf", 283, "# Tessarine-update - enable.conf"},
      {"modify.conf", 1319, "# Tessarine-update - modify.conf"},
      {"bundle.manifest", 87, "[bundle]"},
  };
  const auto& files = configvars::DefaultFiles();
  // Fatal, because the loop below indexes expected by positions taken from files.
  ASSERT_EQ(files.size(), std::size(expected));
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].name, expected[i].name);
    EXPECT_EQ(files[i].text.size(), expected[i].size) << expected[i].name;
    EXPECT_EQ(files[i].text.substr(0, files[i].text.find('\n')), expected[i].first_line);
    EXPECT_EQ(files[i].text.back(), '\n');
  }
  // The filter and modifier texts are comments only.
  for (std::string_view text :
       {configvars::DisableConf(), configvars::EnableConf(), configvars::ModifyConf()}) {
    size_t start = 0;
    // Visits the first character of each line; the final newline puts start at text.size(), which
    // ends the walk.
    while (start < text.size()) {
      EXPECT_EQ(text[start], '#') << text.substr(start, 40);
      start = text.find('\n', start) + 1;
    }
  }
  std::string_view manifest = configvars::BundleManifest();
  // The leading newline pins the key to the start of a line.
  EXPECT_NE(manifest.find("\nicannTLD = master\n"), std::string_view::npos);
  EXPECT_NE(manifest.find("cve-2020-5902"), std::string_view::npos);
}

TEST(DefaultFiles, ReplaceConfigFile) {
  tutest::TempDir dir;
  const auto path = dir / "enable.conf";
  tutest::WriteFile(path, "old text that is longer than the new one\n");
  // The mask belongs to the whole process, so it is put back before the first assertion that can
  // leave the test.
  const mode_t old_mask = ::umask(007);
  auto st = configvars::ReplaceConfigFile(path, "new\n");
  ::umask(old_mask);
  ASSERT_TRUE(st);
  EXPECT_EQ(tutest::ReadFile(path), "new\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);  // 0664 under the mask 007

  // The parent folder does not exist, so creating the new file must fail.
  auto missing = configvars::ReplaceConfigFile(dir / "no-such-dir" / "x.conf", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What().rfind("writing new file: ", 0), 0u) << missing.error().What();
}

}  // namespace
