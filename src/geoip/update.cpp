/*
 * Brings local MaxMind databases up to date over HTTP. Maxmind combines the settings, creates the
 * client and calls runMaxmind, which locks and fetches one edition at a time; Fetch repeats
 * FetchOnce while a failure may pass and time remains. Within an attempt, response chunks flow
 * through GzipToFile into a PartFile, whose Commit renames it over the database. The order must
 * stay Feed, Finish, checksum comparison, Commit, so that a failed download leaves the old
 * database in place. Separate processes coordinate through a flock on the lock file.
 */
#include "geoip/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "helpers/fd.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"

namespace fs = std::filesystem;

namespace geoip {
namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Gives two lower-case digits per byte, so a 16-byte MD5 becomes 32 characters. FetchOnce relies
// on the lower case when comparing.
std::string Hex(const unsigned char* data, unsigned int size) {
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

tu::Error SysError(std::string_view what, const fs::path& path, int err) {
  return tu::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)),
                   tu::ErrorKind::Io);
}

// The lock file, held with flock until destroyed. The file itself stays; the
// caller of the whole update removes it.
class HeldLock {
 public:
  static tu::Result<HeldLock> Take(const fs::path& path) {
    // The lock belongs to this open descriptor and not to the file's existence, so a file left
    // over from an earlier run does not block anyone. Close-on-exec keeps started programs from
    // inheriting the lock.
    helpers::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.ok()) return std::unexpected(SysError("opening lock file", path, errno));
    // Does not wait: a lock held elsewhere makes the update fail at once with its own message.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        return tu::Failf(tu::ErrorKind::Io, "{} is held by another update", path.string());
      return std::unexpected(SysError("locking", path, errno));
    }
    return HeldLock(std::move(fd));
  }

 private:
  explicit HeldLock(helpers::UniqueFd fd) : fd_(std::move(fd)) {}
  helpers::UniqueFd fd_;  // closing it releases the lock
};

// A temporary file beside the database (".<name>.part-<8 hex digits>", a
// name the stale-file clean-up knows), removed unless committed.
class PartFile {
 public:
  static tu::Result<std::unique_ptr<PartFile>> Create(const fs::path& target) {
    std::random_device rd;
    // The object is handed out by pointer and never copied, so its destructor runs once for each
    // temporary name.
    auto part = std::unique_ptr<PartFile>(new PartFile);
    part->target_ = target;
    // For GeoLite2-City.mmdb the name could be ".GeoLite2-City.mmdb.part-0012abcd". It lies in the
    // target's folder because rename cannot cross file systems.
    part->path_ = target.parent_path() /
                  fmt::format(".{}.part-{:08x}", target.filename().string(), rd() & 0xffffffffU);
    // O_EXCL makes a name that already exists an error, so two downloads never write into one
    // file.
    part->fd_.Reset(::open(part->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!part->fd_.ok()) return std::unexpected(SysError("creating", part->path_, errno));
    return part;
  }
  ~PartFile() {
    if (!committed_) ::unlink(path_.c_str());
  }

  // Lends the descriptor out. This object still owns it, and Commit closes it, so all writing must
  // be finished by then.
  int fd() const { return fd_.get(); }

  // Flushes to disk, closes and renames over the target.
  tu::Status Commit(std::time_t modified) {
    // Data is flushed before the rename, so that after a crash the database name does not lead to
    // contents that were never stored.
    if (::fsync(fd_.get()) != 0) return std::unexpected(SysError("flushing", path_, errno));
    if (int err = fd_.Close(); err != 0) return std::unexpected(SysError("closing", path_, err));
    // The time is set after the last write and before the rename, so the database appears under
    // its own name with the right date. Zero leaves the time of writing.
    if (modified > 0) {
      struct timespec times[2] = {{modified, 0}, {modified, 0}};
      if (::utimensat(AT_FDCWD, path_.c_str(), times, 0) != 0)
        return std::unexpected(SysError("setting the time of", path_, errno));
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0)
      return std::unexpected(SysError("renaming into place", target_, errno));
    // From here on the temporary name is gone, and the destructor must not try to remove it.
    committed_ = true;
    return {};
  }

 private:
  PartFile() = default;
  fs::path target_;
  fs::path path_;
  helpers::UniqueFd fd_;
  bool committed_ = false;
};

// Unpacks a gzip stream chunk by chunk into a file descriptor, taking the MD5
// of the unpacked bytes.
class GzipToFile {
 public:
  explicit GzipToFile(int fd) : fd_(fd), md5_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer. A constructor
    // cannot return an error, so the outcome waits in ok_ for the first Feed.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK && md5_ &&
          EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr) == 1;
  }
  // z_ starts zeroed, so this call does no harm even when inflateInit2 failed.
  ~GzipToFile() { inflateEnd(&z_); }
  // zlib's internal state refers to this particular z_stream, so a copy could not continue or end
  // the stream.
  GzipToFile(const GzipToFile&) = delete;
  GzipToFile& operator=(const GzipToFile&) = delete;

  tu::Status Feed(std::string_view chunk) {
    if (!ok_) return tu::Fail("cannot start unpacking");
    // An empty chunk after the end is accepted, but further bytes are an error, including a second
    // gzip member.
    if (done_) {
      if (!chunk.empty()) return tu::Fail("data after the end of the gzip stream");
      return {};
    }
    // zlib declares its input pointer non-const but only reads through it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z_.avail_in = static_cast<uInt>(chunk.size());
    unsigned char out[1 << 16];
    // A small chunk can unpack to far more than the 64 KiB buffer, so inflate runs until the chunk
    // is used up. State stays in z_ between calls, so chunks may split the stream anywhere.
    while (z_.avail_in > 0 && !done_) {
      z_.next_out = out;
      z_.avail_out = sizeof(out);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible with the present buffers; it does not
      // mean corrupt data.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return tu::Failf("not a valid gzip stream: {}", z_.msg != nullptr ? z_.msg : "corrupt");
      const size_t produced = sizeof(out) - z_.avail_out;
      if (produced > 0) {
        if (int err =
                helpers::WriteAll(fd_, std::string_view(reinterpret_cast<char*>(out), produced)))
          return tu::Failf(tu::ErrorKind::Io, "writing the database: {}", std::strerror(err));
        // The digest covers the unpacked bytes, the same ones a later LocalMD5 reads back from the
        // file.
        EVP_DigestUpdate(md5_.get(), out, produced);
      }
      if (rc == Z_STREAM_END) done_ = true;
      // Without this exit, a call that makes no progress would repeat forever.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    // Catches extra bytes in the same chunk as the end of the stream; the check at the top catches
    // those in later chunks.
    if (done_ && z_.avail_in > 0) return tu::Fail("data after the end of the gzip stream");
    return {};
  }

  // The MD5 of everything unpacked; fails unless the stream reached its end.
  tu::Result<std::string> Finish() {
    // This also covers a response that delivered no data at all.
    if (!done_) return tu::Fail("the gzip stream ended early (database not received whole)");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(md5_.get(), digest, &size) != 1) return tu::Fail("MD5 failed");
    return Hex(digest, size);
  }

 private:
  int fd_;
  z_stream z_{};
  MdCtx md5_;
  bool ok_ = false;
  bool done_ = false;
};

// An HTTP date ("Wed, 05 Mar 2025 14:07:09 GMT") as seconds since the epoch;
// 0 when it cannot be read.
std::time_t ParseHttpDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return 0;
  // The text is in GMT, so timegm is used; mktime would apply the local time zone. The example
  // date above gives 1741183629.
  return ::timegm(&tm);
}

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One attempt's failure, and whether another attempt may help.
struct AttemptFailure {
  tu::Error error;
  bool retry = false;
};

// Current means that the server answered 304 and nothing was written; Updated means that a new
// file was renamed into place.
enum class Outcome { Current, Updated };

// Edition names are letters, digits and hyphens; anything else is
// percent-encoded so it stays one path element.
std::string PathElement(std::string_view text) {
  std::string out;
  // "GeoLite2-City" passes through unchanged, while "a/b" becomes "a%2Fb".
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~')
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

std::expected<Outcome, AttemptFailure> FetchOnce(helpers::HttpClient& client,
                                                 const Configuration& c, const std::string& edition,
                                                 const fs::path& target) {
  auto fail = [](tu::Error e, bool retry) {
    return std::unexpected(AttemptFailure{std::move(e), retry});
  };
  // Local file problems are not retried, since another request would not cure them.
  auto local_md5 = LocalMD5(target);
  if (!local_md5) return fail(local_md5.error(), false);
  // The file is created before the request because the sink writes to it while the answer arrives.
  // If the server then answers 304, the destructor removes it.
  auto part = PartFile::Create(target);
  if (!part) return fail(part.error(), false);
  GzipToFile unpack((*part)->fd());

  helpers::HttpRequest request;
  request.url = fmt::format("{}/geoip/databases/{}/update", c.BaseURL(), PathElement(edition));
  // Sending the digest of the present file lets the server answer 304 when that file is already
  // the latest.
  request.query = {{"db_md5", *local_md5}};
  request.auth.username = std::to_string(c.account_id);
  request.auth.password = c.license_key;
  // The sink refers to the local `unpack`, so the request must not be used after this function
  // returns.
  request.sink = [&unpack](std::string_view chunk) { return unpack.Feed(chunk); };

  auto response = client.Do(request);
  if (!response) return fail(response.error(), true);
  if (response->status == 304) return Outcome::Current;
  if (response->status != 200) {
    std::string body = response->body;
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.pop_back();
    tu::Error e(body.empty() ? fmt::format("unexpected answer {}", response->status_text)
                             : fmt::format("unexpected answer {}: {}", response->status_text, body),
                response->status == 401 ? tu::ErrorKind::Unauthorized : tu::ErrorKind::Network);
    // Server errors such as 503 may pass and are retried. Answers such as 401 or 404 would come
    // back the same, so they end the fetch.
    return fail(std::move(e), response->status >= 500);
  }
  const auto expected_md5 = response->Header("X-Database-MD5");
  if (!expected_md5) return fail(tu::Error("the answer carries no X-Database-MD5 header"), false);
  // Finish comes before the comparison because it also proves that the stream was complete. A
  // short or altered transfer is worth another attempt.
  auto md5 = unpack.Finish();
  if (!md5) return fail(md5.error(), true);
  // The header may use upper-case digits, while Hex writes lower case.
  if (*md5 != Lower(*expected_md5))
    return fail(tu::Error(fmt::format("checksum mismatch: received {}, the server announced {}",
                                      *md5, *expected_md5)),
                true);
  std::time_t modified = 0;
  // A missing or unreadable date leaves `modified` at 0, and the file then keeps its time of
  // writing.
  if (c.preserve_file_times) {
    if (auto last = response->Header("Last-Modified")) modified = ParseHttpDate(*last);
  }
  if (auto committed = (*part)->Commit(modified); !committed) return fail(committed.error(), false);
  return Outcome::Updated;
}

// FetchOnce, again after failures that may pass, until RetryFor is used up.
tu::Result<Outcome> Fetch(helpers::HttpClient& client, const Configuration& c,
                          const std::string& edition, const fs::path& target) {
  // The steady clock keeps changes of the system time from stretching or cutting the retry period.
  const auto deadline = std::chrono::steady_clock::now() + c.retry_for;
  std::chrono::milliseconds wait = c.retry_wait;
  for (;;) {
    auto attempt = FetchOnce(client, c, edition, target);
    if (attempt) return *attempt;
    const auto now = std::chrono::steady_clock::now();
    // Gives up when the next wait would run past the deadline, instead of sleeping for nothing.
    // With a first wait of 1 s and a limit of 300 s, the waits are 1, 2, 4, 8, 16 and then 30 s,
    // so attempts that fail instantly are repeated 13 times.
    if (!attempt.error().retry || now + wait > deadline)
      return std::unexpected(std::move(attempt.error().error));
    helpers::Verbose("getting {} failed, trying again in {} ms: {}", edition, wait.count(),
                     attempt.error().error.What());
    std::this_thread::sleep_for(wait);
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(30));
  }
}

// Removes the lock file unless another update holds it (removing it then
// would let a third one in beside that one).
void RemoveLockFile(const fs::path& path) {
  // Opened without O_CREAT, so a run that never made the lock file does not create one just to
  // delete it.
  helpers::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno != ENOENT)
      helpers::LogError(" removing lock file:", SysError("opening", path, errno));
    return;
  }
  // Holding the lock is the proof that no other update is using the file. It is released when `fd`
  // closes on return.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    helpers::LogError(" removing lock file:", SysError("removing", path, errno));
}

}  // namespace

tu::Result<std::string> LocalMD5(const fs::path& path) {
  helpers::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    // A missing database gives 32 zeros, which has the form of a digest, so the request always
    // carries a db_md5 value.
    if (errno == ENOENT) return std::string(32, '0');
    return std::unexpected(SysError("opening", path, errno));
  }
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return tu::Fail("MD5 failed");
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      // A read interrupted by a signal is repeated and is not treated as a failure.
      if (errno == EINTR) continue;
      return std::unexpected(SysError("reading", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return tu::Fail("MD5 failed");
  return Hex(digest, size);
}

tu::Status runMaxmind(helpers::HttpClient& client, const Configuration& c) {
  if (c.account_id == 0)
    return tu::Fail(
        "missing AccountID: set geoip.account_id in the global configuration or AccountID in "
        "GeoIP.conf",
        tu::ErrorKind::InvalidInput);
  if (c.license_key.empty())
    return tu::Fail(
        "missing LicenseKey: set geoip.license_key in the global configuration or LicenseKey in "
        "GeoIP.conf",
        tu::ErrorKind::InvalidInput);
  // Editions are handled in order, and the first failure ends the run; databases already replaced
  // stay updated. An empty list succeeds without contacting the server.
  for (const std::string& edition : c.edition_ids) {
    // The directory must exist before the lock is taken, because the default lock file lies inside
    // it.
    TU_TRY_WRAP("failed creating GeoIP Database Directory",
                helpers::MakeDirs(c.database_directory, helpers::kDirMode));
    // The lock is held for one edition and released at the end of each round, so another update
    // may get in between two editions.
    auto lock = HeldLock::Take(c.lock_file);
    if (!lock)
      return tu::Wrap(fmt::format("error creating database writer for {}", edition), lock.error());
    const fs::path target = c.database_directory / (edition + ".mmdb");
    auto fetched = Fetch(client, c, edition, target);
    if (!fetched)
      return tu::Wrap(fmt::format("error while getting database for {}", edition), fetched.error());
    if (*fetched == Outcome::Updated)
      helpers::Info("Database {} updated: {}", edition, target.string());
    else
      helpers::Verbose("Database {} is up to date", edition);
  }
  return {};
}

tu::Status Maxmind(const MaxmindSettings& settings) {
  helpers::Info("Checking for Maxmind GeoIP Database");
  const tu::Paths& paths = tu::GetPaths();
  const fs::path conf =
      settings.conf_path.empty() ? paths.GlobalDir() / "GeoIP.conf" : settings.conf_path;
  // The directory from the settings goes in as the override, so it beats DatabaseDirectory in the
  // file; files/all/geoip under the usual paths is only the last resort.
  auto configuration =
      ReadConfiguration(conf, paths.FilesDir() / "all" / "geoip", settings.database_directory);
  if (!configuration)
    return tu::Failf("error loading configuration file for GeoIP: {} \n {}", conf.string(),
                     configuration.error().What());
  // Zero and the empty string mean "not set" here, so the values from the file stay in force.
  if (settings.account_id != 0) configuration->account_id = settings.account_id;
  if (!settings.license_key.empty()) configuration->license_key = settings.license_key;
  configuration->retry_wait = settings.retry_wait;

  helpers::ClientOptions options;
  options.debug = settings.debug;
  options.trace_bodies = false;  // a compressed database says nothing in a trace
  options.timeouts = settings.timeouts;
  options.proxy = configuration->proxy;
  options.proxy_user_password = configuration->proxy_user_password;
  helpers::HttpClient client(options);
  tu::Status updated = runMaxmind(client, *configuration);

  // Runs before the result is checked, so the lock file is cleaned up after a failed update too.
  // The locks taken by runMaxmind have been released by now; otherwise this would find the file
  // held and leave it.
  RemoveLockFile(configuration->lock_file);
  if (!updated) return tu::Wrap("error retrieving updates", updated.error());
  return {};
}

}  // namespace geoip
