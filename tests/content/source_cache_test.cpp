/*
 * Runs the global and per-policy source steps against a local HTTP server and judges them by the
 * files they leave, the lines they log and the requests the server counted. A typical test
 * publishes files, runs ProcessPolicyCache once to fill the "-sources" cache, calls
 * CleanupWorkingFiles to drop the extracted files, brings in a fault or a change, and runs again.
 * Since the cleanup leaves the cache in place, whatever the second run delivers comes from the
 * cache or from a new download. Paths are process-wide state, so each test works in its own
 * private tree.
 */
#include "content/source_cache.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/working_files.h"
#include "encryption/encryption.h"
#include "helpers/download.h"
#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/http_server.h"
#include "support/private_root.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using storage::Source;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

// A content server: files by name under /files/, answering 304 to an
// If-Modified-Since that is not older than the file, with optional
// required headers and forced statuses.
class SourceServer {
 public:
  // The default time lies an hour back, so a copy fetched during the test counts as current and
  // the next conditional request gets 304. A test that wants a second transfer has to move
  // modified past the time of the cached copy.
  struct File {
    std::string body;
    time_t modified = std::time(nullptr) - 3600;
    int status = 200;
    std::string need_header, need_value;
    std::string type = "application/octet-stream";
  };

  explicit SourceServer(const tutest::TlsFiles* tls = nullptr)
      : server_(tls ? std::make_unique<tutest::LocalServer>(*tls)
                    : std::make_unique<tutest::LocalServer>()) {
    // The order of the checks matters: a missing file, a wrong header and a forced status all win
    // over the 304 answer, so a fault set by a test shows even when the client holds a current
    // copy.
    server_->Get("/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      std::string name = req.matches[1];
      // Counted before any check, so refused and 304 answers are hits too; full_ grows only when a
      // body is sent.
      ++hits_[name];
      auto it = files_.find(name);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      const File& f = it->second;
      if (!f.need_header.empty() && req.get_header_value(f.need_header) != f.need_value) {
        res.status = 401;
        return;
      }
      if (f.status != 200) {
        res.status = f.status;
        return;
      }
      std::string ims = req.get_header_value("If-Modified-Since");
      // An unreadable date makes curl_getdate return -1, which is older than any file time used
      // here, so the full body is sent.
      if (!ims.empty() && curl_getdate(ims.c_str(), nullptr) >= f.modified) {
        res.status = 304;
        return;
      }
      ++full_[name];
      res.set_content(f.body, f.type);
    });
    server_->Start();
  }

  void Put(const std::string& name, File f) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(f);
  }
  // The reference is used outside the lock, so change a file only between runs, when no request is
  // being served. A name that was never Put throws.
  File& At(const std::string& name) { return files_.at(name); }
  // A name that was never requested reads as 0, which lets tests prove that no request was made.
  int Hits(const std::string& name) {
    std::lock_guard lock(mu_);
    return hits_[name];
  }
  int Full(const std::string& name) {
    std::lock_guard lock(mu_);
    return full_[name];
  }
  std::string Url(const std::string& name) const { return server_->Url("/files/" + name); }
  void Stop() { server_->Stop(); }

 private:
  std::unique_ptr<tutest::LocalServer> server_;
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::map<std::string, int> hits_, full_;
};

// Filename and AuthType are left unset: the cached name then comes from the URL, and the request
// carries no credentials unless a test adds them.
Source Src(std::string name, std::string url, std::string type = "suricata") {
  Source s;
  s.Name = std::move(name);
  s.URL = std::move(url);
  s.SourceType = std::move(type);
  s.AuthTokenHeader = "Authorization";
  return s;
}

// A missing folder gives the same empty list as an empty one; tests that must tell them apart use
// fs::exists. Sorting is needed because directory_iterator promises no order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The private root lasts for one whole test. Tests that loop over cases call tu::SetPaths with a
// new folder for each case, as otherwise a case would find the cache left by the one before.
class SourceCacheTest : public ::testing::Test {
 protected:
  fs::path Work(const std::string& policy, const std::string& sub) {
    return tu::GetPaths().PolicyWorkingDir(policy) / sub;
  }
  // Global copies live under the folder "all", for example all/suricata-sources for the kind
  // "suricata".
  fs::path GlobalCache(const std::string& kind) {
    return tu::GetPaths().WorkingDir() / "all" / (kind + "-sources");
  }

  tutest::PrivateRoot root_;
};

TEST_F(SourceCacheTest, RealArchiveAsGlobalSourceFeedsTwoPolicies) {
  fs::path real = fs::path(TU_SHARED_DATA) / "suricata" / "emerging-open-2024.rules.tar.gz";
  if (!fs::exists(real)) GTEST_SKIP() << "shared data not found at " << real;
  SourceServer server;
  server.Put("emerging.rules.tar.gz", {.body = ReadFile(real)});
  Source et = Src("ET Open", server.Url("emerging.rules.tar.gz"));
  et.GlobalCache = true;
  // The global step asks for its sources one kind at a time; only suricata has one here.
  auto lister = [&](std::string_view kind) -> tu::Result<std::vector<Source>> {
    if (kind == "suricata") return std::vector<Source>{et};
    return std::vector<Source>{};
  };
  // A stale copy of its own that the policy must drop.
  WriteFile(Work("p1", "suricata-sources") / "emerging.rules.tar.gz", "stale");

  tutest::CaptureLog log;
  // The second run shows that the cached archive is reused: the server is asked again but answers
  // 304.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    content::ProcessGlobalCache(lister);
    for (const char* policy : {"p1", "p2"}) {
      content::ProcessPolicyCache(policy, {et});
      auto names = Names(Work(policy, "suricata"));
      EXPECT_EQ(names.size(), 51u) << policy;
      EXPECT_TRUE(std::find(names.begin(), names.end(), "emerging-ja3.rules") != names.end());
      // A policy reads a global source straight from the global cache, so its own cache stays
      // empty and the stale copy written above is gone.
      EXPECT_TRUE(Names(Work(policy, "suricata-sources")).empty()) << policy;
      // Removes the extracted files, so the count of 51 in the next run is not met by leftovers.
      ASSERT_TRUE(content::CleanupWorkingFiles(policy));
    }
    EXPECT_EQ(server.Hits("emerging.rules.tar.gz"), run);  // one request per run
    EXPECT_EQ(server.Full("emerging.rules.tar.gz"), 1);    // one transfer in all
  }
  EXPECT_TRUE(log.Contains("Using global suricata source for ET Open"));
  EXPECT_TRUE(log.Contains("Resp Code: 304 Not Modified; Using cached " + et.URL));
  EXPECT_FALSE(log.Contains("[ERROR]")) << log.Text();
}

TEST_F(SourceCacheTest, FailedDownloadFallsBackToLastGoodCopy) {
  for (const char* mode : {"server error", "unreachable"}) {
    SCOPED_TRACE(mode);
    tutest::TempDir root;
    // A fresh tree for each mode; otherwise the second mode would start with the copy of A cached
    // by the first.
    tu::SetPaths(tu::Paths(root.path()));
    SourceServer server;
    server.Put("a.rules", {.body = "alert a\n"});
    server.Put("b.rules", {.body = "alert b\n", .status = 500});
    std::vector<Source> sources = {Src("A", server.Url("a.rules")),
                                   Src("B", server.Url("b.rules"))};

    tutest::CaptureLog log;
    content::ProcessPolicyCache("lab", sources);
    EXPECT_EQ(Names(Work("lab", "suricata")), std::vector<std::string>{"a.rules"});
    EXPECT_TRUE(log.Contains("downloading source: B\n Error: Resp Code: 500 Internal Server Error"))
        << log.Text();
    // Drops the extracted a.rules, so finding it after the next run proves that it came from the
    // cached copy.
    ASSERT_TRUE(content::CleanupWorkingFiles("lab"));

    // The next run meets a fault: A still contributes its last good copy,
    // B (never downloaded) still contributes nothing.
    if (std::string(mode) == "unreachable") {
      // No connection at all, as opposed to the 503 below, which is a complete HTTP answer with an
      // error status.
      server.Stop();
    } else {
      server.At("a.rules").status = 503;
    }
    content::ProcessPolicyCache("lab", sources);
    EXPECT_EQ(Names(Work("lab", "suricata")), std::vector<std::string>{"a.rules"});
    EXPECT_EQ(ReadFile(Work("lab", "suricata") / "a.rules"), "alert a\n");
    EXPECT_TRUE(log.Contains("[WARNING] using the last good cached copy of source A"))
        << log.Text();
    // Matched only up to "Error: ", because the rest differs between a refused connection and a
    // 503.
    EXPECT_TRUE(log.Contains("downloading source: A\n Error: ")) << log.Text();
  }
}

// A source that answers 200 with the wrong body (an error page, nothing) is
// treated as a failed download: its last good copy is used.
TEST_F(SourceCacheTest, BodyThatFailsItsCheckKeepsTheLastGoodCopy) {
  const std::string html = "<html><body>Service unavailable</body></html>";
  // Each case names the file, the bad answer that replaces it and the reason that must appear in
  // the log. The same HTML body is refused for different reasons: as an archive it is not gzip
  // data, as a plain rules file it is recognised as a page.
  struct Case {
    std::string name;
    SourceServer::File bad;
    std::string why;
  } cases[] = {
      {"et.tar.gz", {.body = html, .type = "text/html"}, "not a gzip-compressed tar archive"},
      {"et.rules", {.body = html, .type = "text/html"}, "an HTML page instead of et.rules"},
      {"et.rules", {.body = ""}, "empty body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.why);
    tutest::TempDir root;
    tu::SetPaths(tu::Paths(root.path()));
    SourceServer server;
    const bool archive = c.name.ends_with(".tar.gz");
    server.Put(c.name, {.body = archive ? tutest::TarGz({{"a.rules", "alert a\n"}}) : "alert a\n"});
    std::vector<Source> sources = {Src("Vendor", server.Url(c.name))};
    content::ProcessPolicyCache("lab", sources);
    // The exact bytes are kept to show later that the bad body never took the place of the good
    // copy.
    const std::string cached = ReadFile(Work("lab", "suricata-sources") / c.name);
    ASSERT_TRUE(content::CleanupWorkingFiles("lab"));

    SourceServer::File bad = c.bad;
    // Without the later time the server would answer 304 and the bad body would never be sent.
    bad.modified = std::time(nullptr) + 60;  // newer than the cached copy
    server.Put(c.name, bad);
    tutest::CaptureLog log;
    auto report = content::ProcessPolicyCache("lab", sources);
    // One full answer for the good body and one for the bad, so the check did see the bad one.
    EXPECT_EQ(server.Full(c.name), 2);
    EXPECT_EQ(ReadFile(Work("lab", "suricata") / (archive ? "a.rules" : c.name)), "alert a\n");
    EXPECT_EQ(ReadFile(Work("lab", "suricata-sources") / c.name), cached);
    // The rejected download leaves no temporary or second file in the cache.
    EXPECT_EQ(Names(Work("lab", "suricata-sources")), std::vector<std::string>{c.name});
    // A source served from its last good copy does not make its kind incomplete.
    EXPECT_TRUE(report.incomplete.empty());
    EXPECT_TRUE(log.Contains("[WARNING] using the last good cached copy of source Vendor"))
        << log.Text();
    EXPECT_TRUE(log.Contains(c.why)) << log.Text();
  }
}

// Writes in this process fail past `bytes` (as on a full disk) while alive.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ comes before lowering the limit, because by default that signal ends the
  // process; once ignored, the write fails with an error instead. Only the soft limit is lowered,
  // so the destructor can raise it again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Runs in the reverse order: the limit goes back first, and the signal stays ignored until then.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// Extraction that fails part-way never leaves part of a source behind: a new
// copy that cannot be extracted gives way to the previous one; with no copy
// that can be, the source adds nothing and its kind is reported incomplete.
TEST_F(SourceCacheTest, ExtractionFailingPartWayAddsNothingOfTheSource) {
  // 256 KiB unpacked is over the 64 KiB limit set below, while the archive holding it stays far
  // under it. So the download succeeds and only the extraction fails.
  const std::string big(256 * 1024, 'x');  // compresses to almost nothing
  SourceServer server;
  server.Put("small.rules", {.body = "alert s\n"});
  server.Put("v.tar.gz", {.body = tutest::TarGz({{"a.rules", "alert old\n"}})});
  std::vector<Source> sources = {Src("Small", server.Url("small.rules")),
                                 Src("Vendor", server.Url("v.tar.gz"))};
  content::ProcessPolicyCache("lab", sources);
  ASSERT_TRUE(content::CleanupWorkingFiles("lab"));

  // A new archive whose extraction meets a full disk: the previous copy is
  // used and put back, so that the next run downloads the new one again.
  const std::string old_archive = ReadFile(Work("lab", "suricata-sources") / "v.tar.gz");
  // a.rules comes first and fits, then b.rules hits the limit, so the failure strikes after one
  // file was already written. The time a minute ahead makes the server send the archive instead of
  // 304.
  server.Put("v.tar.gz", {.body = tutest::TarGz({{"a.rules", "alert new\n"}, {"b.rules", big}}),
                          .modified = std::time(nullptr) + 60});
  {
    tutest::CaptureLog log;
    // Kept in this block, so the limit is lifted before the next runs.
    FileSizeLimit full(64 * 1024);
    auto report = content::ProcessPolicyCache("lab", sources);
    EXPECT_TRUE(report.incomplete.empty());
    EXPECT_EQ(Names(Work("lab", "suricata")), (std::vector<std::string>{"a.rules", "small.rules"}));
    // The old text shows that the new a.rules, extracted before the failure, was taken back.
    EXPECT_EQ(ReadFile(Work("lab", "suricata") / "a.rules"), "alert old\n");
    EXPECT_EQ(ReadFile(Work("lab", "suricata-sources") / "v.tar.gz"), old_archive);
    EXPECT_TRUE(log.Contains("extracting rules: source Vendor, using its last good cached copy:"))
        << log.Text();
  }
  ASSERT_TRUE(content::CleanupWorkingFiles("lab"));

  // The next run gets the new archive whole; the run after reuses it (304)
  // but meets a full disk: nothing of it lands, and the kind is incomplete.
  server.At("v.tar.gz").modified = std::time(nullptr) - 1;
  // Sets the cached copy an hour back, so the archive, now dated one second ago, counts as newer
  // and is sent in full. The copy fetched then is newer than that date, so the run after it gets
  // 304. The earlier date, a minute ahead, would have forced another transfer.
  fs::last_write_time(Work("lab", "suricata-sources") / "v.tar.gz",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  content::ProcessPolicyCache("lab", sources);
  // Without the limit the large member arrives whole, so the failure below is due to the limit and
  // not to the archive.
  EXPECT_EQ(ReadFile(Work("lab", "suricata") / "b.rules"), big);
  ASSERT_TRUE(content::CleanupWorkingFiles("lab"));
  tutest::CaptureLog log;
  // Stays in force to the end of the test; the checks that follow only read files.
  FileSizeLimit full(64 * 1024);
  auto report = content::ProcessPolicyCache("lab", sources);
  // The old archive, the new one whose extraction failed, and the new one again; the fourth run
  // added none.
  EXPECT_EQ(server.Full("v.tar.gz"), 3);
  // The other source of the same kind still delivers its file, since a failed source drops only
  // its own.
  EXPECT_EQ(Names(Work("lab", "suricata")), std::vector<std::string>{"small.rules"});
  // Fatal, because at() below throws when the key is missing.
  ASSERT_EQ(report.incomplete.count("suricata"), 1u);
  EXPECT_TRUE(report.incomplete.at("suricata").starts_with("source Vendor: ungzipping "))
      << report.incomplete.at("suricata");
  EXPECT_TRUE(log.Contains("[ERROR] extracting rules: source Vendor contributes nothing this run:"))
      << log.Text();
  // A local fault keeps the cached copy for the next run.
  EXPECT_TRUE(fs::exists(Work("lab", "suricata-sources") / "v.tar.gz"));
}

TEST_F(SourceCacheTest, SameFileFromTwoSourcesLaterWinsWithAWarning) {
  SourceServer server;
  // The member's folder is dropped on extraction, so rules/emerging-dns.rules lands as
  // emerging-dns.rules and meets the plain file of the second source.
  server.Put("vendor.tar.gz", {.body = tutest::TarGz({{"rules/emerging-dns.rules", "vendor\n"}})});
  server.Put("emerging-dns.rules", {.body = "local override\n"});
  tutest::CaptureLog log;
  // The order of this list decides the winner: Override comes second, so its file stays.
  content::ProcessPolicyCache("lab", {Src("Vendor", server.Url("vendor.tar.gz")),
                                      Src("Override", server.Url("emerging-dns.rules"))});
  EXPECT_EQ(ReadFile(Work("lab", "suricata") / "emerging-dns.rules"), "local override\n");
  EXPECT_TRUE(
      log.Contains("[WARNING] suricata file emerging-dns.rules of source Override "
                   "replaces the one of source Vendor"))
      << log.Text();
}

TEST_F(SourceCacheTest, CacheKeepsConfiguredNamesAndPrunesTheRest) {
  SourceServer server;
  server.Put("dl", {.body = tutest::TarGz({{"rules/r1.rules", "r1\n"}})});
  server.Put("x.rules", {.body = "x\n"});
  // The URL ends in "dl", which says nothing about the format; Filename gives the cached copy its
  // name and its archive suffix.
  Source named = Src("Named", server.Url("dl?download=1"));
  named.Filename = "et.tar.gz";
  // No Filename here: the name is taken from the URL without its query, giving x.rules.
  Source queried = Src("Queried", server.Url("x.rules?download=1"));
  fs::path cache = Work("lab", "suricata-sources");
  // One file of no configured source, one backup and one partial download. Only the backup
  // survives while the policy still has a suricata source.
  for (const char* stale : {"old.rules", "old.rules.bak", ".x.rules.part-1234"})
    WriteFile(cache / stale, "x");

  // The working folder is not cleaned between the runs, so the second one must also cope with
  // files that are already there.
  for (int run = 1; run <= 2; ++run) {
    content::ProcessPolicyCache("lab", {named, queried});
    EXPECT_EQ(Names(cache), (std::vector<std::string>{"et.tar.gz", "old.rules.bak", "x.rules"}));
    EXPECT_EQ(Names(Work("lab", "suricata")), (std::vector<std::string>{"r1.rules", "x.rules"}));
  }
  // The second run asked again and got 304 for both: the cached copies
  // survived pruning.
  EXPECT_EQ(server.Hits("dl"), 2);
  EXPECT_EQ(server.Full("dl"), 1);
  EXPECT_EQ(server.Hits("x.rules"), 2);
  EXPECT_EQ(server.Full("x.rules"), 1);

  // Without any suricata source the cache empties, backups included.
  content::ProcessPolicyCache("lab", {Src("Intel", server.Url("feed.intel"), "intel")});
  EXPECT_TRUE(Names(cache).empty());
}

TEST_F(SourceCacheTest, GlobalCopyOnlyForGlobalSources) {
  SourceServer server;
  server.Put("shared.rules", {.body = "from the policy's own server\n"});
  // Placed by hand, with a text unlike the server's, so the content of the result tells which of
  // the two was used.
  WriteFile(GlobalCache("suricata") / "shared.rules", "from the global cache\n");
  Source own = Src("Own", server.Url("shared.rules"));
  // Differs from own only in the flag, so the flag alone explains the different result.
  Source global = own;
  global.GlobalCache = true;

  content::ProcessPolicyCache("p-own", {own});
  content::ProcessPolicyCache("p-global", {global});
  EXPECT_EQ(ReadFile(Work("p-own", "suricata") / "shared.rules"), "from the policy's own server\n");
  EXPECT_EQ(ReadFile(Work("p-global", "suricata") / "shared.rules"), "from the global cache\n");
  // The one request is from p-own; the policy with the global source asks the server nothing.
  EXPECT_EQ(server.Hits("shared.rules"), 1);
}

TEST_F(SourceCacheTest, AuthenticatedSources) {
  fs::create_directories(tu::GetPaths().VarDir());  // home of the master key
  auto enc = encryption::Encrypt("pa55");
  ASSERT_TRUE(enc) << enc.error().What();

  SourceServer server;
  server.Put("token.rules",
             {.body = "t\n", .need_header = "X-Token", .need_value = "tok-SECRET-1"});
  for (const char* n : {"basic.rules", "hooked.rules", "badhex.rules", "digest.rules"})
    server.Put(n,
               {.body = "b\n", .need_header = "Authorization", .need_value = "Basic dXNlcjpwYTU1"});

  Source token = Src("Token", server.Url("token.rules"));
  token.AuthType = "token";
  token.AuthToken = "tok-SECRET-1";
  token.AuthTokenHeader = "X-Token";
  Source basic = Src("Basic", server.Url("basic.rules"));
  basic.AuthType = "basic";
  basic.AuthUsername = "user";
  // The field holds the encrypted password as hex text, so reading it takes two steps, decoding
  // and decrypting; bad_hex below fails at the first.
  basic.AuthEncPass = encryption::HexEncode(*enc);
  // A copy of the working source with another file and a broken password field, so nothing else
  // can be the cause of its failure.
  Source bad_hex = basic;
  bad_hex.Name = "BadHex";
  bad_hex.URL = server.Url("badhex.rules");
  bad_hex.AuthEncPass = "zz-not-hex";
  Source digest = Src("Digest", server.Url("digest.rules"));
  digest.AuthType = "digest";

  // Debug output has to be on: the masked token is looked for in those lines, and without them the
  // checks for absent secrets would prove little.
  tutest::CaptureLog log(/*verbose=*/false, /*debug=*/true);
  content::ProcessPolicyCache("lab", {token, basic, bad_hex, digest});
  EXPECT_EQ(Names(Work("lab", "suricata")),
            (std::vector<std::string>{"basic.rules", "token.rules"}));
  EXPECT_TRUE(log.Contains("decrypting source file password for BadHex:")) << log.Text();
  // The password is read before the request is made, so a failure there means that the server is
  // never contacted.
  EXPECT_EQ(server.Hits("badhex.rules"), 0);
  EXPECT_EQ(server.Hits("digest.rules"), 0);  // an unknown kind asks nothing
  // Debug lines show the sources, never their secrets.
  EXPECT_TRUE(log.Contains("AuthToken:***"));
  EXPECT_FALSE(log.Contains("tok-SECRET-1")) << log.Text();
  EXPECT_FALSE(log.Contains(basic.AuthEncPass));

  // A caller-supplied password resolver replaces the master key.
  Source hooked = basic;
  hooked.Name = "Hooked";
  hooked.URL = server.Url("hooked.rules");
  // Not valid hex, so the usual way through the master key could not work; success proves that the
  // resolver was used.
  hooked.AuthEncPass = "opaque";
  content::SourceCacheOptions opts;
  // Receives the source with its password field untouched and returns the plain password. The
  // check inside turns any other value into a failed download.
  opts.resolve_password = [](const Source& s) -> tu::Result<std::string> {
    if (s.AuthEncPass != "opaque") return tu::Fail("unexpected");
    return std::string("pa55");
  };
  content::ProcessPolicyCache("hooked", {hooked}, opts);
  EXPECT_EQ(Names(Work("hooked", "suricata")), std::vector<std::string>{"hooked.rules"});
}

// A master key that cannot give the password back fails the download like
// any other failure: the source keeps its last good copy and the error names
// the source and the key file.
TEST_F(SourceCacheTest, DamagedMasterKeyKeepsTheLastGoodCopy) {
  // Each damage acts on the key file after a good first run. The last one adds just a line end,
  // which shows that the file must match exactly and is not trimmed.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"missing", [](const fs::path& key) { fs::remove(key); }},
      {"truncated", [](const fs::path& key) { WriteFile(key, ReadFile(key).substr(0, 40)); }},
      {"not hex", [](const fs::path& key) { WriteFile(key, std::string(64, 'g')); }},
      {"with a line end", [](const fs::path& key) { WriteFile(key, ReadFile(key) + "\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tutest::TempDir root;
    tu::SetPaths(tu::Paths(root.path()));
    fs::create_directories(tu::GetPaths().VarDir());
    auto enc = encryption::Encrypt("pa55");
    ASSERT_TRUE(enc) << enc.error().What();
    SourceServer server;
    server.Put("basic.rules", {.body = "alert good\n",
                               .need_header = "Authorization",
                               .need_value = "Basic dXNlcjpwYTU1"});
    Source basic = Src("Basic", server.Url("basic.rules"));
    basic.AuthType = "basic";
    basic.AuthUsername = "user";
    basic.AuthEncPass = encryption::HexEncode(*enc);
    // Fills the cache while the key is still whole; the second run has this copy to fall back on.
    content::ProcessPolicyCache("lab", {basic});
    ASSERT_TRUE(content::CleanupWorkingFiles("lab"));

    c.damage(tu::GetPaths().MasterKeyFile());
    tutest::CaptureLog log;
    content::ProcessPolicyCache("lab", {basic});
    EXPECT_EQ(ReadFile(Work("lab", "suricata") / "basic.rules"), "alert good\n");
    EXPECT_TRUE(log.Contains("[ERROR] decrypting source file password for Basic:")) << log.Text();
    EXPECT_TRUE(log.Contains("(master key file " + tu::GetPaths().MasterKeyFile().string() + ")"))
        << log.Text();
    EXPECT_TRUE(log.Contains("[WARNING] using the last good cached copy of source Basic"));
    // Only the first run reached the server; the second failed on the password before sending
    // anything.
    EXPECT_EQ(server.Hits("basic.rules"), 1);
  }
}

TEST_F(SourceCacheTest, InputArchiveGivesOnlyRuleMembers) {
  SourceServer server;
  server.Put("in.tar.gz",
             {.body = tutest::TarGz(
                  {{"a.rules", "a\n"}, {"b.yar", "b\n"}, {"hosts.tsv", "#fields\tx\n"}})});
  content::ProcessPolicyCache("lab", {Src("In", server.Url("in.tar.gz"), "input")});
  // hosts.tsv is left out of the working folder, though the cached archive keeps all three
  // members.
  EXPECT_EQ(Names(Work("lab", "input")), (std::vector<std::string>{"a.rules", "b.yar"}));
  EXPECT_EQ(Names(Work("lab", "input-sources")), std::vector<std::string>{"in.tar.gz"});
}

TEST_F(SourceCacheTest, IgnoreTlsSwitchesVerificationOffPerSource) {
  tutest::TempDir certs;
  tutest::TlsFiles tls(certs.path());
  SourceServer server(&tls);
  server.Put("self.rules", {.body = "s\n"});
  server.Put("strict.rules", {.body = "s\n"});
  // Both sources use the same server and certificate, so only IgnoreTLS can make the difference.
  Source lax = Src("Self", server.Url("self.rules"));
  lax.IgnoreTLS = true;
  Source strict = Src("Strict", server.Url("strict.rules"));

  tutest::CaptureLog log;
  content::ProcessPolicyCache("lab", {lax, strict});
  EXPECT_EQ(Names(Work("lab", "suricata")), std::vector<std::string>{"self.rules"});
  EXPECT_TRUE(log.Contains("[WARNING] **** Not validating TLS certificate for source: Self"));
  // The message has no response code, because the connection fails before any HTTP answer.
  EXPECT_TRUE(log.Contains("downloading source: Strict\n Error: downloading file: ")) << log.Text();
}

TEST_F(SourceCacheTest, GlobalStepPerKind) {
  SourceServer server;
  server.Put("feed.intel", {.body = "#fields\tindicator\n"});
  // The suricata list is read without error and is empty, so this file must be pruned; the yara
  // list below cannot be read, so its file must stay.
  WriteFile(GlobalCache("suricata") / "old.tar.gz", "old");
  WriteFile(GlobalCache("yara") / "keep.yar", "rule k {}\n");
  Source intel = Src("Feed", server.Url("feed.intel"), "intel");
  intel.GlobalCache = true;
  auto lister = [&](std::string_view kind) -> tu::Result<std::vector<Source>> {
    if (kind == "intel") return std::vector<Source>{intel};
    if (kind == "yara") return tu::Fail("database is locked");
    return std::vector<Source>{};
  };
  tutest::CaptureLog log(/*verbose=*/true);
  content::ProcessGlobalCache(lister);
  EXPECT_TRUE(Names(GlobalCache("suricata")).empty());
  EXPECT_EQ(Names(GlobalCache("intel")), std::vector<std::string>{"feed.intel"});
  // A list that could not be read prunes nothing.
  EXPECT_EQ(Names(GlobalCache("yara")), std::vector<std::string>{"keep.yar"});
  EXPECT_TRUE(log.Contains("No global suricata sources configured"));
  // The two spaces stand around the empty Filename of this source.
  EXPECT_TRUE(log.Contains("source filename:  for " + intel.URL));
  EXPECT_TRUE(log.Contains("listing global sources: database is locked"));
  // Nothing reaches working folders in the global step.
  EXPECT_FALSE(fs::exists(tu::GetPaths().PolicyWorkingDir("all") / "intel"));
}

TEST(DownloadTimeoutsOf, EachSettingReachesTheClient) {
  // Every value is different, so a mix-up shows: with the first two swapped,
  // transport_dialer_seconds would be 3 and not 2.
  storage::DownloadTimeoutSettings s;
  s.TransportDialerSec = 2;
  s.TLSHandshakeSec = 3;
  s.IdleConnSec = 4;
  s.ExpectContinueSec = 6;
  s.HTTPSec = 7;
  helpers::DownloadTimeouts got = content::DownloadTimeoutsOf(s);
  EXPECT_EQ(got.transport_dialer_seconds, 2);
  EXPECT_EQ(got.tls_handshake_seconds, 3);
  EXPECT_EQ(got.idle_conn_seconds, 4);
  EXPECT_EQ(got.expect_continue_seconds, 6);
  EXPECT_EQ(got.http_seconds, 7);
}

// The time-outs travel with the options of the call: a download given a
// one-second limit gives up on a server that never answers.
TEST(DownloadTimeoutsOf, TheOptionsTimeOutsBoundTheDownload) {
  tutest::TempDir dir;
  tutest::SilentServer silent;
  content::SourceCacheOptions options;
  options.timeouts.http_seconds = 1;
  const auto start = std::chrono::steady_clock::now();
  auto got = content::Download({}, silent.Url("/x.rules"), dir.path() / "x.rules", "", options);
  EXPECT_EQ(got.what, content::Fetch::DownloadFailed);
  // Ten seconds leave room for a slow machine, yet still catch a download that ignores the
  // one-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(dir.path() / "x.rules"));
}

TEST_F(SourceCacheTest, UnsafePolicyNameTouchesNothing) {
  SourceServer server;
  server.Put("a.rules", {.body = "a\n"});
  tutest::CaptureLog log;
  // The name is refused before any folder is made or any request sent, so even the var folder must
  // not exist afterwards.
  content::ProcessPolicyCache("../escape", {Src("A", server.Url("a.rules"))});
  EXPECT_FALSE(fs::exists(tu::GetPaths().VarDir()));
  EXPECT_EQ(server.Hits("a.rules"), 0);
  EXPECT_TRUE(log.Contains("invalid policy name")) << log.Text();
}

}  // namespace
