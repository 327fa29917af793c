// LogNoticesAfter(): a notice list for one call to the configuration store
// that is logged (storage::LogNotices) at the end of the full expression, as
// the app's callers do right after the call; tests read the lines with
// CaptureLog. Usage: db.Get(names, tutest::LogNoticesAfter()).
#pragma once

#include "storage/notice.h"

namespace tutest {

class LogNoticesAfter {
 public:
  LogNoticesAfter() = default;
  LogNoticesAfter(const LogNoticesAfter&) = delete;
  LogNoticesAfter& operator=(const LogNoticesAfter&) = delete;
  ~LogNoticesAfter() { storage::LogNotices(notices_); }
  operator storage::Notices&() { return notices_; }

 private:
  storage::Notices notices_;
};

}  // namespace tutest
