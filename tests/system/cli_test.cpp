// The global command line of the built program: version, usage screen,
// unknown options, the run modes that need a policy or profile name, and a
// forced bundle build that fails.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

// TU_BINARY is a macro that the build has to define as a string. The value serves twice: it is the
// program that gets started, and it is the name the usage lines must contain, so the program is
// expected to print the path it was invoked with.
const std::string kBinary = TU_BINARY;

// GoogleTest builds a new fixture object for each test, so root_ differs from test to test, while
// the runs within one test share it and see what earlier runs left there.
class CliTest : public ::testing::Test {
 protected:
  // Runs the program on this test's private root.
  tutest::BinaryRun Run(const std::vector<std::string>& args) {
    return tutest::RunBinary(kBinary, root_.path(), args);
  }
  std::filesystem::path LogDir() const { return root_ / "var/log/tessarine-update.d"; }
  std::filesystem::path LogFile() const { return LogDir() / "tessarine-update.log"; }

  tutest::TempDir root_;
};

TEST_F(CliTest, VersionIsLoggedToTerminalAndFileAndExitsZero) {
  std::filesystem::create_directories(LogDir());
  auto run = Run({"-version"});
  EXPECT_EQ(run.status, 0);
  // The terminal copy is compared after its colour codes are stripped, whereas the file copy below
  // is searched as it is and must hold no escape byte. The tab before the line end is part of the
  // expected line.
  EXPECT_NE(tutest::StripColors(run.out).find(" [INFO] Version: 1.16.1\t\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "");
  // The file copy is plain text by default.
  std::string log = tutest::ReadFile(LogFile());
  EXPECT_NE(log.find(" [INFO] Version: 1.16.1\t\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(LogFile().c_str(), &st), 0);
  // The mask drops the file type bits that stat also returns, which leaves read and write for
  // owner and group and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(CliTest, MissingLogFolderIsCreated) {
  // No folder is prepared here, unlike in the test above, so the log file read below can only
  // exist if the run made its parent folders itself.
  auto run = Run({"-version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(tutest::ReadFile(LogFile()).find("Version: 1.16.1"), std::string::npos);
}

TEST_F(CliTest, LogFolderThatCannotBeCreatedIsReportedAndStartUpGoesOn) {
  // A plain file where the log folder's parent should be.
  tutest::WriteFile(root_ / "var/log", "not a folder");
  auto run = Run({"-version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(tutest::StripColors(run.err).find("[ERROR] creating log file:  open "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("Version: 1.16.1"), std::string::npos);
}

// The usage screen with the invocation name filled in, as the checks below
// see it: first lines, one usage line per kind, the last line.
void ExpectUsageScreen(const std::string& text) {
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix.
  EXPECT_EQ(text.rfind("\nTessarine-update version: 1.16.1\n\nOptions:\n"
                       "    -b  - Build and push a package bundle for select policies\n",
                       0),
            0u)
      << text;
  for (const std::string& line : std::vector<std::string>{
           "    -version  - Print the Tessarine-update version\n \n",
           "\n  Usage: " + kBinary + " \n\n",
           "\n  Usage: " + kBinary + " -f [policy1 policy2 ... policyN]\n\n",
           "\n  Usage: " + kBinary + " show -policy <policy name> [-json|-yaml] [-file] \n",
           "\n    -p  - Run once with profiling of the named resource (CPU, Mem, MemHeap, "
           "MemAllocs)\n",
           "\n  Usage: " + kBinary + " show -status [-json] \n",
           "\n  Usage: " + kBinary + " migrate\n\n",
           "\n    --path              Path to config file to import (json or yaml)\n\n",
           "\n  Usage: " + kBinary +
               " rollback -policy <policy name> -kind rules|intel|yara -list\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line;
  }
  const std::string last = "\n  Usage: " + kBinary + " encrypt <string to encrypt>\n";
  // Without this check a shorter text would make the subtraction below wrap round, and substr
  // would throw. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // The exact count catches lines added or lost between the ones checked above, so a change to the
  // usage screen has to change this number too.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 98);
}

TEST_F(CliTest, HelpPrintsTheUsageScreenOnStandardError) {
  std::filesystem::create_directories(LogDir());
  for (const char* opt : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(opt);
    auto run = Run({opt});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    ExpectUsageScreen(run.err);
  }
}

TEST_F(CliTest, UnknownOptionPrintsTheErrorThenTheUsageAndExitsTwo) {
  std::filesystem::create_directories(LogDir());
  // The valid option after the bad one must have no effect: standard output stays empty, so the
  // version is not printed.
  auto run = Run({"-bogus", "-version"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  const std::string first = "flag provided but not defined: -bogus\n";
  // This has to stop the test on failure, because the next line cuts off the first line by its
  // length and substr throws when the text is shorter than that.
  ASSERT_EQ(run.err.rfind(first, 0), 0u) << run.err;
  ExpectUsageScreen(run.err.substr(first.size()));
}

TEST_F(CliTest, RunModesWithoutANameExplainAndExitOne) {
  std::filesystem::create_directories(LogDir());
  struct Case {
    std::string option, error, usage;
  };
  const Case cases[] = {
      {"-b", "[ERROR]  missing policy name\n",
       "[INFO] Usage: " + kBinary + " -b <policy name>\n\n"},
      {"-f", "[ERROR]  missing policy name\n",
       "[INFO] Usage: " + kBinary + " -f <policy name>\n\n"},
      {"-p", "[ERROR]  missing profile\n",
       "[INFO] profile options: CPU, Tasks, Block, Threadcreation, Mem, MemHeap, MemAllocs, "
       "Mutex\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto run = Run({c.option});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(tutest::StripColors(run.err).find(c.error), std::string::npos) << run.err;
    EXPECT_NE(tutest::StripColors(run.out).find(c.usage), std::string::npos) << run.out;
    // Both lines also reach the log file.
    std::string log = tutest::ReadFile(LogFile());
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    EXPECT_NE(log.find(c.usage), std::string::npos) << log;
  }
}

TEST_F(CliTest, ForceBuildThatFailsNamesTheStepAndExitsZero) {
  std::filesystem::create_directories(LogDir());
  // The policy has to exist first, so that the run below gets as far as the build. Whatever stands
  // at the bundle path is then removed, because a plain file cannot be written over a folder.
  ASSERT_EQ(Run({"add", "-policy", "lab"}).status, 0);
  // A plain file where the policy's local bundle folder belongs.
  const auto local = root_ / "etc/tessarine-update/configs/lab/local-bundle";
  std::filesystem::remove_all(local);
  tutest::WriteFile(local, "not a folder");
  auto run = Run({"-b", "lab"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(
      tutest::StripColors(run.out).find("[INFO] Force building package bundle for policy: [lab]\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(tutest::StripColors(run.err).find(
                "[ERROR] failed to build package bundle for policy: creating directory"),
            std::string::npos)
      << run.err;
}

TEST_F(CliTest, StartUpWithoutAUsableDatabaseExitsOne) {
  std::filesystem::create_directories(LogDir());
  const auto db = root_ / "etc/tessarine-update/tessarine_update.db";
  // The file is in place before the first run, so each command meets it at start-up. Even -version
  // and encrypt, which need no policy, must stop there, and the last check shows that none of the
  // runs replaced or repaired the file.
  tutest::WriteFile(db, "not a database, only text that is long enough to be read\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"-o"}, {"show", "-policies"}, {"encrypt", "x"}}) {
    SCOPED_TRACE(args.front());
    auto run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(tutest::StripColors(run.err).find("[FATAL] fatal error: opening DB: "),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(tutest::ReadFile(db), "not a database, only text that is long enough to be read\n");
}

}  // namespace
