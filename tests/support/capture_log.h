// Captures the logger's terminal lines for one test: while the object lives,
// every line (standard output and error copies) goes into an in-memory file
// that Text() reads back. Verbose and debug lines can be switched on for the
// test; terminal colouring is off meanwhile. The verbose and debug switches
// are restored at the end, the log settings reset to their defaults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "helpers/log.h"

namespace tutest {

class CaptureLog {
 public:
  explicit CaptureLog(bool verbose = false, bool debug = false)
      : fd_(::memfd_create("tu-test-log", 0)),
        verbose_(helpers::VerboseOn()),
        debug_(helpers::DebugOn()) {
    helpers::SetTerminalFds(fd_, fd_);
    helpers::LogSettings plain;
    plain.color_terminal_enable = false;  // texts are compared without colour codes
    helpers::ApplyLogSettings(plain);
    helpers::SetVerbose(verbose);
    helpers::SetDebug(debug);
  }
  ~CaptureLog() {
    helpers::SetTerminalFds(-1, -1);
    helpers::ApplyLogSettings(helpers::LogSettings{});
    helpers::SetVerbose(verbose_);
    helpers::SetDebug(debug_);
    if (fd_ >= 0) ::close(fd_);
  }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // Everything logged so far.
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof(buf), off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  int fd_;
  bool verbose_;
  bool debug_;
};

}  // namespace tutest
