/*
 * Filesystem helpers that create directories, list a directory's regular files, write new files
 * and vet names before they become path components. Failures come back as tu errors that carry the
 * path or name concerned. The functions share no state; the policy name check builds on the
 * general component check, and directory creation recurses from parent to child.
 */
#include "zeek/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zeek::detail {

namespace fs = std::filesystem;

tu::Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return tu::Ok();
  fs::path parent = dir.parent_path();
  // Parents come first; the recursion stops at an existing directory, or at the empty parent of a
  // relative path.
  if (!parent.empty() && parent != dir) TU_TRY(MakeDirs(parent));
  if (::mkdir(dir.c_str(), 0775) != 0) {
    // Another process may create the directory between the check above and mkdir, which counts as
    // success.
    if (errno == EEXIST && fs::is_directory(dir, ec)) return tu::Ok();
    return tu::Failf(tu::ErrorKind::Io, "mkdir {}: {}", dir.string(), std::strerror(errno));
  }
  struct stat st {};
  // Adds set-group-ID to the mode mkdir left, so new entries inherit the directory's group. With
  // umask 022, 0775 becomes 0755, then 02755. Directories that already existed keep their mode.
  if (::stat(dir.c_str(), &st) != 0 || ::chmod(dir.c_str(), (st.st_mode & 07777) | S_ISGID) != 0) {
    return tu::Failf(tu::ErrorKind::Io, "chmod {}: {}", dir.string(), std::strerror(errno));
  }
  return tu::Ok();
}

tu::Result<std::vector<std::string>> ListPlainFiles(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    auto kind =
        ec == std::errc::no_such_file_or_directory ? tu::ErrorKind::NotFound : tu::ErrorKind::Io;
    return tu::Failf(kind, "open {}: {}", dir.string(), ec.message());
  }
  std::vector<std::string> names;
  // A failed increment sets ec and makes the iterator equal to end, so the error is picked up
  // after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // Follows symbolic links, so a link to a regular file is listed; an entry whose status cannot
    // be read is skipped.
    if (it->is_regular_file(sec)) names.push_back(it->path().filename().string());
  }
  if (ec) return tu::Failf(tu::ErrorKind::Io, "read {}: {}", dir.string(), ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

tu::Status WriteNewFile(const fs::path& path, std::string_view content, int mode) {
  // O_EXCL makes an existing path an error, so no file is ever overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0)
    return tu::Failf(tu::ErrorKind::Io, "open {}: {}", path.string(), std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may change errno.
      int err = errno;
      ::close(fd);
      return tu::Failf(tu::ErrorKind::Io, "write {}: {}", path.string(), std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    return tu::Failf(tu::ErrorKind::Io, "close {}: {}", path.string(), std::strerror(errno));
  }
  return tu::Ok();
}

tu::Status CheckPathComponent(std::string_view name, std::string_view what) {
  bool bad = name.empty() || name == "." || name == "..";
  for (char c : name) {
    // Where char is signed, UTF-8 bytes such as 0xC3 would be negative and wrongly count as
    // control characters.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) bad = true;
  }
  if (bad) {
    return tu::Failf(tu::ErrorKind::InvalidInput, "invalid {} {:?}: not a single safe file name",
                     what, name);
  }
  return tu::Ok();
}

tu::Status CheckPolicyName(std::string_view policy) {
  TU_TRY(CheckPathComponent(policy, "policy name"));
  // An empty name was refused above, so front() has a character to read.
  if (policy.front() == '-') {
    return tu::Failf(tu::ErrorKind::InvalidInput, "invalid policy name {:?}: begins with \"-\"",
                     policy);
  }
  return tu::Ok();
}

}  // namespace zeek::detail
