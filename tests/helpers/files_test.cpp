/*
 * Runs the file, folder, digest, naming and text helpers against real files and compares the
 * bytes, permission bits and error texts that come back. A test that needs files builds a TempDir,
 * fills it with WriteFile, calls a helper and reads the outcome back, so no files are shared
 * between tests. Expected modes are worked out from the umask of the running process, and ages are
 * made by setting file times back instead of waiting. Many failures are compared by the start of
 * the message, which leaves the system's part of the text free to vary.
 */
#include "helpers/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::TempDir;
using tutest::WriteFile;

namespace {

// The umask can be read only by setting it, so this sets 0 and puts the old value back at once. In
// between, files made by another thread would get their full requested mode, so call it while
// nothing else creates files.
mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// set-group-ID bit beside the nine permission bits, which the folder tests rely on.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets access and modification time to now minus age. A negative age gives a time in the future,
// and a link is changed itself while its target keeps its times.
void SetAge(const fs::path& p, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  // Dropping the fraction makes the file up to one second older than asked, never younger.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Counts any entry directly in the folder whose name starts with a dot, so a test using this must
// not put dot files there itself.
bool HasTempLeftovers(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) return true;
  return false;
}

TEST(TimestampedName, UsesDayMonthYearHourMinute) {
  std::tm tm{};
  // The year counts from 1900 and the month from 0, so 2 is March.
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  // A negative value lets mktime find out whether summer time applies on that day.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected 14:07 holds in whichever zone the test
  // runs, provided the name is also built from local time.
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(helpers::TimestampedName("yara_rules.yar", when), "yara_rules.yar_05-Mar-2025-14:07");
}

}  // namespace

TEST(WriteFileAtomic, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "suricata.rules";
  // The old text is longer on purpose: writing over it without truncation would leave its tail
  // behind the new line.
  WriteFile(target, "old content that is longer than the new one\n");
  ASSERT_TRUE(helpers::WriteFileAtomic(target, "new\n", 0640));
  EXPECT_EQ(ReadFile(target), "new\n");
  // The requested mode still passes through the umask: 0640 stays 0640 under 022 and becomes 0600
  // under 077.
  EXPECT_EQ(ModeOf(target), 0640 & ~CurrentUmask());
  EXPECT_FALSE(HasTempLeftovers(dir.path()));

  // A folder that does not exist: an error, and nothing is created.
  auto missing = helpers::WriteFileAtomic(dir / "no-such" / "x", "data");
  ASSERT_FALSE(missing);
  // The parent must not appear as a side effect of the failed write.
  EXPECT_FALSE(fs::exists(dir / "no-such"));
}

TEST(PublishFile, CopiesIntoPlaceThroughTemporary) {
  TempDir dir;
  WriteFile(dir / "work" / "intel.dat", "#fields\tindicator\n1.2.3.4\n");
  // The target already exists with other content, so the copy has to replace a file and not just
  // create one.
  WriteFile(dir / "pub" / "intel.dat", "stale");
  ASSERT_TRUE(helpers::PublishFile(dir / "work" / "intel.dat", dir / "pub" / "intel.dat"));
  EXPECT_EQ(ReadFile(dir / "pub" / "intel.dat"), "#fields\tindicator\n1.2.3.4\n");
  // The destination folder is the one searched, since that is where a temporary must lie to be
  // renamed into place within one folder.
  EXPECT_FALSE(HasTempLeftovers(dir / "pub"));

  // A missing source leaves the published copy alone.
  ASSERT_FALSE(helpers::PublishFile(dir / "work" / "gone", dir / "pub" / "intel.dat"));
  EXPECT_EQ(ReadFile(dir / "pub" / "intel.dat"), "#fields\tindicator\n1.2.3.4\n");
  EXPECT_FALSE(HasTempLeftovers(dir / "pub"));
}

TEST(MakeDirs, CreatesParentsWithSetGroupId) {
  TempDir dir;
  fs::path deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(helpers::MakeDirs(deep, helpers::kTargetDirMode));
  // Each new level is checked, not just the deepest. Under umask 022 the expected mode is 0750
  // plus the set-group-ID bit, so 02750; the umask does not cover that bit.
  for (const fs::path& p : {dir / "a", dir / "a" / "b", deep})
    EXPECT_EQ(ModeOf(p), (0770 & ~CurrentUmask()) | S_ISGID) << p;
  // A file in the way is an error.
  WriteFile(dir / "file", "x");
  // A regular file stands where a parent folder is needed, so the path cannot be created.
  EXPECT_FALSE(helpers::MakeDirs(dir / "file" / "sub"));
}

TEST(CopyFile, CopiesAndCreatesParents) {
  TempDir dir;
  WriteFile(dir / "src.rules", "alert ip any any -> any any (sid:1;)\n");
  ASSERT_TRUE(helpers::CopyFile(dir / "src.rules", dir / "x" / "y" / "dst.rules"));
  EXPECT_EQ(ReadFile(dir / "x" / "y" / "dst.rules"), "alert ip any any -> any any (sid:1;)\n");
  // Parents made on the way get 0775 and the set-group-ID bit, which is 02755 under umask 022.
  EXPECT_EQ(ModeOf(dir / "x"), (0775 & ~CurrentUmask()) | S_ISGID);

  // A folder as source is refused with its own message, distinct from the stat failure of a
  // missing source below.
  auto from_dir = helpers::CopyFile(dir / "x", dir / "z");
  ASSERT_FALSE(from_dir);
  EXPECT_EQ(from_dir.error().What(), (dir / "x").string() + " is not a regular file");
  auto missing = helpers::CopyFile(dir / "none", dir / "z");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("failed to stat file: "))
      << missing.error().What();
}

TEST(CopyFileReplaceGroup, ReplacesEveryMarkerAndWritesOwnerOnly) {
  TempDir dir;
  // Two markers on two lines, one of them inside a comment: the replacement works on plain text
  // and does not look at the syntax of the file.
  WriteFile(dir / "disable.conf", "group:<group>-rules\n# <group> again\n");
  ASSERT_TRUE(helpers::CopyFileReplaceGroup("lab", dir / "disable.conf", dir / "out.conf"));
  EXPECT_EQ(ReadFile(dir / "out.conf"), "group:lab-rules\n# lab again\n");
  // The copy asks for 0600, narrower than the 0664 that WriteByte uses by default.
  EXPECT_EQ(ModeOf(dir / "out.conf"), 0600 & ~CurrentUmask());
  auto missing = helpers::CopyFileReplaceGroup("lab", dir / "none", dir / "out2.conf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("error reading file: "));
}

TEST(CreateAppend, AppendsSourceToTarget) {
  TempDir dir;
  WriteFile(dir / "a", "one\n");
  WriteFile(dir / "b", "two\n");
  // The target does not exist yet, so the first call has to create it and the second has to add
  // behind what is there.
  ASSERT_TRUE(helpers::CreateAppend(dir / "a", dir / "out"));
  ASSERT_TRUE(helpers::CreateAppend(dir / "b", dir / "out"));
  EXPECT_EQ(ReadFile(dir / "out"), "one\ntwo\n");
  auto missing = helpers::CreateAppend(dir / "none", dir / "out");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().What().starts_with("error reading file " + (dir / "none").string() + ": "));
}

TEST(RenameAndDelete, HandleEachKindOfPath) {
  TempDir dir;
  WriteFile(dir / "a", "x");
  ASSERT_TRUE(helpers::RenameFile(dir / "a", dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(ReadFile(dir / "b"), "x");
  // The folder d serves twice: renaming it is refused here, and because it stays in place it can
  // be filled and deleted further down.
  fs::create_directory(dir / "d");
  EXPECT_EQ(helpers::RenameFile(dir / "d", dir / "e").error().What(),
            (dir / "d").string() + " is not a regular file");

  // DeleteFile: missing is fine, a folder goes with its content, a regular
  // file goes, a link goes without its target, a pipe is refused.
  EXPECT_TRUE(helpers::DeleteFile(dir / "missing"));
  WriteFile(dir / "d" / "sub" / "f", "x");
  WriteFile(dir / "target", "kept");
  // This link inside the folder points to a file outside it. Deleting the folder must remove the
  // link without following it, which the last read of target proves.
  fs::create_symlink(dir / "target", dir / "d" / "link");
  EXPECT_TRUE(helpers::DeleteFile(dir / "d"));
  EXPECT_FALSE(fs::exists(dir / "d"));
  EXPECT_TRUE(helpers::DeleteFile(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_TRUE(helpers::DeleteFile(dir / "link"));
  // is_symlink looks at the link itself, while exists would follow it and also give false if the
  // link were left with its target gone.
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(ReadFile(dir / "target"), "kept");
  // A pipe is neither a regular file, a folder nor a link, so it reaches the refusal.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto pipe = helpers::DeleteFile(dir / "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().What(), (dir / "pipe").string() + " is not a regular file");
}

TEST(WriteHelpers, WriteByteAndRules) {
  TempDir dir;
  ASSERT_TRUE(helpers::WriteByte(dir / "doc.yaml", "a: 1\n"));
  EXPECT_EQ(ReadFile(dir / "doc.yaml"), "a: 1\n");
  // With no mode given the file gets 0664 less the umask, so 0644 under 022.
  EXPECT_EQ(ModeOf(dir / "doc.yaml"), 0664 & ~CurrentUmask());
  EXPECT_TRUE(
      helpers::WriteByte(dir / "no" / "x", "").error().What().starts_with("writing file: "));

  // Each rule is followed by a newline, the last one too, and an empty rule becomes an empty line
  // instead of being dropped.
  ASSERT_TRUE(helpers::WriteRulesToFile({"rule one", "", "rule three"}, dir / "r.rules"));
  EXPECT_EQ(ReadFile(dir / "r.rules"), "rule one\n\nrule three\n");
  // An empty list still has to create the file, so a missing parent folder is reported even with
  // nothing to write.
  EXPECT_TRUE(helpers::WriteRulesToFile({}, dir / "no" / "r")
                  .error()
                  .What()
                  .starts_with("failed to create file: "));
}

TEST(Inspection, FileAndDirExistence) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  fs::create_directory(dir / "d");
  EXPECT_TRUE(helpers::FileExists(dir / "f"));
  EXPECT_FALSE(helpers::FileExists(dir / "d"));
  EXPECT_FALSE(helpers::FileExists(dir / "none"));
  // DirExists has three outcomes: true for a folder, false for another kind of file or a missing
  // path, and an error when the question cannot be answered.
  EXPECT_EQ(helpers::DirExists(dir / "d").value(), true);
  EXPECT_EQ(helpers::DirExists(dir / "f").value(), false);
  EXPECT_EQ(helpers::DirExists(dir / "none").value(), false);
  // A path through a file: not "missing", so DirExists reports the failure.
  auto through = helpers::DirExists(dir / "f" / "x");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().What().starts_with("DirExists: "));
}

TEST(ListFiles, SortedNamesWithoutFolders) {
  TempDir dir;
  WriteFile(dir / "b.rules", "");
  WriteFile(dir / "a.rules", "");
  WriteFile(dir / "sub" / "c.rules", "");
  // The relative target is resolved from the link's own folder, so l leads to a.rules. It is
  // listed under its own name.
  fs::create_symlink("a.rules", dir / "l");
  EXPECT_EQ(helpers::ListFiles(dir.path()).value(),
            (std::vector<std::string>{"a.rules", "b.rules", "l"}));
  // A missing folder counts as empty, while a path that exists but is no folder is an error.
  EXPECT_TRUE(helpers::ListFiles(dir / "missing").value().empty());
  auto file = helpers::ListFiles(dir / "a.rules");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().What().starts_with("failed listing files: "));
}

TEST(CompareFiles, EqualOnlyForSameBytes) {
  TempDir dir;
  // Large enough that the difference placed at byte 150000 lies far behind the start.
  std::string big(200000, 'x');
  WriteFile(dir / "a", big);
  WriteFile(dir / "same", big);
  WriteFile(dir / "longer", big + "y");
  std::string changed = big;
  // The size stays equal here, so comparing lengths is not enough; in longer the first 200000
  // bytes agree and just the length differs.
  changed[150000] = 'z';
  WriteFile(dir / "changed", changed);
  fs::create_directory(dir / "d");
  struct Case {
    const char* b;
    bool equal;
  } cases[] = {
      {"same", true}, {"longer", false}, {"changed", false}, {"missing", false}, {"d", false}};
  for (const auto& c : cases) {
    auto r = helpers::CompareFiles(dir / "a", dir / c.b);
    ASSERT_TRUE(r) << c.b;
    EXPECT_EQ(*r, c.equal) << c.b;
  }
  // The two arguments are not treated alike: a missing second file means "not equal", as in the
  // table above, but a missing first file is an error.
  auto missing_a = helpers::CompareFiles(dir / "none", dir / "a");
  ASSERT_FALSE(missing_a);
  EXPECT_TRUE(
      missing_a.error().What().starts_with("error opening file " + (dir / "none").string() + ": "));
}

TEST(Sha1Hash, KnownDigests) {
  TempDir dir;
  WriteFile(dir / "abc", "abc");
  // An empty file is valid input and gives the digest of zero bytes.
  WriteFile(dir / "empty", "");
  EXPECT_EQ(helpers::HexDigest(helpers::Sha1Hash(dir / "abc").value()),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(helpers::HexDigest(helpers::Sha1Hash(dir / "empty").value()),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_TRUE(helpers::Sha1Hash(dir / "none").error().What().starts_with("opening file, "));
}

TEST(Sha256Hex, KnownDigests) {
  TempDir dir;
  WriteFile(dir / "abc", "abc");
  WriteFile(dir / "empty", "");
  // Larger than one read block, so the digest spans several updates.
  WriteFile(dir / "large", std::string(200000, 'a'));
  EXPECT_EQ(helpers::Sha256Hex(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // As with SHA-1, an empty file yields a digest and not an error.
  EXPECT_EQ(helpers::Sha256Hex(dir / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(helpers::Sha256Hex(dir / "large").value(),
            "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
  EXPECT_TRUE(helpers::Sha256Hex(dir / "none").error().What().starts_with("opening file, "));
}

TEST(ReadFileContentType, ExtensionOfLastElement) {
  TempDir dir;
  // The expected extension is what follows the last dot, without the dot. For .hidden that is
  // "hidden", where std::filesystem::path::extension would return an empty result, so the two are
  // not interchangeable.
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"policy.yaml", "yaml"}, {"a.b.json", "json"}, {"noext", ""}, {".hidden", "hidden"}};
  for (const auto& c : cases) {
    WriteFile(dir / c.name, "content");
    auto r = helpers::ReadFileContentType(dir / c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->content, "content");
    EXPECT_EQ(r->extension, c.ext) << c.name;
  }
  EXPECT_TRUE(helpers::ReadFileContentType(dir / "none")
                  .error()
                  .What()
                  .starts_with("readFileContentType: "));
}

TEST(FileCleanUP, DeletesOnlyEntriesOlderThanMaxAge) {
  using namespace std::chrono_literals;
  TempDir dir;
  WriteFile(dir / "old.rules", "x");
  WriteFile(dir / "young.rules", "x");
  WriteFile(dir / "olddir" / "inner", "x");
  // The ages lie on both sides of the 48h limit: 49h and 50h must go, 47h must stay.
  SetAge(dir / "old.rules", 49h);
  SetAge(dir / "young.rules", 47h);
  // Set after inner was written, because adding an entry renews the folder's own modification
  // time. The young inner file goes with the old folder: the age of the entry itself decides.
  SetAge(dir / "olddir", 50h);
  tutest::CaptureLog log;
  ASSERT_TRUE(helpers::FileCleanUP(dir.path(), 48h));
  EXPECT_FALSE(fs::exists(dir / "old.rules"));
  EXPECT_FALSE(fs::exists(dir / "olddir"));
  EXPECT_TRUE(fs::exists(dir / "young.rules"));
  EXPECT_TRUE(log.Contains("max age for " + dir.path().string() + " files is: 48h0m0s "));
  // The text stops before the seconds, since the rounding in SetAge and the running time of the
  // test can change them.
  EXPECT_TRUE(log.Contains("Deleting old.rules which is 49h0m")) << log.Text();

  // A zero age removes everything without a word.
  tutest::CaptureLog quiet;
  ASSERT_TRUE(helpers::FileCleanUP(dir.path(), 0s));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(quiet.Text(), "");

  // Unlike ListFiles, this treats a missing folder as an error.
  EXPECT_TRUE(
      helpers::FileCleanUP(dir / "missing", 1h).error().What().starts_with("listing files: "));
}

TEST(CacheCleanup, KeepsNamedAndBackupFiles) {
  TempDir dir;
  for (const char* n : {"a.tar.gz", "b.tar.gz.bak", "c.rules"}) WriteFile(dir / n, "x");
  WriteFile(dir / "sub" / "inner", "x");
  ASSERT_TRUE(helpers::CacheCleanup({"a.tar.gz"}, dir.path()));
  // The backup stays although neither it nor b.tar.gz is in the list; c.rules, neither named nor a
  // backup, is gone.
  EXPECT_EQ(helpers::ListFiles(dir.path()).value(),
            (std::vector<std::string>{"a.tar.gz", "b.tar.gz.bak"}));
  EXPECT_TRUE(fs::exists(dir / "sub" / "inner"));  // folders are not cache files

  // With nothing to keep, backups go too.
  ASSERT_TRUE(helpers::CacheCleanup({}, dir.path()));
  EXPECT_TRUE(helpers::ListFiles(dir.path()).value().empty());
  // A missing cache folder is simply empty.
  EXPECT_TRUE(helpers::CacheCleanup({}, dir / "missing"));
}

TEST(FormatDuration, HoursMinutesSeconds) {
  using namespace std::chrono;
  // Hours do not roll over into days, and once a larger unit is printed the smaller ones follow
  // even when zero: 83 minutes give 1h23m0s. Below one second the unit changes, so 150
  // milliseconds give 150ms and not 0.15s.
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {hours(24), "24h0m0s"},   {hours(49) + minutes(3) + milliseconds(12500), "49h3m12.5s"},
      {seconds(90), "1m30s"},   {seconds(5), "5s"},
      {nanoseconds(0), "0s"},   {milliseconds(150), "150ms"},
      {minutes(83), "1h23m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::FormatDuration(c.d), c.text);
}

TEST(VersionFloat, ParsesMajorMinorWithIntegerPrefixes) {
  // The integers and the value are read by different rules. In "1.010" the leading zero makes the
  // minor part octal, so it is 8, while the value is the decimal 1.01. In "6.0.10" the third part
  // has no influence.
  struct Ok {
    const char* text;
    int64_t major, minor;
    double value;
  } oks[] = {
      {"27.12", 27, 12, 27.12}, {"6.0.10", 6, 0, 6.0}, {"1.010", 1, 8, 1.01}, {"+3.4", 3, 4, 3.4}};
  for (const auto& c : oks) {
    auto v = helpers::VersionFloat(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().What();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_DOUBLE_EQ(v->value, c.value) << c.text;
  }
  // "1.08" fails because 8 is no octal digit, "28" and "1." lack a minor part, and the long run of
  // nines exceeds the range of int64_t.
  for (const char* bad : {"28", "1.08", "a.1", "", "1.", "9999999999999999999.1",
                          "0x1.2" /* integers parse, the joined text is no decimal */}) {
    auto v = helpers::VersionFloat(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(v.error().What().starts_with("converting to float: ")) << v.error().What();
  }
}

TEST(TextHelpers, EscapesMacsAndJson) {
  // The raw string holds backslashes followed by letters, not control characters. The pairs for
  // carriage return, newline and tab are dropped, and an escaped quote keeps just the quote.
  EXPECT_EQ(helpers::RemoveEscapeCharacters(R"(line\r\none\ttab \"quoted\")"),
            R"(lineonetab "quoted")");
  // A pair outside that set keeps its backslash.
  EXPECT_EQ(helpers::RemoveEscapeCharacters("plain \\x"), "plain \\x");
  EXPECT_EQ(helpers::NormalizeMAC("AA-BB-CC-0D-0E-0F"), "aa:bb:cc:0d:0e:0f");
  // Text that is no full address comes back as it was, without an error.
  EXPECT_EQ(helpers::NormalizeMAC("aa:bb"), "aa:bb");

  nlohmann::json j = {{"name", "lab"}, {"list", {1, 2}}};
  // The name was put in first but list is printed first, because nlohmann::json keeps object keys
  // sorted.
  EXPECT_EQ(helpers::PrettyJSON(j).value(),
            "{\n    \"list\": [\n        1,\n        2\n    ],\n    \"name\": \"lab\"\n}");
  // These bytes are not valid UTF-8, which the library rejects when it writes the text; the helper
  // has to turn that into an error result.
  nlohmann::json bad = std::string("\xff\xfe");
  auto r = helpers::PrettyJSON(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("marshaling JSON: "));
}

TEST(IsCmdAvailable, LooksUpWithoutRunningTheName) {
  TempDir dir;
  EXPECT_TRUE(helpers::IsCmdAvailable("sh"));
  EXPECT_TRUE(helpers::IsCmdAvailable("/bin/sh"));
  EXPECT_FALSE(helpers::IsCmdAvailable("tu-no-such-command"));
  // The name is never interpreted by the shell.
  fs::path marker = dir / "ran";
  // If the name were handed to a shell as text, touch would create the marker, so its absence is
  // tested as well as the result.
  EXPECT_FALSE(helpers::IsCmdAvailable("sh; touch " + marker.string()));
  EXPECT_FALSE(fs::exists(marker));
}

namespace {

TEST(StoredNames, LengthLeavesRoomForTheLongestDerivedFileName) {
  // The longest name accepted still gets its temporary file and its
  // time-stamped copy within the 255 bytes of one component.
  const std::string longest(helpers::kMaxStoredNameBytes, 'a');
  // At the limit of 237 bytes the sum is exact: one dot, 237, five for ".tmp-" and twelve digits
  // make 255.
  EXPECT_LE(fmt::format(".{}.tmp-0123456789ab", longest).size(), 255u);
  // The time stamp adds 18 bytes, as in "_05-Mar-2025-14:07", which also ends at 255. A longer
  // suffix in either pattern needs a smaller limit.
  EXPECT_LE(helpers::TimestampedName(longest, std::chrono::system_clock::now()).size(), 255u);

  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"p", true},     {longest, true}, {longest + "a", false}, {std::string(300, 'p'), false},
      {"a\nb", false}, {"..", false},
  };
  for (const Case& c : cases) {
    // Traces the length, because the names themselves can be hundreds of bytes long or hold a
    // newline.
    SCOPED_TRACE(c.name.size());
    auto file = helpers::CheckNewPathComponent(c.name, "sources.filename");
    auto policy = helpers::CheckNewPolicyName(c.name);
    EXPECT_EQ(file.has_value(), c.ok);
    EXPECT_EQ(policy.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(file.error().Kind(), tu::ErrorKind::InvalidInput);
      EXPECT_EQ(policy.error().Kind(), tu::ErrorKind::InvalidInput);
    }
  }
  // Names stored before keep working through the plain checks.
  EXPECT_TRUE(helpers::CheckPolicyName(longest + "a").has_value());
  auto refused = helpers::CheckNewPolicyName(std::string(300, 'p'));
  // The message quotes just the first 32 bytes of the name, so an oversized input does not fill
  // the error text.
  EXPECT_EQ(refused.error().What(),
            "invalid policy name \"" + std::string(32, 'p') + "...\": 300 bytes, at most 237");
}

TEST(IsTempFileName, MatchesOnlyTheProgramsOwnPatterns) {
  // A name matches when it is a dot, a non-empty name and then either ".tmp-" with exactly 12 or
  // ".part-" with exactly 8 lower-case hexadecimal digits. The refused names each break one part
  // of that shape.
  struct Case {
    const char* name;
    bool ours;
  };
  const Case cases[] = {
      {".suricata.rules.tmp-0123456789ab", true},
      {".intel.dat.part-89abcdef", true},
      {".a.tmp-000000000000", true},
      {"suricata.rules.tmp-0123456789ab", false},  // no leading dot
      {"..tmp-0123456789ab", false},               // no name
      {".x.tmp-0123456789a", false},               // 11 digits
      {".x.tmp-0123456789abc", false},             // 13 digits
      {".x.tmp-0123456789AB", false},              // upper case
      {".x.tmp-0123456789ag", false},              // not hexadecimal
      {".x.part-0123456", false},                  // 7 digits
      {".x.part-0123456789ab", false},             // a .tmp- length after .part-
      {".notes.tmp", false},
      {"intel.dat.tmp", false},
      {".bashrc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(helpers::IsTempFileName(c.name), c.ours) << c.name;
}

TEST(RemoveStaleTempFiles, RemovesOnlyOldFilesOfOurPatterns) {
  TempDir dir;
  TempDir elsewhere;
  // Serves as the cutoff: files changed before it count as left over, later ones as still in use.
  const auto start = std::chrono::system_clock::now();
  const fs::path stale = dir / ".suricata.rules.tmp-0123456789ab";
  const fs::path stale_part = dir / ".et.tar.gz.part-0badcafe";
  const fs::path fresh = dir / ".intel.dat.tmp-ffffffffffff";
  // Old enough to go, but "backup" is not twelve hexadecimal digits, so the pattern has to protect
  // it.
  const fs::path operators = dir / ".notes.tmp-backup";
  const fs::path nested = dir / "p/yara-rules/.yara_rules.yar.tmp-aaaaaaaaaaaa";
  const fs::path outside = elsewhere / ".secret.tmp-bbbbbbbbbbbb";
  const fs::path link = dir / ".link.tmp-cccccccccccc";
  const fs::path linked_dir = dir / "linked";
  for (const fs::path& p : {stale, stale_part, fresh, operators, nested, outside}) {
    WriteFile(p, "x");
    SetAge(p, std::chrono::hours(2));
  }
  // Overrides the two hours set in the loop. Five seconds past now is later than start, so this
  // matching name must stay because of its time.
  SetAge(fresh, std::chrono::seconds(-5));  // written after the start
  fs::create_symlink(outside, link);
  // Ages the link itself, so that being a link is the one thing left to keep it.
  SetAge(link, std::chrono::hours(2));
  // Leads to a folder with an old file of a matching name; a recursive walk that followed the link
  // would delete outside.
  fs::create_directory_symlink(elsewhere.path(), linked_dir);

  // Without recursion the folder's own files only.
  auto flat = helpers::RemoveStaleTempFiles(dir.path(), start, false);
  ASSERT_TRUE(flat.has_value()) << flat.error().What();
  // The two are stale and stale_part; nested is old and matches too, but lies deeper.
  EXPECT_EQ(flat->size(), 2u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_part));
  EXPECT_TRUE(fs::exists(nested));

  auto deep = helpers::RemoveStaleTempFiles(dir.path(), start, true);
  ASSERT_TRUE(deep.has_value());
  // The flat run has already taken the other two, so nested is the sole entry left to report.
  ASSERT_EQ(deep->size(), 1u);
  EXPECT_EQ(deep->front(), nested);
  EXPECT_FALSE(fs::exists(nested));
  // A fresh file, a look-alike of another pattern, a symbolic link and what
  // lies behind a linked folder stay.
  for (const fs::path& p : {fresh, operators, outside}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));

  auto missing = helpers::RemoveStaleTempFiles(dir / "none", start, true);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

}  // namespace
