/*
 * Closes owned descriptors and writes whole buffers; when WriteAll fails, part of the data may
 * already be written, since each pass drops only the bytes accepted.
 */
#include "helpers/fd.h"

#include <unistd.h>

#include <cerrno>

namespace helpers {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace helpers
