/*
 * Checks the tab-separated input format in both directions: text parsed into field names and
 * records, records written back out, and several inputs merged into one. Parsing and quoting rules
 * are held in case tables, mostly run on strings and string streams; temporary folders serve where
 * real files or folder modes matter. Error texts are compared in full or by their prefix, so
 * changing a message breaks these tests. Write failures are provoked with a bad stream or with a
 * file-size limit.
 */
#include "zeek/input_data.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace zeek {
namespace {

// A non-empty error selects the failing path, where fields and rows are not looked at. With an
// empty error both are compared, so the empty-file case expects success with no fields and no
// rows.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<std::string> fields;  // expected names
  std::vector<Record> rows;         // expected records
  std::string error;                // expected error text; empty for success
};

TEST(ParseTSV, FollowsZeekReadingRules) {
  const std::vector<ParseCase> cases = {
      {"crlf line ends and trimmed names",
       "#fields\t indicator \tindicator_type\r\n1.2.3.4\tIntel::ADDR\r\nx.org\tIntel::DOMAIN",
       {"indicator", "indicator_type"},
       {{{"indicator", "1.2.3.4"}, {"indicator_type", "Intel::ADDR"}},
        {{"indicator", "x.org"}, {"indicator_type", "Intel::DOMAIN"}}},
       ""},
      {"a later # line is a record and an empty line one empty value",
       "#fields\tname\n#not-a-header\n\nlast\n",
       {"name"},
       {{{"name", "#not-a-header"}}, {{"name", ""}}, {{"name", "last"}}},
       ""},
      {"separator line first", "#separator \\x09\n#fields\ta\nx\n", {}, {}, "missing zeek header"},
      {"fields without tab", "#fields a\nx\n", {}, {}, "missing zeek header"},
      {"one value too many",
       "#fields\ta\tb\nx\ty\nx\ty\tz\n",
       {},
       {},
       "parsing line 3, expected 2 values, received 3"},
      {"empty line under two names",
       "#fields\ta\tb\nx\ty\n\n",
       {},
       {},
       "parsing line 3, expected 2 values, received 1"},
      {"empty header line", "\nx\n", {}, {}, "parsing line 2, expected 0 values, received 1"},
      {"header only", "#fields\ta\tb\n", {}, {}, "no records"},
      {"empty file", "", {}, {}, ""},
      {"line too long",
       "#fields\ta\n" + std::string(kMaxLineBytes, 'x') + "\n",
       {},
       {},
       "reading line 1: line longer than 102400 bytes"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTSV(c.text);
    if (!c.error.empty()) {
      // A failed ASSERT returns from the whole test, so the cases after it do not run; the trace
      // names the one that stopped it.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(got->input.fields, c.fields);
    EXPECT_EQ(got->input.data, c.rows);
    // No remove set is passed here, so nothing may be counted as removed.
    EXPECT_EQ(got->removed, 0u);
  }
}

TEST(ParseTSV, LongestAcceptedLineFitsWithItsLineFeed) {
  // The limit includes the line feed: 102399 bytes plus the feed make 102400 and pass, while the
  // table above shows 102400 bytes plus the feed being refused.
  std::string value(kMaxLineBytes - 1, 'x');
  auto got = ParseTSV("#fields\ta\n" + value + "\n");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->input.data.at(0).at("a"), value);
}

// Callers can tell a file with only a header, which may be harmless, from a malformed one without
// comparing message texts.
TEST(ParseTSV, NoRecordsIsRecognisable) {
  auto got = ParseTSV("#fields\ta\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNoRecords(got.error()));
  auto other = ParseTSV("#fields\ta\nx\ty\n");
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(IsNoRecords(other.error()));
}

TEST(ParseTSV, RemoveSetDropsEveryRowOfAnIndicatorAndCountsThem) {
  tutest::CaptureLog log(/*verbose=*/true);
  // The first entry matches two rows and the second none, so the expected count of 2 is a count of
  // dropped rows, not of matching entries.
  RemoveSet remove{"1.2.3.4", "meta-only"};
  auto got = ParseTSV(
      "#fields\tindicator\tindicator_type\tmeta.desc\n"
      "1.2.3.4\tIntel::ADDR\tfirst\n"
      "5.6.7.8\tIntel::ADDR\tmeta-only\n"
      "1.2.3.4\tIntel::ADDR\tsecond\n",
      &remove);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->removed, 2u);
  ASSERT_EQ(got->input.RecordCount(), 1u);
  EXPECT_EQ(got->input.data[0].at("indicator"), "5.6.7.8");  // only the indicator column counts
  EXPECT_TRUE(log.Contains("[VERBOSE] removed record: [1.2.3.4 Intel::ADDR first]"));
}

TEST(ParseTSVFile, ReadsFromTheStartOfTheStream) {
  std::stringstream in("#fields\ta\nx\n");
  std::string skipped;
  // This consumes the header. Without going back to the start, the parser would take "x" for the
  // first line and report a missing header.
  std::getline(in, skipped);  // the stream is not at its start
  auto got = ParseTSVFile(in);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->input.fields, std::vector<std::string>{"a"});
  EXPECT_EQ(got->input.RecordCount(), 1u);
}

TEST(ReadInputFile, MissingFileIsAnOpeningError) {
  tutest::TempDir dir;
  auto got = ReadInputFile(dir / "absent.tsv");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(),
            "opening file: open " + (dir / "absent.tsv").string() + ": No such file or directory");
}

TEST(WriteTSVFile, WritesNamesAndValuesInNameOrderAndBlanksSeparatorsInValues) {
  std::ostringstream out;
  // The first record lists b before a, yet the output follows the order of the names passed to the
  // writer.
  std::vector<Record> rows = {
      {{"b", "2"}, {"a", "1"}},
      {{"a", "x\ty\r\nz"}},                     // a value must not add columns or rows
      {{"a", "only-a"}, {"unlisted", "skip"}},  // a missing name is written empty
  };
  ASSERT_TRUE(WriteTSVFile(out, {"a", "b"}, rows).has_value());
  // Each separator byte becomes one blank, so the tab gives one and the CR LF pair two: "x y  z".
  // The missing b leaves an empty last column, and the unlisted name is dropped.
  EXPECT_EQ(out.str(), "#fields\ta\tb\n1\t2\nx y  z\t\nonly-a\t\n");
  // What is written reads back as the same records.
  auto back = ParseTSV(out.str());
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(back->input.RecordCount(), 3u);
  EXPECT_EQ(back->input.data[1].at("a"), "x y  z");
}

TEST(WriteInput, QuotesValuesByTheCsvConvention) {
  struct Case {
    std::string value;
    std::string written;
  };
  // Quotes are needed for a tab, a double quote, CR or LF, for white space at the start, and for a
  // value that is exactly \. and nothing more. Inner quotes are doubled. White space at the end,
  // commas and semicolons need none, because the separator is a tab.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" leading", "\" leading\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},  // white space beyond ASCII counts too
      {"trailing ", "trailing "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"a,b;c", "a,b;c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::ostringstream out;
    // The second column shows that the separator still follows directly after a quoted value.
    ASSERT_TRUE(WriteInput(out, {"v", "w"}, {{{"v", c.value}, {"w", "z"}}}).has_value());
    EXPECT_EQ(out.str(), "#fields\tv\tw\n" + c.written + "\tz\n");
  }
}

TEST(Writers, ReportAFailingStream) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  // There are no rows, so the failure has to come from writing the header.
  auto plain = WriteTSVFile(out, {"a"}, {});
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().What().starts_with("writing headers: ")) << plain.error().What();
  auto quoted = WriteInput(out, {"a"}, {{{"a", "1"}}});
  ASSERT_FALSE(quoted.has_value());
  EXPECT_TRUE(quoted.error().What().starts_with("writing row: ")) << quoted.error().What();
}

TEST(InputWriter, CreatesFolderAndFile) {
  tutest::TempDir dir;
  auto path = dir / "new/sub/list.tsv";
  ASSERT_TRUE(InputWriter({"cidr"}, {{{"cidr", "10.0.0.0/8"}}}, path).has_value());
  EXPECT_EQ(tutest::ReadFile(path), "#fields\tcidr\n10.0.0.0/8\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new/sub").c_str(), &st), 0);
  // The set-group-ID bit makes files created in the folder take over the folder's group.
  EXPECT_TRUE(st.st_mode & S_ISGID);
}

// A file-size limit makes writes fail as a full disk does; the failure must
// be reported, not lost in a buffer.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignored before the limit drops, and restored only after the limit is lifted, so no write in
    // between can end the process with SIGXFSZ.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // The hard limit is kept, which lets the destructor raise the soft one again without
    // privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(InputWriter, ReportsAFullDisk) {
  tutest::TempDir dir;
  // Each row takes 17 bytes with its line feed, so 2000 rows make 34000 bytes, far above the limit
  // of 1024.
  std::vector<Record> rows(2000, Record{{"cidr", "192.168.100.0/24"}});
  // Declared after the folder, so the limit is lifted before the folder is removed.
  FileSizeLimit limit(1024);
  auto st = InputWriter({"cidr"}, rows, dir / "list.tsv");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().starts_with("writing inputData: ")) << st.error().What();
}

TEST(MergeIntelData, UnitesNamesFillsUnsetAndKeepsDistinctRowsOnce) {
  InputData first{
      {"indicator", "indicator_type", "meta.source"},
      {{{"indicator", "a.com"}, {"indicator_type", "Intel::DOMAIN"}, {"meta.source", "s1"}},
       {{"indicator", "1.1.1.1"}, {"indicator_type", "Intel::ADDR"}, {"meta.source", "s1"}}}};
  InputData second{
      {"indicator", "indicator_type", "meta.desc"},
      {{{"indicator", "b.com"}, {"indicator_type", "Intel::DOMAIN"}, {"meta.desc", "d"}},
       {{"indicator", "b.com"}, {"indicator_type", "Intel::DOMAIN"}, {"meta.desc", "e"}}}};
  InputData third = first;  // the same rows again
  third.data.push_back({{"indicator", "b.com"},
                        {"indicator_type", "Intel::DOMAIN"},
                        {"meta.source", "-"},
                        {"meta.desc", "d"}});  // equal to second's first row once filled

  // Field names are united in the order they first appear: meta.source comes from the first input,
  // meta.desc from the second.
  InputData merged = MergeIntelData({first, second, third});
  EXPECT_EQ(merged.fields,
            (std::vector<std::string>{"indicator", "indicator_type", "meta.source", "meta.desc"}));
  // Seven rows go in and four come out, in order of first appearance. Whole records are compared
  // after unset fields are filled with "-", so b.com stays twice because its descriptions differ.
  std::vector<Record> expected = {
      {{"indicator", "a.com"},
       {"indicator_type", "Intel::DOMAIN"},
       {"meta.source", "s1"},
       {"meta.desc", "-"}},
      {{"indicator", "1.1.1.1"},
       {"indicator_type", "Intel::ADDR"},
       {"meta.source", "s1"},
       {"meta.desc", "-"}},
      {{"indicator", "b.com"},
       {"indicator_type", "Intel::DOMAIN"},
       {"meta.source", "-"},
       {"meta.desc", "d"}},
      {{"indicator", "b.com"},
       {"indicator_type", "Intel::DOMAIN"},
       {"meta.source", "-"},
       {"meta.desc", "e"}},
  };
  EXPECT_EQ(merged.data, expected);
}

TEST(MergeIntelData, NoInputAndOneInput) {
  EXPECT_EQ(MergeIntelData({}), InputData{});
  // One input comes back as it is, repeated rows included.
  InputData one{{"a"}, {{{"a", "x"}}, {{"a", "x"}}}};
  EXPECT_EQ(MergeIntelData({one}), one);
}

}  // namespace
}  // namespace zeek
