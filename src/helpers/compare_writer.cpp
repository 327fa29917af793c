#include "helpers/compare_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace helpers {

namespace fs = std::filesystem;

namespace {

// Pieces are gathered to this size before they are compared or written.
constexpr std::size_t kBlock = 1 << 18;

ssize_t ReadRetry(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

CompareWriter::CompareWriter(fs::path existing, fs::path temp, mode_t mode)
    : existing_(std::move(existing)), temp_(std::move(temp)), mode_(mode) {}

CompareWriter::~CompareWriter() {
  if (!finished_) Discard();
  if (existing_fd_ >= 0) ::close(existing_fd_);
}

tu::Status CompareWriter::Open() {
  buf_.reserve(kBlock);
  if (!existing_.empty()) {
    int fd = ::open(existing_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        existing_fd_ = fd;
        comparing_ = true;
        read_.resize(kBlock);
        return tu::Ok();
      }
      ::close(fd);
    } else if (errno != ENOENT) {
      compare_error_ =
          tu::Error(fmt::format("open {}: {}", existing_.string(), std::strerror(errno)))
              .Wrap(fmt::format("error opening file {}", existing_.string()));
    }
  }
  auto st = StartTemp();
  if (!st) Discard();
  return st;
}

tu::Status CompareWriter::Write(std::string_view bytes) {
  auto write = [&]() -> tu::Status {
    if (buf_.size() + bytes.size() > kBlock) TU_TRY(Flush());
    if (bytes.size() > kBlock) return comparing_ ? Compare(bytes) : WriteTemp(bytes);
    buf_.append(bytes);
    return tu::Ok();
  };
  auto st = write();
  if (!st) Discard();
  return st;
}

tu::Result<bool> CompareWriter::Finish() {
  auto finish = [&]() -> tu::Result<bool> {
    TU_TRY(Flush());
    if (comparing_) {
      // Equal only when the existing file ends here too.
      bool longer = read_pos_ < read_len_;
      if (!longer) {
        char extra;
        ssize_t n = ReadRetry(existing_fd_, &extra, 1);
        if (n < 0) {
          compare_error_ =
              tu::Error(fmt::format("read {}: {}", existing_.string(), std::strerror(errno)))
                  .Wrap(fmt::format("error opening file {}", existing_.string()));
        }
        longer = n != 0;
      }
      if (!longer) {
        ::close(existing_fd_);
        existing_fd_ = -1;
        // A temporary file that an interrupted earlier run left behind.
        ::unlink(temp_.c_str());
        finished_ = true;
        return true;
      }
      TU_TRY(Diverge({}));
    }
    if (::fsync(temp_fd_) != 0) return Sys("fsync");
    int fd = temp_fd_;
    temp_fd_ = -1;
    if (::close(fd) != 0) return Sys("close");
    finished_ = true;
    return false;
  };
  auto done = finish();
  if (!done) Discard();
  return done;
}

tu::Status CompareWriter::Flush() {
  if (buf_.empty()) return tu::Ok();
  auto st = comparing_ ? Compare(buf_) : WriteTemp(buf_);
  buf_.clear();
  return st;
}

tu::Status CompareWriter::Compare(std::string_view bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    if (read_pos_ == read_len_) {
      ssize_t n = ReadRetry(existing_fd_, read_.data(), read_.size());
      if (n < 0) {
        compare_error_ =
            tu::Error(fmt::format("read {}: {}", existing_.string(), std::strerror(errno)))
                .Wrap(fmt::format("error opening file {}", existing_.string()));
      }
      if (n <= 0) return Diverge(bytes);  // shorter, or unreadable
      read_pos_ = 0;
      read_len_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(rest.size(), read_len_ - read_pos_);
    if (std::memcmp(rest.data(), read_.data() + read_pos_, take) != 0) return Diverge(bytes);
    read_pos_ += take;
    rest.remove_prefix(take);
  }
  matched_ += bytes.size();
  return tu::Ok();
}

tu::Status CompareWriter::Diverge(std::string_view bytes) {
  comparing_ = false;
  TU_TRY(StartTemp());
  // The content so far equals the first matched_ bytes of the existing file.
  std::size_t copied = 0;
  while (copied < matched_) {
    std::size_t want = std::min(read_.size(), matched_ - copied);
    ssize_t n = ::pread(existing_fd_, read_.data(), want, static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return tu::Failf(tu::ErrorKind::Io, "read {}: {}", existing_.string(),
                       n < 0 ? std::strerror(errno) : "file shrank while it was compared");
    }
    TU_TRY(WriteTemp(std::string_view(read_.data(), static_cast<std::size_t>(n))));
    copied += static_cast<std::size_t>(n);
  }
  ::close(existing_fd_);
  existing_fd_ = -1;
  return WriteTemp(bytes);
}

tu::Status CompareWriter::StartTemp() {
  temp_fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode_);
  if (temp_fd_ < 0) return Sys("open");
  temp_open_ = true;
  return tu::Ok();
}

tu::Status CompareWriter::WriteTemp(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(temp_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Sys("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return tu::Ok();
}

std::unexpected<tu::Error> CompareWriter::Sys(std::string_view op) const {
  return tu::Failf(tu::ErrorKind::Io, "{} {}: {}", op, temp_.string(), std::strerror(errno));
}

void CompareWriter::Discard() {
  if (temp_fd_ >= 0) ::close(temp_fd_);
  temp_fd_ = -1;
  if (temp_open_) ::unlink(temp_.c_str());
  temp_open_ = false;
  finished_ = true;
}

}  // namespace helpers
