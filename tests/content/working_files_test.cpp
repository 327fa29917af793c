/*
 * Builds a policy's working folders from local and global files in a private tree and checks which
 * files arrive, which copy wins and how errors are worded. Local files are copied first and global
 * ones after them, so a global file replaces a local one of the same name. The cleanup tests then
 * show which folders are removed between runs and which stay, and that bad policy names are
 * refused before anything on disk changes.
 */
#include "content/working_files.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

// A private tree for one test, made the process-wide paths meanwhile.
class WorkingFilesTest : public ::testing::Test {
 protected:
  // Asks for the process-wide paths on each call, so the helpers below follow the private tree
  // that root_ sets up.
  const tu::Paths& P() { return tu::GetPaths(); }
  fs::path Local(const char* sub) { return P().PolicyConfigDir("lab") / sub; }
  fs::path Global(const char* sub) { return P().GlobalSubDir(sub); }
  fs::path Work(const char* sub) { return P().PolicyWorkingDir("lab") / sub; }

  // A missing folder also gives an empty list, so a test that needs the folder itself checks
  // is_directory.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tutest::PrivateRoot root_;
};

TEST_F(WorkingFilesTest, SuricataTakesRulesAndArchivesGlobalWins) {
  WriteFile(Local("local-suricata") / "a.rules", "local a\n");
  fs::create_directories(Local("local-suricata"));
  // The archive follows the same rule as loose files: x.rules is taken without its folder, and
  // y.txt is left out just like c.txt below.
  tutest::WriteTarGz(Local("local-suricata") / "b.tar.gz",
                     {{"rules/x.rules", "x\n"}, {"rules/y.txt", "y\n"}});
  WriteFile(Local("local-suricata") / "c.txt", "ignored\n");
  WriteFile(Global("global-suricata") / "a.rules", "global a\n");
  fs::create_directories(Global("global-suricata"));
  tutest::WriteTarGz(Global("global-suricata") / "g.tar.gz", {{"g.yar", "rule g {}\n"}});

  ASSERT_TRUE(content::CreateWorkingFilesSuricata("lab"));
  EXPECT_EQ(Names(Work("suricata")), (std::vector<std::string>{"a.rules", "g.yar", "x.rules"}));
  EXPECT_EQ(ReadFile(Work("suricata") / "a.rules"), "global a\n");
}

TEST_F(WorkingFilesTest, IntelAndYaraCopyLocalThenGlobal) {
  // Holds the function beside its folder names, so both kinds go through exactly the same steps.
  struct Kind {
    const char* local;
    const char* global;
    const char* work;
    tu::Status (*run)(std::string_view);
  } kinds[] = {
      {"local-intel", "global-intel", "intel", content::CreateWorkingFilesIntel},
      {"local-yara", "global-yara", "yara", content::CreateWorkingFilesYARA},
  };
  for (const auto& k : kinds) {
    // Nothing anywhere: no error, the local and working folders appear.
    ASSERT_TRUE(k.run("lab")) << k.work;
    EXPECT_TRUE(fs::is_directory(Local(k.local)));
    EXPECT_TRUE(Names(Work(k.work)).empty());

    WriteFile(Local(k.local) / "mine.dat", "mine\n");
    // shared.dat exists on both sides and shows who wins; mine.dat and all.dat show that files
    // found on one side only are kept.
    WriteFile(Local(k.local) / "shared.dat", "local\n");
    WriteFile(Global(k.global) / "shared.dat", "global\n");
    WriteFile(Global(k.global) / "all.dat", "all\n");
    // The second call works on folders that the first one already made.
    ASSERT_TRUE(k.run("lab")) << k.work;
    EXPECT_EQ(Names(Work(k.work)), (std::vector<std::string>{"all.dat", "mine.dat", "shared.dat"}));
    EXPECT_EQ(ReadFile(Work(k.work) / "shared.dat"), "global\n");
  }
}

TEST_F(WorkingFilesTest, FailuresCarryTheirContext) {
  // A fresh policy with no files at all builds its working folders.
  ASSERT_TRUE(content::CreateWorkingFiles("fresh"));
  for (const char* sub : {"intel", "input", "yara"})
    EXPECT_TRUE(fs::is_directory(P().PolicyWorkingDir("fresh") / sub)) << sub;

  WriteFile(Local("local-suricata") / "a.rules", "a\n");
  // A folder in the way makes creating the file fail even for root, whom permission bits would not
  // stop.
  fs::create_directories(Work("suricata") / "a.rules");  // a folder where the copy must go
  auto st = content::CreateWorkingFiles("lab");
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().What().starts_with("creating working Suricata files: failed to copy local "
                                    "suricata files: failed to create file: "))
      << st.error().What();

  // Clears the first obstacle so that the Suricata step passes and the intel failure is the one
  // returned.
  fs::remove_all(Work("suricata"));
  WriteFile(Local("local-intel") / "feed.intel", "x\n");
  fs::create_directories(Work("intel") / "feed.intel");
  st = content::CreateWorkingFiles("lab");
  ASSERT_FALSE(st);
  // The text is matched letter by letter, so a change to the message has to be made here too.
  EXPECT_TRUE(
      st.error().What().starts_with("creating working intel files: coping local intel files: "))
      << st.error().What();
}

TEST_F(WorkingFilesTest, CleanupRemovesOnlyTransientFolders) {
  // The first five are rebuilt on each run and must go. The last three must stay, among them
  // suricata-sources, which holds the last good copies that later runs fall back on.
  for (const char* sub : {"intel", "input", "suricata", "suricata-output", "yara",
                          "suricata-sources", "suricata-configs", "crowdstrike"})
    WriteFile(Work(sub) / "f", "x");
  tutest::CaptureLog log;
  ASSERT_TRUE(content::CleanupWorkingFiles("lab"));
  EXPECT_EQ(Names(P().PolicyWorkingDir("lab")),
            (std::vector<std::string>{"crowdstrike", "suricata-configs", "suricata-sources"}));
  // Again, with nothing left to remove: still fine and silent.
  ASSERT_TRUE(content::CleanupWorkingFiles("lab"));
  ASSERT_TRUE(content::CleanupWorkingFiles("never-built"));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(WorkingFilesTest, UnsafePolicyNamesAreRefused) {
  // The folder carries a name that cleanup deletes, so a bad policy name that led out of the
  // working folders could take this file with it.
  WriteFile(root_ / "var" / "tessarine-update" / "suricata" / "keep", "x");
  // Covers climbing up, a nested path, an empty name and a name that starts with a dash.
  for (const char* bad : {"..", "../..", "a/b", "", "-rf"}) {
    EXPECT_FALSE(content::CreateWorkingFiles(bad)) << bad;
    EXPECT_FALSE(content::CleanupWorkingFiles(bad)) << bad;
  }
  EXPECT_TRUE(fs::exists(root_ / "var" / "tessarine-update" / "suricata" / "keep"));
  // CreateWorkingFiles makes a policy's local folders when they are missing, so their absence
  // shows that the name was refused first.
  EXPECT_FALSE(fs::exists(P().ConfigsDir()));
}

}  // namespace
