/*
 * Runs the download helpers against local HTTP and HTTPS servers and file URLs, and checks the
 * cached file, the log and the errors. PreProcessFile turns a URL into a cache path and an
 * If-Modified-Since value, which DownloadFile then uses; its result is true when the cached copy
 * was kept and false when a new body was stored. The fixture's server offers one path per kind of
 * answer. A failed download must leave the cached file as it was, with no temporary file beside
 * it. The last tests cover HttpClient's retries, forms and tracing, and the URL helpers.
 */
#include "helpers/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "helpers/version.h"
#include "support/capture_log.h"
#include "support/http_server.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::TempDir;
using tutest::WriteFile;

namespace {

constexpr char kBody[] = "alert ip any any -> any any (msg:\"x\"; sid:1;)\n";

// Nanoseconds are compared too, so a rewrite within the same second is still noticed.
struct Mtime {
  int64_t sec = 0, nsec = 0;
  bool operator==(const Mtime&) const = default;
};
Mtime MtimeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Names in a folder other than the given cached file (temporary leftovers).
std::vector<std::string> Others(const fs::path& dir, const std::string& keep) {
  // An empty result means that a download left no temporary file next to the cached one.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

// A source server with the answers a rule source can give.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/rules/et.rules", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_;
      last_ims_ = req.get_header_value("If-Modified-Since");
      last_agent_ = req.get_header_value("User-Agent");
      // Any If-Modified-Since value gets a 304, whatever its date and whatever body_ holds. The
      // test thus depends on the client sending the header, not on the server comparing times.
      if (!last_ims_.empty()) {
        res.status = 304;
        return;
      }
      res.set_header("Last-Modified", "Wed, 05 Mar 2025 14:07:09 GMT");
      res.set_content(body_, "text/plain");
    });
    // The code comes from the path, so "/status/404" answers 404. The body is there to show that
    // an error page does not end up in the cache.
    server_.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("error page", "text/plain");
    });
    server_.Get("/remote-cache", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Cache", "HIT");
      res.set_content(kBody, "text/plain");
    });
    server_.Get("/token", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-Api-Token") != "t0ken-s3cret") {
        res.status = 401;
        return;
      }
      // A marker text that the trace test searches for, to prove that downloaded bodies stay out
      // of the trace.
      res.set_content("BODY-NOT-TRACED", "text/plain");
    });
    server_.Get("/basic", [](const httplib::Request& req, httplib::Response& res) {
      // "user:pa55" in base64.
      if (req.get_header_value("Authorization") != "Basic dXNlcjpwYTU1") {
        res.status = 401;
        return;
      }
      res.set_content(kBody, "text/plain");
    });
    server_.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Announces 1000 bytes, sends 500, then drops the connection.
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 std::string half(500, 'x');
                                 sink.write(half.data(), half.size());
                                 return false;
                               });
    });
    server_.Get("/served", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(served_body_, served_type_);
    });
    // Started after the handlers are registered, so the first request already finds its path.
    server_.Start();
  }

  // What "/served" answers with status 200.
  void Serve(std::string body, std::string type) {
    // The server answers on its own threads, so body and type change together under the lock that
    // the "/served" handler takes.
    std::lock_guard lock(mu_);
    served_body_ = std::move(body);
    served_type_ = std::move(type);
  }

  // Makes a new client per call, so no connection or setting carries over between requests. Empty
  // ims, token, user and pass stand for a plain request.
  tu::Result<bool> Fetch(const std::string& path, const fs::path& local,
                         const std::string& ims = "", const std::string& token = "",
                         const std::string& user = "", const std::string& pass = "") {
    auto client = helpers::GetClient(false);
    return helpers::DownloadFile(client, server_.Url(path), local, ims,
                                 {"X-Api-Token", token, user, pass});
  }

  TempDir dir_;
  tutest::LocalServer server_;
  std::mutex mu_;
  int hits_ = 0;
  std::string last_ims_, last_agent_;
  std::string body_ = kBody;
  std::string served_body_, served_type_;
};

TEST_F(DownloadTest, DownloadThenNotModifiedKeepsCachedFile) {
  tutest::CaptureLog log(/*verbose=*/true);
  auto pre = helpers::PreProcessFile(server_.Url("/rules/et.rules"), dir_ / "cache", "");
  ASSERT_TRUE(pre) << pre.error().What();
  EXPECT_EQ(pre->file_name, "et.rules");
  EXPECT_EQ(pre->local_path, dir_ / "cache" / "et.rules");
  // Nothing is cached yet, so there is no time to send and the first request is unconditional.
  EXPECT_EQ(pre->if_modified_since, "");

  auto first = Fetch("/rules/et.rules", pre->local_path);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_FALSE(*first);
  EXPECT_EQ(ReadFile(pre->local_path), kBody);
  EXPECT_EQ(last_agent_, helpers::UserAgent());
  EXPECT_TRUE(log.Contains("[INFO] Downloaded: " + server_.Url("/rules/et.rules")));
  EXPECT_TRUE(log.Contains("Last-Modified: Wed, 05 Mar 2025 14:07:09 GMT"));

  // The cached file's own time goes back as If-Modified-Since.
  auto again = helpers::PreProcessFile(server_.Url("/rules/et.rules"), dir_ / "cache", "");
  ASSERT_TRUE(again);
  struct stat st {};
  ::stat(pre->local_path.c_str(), &st);
  char want[64];
  // HTTP dates are in GMT, hence gmtime and not localtime. The result looks like "Wed, 05 Mar 2025
  // 14:07:09 GMT", 29 characters, which fits the buffer.
  std::strftime(want, sizeof(want), "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&st.st_mtim.tv_sec));
  EXPECT_EQ(again->if_modified_since, want);

  // The server's text now differs from the cached one, so finding kBody in the file afterwards
  // proves that nothing was stored.
  body_ = "changed on the server\n";
  Mtime before = MtimeOf(pre->local_path);
  auto second = Fetch("/rules/et.rules", pre->local_path, again->if_modified_since);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_TRUE(*second);
  EXPECT_EQ(last_ims_, again->if_modified_since);
  EXPECT_EQ(ReadFile(pre->local_path), kBody);
  // The time has to survive as well, because it is what the next request sends as
  // If-Modified-Since.
  EXPECT_EQ(MtimeOf(pre->local_path), before);
  EXPECT_TRUE(
      log.Contains("Resp Code: 304 Not Modified; Using cached " + server_.Url("/rules/et.rules")));
  EXPECT_TRUE(Others(dir_ / "cache", "et.rules").empty());
}

TEST_F(DownloadTest, FailedAnswersLeaveCachedFileInPlace) {
  // 206 is a success code in HTTP but is refused here, as it announces only part of a file. "/cut"
  // fails in transport, so its error names the request instead of a response code.
  struct Case {
    std::string path;
    std::string error_prefix;
  } cases[] = {
      {"/status/404", "Resp Code: 404 Not Found"},
      {"/status/500", "Resp Code: 500 Internal Server Error"},
      {"/status/206", "Resp Code: 206 Partial Content"},
      {"/cut", "downloading file: GET \"" + server_.Url("/cut") + "\": "},
  };
  fs::path local = dir_ / "et.rules";
  for (const auto& c : cases) {
    // Rewritten for each case, so the content and time compared below belong to this round.
    WriteFile(local, "previous good copy\n");
    Mtime before = MtimeOf(local);
    auto r = Fetch(c.path, local);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().What().starts_with(c.error_prefix)) << r.error().What();
    EXPECT_EQ(ReadFile(local), "previous good copy\n") << c.path;
    EXPECT_EQ(MtimeOf(local), before) << c.path;
    EXPECT_TRUE(Others(dir_.path(), "et.rules").empty()) << c.path;
  }
}

// A 200 answer whose body is not what the cached file should hold is a
// failed download: the body is discarded and the last good copy stays.
TEST_F(DownloadTest, BodiesThatFailTheirCheckNeverReplaceTheCachedFile) {
  const std::string html = "<!DOCTYPE html>\n<html><body>Rate limit exceeded</body></html>\n";
  std::string good_tgz = tutest::TarGz({{"rules/a.rules", kBody}});
  // The checks follow the ending of the cached name. "maintenance" is refused for its HTML type
  // alone, while the next body is recognised by its markup despite a neutral type and leading
  // white space. The explicit length 5 keeps the zero byte in "ab\0cd", which would otherwise end
  // the string after "ab". The archive short of its last 30 bytes still begins like a good one, so
  // looking at the first bytes is not enough.
  struct Case {
    std::string cached_name, body, type, error;
  } cases[] = {
      {"et.rules", "", "text/plain", "checking downloaded body: empty body"},
      {"et.rules", "maintenance", "text/html; charset=utf-8", "an HTML page instead of et.rules"},
      {"et.rules", "\n  " + html, "application/octet-stream", "an HTML page instead of et.rules"},
      {"feed.intel", std::string("ab\0cd", 5), "text/plain", "not text"},
      {"et.tar.gz", html, "text/html", "not a gzip-compressed tar archive: gzip: invalid header"},
      {"et.tar.gz", good_tgz.substr(0, good_tgz.size() - 30), "application/gzip",
       "not a gzip-compressed tar archive"},
      {"et.zip", "PK\3\4 not really a zip", "application/zip", "not a zip archive"},
      {"feed.gz", "plain text, not gzip", "application/gzip", "not gzip data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cached_name + " / " + c.type);
    Serve(c.body, c.type);
    TempDir dir;
    fs::path local = dir / c.cached_name;
    WriteFile(local, "previous copy\n");
    auto r = Fetch("/served", local);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find(c.error), std::string::npos) << r.error().What();
    EXPECT_EQ(ReadFile(local), "previous copy\n");
    EXPECT_TRUE(Others(dir.path(), c.cached_name).empty());
  }
  // The same checks pass what a source should deliver.
  for (const auto& [name, body] :
       {std::pair<std::string, std::string>{"et.rules", kBody}, {"et.tar.gz", good_tgz}}) {
    // The neutral type shows that a good body passes without a matching Content-Type.
    Serve(body, "application/octet-stream");
    auto r = Fetch("/served", dir_ / name);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(ReadFile(dir_ / name), body);
  }
}

TEST_F(DownloadTest, RemoteCacheHitIsNamed) {
  tutest::CaptureLog log;
  // The handler marks its answer with "X-Cache: HIT", which is what the log line reports.
  ASSERT_TRUE(Fetch("/remote-cache", dir_ / "x.rules"));
  EXPECT_TRUE(log.Contains("Downloaded from a remote cache: " + server_.Url("/remote-cache")));
}

TEST_F(DownloadTest, TokenAndBasicAuthentication) {
  // The server answers 401 whenever the expected header is missing or differs. The error is
  // compared as a whole, so it cannot contain the token or password either.
  struct Case {
    std::string path, token, user, pass;
    bool ok;
  } cases[] = {
      {"/token", "t0ken-s3cret", "", "", true},
      {"/token", "wrong", "", "", false},
      {"/token", "", "", "", false},
      {"/basic", "", "user", "pa55", true},
      {"/basic", "", "user", "", false},  // basic needs both parts
      {"/basic", "", "user", "bad", false},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.path, dir_ / "auth.rules", "", c.token, c.user, c.pass);
    if (c.ok) {
      EXPECT_TRUE(r) << c.path << " " << r.error().What();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().What(), "Resp Code: 401 Unauthorized");
    }
  }
}

TEST_F(DownloadTest, TraceHidesCredentialsAndDownloadBodies) {
  std::string trace;
  helpers::ClientOptions opts;
  opts.debug = true;
  // The callback appends to a local string by reference, so trace is declared before the client
  // and outlives it.
  opts.trace = [&trace](std::string_view line) { trace += line; };
  helpers::HttpClient client(opts);
  ASSERT_TRUE(helpers::DownloadFile(client, server_.Url("/token"), dir_ / "t", "",
                                    {"X-Api-Token", "t0ken-s3cret", "", ""}));
  ASSERT_TRUE(helpers::DownloadFile(client, server_.Url("/basic"), dir_ / "b", "",
                                    {"", "", "user", "pa55"}));
  // These lines must be present first: on an empty trace the searches for secrets below would pass
  // without proving anything.
  EXPECT_NE(trace.find("GET /token"), std::string::npos) << trace;
  EXPECT_NE(trace.find("X-Api-Token: ***"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Authorization: ***"), std::string::npos) << trace;
  // The basic credentials are searched for in both forms, as the plain password and as the base64
  // text sent in the header.
  for (const char* secret : {"t0ken-s3cret", "dXNlcjpwYTU1", "pa55", "BODY-NOT-TRACED"})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
  // Bodies are traced again once the download is over.
  EXPECT_TRUE(client.Options().trace_bodies);
}

TEST_F(DownloadTest, NeverAnsweringServerTimesOut) {
  tutest::SilentServer silent;
  helpers::DownloadTimeouts quick;
  // One second keeps the test short, and the limit of ten below leaves room for a slow machine.
  quick.http_seconds = 1;
  auto client = helpers::GetClient(false, quick);
  // steady_clock is not moved by changes to the system time, so the measured span is reliable.
  auto start = std::chrono::steady_clock::now();
  auto r = helpers::DownloadFile(client, silent.Url("/x.rules"), dir_ / "x.rules", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("downloading file: ")) << r.error().What();
  EXPECT_EQ(r.error().Kind(), tu::ErrorKind::Network);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(dir_ / "x.rules"));
}

TEST_F(DownloadTest, LoopbackIsNeverProxied) {
  const char* old = std::getenv("http_proxy");
  // Copied because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);  // nothing listens there
  // Fetch creates its client after the variable is set, so the client has the chance to see it. A
  // request sent through that proxy would fail, which makes success the proof that it went direct.
  auto r = Fetch("/remote-cache", dir_ / "p.rules");
  if (old) {
    ::setenv("http_proxy", saved.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  EXPECT_TRUE(r) << r.error().What();
}

// Three clients meet the same server: the default one must refuse its certificate, one with
// verification switched off accepts it, and one that is given the certificate as its authority
// accepts it with verification left on.
TEST(HttpsDownload, CertificateVerificationAndItsSwitch) {
  TempDir dir;
  tutest::TlsFiles tls(dir.path());
  tutest::LocalServer server(tls);
  server.Get("/s.rules", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBody, "text/plain");
  });
  server.Start();

  auto verifying = helpers::GetClient(false);
  auto refused = helpers::DownloadFile(verifying, server.Url("/s.rules"), dir / "s.rules", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().What().starts_with("downloading file: ")) << refused.error().What();

  auto lenient = helpers::GetClient(false);
  lenient.SetVerifyTLS(false);
  ASSERT_TRUE(helpers::DownloadFile(lenient, server.Url("/s.rules"), dir / "s.rules", ""));
  EXPECT_EQ(ReadFile(dir / "s.rules"), kBody);

  // With the certificate as a trusted authority, verification passes.
  helpers::ClientOptions opts;
  opts.ca_file = tls.cert();
  helpers::HttpClient trusting(opts);
  auto r = trusting.Do({.url = server.Url("/s.rules")});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->status, 200);
}

TEST(FileUrlDownload, CachesByFileTime) {
  TempDir dir;
  WriteFile(dir / "mirror" / "local.rules", kBody);
  std::string url = "file://" + (dir / "mirror" / "local.rules").string();
  auto client = helpers::GetClient(false);

  auto pre = helpers::PreProcessFile(url, dir / "cache", "");
  ASSERT_TRUE(pre) << pre.error().What();
  EXPECT_EQ(pre->file_name, "local.rules");
  // The copy does not exist yet, so the file is fetched and the result is false. The second round
  // sends the time of that copy and gets true.
  ASSERT_EQ(helpers::DownloadFile(client, url, pre->local_path, pre->if_modified_since), false);
  EXPECT_EQ(ReadFile(pre->local_path), kBody);

  pre = helpers::PreProcessFile(url, dir / "cache", "");
  ASSERT_EQ(helpers::DownloadFile(client, url, pre->local_path, pre->if_modified_since), true);

  // A newer mirror file is fetched again.
  WriteFile(dir / "mirror" / "local.rules", "newer\n");
  // UTIME_OMIT leaves the access time alone. The modification time is set 120 seconds ahead, so it
  // is later than the cached one even when compared in whole seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 120, 0}};
  ::utimensat(AT_FDCWD, (dir / "mirror" / "local.rules").c_str(), times, 0);
  ASSERT_EQ(helpers::DownloadFile(client, url, pre->local_path, pre->if_modified_since), false);
  EXPECT_EQ(ReadFile(pre->local_path), "newer\n");

  auto missing = helpers::DownloadFile(client, "file://" + (dir / "none").string(), dir / "n", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("downloading file: "));
}

TEST(PreProcessFile, NamesAndFolders) {
  TempDir dir;
  // A given name wins over the one in the URL. Without it the last path element is used, after
  // dropping the query, decoding "%20" to a space and ignoring a trailing slash.
  struct Case {
    std::string url, name, file_name;
  } cases[] = {
      {"https://example.com/dl/emerging.rules.tar.gz", "", "emerging.rules.tar.gz"},
      {"https://example.com/dl/et.tar.gz?download=1", "", "et.tar.gz"},
      {"https://example.com/dl/et.tar.gz?download=1", "et-open.tar.gz", "et-open.tar.gz"},
      {"https://example.com/a%20b.rules", "", "a b.rules"},
      {"https://example.com/dir/", "", "dir"},
  };
  for (const auto& c : cases) {
    auto r = helpers::PreProcessFile(c.url, dir / "cache", c.name);
    ASSERT_TRUE(r) << c.url << ": " << r.error().What();
    EXPECT_EQ(r->file_name, c.file_name) << c.url;
    EXPECT_EQ(r->local_path, dir / "cache" / c.file_name);
  }
  struct stat st {};
  ::stat((dir / "cache").c_str(), &st);
  // The set-group-ID bit makes new files in the folder take over its group, and the check below it
  // makes sure that other users have no access.
  EXPECT_TRUE(st.st_mode & S_ISGID);
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // Names that would leave the cache folder, and URLs that do not parse.
  struct Bad {
    // "%2e%2e" decodes to "..", so the name must be checked after decoding. The first URL has no
    // last element to use as a name, and the last one lacks the closing bracket of its IPv6
    // address.
    std::string url, name, prefix;
  } bads[] = {
      {"https://example.com/", "", "invalid URL format: "},
      {"https://example.com/%2e%2e", "", "invalid URL format: "},
      {"https://example.com/x.rules", "../x.rules", "invalid file name"},
      {"http://[::1", "", "invalid URL format: "},
  };
  for (const auto& b : bads) {
    auto r = helpers::PreProcessFile(b.url, dir / "cache", b.name);
    ASSERT_FALSE(r) << b.url;
    EXPECT_TRUE(r.error().What().starts_with(b.prefix)) << r.error().What();
  }
  // A regular file stands where a parent folder is needed, so creating the folder fails even for
  // root, which a permission check would not guarantee.
  WriteFile(dir / "blocker", "x");
  auto blocked =
      helpers::PreProcessFile("https://example.com/x.rules", dir / "blocker" / "cache", "");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().What().starts_with("error creating directory: "));
}

TEST(HttpClient, RetriesOnlyWhereAsked) {
  tutest::LocalServer server;
  // Atomic because the handler counts on a server thread while the test resets and reads it.
  std::atomic<int> hits{0};
  server.Get("/s/(\\d+)", [&hits](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    res.status = std::stoi(req.matches[1]);
  });
  server.Start();
  helpers::ClientOptions opts;
  // Three retries mean up to four attempts: 404, 429 and 500 are asked for four times, 200 and 401
  // once. The waits of 1 to 2 milliseconds keep the repeats quick.
  opts.retries = 3;
  opts.retry_wait_min = std::chrono::milliseconds(1);
  opts.retry_wait_max = std::chrono::milliseconds(2);
  helpers::HttpClient client(opts);
  struct Case {
    int status, attempts;
  } cases[] = {{200, 1}, {401, 1}, {404, 4}, {429, 4}, {500, 4}};
  for (const auto& c : cases) {
    hits = 0;
    auto r = client.Do({.url = server.Url("/s/" + std::to_string(c.status))});
    // A bad status is no error at this level: after the last attempt the response itself comes
    // back, and the caller has to look at its status.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(hits.load(), c.attempts) << c.status;
  }
  // The download client never retries.
  auto plain = helpers::GetClient(false);
  hits = 0;
  ASSERT_TRUE(plain.Do({.url = server.Url("/s/500")}));
  EXPECT_EQ(hits.load(), 1);
}

TEST(HttpClient, FormMultipartBaseUrlAndTrace) {
  TempDir dir;
  WriteFile(dir / "suricata.rules", kBody);
  tutest::LocalServer server;
  std::string form_seen, multipart_seen, query_seen;
  server.Post("/oauth2/token", [&](const httplib::Request& req, httplib::Response& res) {
    // Joins the decoded fields, so a single comparison checks the names and values the client
    // sent.
    form_seen = req.get_param_value("grant_type") + "|" + req.get_param_value("client_secret");
    res.set_content(R"({"access_token":"AT-123","expires_in":1799})", "application/json");
  });
  server.Put("/api/suricata/ruleset", [&](const httplib::Request& req, httplib::Response& res) {
    // If either part is missing, multipart_seen stays empty and the comparison at the end fails.
    if (req.has_file("file") && req.has_file("note")) {
      auto f = req.get_file_value("file");
      multipart_seen = f.filename + ":" + f.content + "|" + req.get_file_value("note").content;
    }
    query_seen = req.get_param_value("signed");
    res.status = 201;
  });
  server.Start();

  std::string trace;
  helpers::ClientOptions opts;
  opts.debug = true;
  // Only scheme, host and port survive, so "/oauth2/token" is requested from the root and not
  // below "/ignored/path".
  opts.base_url = helpers::NormalizeBaseURL(server.Url("/ignored/path?x=1")).value();
  opts.trace = [&trace](std::string_view line) { trace += line; };
  helpers::HttpClient client(opts);

  auto token =
      client.Do({.method = "POST",
                 .url = "/oauth2/token",
                 .form = {{"grant_type", "client_credentials"}, {"client_secret", "CS-999"}}});
  ASSERT_TRUE(token) << token.error().What();
  EXPECT_EQ(form_seen, "client_credentials|CS-999");
  EXPECT_EQ(token->body, R"({"access_token":"AT-123","expires_in":1799})");

  // This path has no leading slash and must still be joined to the base URL correctly. The file
  // part gives no file name, so the base name "suricata.rules" is expected.
  auto put = client.Do({.method = "PUT",
                        .url = "api/suricata/ruleset",
                        .query = {{"signed", "true"}},
                        .multipart = {{.name = "file", .file = dir / "suricata.rules"},
                                      {.name = "note", .value = "hi"}}});
  ASSERT_TRUE(put) << put.error().What();
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(put->status_text, "201 Created");
  EXPECT_EQ(multipart_seen, std::string("suricata.rules:") + kBody + "|hi");
  EXPECT_EQ(query_seen, "true");

  // Bodies are traced, their secret fields are not.
  EXPECT_NE(trace.find("grant_type=client_credentials"), std::string::npos) << trace;
  // The harmless neighbour of the access token stays readable, so the trace hides single fields
  // and not the whole body.
  EXPECT_NE(trace.find("\"expires_in\":1799"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("CS-999"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("AT-123"), std::string::npos) << trace;
}

TEST(Urls, BaseUrlNormalisingAndRedaction) {
  // A missing scheme becomes https, and path, query and fragment are dropped. The port and the
  // user part are kept, so the result can still hold a password.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"api.example.com/some/path", "https://api.example.com"},
      {"http://h.example:8080/p/q?x=1#frag", "http://h.example:8080"},
      {"https://user:pw@h.example/", "https://user:pw@h.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::NormalizeBaseURL(c.in).value(), c.out) << c.in;
  EXPECT_TRUE(helpers::NormalizeBaseURL("http://[::1").error().What().starts_with("parsing URL: "));

  EXPECT_EQ(helpers::RedactURL("https://user:pw@h.example/x?y=1"), "https://***@h.example/x?y=1");
  // Works on free text with several URLs. The "@" in "a@b" comes after the host, so it belongs to
  // the path and stays, while "u@h" is hidden even without a password.
  EXPECT_EQ(helpers::RedactURL("see https://h.example/a@b and ftp://u@h/"),
            "see https://h.example/a@b and ftp://***@h/");
}

}  // namespace
