/*
 * Checks how Zeek intel files are merged and published, from reading the list of disabled
 * indicators to the file in the published folder. The first tests call the list reader and the
 * file merge directly on texts in a temporary folder, and StreamMerge runs a second merge on the
 * same texts as a reference. The IntelMergerTest cases run the whole path: they fill the working
 * folder of policy "p", call IntelMerger, then look at the published folder and the captured log.
 * Several of them publish a good file first, because only then can a later failed or unchanged run
 * show that it left that file alone.
 */
#include "zeek/intel.h"

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "helpers/files.h"
#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"
#include "zeek/paths.h"

namespace zeek {
namespace {

namespace fs = std::filesystem;

TEST(ParseRemoveListReader, TakesTheFirstFieldOfEveryLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> indicators;
    // When this is not empty the case must fail with exactly this text, and indicators is not
    // looked at.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one per line, empty lines skipped",
       "1.2.3.4\n\nbad.example\r\n\n",
       {"1.2.3.4", "bad.example"},
       ""},
      {"first field of several",
       "1.2.3.4\tIntel::ADDR\nx.org\tIntel::DOMAIN\n",
       {"1.2.3.4", "x.org"},
       ""},
      {"quoted field with tab and doubled quote",
       "\"a\tb\"\tc\n\"q\"\"x\"\td\n",
       {"a\tb", "q\"x"},
       ""},
      {"lenient quotes", "ab\"c\t1\n\"x\"y\"\t2\n", {"ab\"c", "x\"y"}, ""},
      {"quoted field across lines", "\"multi\nline\"\t1\nz\t2\n", {"multi\nline", "z"}, ""},
      {"header line is an ordinary line",
       "#fields\tindicator\n1.2.3.4\tx\n",
       {"#fields", "1.2.3.4"},
       ""},
      {"field count differs",
       "a\tb\nc\n",
       {},
       "parsing remove Intel file: record on line 2: wrong number of fields"},
      {"header sets the count",
       "#fields\tindicator\n\n1.2.3.4\n",
       {},
       "parsing remove Intel file: record on line 3: wrong number of fields"},
      {"no line", "\n\n", {}, "too few records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRemoveListReader(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.error);
      // A failed result holds no set, so the checks below must not read it.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().What();
    // Compared as sets: order and repeats in the list are not checked.
    EXPECT_EQ(*got, RemoveSet(c.indicators.begin(), c.indicators.end()));
  }
}

TEST(GenerateDisableIntelList, MissingFileIsNoErrorAndBadFileNamesItsPath) {
  tutest::TempDir dir;
  tutest::CaptureLog log;
  // The result has two layers: the outer one tells success from error, the inner one whether there
  // is a list. A missing file is a success with an empty inner value.
  auto missing = GenerateDisableIntelList(dir / "disable.intel");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(log.Contains("[INFO] no disable.intel file - skipping"));

  // The second line has one field instead of two. The message must wrap the reader's own error and
  // end with the full path.
  tutest::WriteFile(dir / "disable.intel", "a\tb\nc\n");
  auto bad = GenerateDisableIntelList(dir / "disable.intel");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(),
            "parsing disable.intel parsing remove Intel file: record on line 2: wrong number of "
            "fields, skipping " +
                (dir / "disable.intel").string());
}

// Writes the files, merges them with both merges of this module (the
// streaming one behind the published intel file and MergeIntelData with the
// plain writer) and checks that they agree.
std::string StreamMerge(const tutest::TempDir& dir, const std::vector<std::string>& texts,
                        const RemoveSet* remove, IntelMergeCounts* counts = nullptr) {
  std::vector<fs::path> paths;
  std::vector<InputData> parsed;
  std::size_t removed = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The numbered names keep the order of texts, which both merges need to see alike because it
    // decides the order of columns and rows.
    paths.push_back(dir / ("in" + std::to_string(i) + ".intel"));
    tutest::WriteFile(paths.back(), texts[i]);
    if (auto r = ParseTSV(texts[i], remove)) {
      parsed.push_back(std::move(r->input));
      removed += r->removed;
    }
  }
  auto got = MergeIntelFiles(paths, dir / "out.dat", remove);
  // EXPECT instead of ASSERT, because a gtest ASSERT can only be used in a function returning
  // void. The code therefore goes on after a failure, and the result is tested again before it is
  // read.
  EXPECT_TRUE(got.has_value()) << got.error().What();
  std::string streamed = tutest::ReadFile(dir / "out.dat");

  // The parsed inputs are moved into the merge and must not be used afterwards.
  InputData reference = MergeIntelData(std::move(parsed));
  std::ostringstream plain;
  EXPECT_TRUE(WriteTSVFile(plain, reference.fields, reference.data).has_value());
  // The comparison is byte for byte, so column order, row order and line ends have to match too.
  EXPECT_EQ(streamed, plain.str()) << "the two merges disagree";
  if (got) {
    // The count is that of rows in the merged output, after repeats were dropped, not of rows
    // read.
    EXPECT_EQ(got->added, reference.RecordCount());
    EXPECT_EQ(got->removed, removed);
    if (counts != nullptr) *counts = *got;
  }
  return streamed;
}

// Six rows go in and four come out: "b.com desc one" repeats within the second file and "a.com"
// repeats in the third. Columns keep the order in which they first appear, so meta.desc comes last
// and is "-" for rows from the files without it.
TEST(MergeIntelFiles, UnitesColumnsFillsUnsetAndWritesEqualRowsOnce) {
  tutest::TempDir dir;
  tutest::CaptureLog log;
  IntelMergeCounts counts;
  std::string out = StreamMerge(dir,
                                {"#fields\tindicator\tindicator_type\tmeta.source\n"
                                 "a.com\tIntel::DOMAIN\tfeed1\n"
                                 "1.1.1.1\tIntel::ADDR\tfeed1\n",
                                 "#fields\tindicator\tindicator_type\tmeta.desc\n"
                                 "b.com\tIntel::DOMAIN\tdesc one\n"
                                 "b.com\tIntel::DOMAIN\tdesc two\n"
                                 "b.com\tIntel::DOMAIN\tdesc one\n",
                                 "#fields\tindicator\tindicator_type\tmeta.source\n"
                                 "a.com\tIntel::DOMAIN\tfeed1\n"},
                                nullptr, &counts);
  EXPECT_EQ(out,
            "#fields\tindicator\tindicator_type\tmeta.source\tmeta.desc\n"
            "a.com\tIntel::DOMAIN\tfeed1\t-\n"
            "1.1.1.1\tIntel::ADDR\tfeed1\t-\n"
            "b.com\tIntel::DOMAIN\t-\tdesc one\n"
            "b.com\tIntel::DOMAIN\t-\tdesc two\n");
  EXPECT_EQ(counts.added, 4u);
  EXPECT_TRUE(log.Contains("[INFO] Added 4 records to intel file"));
  EXPECT_TRUE(log.Contains("[INFO] Removed 0 records from intel file"));
}

TEST(MergeIntelFiles, AgreesWithTheRecordMergeOnAwkwardInput) {
  tutest::TempDir dir;
  tutest::CaptureLog log;
  RemoveSet remove{"9.9.9.9"};
  // No expected output is given for these sets; StreamMerge checks only that both merges give the
  // same bytes and counts.
  const std::vector<std::vector<std::string>> sets = {
      // One file is written as it is, repeated rows included.
      {"#fields\tindicator\tmeta.desc\nx\td\nx\td\n"},
      // Same names in another order; a carriage return inside a value.
      {"#fields\tindicator\tmeta.desc\nx\td\n", "#fields\tmeta.desc\tindicator\nd\tx\ne\ty\n",
       "#fields\tindicator\tmeta.desc\ncr\tin\rside\ncr\tin side\n"},
      // Removed rows, CRLF files, a bad file and a header-only file among good ones.
      {"#fields\tindicator\tindicator_type\r\n9.9.9.9\tIntel::ADDR\r\n8.8.8.8\tIntel::ADDR\r\n",
       "#fields\tindicator\n9.9.9.9\nbroken\textra\n", "#fields\tindicator\n",
       "#fields\tindicator\tmeta.source\n9.9.9.9\ts\n7.7.7.7\ts\n8.8.8.8\t-\n"},
  };
  for (const auto& texts : sets) {
    SCOPED_TRACE(texts.front());
    // The same folder serves every set. Input files are overwritten by number, and leftovers of a
    // longer set do no harm because only the paths of the current set are merged.
    StreamMerge(dir, texts, &remove);
  }
}

TEST(MergeIntelFiles, SkipsUnreadableFilesWithAWarning) {
  tutest::TempDir dir;
  tutest::CaptureLog log;
  tutest::WriteFile(dir / "header-only.intel", "#fields\tindicator\n");
  tutest::WriteFile(dir / "separator.intel", "#separator \\x09\n#fields\tindicator\nx\n");
  // None of the three inputs is usable, yet the merge as a whole succeeds and writes its output.
  auto got = MergeIntelFiles({dir / "header-only.intel", dir / "separator.intel", dir / "absent"},
                             dir / "out.dat", nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(tutest::ReadFile(dir / "out.dat"), "#fields\t\n");  // no readable file: header alone
  EXPECT_TRUE(log.Contains("[WARNING] ----------SKIPPING INTEL FILE---------"));
  EXPECT_TRUE(
      log.Contains("[ERROR] Skipping " + (dir / "header-only.intel").string() + ": no records"));
  EXPECT_TRUE(log.Contains("[ERROR] Skipping " + (dir / "separator.intel").string() +
                           ": missing zeek header"));
  // Only the start of the message is checked; the reason that follows it is left open.
  EXPECT_TRUE(log.Contains("[ERROR] Skipping " + (dir / "absent").string() + ": opening file: "));
}

// A temporary root for the program's tree, made current for one test.
class IntelMergerTest : public ::testing::Test {
 protected:
  // Writing a name again replaces its text, which tests use to change the input between two
  // merges.
  void Intel(const std::string& name, const std::string& text) {
    tutest::WriteFile(WorkingIntelDir("p") / name, text);
  }
  fs::path Published() const { return PublishedIntelDir("p") / "intel.dat"; }
  // Names in the published folder, sorted.
  std::vector<std::string> PublishedNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(PublishedIntelDir("p"))) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator gives no fixed order, and tests compare whole lists and pick names by
    // index.
    std::sort(names.begin(), names.end());
    return names;
  }

  tutest::PrivateRoot root_;
  // Verbose, so that the [VERBOSE] file list can be checked.
  tutest::CaptureLog log_{/*verbose=*/true};
};

TEST_F(IntelMergerTest, PublishesOnceWithATimestampedCopyAndDropsDisabledIndicators) {
  Intel("a.intel",
        "#fields\tindicator\tindicator_type\tmeta.source\n"
        "1.2.3.4\tIntel::ADDR\ta\n"
        "evil.example\tIntel::DOMAIN\ta\n");
  Intel("b.intel", "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tb\n");
  Intel("disable.intel", "1.2.3.4\n");
  // Taken before the merge, as the lower bound for the minute in the copy's name.
  const auto before = std::chrono::system_clock::now();

  auto first = IntelMerger("p", "disable.intel");
  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->path, Published());
  const std::string expected =
      "#fields\tindicator\tindicator_type\tmeta.source\nevil.example\tIntel::DOMAIN\ta\n";
  EXPECT_EQ(tutest::ReadFile(Published()), expected);
  // The one disabled indicator stands in both a.intel and b.intel, hence two removed rows.
  EXPECT_TRUE(log_.Contains("[INFO] Removed 2 records from intel file"));
  // The list names a.intel before b.intel and leaves out disable.intel, although it lies in the
  // same folder with the same extension.
  EXPECT_TRUE(log_.Contains("[VERBOSE] File list: [" + (WorkingIntelDir("p") / "a.intel").string() +
                            " " + (WorkingIntelDir("p") / "b.intel").string() + "]"));

  auto names = PublishedNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "intel.dat");
  // The copy carries the minute of the merge (it may have turned meanwhile).
  const std::string stamped = names[1];
  // A merge that runs across the turn of a minute may carry either stamp, so both are accepted.
  EXPECT_TRUE(stamped == helpers::TimestampedName("intel.dat", before) ||
              stamped == helpers::TimestampedName("intel.dat", std::chrono::system_clock::now()))
      << stamped;
  EXPECT_EQ(tutest::ReadFile(PublishedIntelDir("p") / stamped), expected);

  // Unchanged input: nothing is published, the temporary file is gone.
  const auto mtime = fs::last_write_time(Published());
  auto second = IntelMerger("p", "disable.intel");
  ASSERT_TRUE(second.has_value()) << second.error().What();
  EXPECT_FALSE(second->changed);
  // The path is set only when something was published, so callers have to look at changed first.
  EXPECT_TRUE(second->path.empty());
  EXPECT_EQ(PublishedNames(), names);
  EXPECT_EQ(fs::last_write_time(Published()), mtime);
}

TEST_F(IntelMergerTest, ABadIntelFileIsSkippedAndTheRestPublished) {
  Intel("a.intel", "#fields\tindicator\nx.example\n");
  // The first line is not a #fields header, so the whole file is skipped and y.example must not
  // appear.
  Intel("b.intel", "#separator \\x09\n#fields\tindicator\ny.example\n");
  auto got = IntelMerger("p", "disable.intel");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(tutest::ReadFile(Published()), "#fields\tindicator\nx.example\n");
  EXPECT_TRUE(log_.Contains("[WARNING] ----------SKIPPING INTEL FILE---------"));
  EXPECT_TRUE(log_.Contains("[INFO] no disable.intel file - skipping"));
}

TEST_F(IntelMergerTest, ABadDisableListStopsTheMergeAndLeavesThePublishedFile) {
  Intel("a.intel", "#fields\tindicator\nx.example\n");
  // This first publish provides the file that the failing run must leave alone.
  ASSERT_TRUE(IntelMerger("p", "disable.intel").has_value());
  // The input changes as well, so a merge that went on despite the bad list would show in the
  // published file.
  Intel("a.intel", "#fields\tindicator\nchanged.example\n");
  Intel("disable.intel", "a\tb\nc\n");
  auto got = IntelMerger("p", "disable.intel");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().What().starts_with("generating disable intel list: parsing disable.intel"))
      << got.error().What();
  EXPECT_EQ(tutest::ReadFile(Published()), "#fields\tindicator\nx.example\n");
}

TEST_F(IntelMergerTest, NoWorkingFilesPublishesTheHeaderAlone) {
  // No input was written, yet the run succeeds. With no earlier published file, the bare header
  // counts as a change.
  auto got = IntelMerger("p", "disable.intel");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(tutest::ReadFile(Published()), "#fields\t\n");
  EXPECT_TRUE(log_.Contains("[ERROR] Skipping processing Intel files - No Intel files stat "));
}

TEST_F(IntelMergerTest, RefusesNamesThatLeaveTheirFolder) {
  // A valid input is in place, so the missing published file at the end comes from the refused
  // names and not from a lack of data.
  Intel("a.intel", "#fields\tindicator\nx.example\n");
  // The name of the disable list must be a plain file name: a parent step, an empty name, ".." and
  // a subfolder are each refused as invalid input.
  for (const char* name : {"../disable.intel", "", "..", "a/b"}) {
    SCOPED_TRACE(name);
    auto got = IntelMerger("p", name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Kind(), tu::ErrorKind::InvalidInput);
  }
  // The policy name is part of the folder paths and is checked as well, a leading dash included.
  // Here only the failure is tested, not its kind.
  for (const char* policy : {"../p", "-p", "."}) {
    SCOPED_TRACE(policy);
    EXPECT_FALSE(IntelMerger(policy, "disable.intel").has_value());
  }
  EXPECT_FALSE(fs::exists(Published()));
}

TEST_F(IntelMergerTest, AFullDiskLeavesThePublishedFileIntact) {
  Intel("a.intel", "#fields\tindicator\nx.example\n");
  ASSERT_TRUE(IntelMerger("p", "disable.intel").has_value());
  const auto names = PublishedNames();

  std::string big = "#fields\tindicator\n";
  // Each line has at least 14 bytes, so 5000 of them make over 70,000 bytes, far beyond the 4096
  // allowed below.
  for (int i = 0; i < 5000; ++i) big += "host" + std::to_string(i) + ".example\n";
  // Written before the limit is set, since the limit would hit this write too.
  Intel("a.intel", big);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // return an error, which the merge can then report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  rlimit limit = saved;
  limit.rlim_cur = 4096;  // writes beyond 4 KiB fail as on a full disk
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto got = IntelMerger("p", "disable.intel");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are put back before the first ASSERT, which would leave the test early and
  // keep the whole process limited. The limit goes first, so that no write can meet it with the
  // default handler.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().What().starts_with("merging intel files: intelMerger: write "))
      << got.error().What();
  EXPECT_EQ(tutest::ReadFile(Published()), "#fields\tindicator\nx.example\n");
  EXPECT_EQ(PublishedNames(), names);  // no temporary file left behind
}

TEST_F(IntelMergerTest, MergesEveryRealFeedAndDropsDisabledIndicators) {
  // TU_SHARED_DATA comes from the build. Where the folder is absent the test is skipped instead of
  // failing.
  const fs::path feeds = fs::path(TU_SHARED_DATA) / "zeek-intel";
  if (!fs::is_directory(feeds)) GTEST_SKIP() << "shared data folder absent: " << feeds;

  // Two indicators taken from the data are disabled.
  auto sample = ReadInputFile(feeds / "abuse-ch-ipblocklist.intel");
  ASSERT_TRUE(sample.has_value()) << sample.error().What();
  // Both indicators are read by index below, so the sample needs at least two records.
  ASSERT_GE(sample->input.RecordCount(), 2u);
  const std::string gone1 = sample->input.data[0].at("indicator");
  const std::string gone2 = sample->input.data[1].at("indicator");
  // The folder must exist before the feeds are copied, since fs::copy_file creates no parent
  // folders.
  fs::create_directories(WorkingIntelDir("p"));
  tutest::WriteFile(WorkingIntelDir("p") / "disable.intel", gone1 + "\n" + gone2 + "\n");

  // The feeds share one header, so the merged file must hold every distinct
  // data line of every feed whose indicator is not disabled.
  std::unordered_set<std::string> expected;
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(feeds)) {
    if (e.path().extension() != ".intel") continue;
    fs::copy_file(e.path(), WorkingIntelDir("p") / e.path().filename());
    ++files;
    std::istringstream in(tutest::ReadFile(e.path()));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // The carriage return of a CRLF line is cut, so that the same row from files with different
      // line ends is expected once.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // This takes the indicator to be the first column. A line without a tab gives npos, and the
      // whole line is used.
      std::string indicator = line.substr(0, line.find('\t'));
      if (indicator != gone1 && indicator != gone2) expected.insert(line);
    }
  }
  // With a single feed there would be nothing to merge.
  ASSERT_GT(files, 1u);

  auto got = IntelMerger("p", "disable.intel");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  ASSERT_TRUE(got->changed);

  std::unordered_set<std::string> rows;
  std::istringstream out(tutest::ReadFile(got->path));
  std::string line;
  std::getline(out, line);
  // The shared header lets the fields of one sample stand for the merged columns, in the same
  // order.
  EXPECT_EQ(line, "#fields\t" + fmt::format("{}", fmt::join(sample->input.fields, "\t")));
  while (std::getline(out, line)) EXPECT_TRUE(rows.insert(line).second) << "repeated: " << line;
  // Equal sets mean that no row is lost and none is added; the order of rows is not checked.
  // Repeats would vanish in a set, so the loop above tests each insert for them.
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace zeek
