/*
 * Tests how a policy's working input files are put together from its local folder, its sources
 * folder and the global folder. A name found once is copied byte for byte; further copies of that
 * name are merged into it through InputMerger, with the rows of earlier folders first. Bad files
 * are logged and left out without failing the whole call. The default input files, which are
 * written into the local folder, are checked for their content and for leaving the operator's
 * changes alone.
 */
#include "zeek/input_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configvars/default_input_files.h"
#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"
#include "zeek/input_data.h"
#include "zeek/paths.h"

namespace zeek {
namespace {

namespace fs = std::filesystem;

class InputFilesTest : public ::testing::Test {
 protected:
  // Returns the full sorted listing, so a comparison also catches files that should not be there.
  // The folder must exist, or the iterator throws.
  std::vector<std::string> Names(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  tutest::PrivateRoot root_;
  tutest::CaptureLog log_{/*verbose=*/true};
};

TEST_F(InputFilesTest, FirstCopyIsCopiedAndLaterOnesMergedPolicyRowsFirst) {
  tutest::WriteFile(LocalInputDir("p") / "hosts.tsv", "#fields\tcidr\tnote\n10.0.0.0/8\tlocal\n");
  // Repeats the local row on purpose: it must appear once in the result, at its first place.
  tutest::WriteFile(WorkingInputSourcesDir("p") / "hosts.tsv",
                    "#fields\tcidr\tnote\n10.0.0.0/8\tlocal\n192.168.0.0/16\tsource\n");
  // This copy has no note column and brings a new owner column, so rows from either side need a
  // "-" for the field they lack.
  tutest::WriteFile(GlobalInputDir() / "hosts.tsv", "#fields\tcidr\towner\n172.16.0.0/12\tit\n");
  tutest::WriteFile(GlobalInputDir() / "empty.tsv", "#fields\tdomain\n");
  tutest::WriteFile(GlobalInputDir() / "crlf.tsv", "#fields\tdomain\r\nx.example\r\n");

  ASSERT_TRUE(CreateWorkingInputFiles("p").has_value());
  const fs::path working = WorkingInputDir("p");
  EXPECT_EQ(Names(working), (std::vector<std::string>{"crlf.tsv", "empty.tsv", "hosts.tsv"}));
  EXPECT_EQ(tutest::ReadFile(working / "hosts.tsv"),
            "#fields\tcidr\tnote\towner\n"
            "10.0.0.0/8\tlocal\t-\n"
            "192.168.0.0/16\tsource\t-\n"
            "172.16.0.0/12\t-\tit\n");
  // A single copy is copied as it is, a header-only file included.
  EXPECT_EQ(tutest::ReadFile(working / "empty.tsv"), "#fields\tdomain\n");
  // The CR LF line ends survive, which shows that a lone file is copied as bytes and not parsed
  // and written again.
  EXPECT_EQ(tutest::ReadFile(working / "crlf.tsv"), "#fields\tdomain\r\nx.example\r\n");
  // Despite its wording, this message does not mean the file is absent: the listing above has it
  // in the working folder.
  EXPECT_TRUE(log_.Contains("[VERBOSE] File " + (GlobalInputDir() / "empty.tsv").string() +
                            " is empty, skipping"));
}

TEST_F(InputFilesTest, ABadFileIsLoggedAndLeftOut) {
  // The third line has three values under two names. As no other folder has a bad.tsv, the name
  // must be missing from the working folder altogether.
  tutest::WriteFile(LocalInputDir("p") / "bad.tsv", "#fields\ta\tb\nx\ty\nx\ty\tz\n");
  tutest::WriteFile(LocalInputDir("p") / "good.tsv", "#fields\ta\nx\n");
  // A bad later copy is left out of the merge; the first copy stays.
  tutest::WriteFile(GlobalInputDir() / "good.tsv", "no header\n");

  // Success does not mean that every file was taken over; the log is where a rejected one shows.
  ASSERT_TRUE(CreateWorkingInputFiles("p").has_value());
  EXPECT_EQ(Names(WorkingInputDir("p")), std::vector<std::string>{"good.tsv"});
  EXPECT_EQ(tutest::ReadFile(WorkingInputDir("p") / "good.tsv"), "#fields\ta\nx\n");
  EXPECT_TRUE(
      log_.Contains("[ERROR] checking for existing input file: validating input file: bad "
                    "input file " +
                    (LocalInputDir("p") / "bad.tsv").string() +
                    ": parsing line 3, expected 2 values, received 3"));
  // A later copy is rejected during the merge, so its message lacks the "checking for existing
  // input file" prefix that a bad first copy gets.
  EXPECT_TRUE(log_.Contains("[ERROR] bad input file " + (GlobalInputDir() / "good.tsv").string() +
                            ": missing zeek header"));
}

TEST_F(InputFilesTest, CreatesTheFoldersWhenMissingAndRefusesUnsafePolicyNames) {
  ASSERT_TRUE(CreateWorkingInputFiles("p").has_value());
  // No input exists yet, and the call still has to create all four folders with the set-group-ID
  // bit, so that new files take over the folder's group.
  for (const fs::path& dir :
       {WorkingInputDir("p"), LocalInputDir("p"), WorkingInputSourcesDir("p"), GlobalInputDir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID)) << dir;
  }
  auto bad = CreateWorkingInputFiles("../p");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Kind(), tu::ErrorKind::InvalidInput);
}

TEST(InputMerger, HeaderOnlyFilesAndUnreadableFiles) {
  tutest::TempDir dir;
  tutest::CaptureLog log;
  struct Case {
    const char* name;
    std::string target;
    std::string source;
    std::string result;  // the target afterwards
  };
  // The target changes only when there is something to add. A header-only target with a readable
  // source ends up with the source's rows, and if neither side has records the target keeps its
  // text. In the last case x, y and y, z become x, y, z.
  const std::vector<Case> cases = {
      {"header-only source leaves the target", "#fields\ta\nx\n", "#fields\ta\n",
       "#fields\ta\nx\n"},
      {"header-only target is passed over", "#fields\ta\n", "#fields\ta\ny\n", "#fields\ta\ny\n"},
      {"bad source is passed over", "#fields\ta\nx\n", "garbage\n", "#fields\ta\nx\n"},
      {"nothing readable leaves the target", "#fields\ta\n", "garbage\n", "#fields\ta\n"},
      {"rows merged once", "#fields\ta\nx\ny\n", "#fields\ta\ny\nz\n", "#fields\ta\nx\ny\nz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written anew for each case, because the merge before it may have changed the
    // target.
    tutest::WriteFile(dir / "target.tsv", c.target);
    tutest::WriteFile(dir / "source.tsv", c.source);
    // The source comes first and the target second. The call succeeds even when neither file gives
    // any records.
    ASSERT_TRUE(InputMerger(dir / "source.tsv", dir / "target.tsv").has_value());
    EXPECT_EQ(tutest::ReadFile(dir / "target.tsv"), c.result);
  }
}

TEST_F(InputFilesTest, DefaultInputFilesAreWrittenOnceAndNeverOverOperatorFiles) {
  const fs::path local = LocalInputDir("p");
  const auto defaults = configvars::DefaultInputFiles();
  ASSERT_EQ(defaults.size(), 12u);
  // Takes the name of a real default file, so the operator's file stands exactly where a default
  // would be written.
  const std::string own_name(defaults[0].name);
  tutest::WriteFile(local / own_name, "#fields\tcidr\n10.1.0.0/16\n");

  ASSERT_TRUE(CopyDefaultInput("p", true).has_value());
  for (const auto& file : defaults) {
    SCOPED_TRACE(file.name);
    std::string want =
        file.name == own_name ? "#fields\tcidr\n10.1.0.0/16\n" : std::string(file.content);
    EXPECT_EQ(tutest::ReadFile(local / file.name), want);
  }
  EXPECT_TRUE(fs::is_directory(local / ".defaultInput"));

  // A default file the operator deleted is not written again.
  fs::remove(local / defaults[1].name);
  ASSERT_TRUE(CopyDefaultInput("p", true).has_value());
  // The second run cannot simply fill in whatever is missing, as that would bring back a file the
  // operator removed on purpose.
  EXPECT_FALSE(fs::exists(local / defaults[1].name));
}

TEST_F(InputFilesTest, DefaultInputSwitchedOffWritesNothing) {
  ASSERT_TRUE(CopyDefaultInput("p", false).has_value());
  // Not even the local folder is created when the defaults are switched off.
  EXPECT_FALSE(fs::exists(LocalInputDir("p")));
}

TEST(DefaultInputFiles, HaveTheAllowListShapes) {
  // Eleven header lines without a line feed (four cidr, three name, one each
  // of domain, mime_type, host, uri) and a trusted-domain list with two lines.
  std::map<std::string, int> header_only;
  std::vector<std::string> names;
  int trusted = 0;
  for (const auto& file : configvars::DefaultInputFiles()) {
    names.emplace_back(file.name);
    std::string_view c = file.content;
    if (c.starts_with("#fields\ttrusted_domain\n")) {
      ++trusted;
      // This list carries records, so it must also pass the real parser, which refuses a header
      // without rows.
      auto parsed = ParseTSV(c);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().What();
      EXPECT_EQ(parsed->input.RecordCount(), 2u);
      EXPECT_TRUE(c.ends_with('\n'));
      continue;
    }
    ASSERT_TRUE(c.starts_with("#fields\t")) << file.name;
    EXPECT_EQ(c.find('\n'), std::string_view::npos) << file.name;
    // "#fields" and its tab take 8 bytes, so the rest is the column name. A second column would
    // leave a tab in the key and fail the comparison below.
    ++header_only[std::string(c.substr(8))];
  }
  EXPECT_EQ(trusted, 1);
  // The counts add up to 11; with the one trusted-domain list that makes the 12 files expected by
  // the copy test.
  EXPECT_EQ(
      header_only,
      (std::map<std::string, int>{
          {"cidr", 4}, {"name", 3}, {"domain", 1}, {"mime_type", 1}, {"host", 1}, {"uri", 1}}));
  std::sort(names.begin(), names.end());
  // adjacent_find sees only equal neighbours, hence the sort. Two defaults with one name would
  // compete for the same path in the local folder.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "names repeat";
}

}  // namespace
}  // namespace zeek
