/*
 * Writes a rule set as text, one rule a line, from either a list in memory or an on-disk index.
 * Both paths open the target, gather lines in one shared buffer that goes out in large pieces, and
 * must end with Close, which writes the remainder and reports late errors.
 */
#include "suricataRules/rule_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace suricataRules {

namespace {

constexpr size_t kBufferSize = size_t{256} << 10;

tu::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tu::Fail(std::strerror(errno), tu::ErrorKind::Io);
    }
    // A write may take only part of the bytes; the rest goes round again.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return tu::Ok();
}

// A created (or truncated) file written through one buffer.
class BufferedFile {
 public:
  // Reached with an open descriptor only after an early error return; buffered lines are then
  // dropped.
  ~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  tu::Status Open(const std::filesystem::path& path) {
    path_ = path;
    do {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      return tu::Failf(tu::ErrorKind::Io, "failed to create {}: {}", path.string(),
                       std::strerror(errno));
    }
    // A flush comes only after a whole line, so the buffer can overshoot: from 262143 bytes, a
    // line of 8193 with its feed still fits.
    buf_.reserve(kBufferSize + 8192);
    return tu::Ok();
  }
  // The rule and a line feed.
  tu::Status Add(const Rule& r) {
    AppendRule(buf_, r);
    return EndLine();
  }
  // The line appended to Buffer() ends here.
  std::string& Buffer() { return buf_; }
  tu::Status EndLine() {
    buf_.push_back('\n');
    if (buf_.size() < kBufferSize) return tu::Ok();
    auto status = WriteAll(fd_, buf_);
    buf_.clear();
    if (!status) return tu::Wrap("error writing rule", status.error());
    return tu::Ok();
  }
  tu::Status Close() {
    if (!buf_.empty()) {
      if (auto status = WriteAll(fd_, buf_); !status)
        return tu::Wrap("error writing rule", status.error());
    }
    int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same descriptor again, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) {
      return tu::Failf(tu::ErrorKind::Io, "error closing {}: {}", path_.string(),
                       std::strerror(errno));
    }
    return tu::Ok();
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace

tu::Status WriteRules(const RuleList& rules, const std::filesystem::path& path,
                      bool write_disabled) {
  BufferedFile out;
  TU_TRY(out.Open(path));
  for (const Rule& r : rules) {
    if (!r.Enabled && !write_disabled) continue;
    TU_TRY(out.Add(r));
  }
  return out.Close();
}

// `path` must not be the file the index was read from: opening truncates it, and AppendLine may
// still read rules back from there.
tu::Status WriteRules(RuleIndex& index, const std::filesystem::path& path, bool write_disabled) {
  BufferedFile out;
  TU_TRY(out.Open(path));
  for (size_t i = 0; i < index.Entries().size(); ++i) {
    if (!index.Entries()[i].enabled && !write_disabled) continue;
    if (auto line = index.AppendLine(i, out.Buffer()); !line)
      return tu::Wrap("error reading back rule", line.error());
    TU_TRY(out.EndLine());
  }
  return out.Close();
}

}  // namespace suricataRules
