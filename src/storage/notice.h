// Notices: what a configuration-store operation got past without failing (a
// policy name it skipped, a record it repaired, a step whose failure did not
// stop it, an outdated document section). The store never logs: operations
// that can get past something append a Notice to the caller's list, in the
// order it happened, and the caller reports them, normally with LogNotices
// before it looks at the operation's result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace storage {

struct Notice {
  enum class Level { kInfo, kWarning, kError };
  Level level = Level::kInfo;
  // kError: the context of the log line ("writing file:"); the others
  // carry their whole message in `error`.
  std::string context;
  tu::Error error;
};

using Notices = std::vector<Notice>;

inline void AddInfo(Notices& n, std::string text) {
  n.push_back({Notice::Level::kInfo, {}, tu::Error(std::move(text))});
}
inline void AddWarning(Notices& n, std::string text) {
  n.push_back({Notice::Level::kWarning, {}, tu::Error(std::move(text))});
}
inline void AddError(Notices& n, std::string_view context, tu::Error cause) {
  n.push_back({Notice::Level::kError, std::string(context), std::move(cause)});
}

// Writes each notice as the line the user sees: INFO and WARNING lines with
// the message, ERROR lines as "<context> <cause>" (helpers::LogError).
// For the callers of the store; storage code never calls it.
void LogNotices(const Notices& notices);

}  // namespace storage
