/*
 * Runs the creation and removal of policy directories on a real file tree and inspects what is on
 * disk afterwards. The fixture holds a root object for each test, and the path helper tells where
 * to look. Between them the tests cover the created tree and its default files, the filling of
 * templates, the refusal of bad names, and a removal that leaves a neighbouring policy alone.
 */
#include "storage/directories.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "configvars/default_files.h"
#include "helpers/paths.h"
#include "support/private_root.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class DirectoriesTest : public ::testing::Test {
 protected:
  const tu::Paths& paths() { return tu::GetPaths(); }
  tutest::PrivateRoot root_;
};

TEST_F(DirectoriesTest, CreatesTheTreeAndTheDefaultFiles) {
  ASSERT_TRUE(storage::CreateDirectories("p1"));
  for (const fs::path& dir :
       {paths().GlobalSubDir("global-suricata"), paths().GlobalSubDir("global-bundle"),
        paths().TemplatesDir(), paths().PolicyConfigDir("p1") / "local-yara",
        paths().PolicyConfigDir("p1") / "local-input", paths().FilesDir() / "all" / "geoip",
        paths().PolicyFilesDir("p1") / "suricata-rulesets",
        paths().PolicyFilesDir("p1") / "package-bundle",
        paths().PolicyWorkingDir("p1") / "suricata-configs",
        paths().PolicyWorkingDir("p1") / "suricata-output"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The setgid bit on a directory makes new entries inherit its group, so files made later by
    // other users keep the shared group.
    EXPECT_TRUE(st.st_mode & S_ISGID) << dir;
  }
  for (const configvars::DefaultFile& f : configvars::DefaultFiles())
    EXPECT_EQ(tutest::ReadFile(paths().PolicyConfigDir("p1") / f.name), f.text) << f.name;
}

TEST_F(DirectoriesTest, TemplatesAndExistingFiles) {
  // The placeholder is replaced inside a line as well as on a line of its own. For enable.conf
  // there is no template here, so it gets the built-in text.
  tutest::WriteFile(paths().TemplatesDir() / "disable.conf", "group:<group>-rules\n<group>\n");
  // Exists before the creation runs, so it stands for a user's edit that must not be overwritten.
  tutest::WriteFile(paths().PolicyConfigDir("p1") / "modify.conf", "edited\n");
  ASSERT_TRUE(storage::CreateDirectories("p1"));
  EXPECT_EQ(tutest::ReadFile(paths().PolicyConfigDir("p1") / "disable.conf"),
            "group:p1-rules\np1\n");
  EXPECT_EQ(tutest::ReadFile(paths().PolicyConfigDir("p1") / "modify.conf"), "edited\n");
  EXPECT_EQ(tutest::ReadFile(paths().PolicyConfigDir("p1") / "enable.conf"),
            configvars::EnableConf());
}

TEST_F(DirectoriesTest, UnsafeNamesAreRefusedWithNothingWritten) {
  // The last name is built with its length, because a plain literal would stop at the NUL byte and
  // give the acceptable name "a".
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
        std::string("../x"), std::string("-x"), std::string("a\nb"), std::string("a\0b", 3)}) {
    auto st = storage::CreateDirectories(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Kind(), tu::ErrorKind::InvalidInput);
    EXPECT_FALSE(storage::RemovePolicy(name)) << name;
  }
  // Creation also makes global directories, so an empty root shows that the name is checked before
  // anything is made.
  EXPECT_TRUE(fs::is_empty(root_.path()));
}

TEST_F(DirectoriesTest, RemovePolicyTakesOnlyThatPolicy) {
  ASSERT_TRUE(storage::CreateDirectories("p1"));
  ASSERT_TRUE(storage::CreateDirectories("p2"));
  tutest::WriteFile(paths().PolicyFilesDir("p1") / "intel-files" / "intel.dat", "x");
  ASSERT_TRUE(storage::RemovePolicy("p1"));
  EXPECT_FALSE(fs::exists(paths().PolicyFilesDir("p1")));
  EXPECT_FALSE(fs::exists(paths().PolicyConfigDir("p1")));
  EXPECT_FALSE(fs::exists(paths().PolicyWorkingDir("p1")));
  EXPECT_TRUE(fs::exists(paths().PolicyConfigDir("p2") / "disable.conf"));
  EXPECT_TRUE(fs::exists(paths().GlobalSubDir("global-intel")));
  // Already gone: still no error.
  EXPECT_TRUE(storage::RemovePolicy("p1"));
}

}  // namespace
