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
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return tu::Ok();
}

}  // namespace

tu::Status WriteRules(const RuleList& rules, const std::filesystem::path& path,
                      bool write_disabled) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return tu::Failf(tu::ErrorKind::Io, "failed to create {}: {}", path.string(),
                     std::strerror(errno));
  }
  std::string buf;
  buf.reserve(kBufferSize + 8192);
  tu::Status status = tu::Ok();
  for (const Rule& r : rules) {
    if (!r.Enabled && !write_disabled) continue;
    AppendRule(buf, r);
    buf.push_back('\n');
    if (buf.size() >= kBufferSize) {
      status = WriteAll(fd, buf);
      if (!status) break;
      buf.clear();
    }
  }
  if (status && !buf.empty()) status = WriteAll(fd, buf);
  if (!status) {
    ::close(fd);
    return tu::Wrap("error writing rule", status.error());
  }
  if (::close(fd) != 0) {
    return tu::Failf(tu::ErrorKind::Io, "error closing {}: {}", path.string(),
                     std::strerror(errno));
  }
  return tu::Ok();
}

}  // namespace suricataRules
