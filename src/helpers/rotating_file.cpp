#include "helpers/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace helpers {

namespace fs = std::filesystem;

RotatingFile::~RotatingFile() { Close(); }

tu::Status RotatingFile::Open(const fs::path& path) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  if (path.has_parent_path() && !fs::is_directory(path.parent_path())) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return tu::Failf("creating log directory {}: {}", path.parent_path().string(), ec.message());
    ::chmod(path.parent_path().c_str(), 02775);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return tu::Failf("opening log file {}: {}", path.string(), std::strerror(errno));
  struct stat st{};
  size_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  fd_ = fd;
  path_ = path;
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
  std::lock_guard lock(mu_);
  if (fd_ < 0) return tu::Fail("log file is not open");
  if (limits_.max_size_bytes > 0 && size_ > 0 &&
      size_ + static_cast<int64_t>(text.size()) > limits_.max_size_bytes) {
    if (auto st = RotateLocked(); !st) return st;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tu::Fail(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(text.size());
  return {};
}

tu::Status RotatingFile::RotateLocked() {
  // Rotation is completed in rotating_file_rotate.cpp's successor; until then
  // the file simply keeps growing.
  return {};
}

void RotatingFile::PruneLocked() {}

}  // namespace helpers
