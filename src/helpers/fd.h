// An owned file descriptor and the write loop every raw-descriptor writer
// shares.
#pragma once

#include <string_view>

namespace helpers {

// A file descriptor closed on scope exit (errors of that close are ignored:
// call Close to see them). Moves pass ownership; -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void Reset(int fd = -1);
  // Closes now; returns 0 or the errno of close (a delayed write error shows
  // here). Holds nothing afterwards.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying after interruptions and short writes.
// Returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data);

}  // namespace helpers
