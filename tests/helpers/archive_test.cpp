/*
 * Builds small tar.gz and zip archives with libarchive in temporary folders, unpacks them with the
 * extraction helpers and checks names, contents, modes, log lines and error texts on disk.
 * MakeArchive turns a list of Member records into an archive, and the parameterized tests run once
 * per Format, which also selects GUnzip or Unzip. The remaining tests call GUnzip or
 * CopyExtractedRules directly with whole, cut-off and plain files. Folder listings are compared as
 * complete sorted lists, so an unexpected extra file fails a test just as a missing one does.
 */
#include "helpers/archive.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "helpers/files.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::TempDir;
using tutest::WriteFile;

namespace {

// One member of a test archive.
struct Member {
  // Handed to libarchive as written, so tests can use "..", a leading slash or repeated base
  // names.
  std::string name;
  std::string content;      // regular file content (when size == 0)
  // A positive size wins over content, both in the header and in the data that follows.
  int64_t size = 0;         // when set: that many zero bytes instead
  std::string link_target;  // when set: a symbolic link
  // Tested before link_target, so a directory member ignores link_target and perm and is stored
  // with 0755.
  bool directory = false;
  mode_t perm = 0644;
};

enum class Format { TarGz, Zip };

// Writes an archive with libarchive, streaming large members block by block.
void MakeArchive(const fs::path& path, Format format, const std::vector<Member>& members) {
  // Filter, format and their options have to be set before the archive is opened, because opening
  // starts the output.
  struct archive* a = archive_write_new();
  if (format == Format::TarGz) {
    archive_write_add_filter_gzip(a);
    // Level 1 favours speed over size, which counts when a test streams members of 50 MiB.
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
    archive_write_set_format_option(a, "zip", "compression", "deflate");
  }
  // A failing ASSERT returns from this helper, not from the calling test, which then carries on.
  // It also requires the helper to return void.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    if (m.directory) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (!m.link_target.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, m.link_target.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, m.perm);
      // The size goes into the header, so it must be known before any data is written: content
      // "first\n" declares 6 bytes, and a size of 3 << 20 declares 3145728.
      archive_entry_set_size(e, m.size > 0 ? m.size : static_cast<int64_t>(m.content.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (m.size > 0) {
      std::string block(1 << 20, '\0');
      for (int64_t left = m.size; left > 0;) {
        // The last block may be short: a member of 52428801 bytes takes 50 full blocks of 1048576
        // and then a single byte.
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        archive_write_data(a, block.data(), n);
        left -= static_cast<int64_t>(n);
      }
    } else if (!m.content.empty()) {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  // Closing flushes the compressor and writes the archive's trailing records, so the file is
  // complete when the tests read or cut it.
  archive_write_close(a);
  archive_write_free(a);
}

// Lists direct children of any kind, including links and subfolders. Sorting is needed because
// directory_iterator promises no order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// POSIX umask() reports the old mask only by setting a new one, so the mask is 0 for a moment and
// then put back. Files created by another thread in between would miss it.
mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The members every extraction test uses, in both formats.
std::vector<Member> HostileMembers() {
  // The order of the two dup.rules members matters: the test expects the second one's content and
  // its 0600 mode. link.rules has a wanted ending but is no regular file, while notes.txt and
  // classification.config are regular files with unwanted endings.
  return {
      {.name = "rules/", .directory = true},
      {.name = "rules/emerging-dns.rules", .content = "dns rule\n"},
      {.name = "../../etc/x.rules", .content = "escaped\n"},
      {.name = "/abs/y.yar", .content = "rule y {}\n"},
      {.name = "rules/link.rules", .link_target = "/etc/passwd"},
      {.name = "rules/notes.txt", .content = "not a rule file\n"},
      {.name = "rules/classification.config", .content = "config\n"},
      {.name = "v1/dup.rules", .content = "first\n"},
      {.name = "v2/dup.rules", .content = "second\n", .perm = 0600},
  };
}

}  // namespace

class ExtractTest : public ::testing::TestWithParam<Format> {};

// Members land under their base name: "../../etc/x.rules" becomes out/x.rules and "/abs/y.yar"
// becomes out/y.yar. Of the nine members, the folder, the link and two unwanted endings drop out,
// and the two dup.rules share one name, which leaves four files.
TEST_P(ExtractTest, OnlyRegularRuleFilesLandInsideTheFolder) {
  TempDir dir;
  fs::path archive = dir / (GetParam() == Format::TarGz ? "src.tar.gz" : "src.zip");
  MakeArchive(archive, GetParam(), HostileMembers());
  fs::path out = dir / "out";
  fs::create_directory(out);
  // A link planted in the folder must be replaced, not written through.
  WriteFile(dir / "outside.rules", "untouched\n");
  fs::create_symlink(dir / "outside.rules", out / "emerging-dns.rules");

  tutest::CaptureLog log(/*verbose=*/true);
  auto st = GetParam() == Format::TarGz ? helpers::GUnzip(archive, out, {".rules", ".yar"})
                                        : helpers::Unzip(archive, out, {".rules", ".yar"});
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Names(out),
            (std::vector<std::string>{"dup.rules", "emerging-dns.rules", "x.rules", "y.yar"}));
  EXPECT_EQ(ReadFile(out / "x.rules"), "escaped\n");
  EXPECT_EQ(ReadFile(out / "y.yar"), "rule y {}\n");
  EXPECT_EQ(ReadFile(out / "dup.rules"), "second\n");  // the later member wins
  // is_symlink looks at the entry itself and not at its target, so it tells a replaced link from
  // one that was written through.
  EXPECT_FALSE(fs::is_symlink(out / "emerging-dns.rules"));
  EXPECT_EQ(ReadFile(out / "emerging-dns.rules"), "dns rule\n");
  EXPECT_EQ(ReadFile(dir / "outside.rules"), "untouched\n");
  EXPECT_FALSE(fs::exists(dir / "etc"));
  struct stat sb {};
  ::stat((out / "dup.rules").c_str(), &sb);
  // With a umask of 022 this is 0600. The first dup.rules would have given 0644, so the mode must
  // come from the member that won.
  EXPECT_EQ(sb.st_mode & 0777, 0600 & ~CurrentUmask());
  const char* verb = GetParam() == Format::TarGz ? "gunzipping" : "unzipping";
  EXPECT_TRUE(log.Contains(std::string(verb) + " file: " + (out / "x.rules").string()))
      << log.Text();
}

TEST_P(ExtractTest, MemberOverTheCapIsSkippedWithWarning) {
  TempDir dir;
  fs::path archive = dir / (GetParam() == Format::TarGz ? "big.tar.gz" : "big.zip");
  // The first member sits exactly on the cap and must pass; the second is one byte over. The third
  // comes after it to show that reading continues past a skipped member.
  MakeArchive(archive, GetParam(),
              {{.name = "at-cap.rules", .size = helpers::kMaxExtractedFileSize},
               {.name = "rules/over.rules", .size = helpers::kMaxExtractedFileSize + 1},
               {.name = "after.rules", .content = "still read\n"}});
  fs::path out = dir / "out";
  fs::create_directory(out);
  tutest::CaptureLog log;
  auto st = GetParam() == Format::TarGz ? helpers::GUnzip(archive, out, {".rules"})
                                        : helpers::Unzip(archive, out, {".rules"});
  // Skipping an oversized member is a warning, so the extraction as a whole still succeeds.
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Names(out), (std::vector<std::string>{"after.rules", "at-cap.rules"}));
  EXPECT_EQ(fs::file_size(out / "at-cap.rules"),
            static_cast<uintmax_t>(helpers::kMaxExtractedFileSize));
  // The figures are spelled out, so a new value for kMaxExtractedFileSize needs a new text here.
  // 52428800 is 50 * 1024 * 1024.
  EXPECT_TRUE(
      log.Contains("[WARNING] skipping file: rules/over.rules:52428801 exceeds the max file size "
                   "allowed: 52428800"))
      << log.Text();
}

TEST_P(ExtractTest, BrokenArchivesFailWithTheirContext) {
  TempDir dir;
  fs::path out = dir / "out";
  fs::create_directory(out);
  const bool tar = GetParam() == Format::TarGz;
  auto run = [&](const fs::path& p) {
    return tar ? helpers::GUnzip(p, out, {".rules"}) : helpers::Unzip(p, out, {".rules"});
  };

  auto missing = run(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().What().starts_with(tar ? "opening gzip file: " : "opening zip file: "));

  WriteFile(dir / "garbage", "this is not an archive at all");
  // The file exists, so for gzip the failure shows up while reading, whereas zip is expected to
  // refuse it at opening.
  auto garbage = run(dir / "garbage");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(
      garbage.error().What().starts_with(tar ? "reading gzip file: " : "opening zip file: "))
      << garbage.error().What();

  // A member whose last element is ".." would name the parent folder.
  fs::path dotdot = dir / (tar ? "dotdot.tar.gz" : "dotdot.zip");
  // The name does not end in ".rules", yet the extraction must fail instead of passing over the
  // member.
  MakeArchive(dotdot, GetParam(), {{.name = "a/..", .content = "x"}});
  auto escaped = run(dotdot);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().What(), "invalid file path");
}

// The generator names the runs TarGz and Zip in the test output instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Formats, ExtractTest, ::testing::Values(Format::TarGz, Format::Zip),
                         [](const auto& info) {
                           return info.param == Format::TarGz ? "TarGz" : "Zip";
                         });

TEST(GUnzip, CutOffArchiveFails) {
  TempDir dir;
  MakeArchive(dir / "whole.tar.gz", Format::TarGz, {{.name = "a.rules", .size = 3 << 20}});
  std::string bytes = ReadFile(dir / "whole.tar.gz");
  // Half the bytes end inside the gzip stream, so its trailer is missing as well.
  WriteFile(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  fs::create_directory(dir / "out");
  auto st = helpers::GUnzip(dir / "cut.tar.gz", dir / "out", {".rules"});
  ASSERT_FALSE(st);
}

TEST(CopyExtractedRules, ExtractsArchivesAndCopiesOtherFiles) {
  TempDir dir;
  MakeArchive(
      dir / "et.tar.gz", Format::TarGz,
      {{.name = "rules/a.rules", .content = "a\n"}, {.name = "rules/b.txt", .content = "b\n"}});
  MakeArchive(dir / "y.zip", Format::Zip,
              {{.name = "y/m.yar", .content = "m\n"}, {.name = "y/readme.md", .content = "r\n"}});
  WriteFile(dir / "plain.rules", "plain\n");
  WriteFile(dir / "feed.intel", "#fields\tindicator\n");
  // Neither "working" nor "suricata" exists yet; the first call has to create both.
  fs::path work = dir / "working" / "suricata";

  ASSERT_TRUE(helpers::CopyExtractedRules(work, dir / "et.tar.gz", "et.tar.gz"));
  ASSERT_TRUE(helpers::CopyExtractedRules(work, dir / "y.zip", "y.zip"));
  ASSERT_TRUE(helpers::CopyExtractedRules(work, dir / "plain.rules", "plain.rules"));
  ASSERT_TRUE(helpers::CopyExtractedRules(work, dir / "feed.intel", "feed.intel"));
  EXPECT_EQ(Names(work),
            (std::vector<std::string>{"a.rules", "feed.intel", "m.yar", "plain.rules"}));
  struct stat st {};
  ::stat(work.c_str(), &st);
  // With a umask of 022 the expected mode is 02750. The mask 07777 keeps the set-group-ID bit in
  // the comparison.
  EXPECT_EQ(st.st_mode & 07777, (0770 & ~CurrentUmask()) | S_ISGID);

  // The name decides how a source is handled: plain.rules passed as "et.tar.gz" is read as gzip
  // and fails. Only the start of the message is compared, since the rest depends on the cause.
  struct Bad {
    fs::path source;
    std::string name, prefix;
  } bads[] = {
      {dir / "plain.rules", "et.tar.gz",
       "ungzipping " + (dir / "plain.rules").string() + " to " + (work / "et.tar.gz").string() +
           ": reading gzip file: "},
      {dir / "plain.rules", "y.zip",
       "unzipping " + (dir / "plain.rules").string() + " to " + work.string() +
           ": opening zip file: "},
      {dir / "none.rules", "none.rules", "copying downloaded/cached files: failed to stat file: "},
      {dir / "plain.rules", "../escape.rules", "invalid file name"},
  };
  for (const auto& b : bads) {
    auto r = helpers::CopyExtractedRules(work, b.source, b.name);
    ASSERT_FALSE(r) << b.name;
    EXPECT_TRUE(r.error().What().starts_with(b.prefix)) << r.error().What();
  }
  // This is where "../escape.rules" would land if it were simply joined to the work folder.
  EXPECT_FALSE(fs::exists(dir / "working" / "escape.rules"));
}

TEST(CopyExtractedRules, ArchiveThatFailsPartWayAddsNothing) {
  TempDir dir;
  // The zeros of big.rules make up nearly the whole stream, so a cut at half leaves first.rules
  // readable and ends inside big.rules.
  MakeArchive(
      dir / "whole.tar.gz", Format::TarGz,
      {{.name = "first.rules", .content = "first\n"}, {.name = "big.rules", .size = 3 << 20}});
  std::string bytes = ReadFile(dir / "whole.tar.gz");
  WriteFile(dir / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
  fs::path work = dir / "working";
  WriteFile(work / "first.rules", "from an earlier source\n");

  auto r = helpers::CopyExtractedRules(work, dir / "cut.tar.gz", "cut.tar.gz");
  ASSERT_FALSE(r);
  // Neither the member read whole nor the cut one, nor the temporary folder.
  EXPECT_EQ(Names(work), std::vector<std::string>{"first.rules"});
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
  EXPECT_EQ(ReadFile(work / "first.rules"), "from an earlier source\n");

  // Running the whole archive into the same folder shows that the failed attempt left nothing in
  // the way, and that a success does replace the earlier first.rules.
  auto placed = helpers::CopyExtractedRules(work, dir / "whole.tar.gz", "whole.tar.gz");
  ASSERT_TRUE(placed) << placed.error().What();
  // Expected in name order, although the archive holds first.rules before big.rules.
  EXPECT_EQ(*placed, (std::vector<std::string>{"big.rules", "first.rules"}));
  EXPECT_EQ(ReadFile(work / "first.rules"), "first\n");
}

TEST(GUnzip, RealRuleArchiveUnpacksWhole) {
  fs::path real = fs::path(TU_SHARED_DATA) / "suricata" / "emerging-open-2024.rules.tar.gz";
  // The shared data is optional, so a machine without it skips the test instead of failing.
  if (!fs::exists(real)) GTEST_SKIP() << "shared data not found at " << real;
  TempDir dir;
  ASSERT_TRUE(helpers::GUnzip(real, dir.path(), {".rules"}));
  auto names = Names(dir.path());
  EXPECT_EQ(names.size(), 51u);  // `tar tzf` lists 51 *.rules members, all regular files
  EXPECT_TRUE(std::find(names.begin(), names.end(), "emerging-ja3.rules") != names.end());
  EXPECT_TRUE(std::find(names.begin(), names.end(), "classification.config") == names.end());
}
