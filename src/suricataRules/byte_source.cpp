/*
 * Provides three readers behind one interface: a file descriptor, a view of text and a chain of
 * files. The chain opens its files one at a time through OpenFileSource and passes their bytes on,
 * adding a line feed where a file ends without one. The chain logs a failing file and moves on,
 * whereas a single file source returns its error to the caller.
 */
#include "suricataRules/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helpers/log.h"

namespace suricataRules {

namespace {

class FdSource final : public ByteSource {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  size_t SizeHint() const override {
    struct stat st {};
    // Other kinds of file, such as pipes, have no st_size that tells how much will be read, so
    // they report 0 for unknown.
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  }
  ~FdSource() override { ::close(fd_); }
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;

  tu::Result<size_t> Read(char* buf, size_t cap) override {
    while (true) {
      ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return tu::Failf(tu::ErrorKind::Io, "read {}: {}", name_, std::strerror(errno));
    }
  }

 private:
  int fd_;
  std::string name_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view text) : text_(text) {}
  size_t SizeHint() const override { return text_.size(); }
  tu::Result<size_t> Read(char* buf, size_t cap) override {
    size_t n = std::min(cap, text_.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(buf, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

class FilesSource final : public ByteSource {
 public:
  explicit FilesSource(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {
    for (const auto& p : paths_) {
      std::error_code ec;
      auto size = std::filesystem::file_size(p, ec);
      if (!ec) size_hint_ += static_cast<size_t>(size);
    }
  }
  size_t SizeHint() const override { return size_hint_; }

  tu::Result<size_t> Read(char* buf, size_t cap) override {
    // With no room the line feed below could not be stored, and a 0 from the open file would pass
    // for its end.
    if (cap == 0) return size_t{0};
    while (true) {
      if (!current_) {
        // For one file holding "a" and a second holding "b", the calls return "a", a line feed,
        // "b", a line feed and then 0.
        if (need_newline_) {
          need_newline_ = false;
          buf[0] = '\n';
          return size_t{1};
        }
        if (next_ >= paths_.size()) return size_t{0};
        const auto& path = paths_[next_++];
        auto src = OpenFileSource(path);
        if (!src) {
          helpers::Error("failed to append file: {} Error:{}", path.string(), src.error().What());
          continue;
        }
        current_ = std::move(*src);
        current_path_ = path;
      }
      auto n = current_->Read(buf, cap);
      if (!n) {
        helpers::Error("failed to append file: {} Error:{}", current_path_.string(),
                       n.error().What());
        // Treated as the end of this file. need_newline_ still describes the last byte delivered,
        // so a file cut off in mid-line is closed with a line feed.
        n = size_t{0};
      }
      if (*n == 0) {
        current_.reset();
        continue;
      }
      need_newline_ = buf[*n - 1] != '\n';
      return *n;
    }
  }

 private:
  std::vector<std::filesystem::path> paths_;
  size_t next_ = 0;
  std::unique_ptr<ByteSource> current_;
  std::filesystem::path current_path_;
  bool need_newline_ = false;
  size_t size_hint_ = 0;
};

}  // namespace

tu::Result<std::unique_ptr<ByteSource>> OpenFileSource(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved at once, since building the path string may change errno.
    int err = errno;
    return tu::Failf(err == ENOENT ? tu::ErrorKind::NotFound : tu::ErrorKind::Io, "open {}: {}",
                     path.string(), std::strerror(err));
  }
  return std::unique_ptr<ByteSource>(new FdSource(fd, path.string()));
}

std::unique_ptr<ByteSource> StringSource(std::string_view text) {
  return std::make_unique<MemorySource>(text);
}

std::unique_ptr<ByteSource> ConcatSource(std::vector<std::filesystem::path> paths) {
  return std::make_unique<FilesSource>(std::move(paths));
}

}  // namespace suricataRules
