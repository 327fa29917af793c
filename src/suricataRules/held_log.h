// The messages of the rule steps (filter files, modify files, indicator
// extraction), and holding them back.
//
// Normally a message is written at once through the process logger. While a
// HeldLog is alive on a thread, the messages of that thread are held with a
// place instead: (step, part, phase, rule), and written later step by step in
// that order. The rule-set step uses this to run every filter and modify file
// on one rule after another while it reads the rules, yet log exactly what
// applying each file to the whole sorted list in turn logs: first what a
// step logs before it touches a rule, then its messages about each rule in
// rule-key order, then its closing lines.
//
// Thread use: a HeldLog belongs to the thread that made it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "helpers/error.h"
#include "helpers/log.h"
#include "suricataRules/rule.h"

namespace suricataRules {

class HeldLog {
 public:
  // Starts holding this thread's step messages (one HeldLog per thread).
  HeldLog();
  // Stops holding; messages not written yet are dropped.
  ~HeldLog();
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  // Where the messages that follow go: before any rule of `step`, about the
  // rule with `key` (keys of the rules of one step are distinct), or after
  // every rule of `step`.
  void Before(size_t step);
  void ForRule(size_t step, const RuleKey& key);
  void After(size_t step);
  // Splits a step into parts written one after another (a modify file: one
  // part per line); the part holds until the next Before/ForRule/After.
  // Does nothing when no HeldLog is alive on this thread.
  static void SetPart(size_t part);

  // Writes the held messages of `step` in order, and forgets them.
  void WriteStep(size_t step);

  // A message: held when a HeldLog is alive on this thread, else written.
  static void Emit(helpers::Level level, std::string message);

 private:
  struct Line {
    size_t step;
    size_t part;
    int phase;
    RuleKey key;
    size_t seq;
    helpers::Level level;
    std::string text;
  };
  std::vector<Line> lines_;
  size_t step_ = 0;
  size_t part_ = 0;
  int phase_ = 0;
  RuleKey key_;
};

// The logger's functions, through HeldLog::Emit (same texts and switches).
namespace steplog {

template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  HeldLog::Emit(helpers::Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Verbose(fmt::format_string<Args...> f, Args&&... args) {
  if (helpers::VerboseOn())
    HeldLog::Emit(helpers::Level::Verbose, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  if (helpers::DebugOn())
    HeldLog::Emit(helpers::Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  HeldLog::Emit(helpers::Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
void LogError(std::string_view context, const tu::Error& err);
template <typename T>
void LogError(std::string_view context, const std::expected<T, tu::Error>& result) {
  if (!result) LogError(context, result.error());
}

}  // namespace steplog

}  // namespace suricataRules
