/*
 * Exercises the package bundling against real git repositories built in a temporary folder. The
 * fixture creates two repositories whose versions differ in content, and the tests clone them
 * directly or name them in a manifest passed to PackageManagement, then unpack the resulting
 * archive and look at its members. Other checks cover the working and output folders, the log and
 * the returned errors, including what is left behind when a build is skipped or fails. One test
 * serves a package index over local HTTP, and another hands the bundle to zkg where that is
 * installed.
 */
#include "tessarinePackageManager/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "helpers/download.h"
#include "helpers/process.h"
#include "support/capture_log.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "tessarinePackageManager/git.h"

namespace tpm = tessarinePackageManager;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that archives compare byte for byte. A file that cannot be opened yields
// an empty string rather than an error.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs git in `dir` for building the fixtures; fails the test on error.
std::string Git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git",
                                "-c",
                                "user.name=t",
                                "-c",
                                "user.email=t@t",
                                "-c",
                                "protocol.file.allow=always",
                                "-c",
                                "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  tu::ProcessOptions o;
  o.working_dir = dir;
  auto r = tu::RunProcess(argv, o);
  // Two failures are told apart in the message: git ran and returned non-zero, or it could not be
  // run at all. The expectation is non-fatal, so the caller still gets a string back, empty in the
  // second case.
  EXPECT_TRUE(r && r->exit_status == 0) << (r ? r->error_output : r.error().What());
  // Trailing newlines are dropped so that a commit hash can be used as a version and a count
  // compared with "1".
  std::string out = r ? r->output : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The text serves as both file content and commit message. Staging everything also picks up files
// written beforehand, such as zkg.meta. The call must change something, because git refuses an
// empty commit and the fixture would then report a failure.
void Commit(const fs::path& repo, const std::string& file, const std::string& text) {
  tutest::WriteFile(repo / file, text);
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", text});
}

// The members of a gzip-compressed tar: name -> (type, content).
struct Member {
  std::string name;
  // Holds the file type bits alone, as AE_IFREG or AE_IFDIR, without permissions.
  mode_t type;
  std::string content;
};
// Keeps the members in archive order, which the sorting check on the bundle relies on.
std::vector<Member> ReadBundle(const fs::path& p) {
  std::vector<Member> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, p.c_str(), 65536), ARCHIVE_OK);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The name is copied into the member here because the entry's own strings do not outlast the
    // next header read.
    Member m{archive_entry_pathname(e), archive_entry_filetype(e), {}};
    char buf[8192];
    // A read may return less than the buffer holds, so blocks are appended until the result is 0
    // or negative. A folder has no data and keeps an empty content.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) m.content.append(buf, n);
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  return out;
}

// Repositories made for the tests:
//   sub:   one commit ("sub.zeek"); each repository is a Zeek package
//          (zkg.meta, __load__.zeek).
//   alpha: main: "v1" (tagged v1), then "v2" with sub as a submodule;
//          branch dev from v1 with "dev"; a look-alike tag and branch name.
class BundleTest : public ::testing::Test {
 protected:
  // The order of the git steps defines the versions. The repository sub needs its commit before
  // alpha can add it as a submodule, and the dev branch is created before that addition, so dev
  // and v1 lack the submodule while main has it.
  void SetUp() override {
    // Strips access for others but leaves the group bits, so a file created with mode 0666 becomes
    // 0660. The permission checks on the bundle expect that result. Child git processes inherit
    // the mask.
    old_mask_ = ::umask(007);
    sub_ = tmp_ / "src" / "sub";
    alpha_ = tmp_ / "src" / "alpha";
    fs::create_directories(sub_);
    fs::create_directories(alpha_);
    Git(sub_, {"init", "-q"});
    tutest::WriteFile(sub_ / "zkg.meta", "[package]\nscript_dir = .\n");
    tutest::WriteFile(sub_ / "__load__.zeek", "\n");
    Commit(sub_, "sub.zeek", "submodule");
    Git(alpha_, {"init", "-q"});
    tutest::WriteFile(alpha_ / "zkg.meta", "[package]\nscript_dir = .\n");
    tutest::WriteFile(alpha_ / "__load__.zeek", "\n");
    Commit(alpha_, "main.zeek", "v1");
    // Must be read while HEAD is still the first commit; the later commits move it on.
    v1_ = Git(alpha_, {"rev-parse", "HEAD"});
    Git(alpha_, {"tag", "v1"});
    Git(alpha_, {"checkout", "-q", "-b", "dev"});
    Commit(alpha_, "main.zeek", "dev");
    Git(alpha_, {"checkout", "-q", "main"});
    // This only stages the submodule and its .gitmodules file; the commit on the next line records
    // them together with the v2 text.
    Git(alpha_, {"submodule", "add", "-q", "file://" + sub_.string(), "sub"});
    Commit(alpha_, "main.zeek", "v2");
  }
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { ::umask(old_mask_); }

  std::string Url(const fs::path& p) const { return "file://" + p.string(); }

  mode_t old_mask_ = 0;
  tutest::TempDir tmp_;
  fs::path sub_, alpha_;
  std::string v1_;
  tpm::GitOptions git_;
};

}  // namespace

// Clones alpha once for each way of naming a version and checks the reported kind, the file
// content and whether the submodule was filled in.
TEST_F(BundleTest, ChecksOutEachKindOfVersion) {
  struct Case {
    std::string version;
    tpm::VersionKind kind;
    std::string content;
    bool with_submodule;
  };
  // The tag and both commit forms lead to the same commit, so they share the content v1 and differ
  // only in the kind reported. The last case shortens the hash to its first 8 digits, which must
  // still resolve.
  const Case cases[] = {
      {"main", tpm::VersionKind::Branch, "v2", true},
      {"dev", tpm::VersionKind::Branch, "dev", false},
      {"v1", tpm::VersionKind::Tag, "v1", false},
      {v1_, tpm::VersionKind::Commit, "v1", false},
      {v1_.substr(0, 8), tpm::VersionKind::Commit, "v1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // A fresh folder for each case, so that no clone meets the remains of an earlier one.
    const fs::path dir = tmp_ / "clones" / std::to_string(n++);
    auto kind = tpm::CloneAtVersion(Url(alpha_), c.version, dir, git_);
    ASSERT_TRUE(kind) << kind.error().What();
    EXPECT_EQ(*kind, c.kind);
    EXPECT_EQ(Read(dir / "main.zeek"), c.content);
    EXPECT_EQ(fs::exists(dir / "sub" / "sub.zeek"), c.with_submodule);
    // Only the requested version was fetched.
    EXPECT_EQ(Git(dir, {"rev-list", "--count", "HEAD"}), "1");
  }
}

TEST_F(BundleTest, RefusesBadURLsAndMissingVersions) {
  struct Case {
    std::string url, version, error;
  };
  // The ext:: transport makes git run the rest of the URL as a command, here one that would create
  // the file pwned. The third entry would read as an option on a git command line. The value
  // deadbeef looks like a shortened hash, so it covers a commit that does not exist.
  const Case cases[] = {
      {"ext::sh -c touch% " + (tmp_ / "pwned").string(), "main", "refused git URL ext::"},
      {"/plain/path", "main", "refused git URL /plain/path"},
      {"-uhelp", "main", "refused git URL"},
      {Url(alpha_), "no-such-branch", "version no-such-branch not found in " + Url(alpha_)},
      {Url(alpha_), "deadbeef", "version deadbeef not found in " + Url(alpha_)},
      {Url(tmp_ / "missing"), "main", "reaching repository " + Url(tmp_ / "missing")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.version);
    auto r = tpm::CloneAtVersion(c.url, c.version, tmp_ / "bad" / std::to_string(n++), git_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find(c.error), std::string::npos) << r.error().What();
  }
  // The error text alone would not show that the command stayed unrun; the absent file does.
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));

  tpm::GitOptions small = git_;
  // Ten bytes is below the size of any real repository, so the same URL and version that clone
  // under the default options must now fail on size.
  small.max_repo_bytes = 10;
  auto big = tpm::CloneAtVersion(Url(alpha_), "main", tmp_ / "big", small);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().What().find("repository " + Url(alpha_) + " is larger than 10 bytes"),
            std::string::npos);
}

// The steps share one request and one pair of folders and depend on their order: first build,
// skipped build, forced build, then two failing builds that must leave the earlier results alone.
TEST_F(BundleTest, BuildsPublishesAndRebuildsOnlyOnChange) {
  tutest::CaptureLog log;
  const fs::path manifest = tmp_ / "configs" / "bundle.manifest";
  const std::string manifest_text =
      "[bundle]\n" + Url(alpha_) + " = v1\n" + Url(sub_) + " = main\n";
  tutest::WriteFile(manifest, manifest_text);
  // The manifest gives full URLs, so the packages can be found offline without an index or an HTTP
  // client.
  tpm::BundleRequest req{.manifest = manifest,
                         .working_dir = tmp_ / "working" / "bundle",
                         .output_dir = tmp_ / "files" / "package-bundle",
                         .bundle_name = "tessarine.bundle",
                         .offline = true,
                         .git = git_};
  auto r = tpm::PackageManagement(req);
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(r->built);
  EXPECT_EQ(r->path, req.output_dir / "tessarine.bundle");

  const auto members = ReadBundle(r->path);
  std::vector<std::string> names;
  for (const auto& m : members) {
    names.push_back(m.name);
    // Folders only when empty (git needs its empty refs/ and objects/ ones).
    EXPECT_EQ(m.type, m.name.ends_with("/") ? AE_IFDIR : AE_IFREG) << m.name;
    EXPECT_TRUE(m.name.starts_with("./")) << m.name;
  }
  // Archive order must equal plain string order of the names, so it cannot depend on the order in
  // which the file system lists a folder.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Returns a pointer into members, or null when the name is absent; where content is read, a
  // fatal check on the pointer comes first.
  auto member = [&](const std::string& name) -> const Member* {
    for (const auto& m : members)
      if (m.name == name) return &m;
    return nullptr;
  };
  ASSERT_NE(member("./manifest.txt"), nullptr);
  EXPECT_EQ(member("./manifest.txt")->content,
            "[bundle]\n" + Url(alpha_) + " = v1\n" + Url(sub_) + " = main\n");
  ASSERT_NE(member("./alpha/main.zeek"), nullptr);
  // The main branch already holds v2, so reading v1 here shows that the version from the manifest
  // was used and not the default branch.
  EXPECT_EQ(member("./alpha/main.zeek")->content, "v1");
  ASSERT_NE(member("./sub/sub.zeek"), nullptr);
  EXPECT_NE(member("./alpha/.git/HEAD"), nullptr);
  EXPECT_NE(member("./alpha/.git/refs/heads/"), nullptr);
  // The folder has files in it, so it is implied by their paths and must have no entry of its own.
  EXPECT_EQ(member("./alpha/"), nullptr);

  // Nothing world-accessible; the clone area is gone; the manifest cached.
  EXPECT_EQ(fs::status(r->path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write);
  // Read with stat because the set-group-ID bit lies outside fs::perms::all. The mask 07777 keeps
  // it, and 02770 is that bit plus full access for owner and group and none for others.
  struct stat st {};
  ASSERT_EQ(::stat(req.output_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_FALSE(fs::exists(req.working_dir / "packages"));
  EXPECT_EQ(Read(req.working_dir / "manifest"), manifest_text);
  EXPECT_NE(log.Text().find("Generated New Package Bundle: " + r->path.string()),
            std::string::npos);

  // Unchanged: no build unless forced.
  const std::string first = Read(r->path);
  auto again = tpm::PackageManagement(req);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->built);
  EXPECT_NE(log.Text().find("No new manifest file - skipping bundle creation"), std::string::npos);
  // The manifest is still the same, so a build now can only come from the flag. It is cleared
  // again afterwards so that the failing runs below are started by the changed manifest and not by
  // force.
  req.force = true;
  auto forced = tpm::PackageManagement(req);
  ASSERT_TRUE(forced && forced->built);
  req.force = false;

  // A version that cannot be fetched: an error naming package and version,
  // the published bundle untouched, the manifest not cached (tried again).
  const std::string broken = "[bundle]\n" + Url(alpha_) + " = v9\n" + Url(sub_) + " = main\n";
  tutest::WriteFile(manifest, broken);
  // Taken after the forced build, which may have replaced the file, so the later comparison is
  // with the bundle last published.
  const std::string before = Read(r->path);
  // Run twice on purpose: if the first failure had cached the broken manifest, the second run
  // would find nothing new, skip the build and return success.
  for (int run = 0; run < 2; ++run) {
    auto failed = tpm::PackageManagement(req);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().What().find("cloning package " + Url(alpha_) + " at v9"),
              std::string::npos)
        << failed.error().What();
  }
  EXPECT_EQ(Read(r->path), before);
  EXPECT_EQ(Read(req.working_dir / "manifest"), manifest_text);
  // The bundle is the sole entry, so a failed build leaves no partial or temporary file next to
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(req.output_dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(req.working_dir / "packages"));
}

// Online: the index comes from a local server, is fetched again only when it
// changed, and resolves a short name; the look-alike entry ("x-alpha",
// pointing at a repository that does not exist) is never fetched.
TEST_F(BundleTest, ResolvesNamesThroughTheDownloadedIndex) {
  tutest::CaptureLog log;
  // The handler runs on the server's side while the test body also reads the list, so both take
  // this lock.
  std::mutex mu;
  std::vector<std::string> since;  // If-Modified-Since of each request
  const std::string index = "[org/alpha]\nurl = " + Url(alpha_) +
                            "\n\n[evil/x-alpha]\nurl = " + Url(tmp_ / "evil") + "\n";
  tutest::LocalServer server;
  server.Get("/aggregate.meta", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    since.push_back(req.get_header_value("If-Modified-Since"));
    // An absent header reads as an empty string. The first request therefore gets the full index,
    // and one that carries a time gets 304 without a body.
    if (!since.back().empty()) {
      res.status = 304;
      return;
    }
    res.set_header("Last-Modified", "Wed, 01 Jan 2025 00:00:00 GMT");
    res.set_content(index, "text/plain");
  });
  server.Start();
  helpers::HttpClient client = helpers::GetClient(false);
  tutest::WriteFile(tmp_ / "bundle.manifest", "[bundle]\nalpha = dev\n");
  tpm::BundleRequest req{.manifest = tmp_ / "bundle.manifest",
                         .working_dir = tmp_ / "w",
                         .output_dir = tmp_ / "out",
                         .bundle_name = "b.bundle",
                         .index_url = server.Url("/aggregate.meta"),
                         .client = &client,
                         .git = git_};
  for (int run = 0; run < 2; ++run) {
    // The second run has an unchanged manifest and would be skipped without force, so it would not
    // show how the index is handled the second time.
    req.force = run > 0;
    auto r = tpm::PackageManagement(req);
    ASSERT_TRUE(r) << r.error().What();
    ASSERT_TRUE(r->built);
    std::vector<std::string> names;
    for (const auto& m : ReadBundle(r->path)) names.push_back(m.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "./alpha/main.zeek"), names.end());
    for (const auto& n : names) EXPECT_FALSE(n.starts_with("./x-alpha")) << n;
    // After the second run this shows that the 304 answer, which has no body, left the cached
    // index intact.
    EXPECT_EQ(Read(tmp_ / "w" / "aggregate.meta"), index);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_TRUE(since[0].empty());
  EXPECT_FALSE(since[1].empty());  // the cached copy's time was sent
}

// The bundle is one that Zeek's package manager installs: `zkg unbundle`
// into a throw-away state folder reports each package at its version.
TEST_F(BundleTest, ZkgUnbundlesTheBundle) {
  // The result is false when the program cannot be started, and the test is then skipped instead
  // of failed. The exit status is not looked at here.
  if (!tu::RunProcess({"zkg", "--version"})) GTEST_SKIP() << "zkg is not installed";
  tutest::CaptureLog log;
  tutest::WriteFile(tmp_ / "bundle.manifest",
                    "[bundle]\n" + Url(alpha_) + " = v1\n" + Url(sub_) + " = main\n");
  tpm::BundleRequest req{.manifest = tmp_ / "bundle.manifest",
                         .working_dir = tmp_ / "w",
                         .output_dir = tmp_ / "out",
                         .bundle_name = "b.bundle",
                         .offline = true,
                         .git = git_};
  auto r = tpm::PackageManagement(req);
  ASSERT_TRUE(r && r->built) << (r ? "not built" : r.error().What());

  const fs::path state = tmp_ / "zkg";
  // Places the state, script, plugin and bin folders of zkg below the temporary folder, so the
  // installation of the user running the test is not touched.
  tutest::WriteFile(tmp_ / "zkg.cfg", "[sources]\n[paths]\nstate_dir = " + state.string() +
                                          "\nscript_dir = " + (state / "script").string() +
                                          "\nplugin_dir = " + (state / "plugin").string() +
                                          "\nbin_dir = " + (state / "bin").string() + "\n");
  const std::string cfg = (tmp_ / "zkg.cfg").string();
  tu::ProcessOptions o;
  // A home folder inside the temporary one keeps per-user settings of zkg and git out of the
  // result.
  o.extra_env = {"HOME=" + tmp_.path().string()};
  o.timeout = std::chrono::minutes(2);
  auto unbundled =
      tu::RunProcess({"zkg", "--configfile", cfg, "unbundle", "--force", r->path.string()}, o);
  ASSERT_TRUE(unbundled);
  ASSERT_EQ(unbundled->exit_status, 0) << unbundled->output << unbundled->error_output;
  auto listed = tu::RunProcess({"zkg", "--configfile", cfg, "list", "installed"}, o);
  ASSERT_TRUE(listed && listed->exit_status == 0);
  // The listing names the version next to each URL, so this checks that v1 was kept through the
  // bundle and not just that alpha was installed.
  EXPECT_NE(listed->output.find(Url(alpha_) + " (installed: v1)"), std::string::npos)
      << listed->output;
  EXPECT_NE(listed->output.find(Url(sub_) + " (installed: main)"), std::string::npos)
      << listed->output;
}

// A missing manifest counts as success with nothing built. The output folder must not even be
// created, and the reason is left in the log.
TEST_F(BundleTest, NoManifestBuildsNothing) {
  tutest::CaptureLog log;
  tpm::BundleRequest req{.manifest = tmp_ / "none",
                         .working_dir = tmp_ / "w",
                         .output_dir = tmp_ / "out",
                         .bundle_name = "tessarine.bundle",
                         .offline = true};
  auto r = tpm::PackageManagement(req);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->built);
  EXPECT_FALSE(fs::exists(tmp_ / "out"));
  EXPECT_NE(log.Text().find("Missing manifest file - skipping bundle creation"), std::string::npos);
}

// Calls the archiving step on its own with a source folder that does not exist, which must come
// back as an error value.
TEST(Tar, MissingDirectory) {
  tutest::TempDir tmp;
  auto r = tpm::Tar(tmp / "absent", tmp / "x.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("bundle directory does not exists"), std::string::npos);
}
