/*
 * Appends text to a log file, and when a write would pass the size limit renames that file to a
 * time-stamped backup and starts a new one. Write checks the limit, rotates and writes under mu_,
 * then releases it before Maintain compresses and deletes backups under maintain_mu_, so slow gzip
 * work does not block other writers. No list of backups is kept: Maintain finds them by parsing
 * file names, so BackupName, BackupTime, ParseBackupTime and ListBackups must agree on one format.
 * Write needs a successful Open first.
 */
#include "helpers/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace helpers {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

namespace {

// A lasting rotation fault is retried this often, not on every line.
constexpr auto kRotationRetry = std::chrono::minutes(1);

std::string Errno() {
  return std::strerror(errno);
}

// "2026-12-15T02-10-29.123" for a time in UTC.
std::string BackupTime(SystemClock::time_point when) {
  // Counts in milliseconds since the epoch: 1500 gives second 1 and the suffix .500.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H-%M-%S", &utc);
  return fmt::format("{}.{:03d}", buf, static_cast<int>(ms % 1000));
}

// The time written by BackupTime, or nothing when `text` is not one.
std::optional<SystemClock::time_point> ParseBackupTime(std::string_view text) {
  // 23 is the length of BackupTime's text: 10 for the date, 1 for the T, 8 for the time, 4 for the
  // dot and milliseconds.
  if (text.size() != 23) return std::nullopt;
  std::tm utc{};
  int ms = 0;
  char tail = 0;
  std::string copy(text);
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &utc.tm_year, &utc.tm_mon,
                  &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms, &tail) != 7) {
    return std::nullopt;
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  std::time_t secs = timegm(&utc);
  auto when = SystemClock::from_time_t(secs) + std::chrono::milliseconds(ms);
  // Reject anything that does not read back the same (out-of-range fields,
  // signs, blanks).
  if (BackupTime(when) != text) return std::nullopt;
  return when;
}

tu::Status WriteAll(int fd, std::string_view text) {
  // write may take only part of the text, so the loop goes on with the rest. On failure some of it
  // may already be in the file.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tu::Fail(Errno());
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `src` gzip-compressed to `dst` (through a temporary file, so that a
// crash never leaves a cut-off archive under the final name) and removes
// `src`.
tu::Status GzipFile(const fs::path& src, const fs::path& dst) {
  // The .tmp ending also keeps ListBackups from taking a half-written archive for a backup of a
  // .log file.
  const fs::path tmp = dst.string() + ".tmp";
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return tu::Failf("compressing {}: {}", src.string(), Errno());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (out < 0) {
    // Saved before close, which may change errno.
    std::string cause = Errno();
    ::close(in);
    return tu::Failf("compressing {}: {}", src.string(), cause);
  }
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return tu::Failf("compressing {}: out of memory", src.string());
  }
  std::string failure;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Errno();
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      failure = gzerror(gz, &zerr);
      break;
    }
  }
  ::close(in);
  // Called after a failure too, since it frees the stream. It also writes out data zlib still
  // holds, so a full disk may show up only here and the rename must wait for its result.
  int closed = gzclose(gz);  // also closes `out`
  if (failure.empty() && closed != Z_OK) failure = "closing the archive failed";
  if (failure.empty() && ::rename(tmp.c_str(), dst.c_str()) != 0) failure = Errno();
  if (!failure.empty()) {
    ::unlink(tmp.c_str());
    return tu::Failf("compressing {}: {}", src.string(), failure);
  }
  // Done last, once the archive has its final name. If it fails, both files stay, and a later
  // Maintain with compress on makes the archive again under the same name.
  if (::unlink(src.c_str()) != 0) return tu::Failf("removing {}: {}", src.string(), Errno());
  return {};
}

}  // namespace

RotatingFile::~RotatingFile() {
  Close();
}

std::string RotatingFile::BackupName(const fs::path& path, SystemClock::time_point when) {
  return fmt::format("{}-{}{}", path.stem().string(), BackupTime(when), path.extension().string());
}

tu::Status RotatingFile::Open(const fs::path& path) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  const fs::path dir = path.parent_path();
  if (!dir.empty() && !fs::is_directory(dir)) {
    fs::create_directories(dir, ec);
    if (ec) return tu::Failf("creating log directory {}: {}", dir.string(), ec.message());
    // Keep the permissions the process mask gave it; add set-group-id so
    // files below keep the folder's group.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | S_ISGID);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return tu::Failf("opening log file {}: {}", path.string(), Errno());
  struct stat st {};
  // Existing content counts toward the limit, so a nearly full log rotates soon after it is
  // reopened.
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  path_ = path;
  next_rotation_attempt_ = {};
  return {};
}

void RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RotatingFile::IsOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

void RotatingFile::SetLimits(const RotationLimits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

tu::Status RotatingFile::Write(std::string_view text) {
  tu::Status rotation;
  bool rotated = false;
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return tu::Fail("log file is not open");
    const int64_t len = static_cast<int64_t>(text.size());
    // With a limit of 100 and 90 bytes in the file, 10 more still fit and 11 rotate. The test
    // size_ > 0 lets a text longer than the limit go into an empty file instead of rotating an
    // empty one.
    if (limits_.max_size_bytes > 0 && size_ > 0 && size_ + len > limits_.max_size_bytes &&
        std::chrono::steady_clock::now() >= next_rotation_attempt_) {
      rotation = RotateLocked();
      rotated = rotation.has_value();
    }
    // Written whatever happened to the rotation: no line is lost for it.
    if (auto st = WriteAll(fd_, text); !st) return st;
    size_ += len;
  }
  // mu_ must be free here: Maintain locks it again, and std::mutex is not recursive.
  if (rotated) return Maintain();
  return rotation;
}

// Runs with mu_ held by Write. The rename comes before the open, so that opening path_ creates a
// new file; fd_ and size_ change only when both have worked.
tu::Status RotatingFile::RotateLocked() {
  const fs::path dir = path_.parent_path();
  // Backup times only go forward, and two rotations within one millisecond
  // must not overwrite a backup: names then stay in the order of their
  // content.
  auto when = std::max(SystemClock::now(), last_backup_time_ + std::chrono::milliseconds(1));
  fs::path backup = dir / BackupName(path_, when);
  std::error_code ec;
  // Both names are checked, as Maintain may already have turned an earlier backup into a .gz file.
  while (fs::exists(backup, ec) || fs::exists(backup.string() + ".gz", ec)) {
    when += std::chrono::milliseconds(1);
    backup = dir / BackupName(path_, when);
  }
  auto fail = [&](std::string what) {
    next_rotation_attempt_ = std::chrono::steady_clock::now() + kRotationRetry;
    return tu::Fail(fmt::format("rotating log file: {}", what));
  };
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    return fail(fmt::format("renaming {} to {}: {}", path_.string(), backup.string(), Errno()));
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    // Lines keep going to the renamed file through the old descriptor.
    return fail(fmt::format("opening {}: {}", path_.string(), Errno()));
  }
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  last_backup_time_ = when;
  return {};
}

std::vector<RotatingFile::Backup> RotatingFile::ListBackups(const fs::path& path) const {
  std::vector<Backup> out;
  const std::string prefix = path.stem().string() + "-";
  const std::string ext = path.extension().string();
  std::error_code ec;
  // For app.log, the name app-web-<time>.log also starts with "app-", but its rest is longer than
  // 23 characters and ParseBackupTime turns it down. Backups of such a neighbouring log are
  // therefore neither compressed nor deleted here.
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool compressed = name.ends_with(ext + ".gz");
    std::string_view rest(name);
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    if (compressed) {
      rest.remove_suffix(ext.size() + 3);
    } else if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
    } else {
      continue;
    }
    auto when = ParseBackupTime(rest);
    if (!when) continue;
    out.push_back(Backup{it->path(), *when, compressed});
  }
  return out;
}

tu::Status RotatingFile::Maintain() {
  // Lock order: maintain_mu_ first, then mu_ just long enough to copy the settings. Taking
  // maintain_mu_ while holding mu_ could deadlock.
  std::lock_guard maintain(maintain_mu_);
  fs::path path;
  RotationLimits limits;
  {
    std::lock_guard lock(mu_);
    path = path_;
    limits = limits_;
  }
  if (path.empty()) return {};
  std::vector<std::string> failures;
  std::vector<Backup> backups = ListBackups(path);
  if (limits.compress) {
    for (auto& b : backups) {
      if (b.compressed) continue;
      fs::path gz = b.path.string() + ".gz";
      if (auto st = GzipFile(b.path, gz); !st) {
        failures.push_back(st.error().What());
        continue;
      }
      // The entry must name the archive from now on, or pruning below would try to remove the
      // plain file that is gone.
      b.path = gz;
      b.compressed = true;
    }
  }
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });
  const auto cutoff = SystemClock::now() - std::chrono::hours(24) * limits.max_age_days;
  for (size_t i = 0; i < backups.size(); ++i) {
    // The list is sorted newest first, so with max_backups 5 the indexes 0 to 4 stay and 5 onward
    // go.
    const bool too_many = limits.max_backups > 0 && static_cast<int64_t>(i) >= limits.max_backups;
    const bool too_old = limits.max_age_days > 0 && backups[i].time < cutoff;
    if (!too_many && !too_old) continue;
    std::error_code ec;
    // remove returns false without an error when the file is already gone, which is no failure.
    if (!fs::remove(backups[i].path, ec) && ec) {
      failures.push_back(fmt::format("removing {}: {}", backups[i].path.string(), ec.message()));
    }
  }
  if (failures.empty()) return {};
  std::string text = failures.front();
  for (size_t i = 1; i < failures.size(); ++i) text += "; " + failures[i];
  return tu::Fail("log backups: " + text);
}

}  // namespace helpers
