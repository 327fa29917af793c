/*
 * Runs YARAMerger on real folders: each test fills the working folder of policy "p", merges once
 * or more, then checks the returned result, the published folder and the captured log. The fixture
 * gives every test its own root and log capture, so no files carry over. Tests that depend on real
 * yarac verdicts skip themselves when it cannot be run, while others put a script in its place or
 * hide it through PATH. PATH, the file-size limit and the signal handler belong to the whole
 * process, so they are put back right after the merge, before an assertion can leave the test.
 */
#include "yara/yara_merge.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/files.h"
#include "helpers/paths.h"
#include "helpers/process.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"

namespace yara {
namespace {

namespace fs = std::filesystem;

bool YaracAvailable() {
  // A process that could not be run and a non-zero exit both count as not available.
  auto run = tu::RunProcess({"yarac", "--version"});
  return run && run->exit_status == 0;
}

// Whether yarac accepts the file.
bool Compiles(const fs::path& file) {
  // The compiled rules go to /dev/null, so the exit status is the whole answer and nothing is left
  // on disk.
  auto run = tu::RunProcess({"yarac", file.string(), "/dev/null"});
  return run && run->exit_status == 0;
}

class YaraMergeTest : public ::testing::Test {
 protected:
  // Writing a name a second time replaces its text, which is how a test changes a working file
  // between two merges. The folder is not created here; WriteFile has to do that.
  void Working(const std::string& name, const std::string& text) {
    tutest::WriteFile(WorkingYaraDir("p") / name, text);
  }
  fs::path Published() const { return PublishedYaraDir("p") / "yara_rules.yar"; }
  // The published folder must exist, because directory_iterator throws on a missing one.
  std::vector<std::string> PublishedNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(PublishedYaraDir("p"))) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. Sorting lets tests compare whole listings and take index 1
    // as the time-stamped copy.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before the log capture, so the root is set up first and torn down last.
  tutest::PrivateRoot root_;
  tutest::CaptureLog log_{/*verbose=*/true};
};

// One rule text ends without a line feed and the other with one. Together they show that the merge
// adds a line feed after every file, whatever its last byte: A ends with one, B with two.
const std::string kRuleA = "rule a { condition: true }";
const std::string kRuleB = "rule b { condition: false }\n";

TEST_F(YaraMergeTest, MergesInNameOrderAndPublishesOnlyChanges) {
  // Written in reverse, so that creation order cannot explain a.yar coming first in the result.
  Working("b.yar", kRuleB);
  Working("a.yar", kRuleA);
  // The copy's name holds the time to the minute, and the minute may change during the merge. The
  // name for the time before and the one for the time after are therefore both accepted.
  const auto before = std::chrono::system_clock::now();

  auto first = YARAMerger("p");
  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->path, Published());
  const std::string merged = kRuleA + "\n" + kRuleB + "\n";
  EXPECT_EQ(tutest::ReadFile(Published()), merged);
  auto names = PublishedNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[1] == helpers::TimestampedName("yara_rules.yar", before) ||
              names[1] ==
                  helpers::TimestampedName("yara_rules.yar", std::chrono::system_clock::now()))
      << names[1];
  EXPECT_EQ(tutest::ReadFile(PublishedYaraDir("p") / names[1]), merged);

  // Same working files: nothing new, no temporary file left, file untouched.
  const auto mtime = fs::last_write_time(Published());
  auto second = YARAMerger("p");
  ASSERT_TRUE(second.has_value()) << second.error().What();
  EXPECT_FALSE(second->changed);
  // The path is filled in only when something was published, so it means nothing unless changed is
  // true.
  EXPECT_TRUE(second->path.empty());
  EXPECT_EQ(PublishedNames(), names);
  // Comparing contents would miss a rewrite with the same bytes; the modification time shows it.
  EXPECT_EQ(fs::last_write_time(Published()), mtime);

  // A changed file publishes again.
  Working("b.yar", "rule b2 { condition: false }\n");
  auto third = YARAMerger("p");
  ASSERT_TRUE(third.has_value()) << third.error().What();
  EXPECT_TRUE(third->changed);
  const std::string changed = kRuleA + "\nrule b2 { condition: false }\n\n";
  EXPECT_EQ(tutest::ReadFile(Published()), changed);
  // Within the same minute the copy of the same name is replaced.
  if (helpers::TimestampedName("yara_rules.yar", std::chrono::system_clock::now()) == names[1]) {
    // Once the minute has moved on, the third merge adds a copy under a new name and names[1]
    // keeps the older text, so neither check would hold.
    EXPECT_EQ(PublishedNames(), names);
    EXPECT_EQ(tutest::ReadFile(PublishedYaraDir("p") / names[1]), changed);
  }
}

TEST_F(YaraMergeTest, NothingToMerge) {
  // No working directory: logged, no error, nothing published.
  auto none = YARAMerger("p");
  ASSERT_TRUE(none.has_value()) << none.error().What();
  EXPECT_FALSE(none->changed);
  EXPECT_TRUE(log_.Contains("[ERROR] Skipping processing YARA files - No YARA files stat "));
  // The folder is created even when there is nothing to publish; PublishedNames below relies on
  // that.
  EXPECT_TRUE(fs::is_directory(PublishedYaraDir("p")));

  // Only a sub-directory.
  fs::create_directories(WorkingYaraDir("p") / "sub");
  // The rule itself is fine. It is ignored because the merge does not go down into sub-folders.
  tutest::WriteFile(WorkingYaraDir("p") / "sub/x.yar", kRuleA);
  auto sub = YARAMerger("p");
  ASSERT_TRUE(sub.has_value()) << sub.error().What();
  EXPECT_FALSE(sub->changed);
  EXPECT_TRUE(PublishedNames().empty());
}

TEST_F(YaraMergeTest, RefusesAnUnsafePolicyName) {
  // A name with ".." would lead out of the policy's own folder, so it is refused as invalid input.
  auto got = YARAMerger("../p");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Kind(), tu::ErrorKind::InvalidInput);
}

TEST_F(YaraMergeTest, FilesThatDoNotCompileAreLeftOutAndTheRestPublished) {
  if (!YaracAvailable()) GTEST_SKIP() << "yarac is not installed";
  // The number prefixes fix the merge order. Good files stand before and after the bad ones, so
  // the result also shows that a rejected file does not stop those behind it.
  Working("1-good.yar", kRuleA);
  Working("2-syntax.yar", "rule broken { strings: $x = \"a\" condition: $x and }\n");
  Working("3-module.yar", "import \"nosuchmodule\"\nrule m { condition: true }\n");
  // This rule is valid by itself and fails only because 1-good.yar already defines "a". Files must
  // therefore be checked together with those accepted before them, not one by one.
  Working("4-duplicate.yar", "rule a { condition: false }\n");
  Working("5-good.yar", kRuleB);
  Working("6-unterminated.yar", "rule open { condition: true \n");

  auto got = YARAMerger("p");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(tutest::ReadFile(Published()), kRuleA + "\n" + kRuleB + "\n");
  EXPECT_TRUE(Compiles(Published()));
  for (const char* name :
       {"2-syntax.yar", "3-module.yar", "4-duplicate.yar", "6-unterminated.yar"}) {
    EXPECT_TRUE(log_.Contains(std::string("[ERROR] YARA file ") + name +
                              " does not compile, leaving it out: "))
        << name << "\n"
        << log_.Text();
  }
  EXPECT_TRUE(log_.Contains("unknown module \"nosuchmodule\""));
  EXPECT_TRUE(log_.Contains("duplicated identifier \"a\""));
  // The two names are the merged file and its time-stamped copy.
  EXPECT_EQ(PublishedNames().size(), 2u);  // no scratch file left behind
}

TEST_F(YaraMergeTest, RealRulesThatNeedAnEarlierFileCompileInTheMerge) {
  if (!YaracAvailable()) GTEST_SKIP() << "yarac is not installed";
  const fs::path data = fs::path(TU_SHARED_DATA) / "yara";
  if (!fs::is_directory(data)) GTEST_SKIP() << "shared data folder absent: " << data;
  // MALW_Torte_ELF.yar uses a private rule of 000_common_rules.yar: alone it
  // does not compile, after it (name order) it does.
  const std::vector<std::string> files = {
      "malware/000_common_rules.yar", "malware/MALW_Torte_ELF.yar", "crypto/crypto_signatures.yar"};
  // Only the file name is kept, since the merge reads just the top folder. In byte order digits
  // come before capitals and capitals before small letters, so 000_common_rules.yar is first and
  // crypto_signatures.yar last.
  for (const auto& f : files) {
    fs::create_directories(WorkingYaraDir("p"));
    fs::copy_file(data / f, WorkingYaraDir("p") / fs::path(f).filename());
  }
  auto all = YARAMerger("p");
  ASSERT_TRUE(all.has_value()) << all.error().What();
  EXPECT_FALSE(log_.Contains("does not compile"));
  std::string published = tutest::ReadFile(Published());
  EXPECT_NE(published.find("ELF_Linux_Torte"), std::string::npos);

  // Without the common rules it is left out; the rest is published.
  fs::remove(WorkingYaraDir("p") / "000_common_rules.yar");
  auto without = YARAMerger("p");
  ASSERT_TRUE(without.has_value()) << without.error().What();
  EXPECT_TRUE(without->changed);
  EXPECT_TRUE(
      log_.Contains("[ERROR] YARA file MALW_Torte_ELF.yar does not compile, leaving it out: "
                    "line 31: undefined identifier \"is__elf\""));
  EXPECT_EQ(tutest::ReadFile(Published()),
            tutest::ReadFile(data / "crypto/crypto_signatures.yar") + "\n");
  EXPECT_TRUE(Compiles(Published()));
}

TEST_F(YaraMergeTest, AnUnchangedMergeIsNeitherCompiledNorWritten) {
  // A stand-in yarac that notes each call and accepts everything.
  const fs::path bin = root_.path() / "bin";
  const fs::path calls = root_.path() / "yarac-calls";
  // The script ends with the status of echo, which is 0, so every file passes. Each call appends a
  // line, so an unchanged calls file later proves that yarac was not started.
  tutest::WriteFile(bin / "yarac", "#!/bin/sh\necho \"$1\" >> '" + calls.string() + "'\n");
  fs::permissions(bin / "yarac", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);

  Working("a.yar", kRuleA);
  Working("b.yar", kRuleB);
  auto first = YARAMerger("p");
  const std::string after_first = tutest::ReadFile(calls);
  // An interrupted earlier run left its temporary file.
  tutest::WriteFile(PublishedYaraDir("p") / "yara_rules.yar.tmp", "partial");
  const auto mtime = fs::last_write_time(Published());
  auto second = YARAMerger("p");
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_TRUE(first->changed);
  EXPECT_FALSE(after_first.empty()) << "the first merge was not compiled";
  ASSERT_TRUE(second.has_value()) << second.error().What();
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(tutest::ReadFile(calls), after_first) << "the unchanged merge was compiled";
  EXPECT_EQ(fs::last_write_time(Published()), mtime);
  // The leftover is removed although this run publishes nothing.
  EXPECT_FALSE(fs::exists(PublishedYaraDir("p") / "yara_rules.yar.tmp"));
  EXPECT_EQ(PublishedNames().size(), 2u);
}

TEST_F(YaraMergeTest, WithoutYaracTheFilesAreMergedUnchecked) {
  Working("a.yar", kRuleA);
  // With yarac present this text would be left out, so finding it in the result shows that no
  // check took place.
  Working("b.yar", "not yara at all\n");
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", root_.path().c_str(), 1);  // no yarac there
  auto got = YARAMerger("p");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(tutest::ReadFile(Published()), kRuleA + "\nnot yara at all\n\n");
  EXPECT_TRUE(log_.Contains("[WARNING] YARA files are merged without a compile check: "));
}

TEST_F(YaraMergeTest, AFullDiskLeavesThePublishedFileIntact) {
  Working("a.yar", kRuleA);
  // Publishes a first version under normal conditions, so there is something the failing merge
  // could damage.
  ASSERT_TRUE(YARAMerger("p").has_value());
  const auto names = PublishedNames();

  // The long comment line takes the merged text far past the 4096-byte limit while the rules stay
  // valid, so size is the only reason to fail.
  Working("b.yar", "// " + std::string(20000, 'x') + "\n" + kRuleB);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Going over the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write returns an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  limit.rlim_cur = 4096;  // writes beyond 4 KiB fail as on a full disk
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto got = YARAMerger("p");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().What().starts_with("merging YARA files: failed to write merged file: "))
      << got.error().What();
  EXPECT_EQ(tutest::ReadFile(Published()), kRuleA + "\n");
  // An equal listing means that neither a partial temporary file nor a second copy stayed behind.
  EXPECT_EQ(PublishedNames(), names);
}

}  // namespace
}  // namespace yara
