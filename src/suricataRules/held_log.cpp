/*
 * Buffers a thread's log messages, each with a sort key, and writes them one step at a time.
 * Before, ForRule and After set the current place, Emit stamps it on each message, and WriteStep
 * sorts and writes the lines of one step. A thread-local pointer leads the static calls to the
 * live object.
 */
#include "suricataRules/held_log.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace suricataRules {

namespace {

thread_local HeldLog* active = nullptr;

}  // namespace

HeldLog::HeldLog() {
  active = this;
}

HeldLog::~HeldLog() {
  if (active == this) active = nullptr;
}

void HeldLog::Before(size_t step) {
  step_ = step;
  part_ = 0;
  phase_ = 0;
  key_ = RuleKey{};
}

void HeldLog::ForRule(size_t step, const RuleKey& key) {
  step_ = step;
  part_ = 0;
  phase_ = 1;
  key_ = key;
}

void HeldLog::After(size_t step) {
  step_ = step;
  // Part is compared before phase, so only the largest part puts closing lines behind those of,
  // say, SetPart(7).
  part_ = std::numeric_limits<size_t>::max();
  phase_ = 2;
  key_ = RuleKey{};
}

void HeldLog::SetPart(size_t part) {
  if (active != nullptr) active->part_ = part;
}

void HeldLog::Emit(helpers::Level level, std::string message) {
  if (active == nullptr) {
    helpers::Log(level, message);
    return;
  }
  HeldLog& h = *active;
  h.lines_.push_back(
      Line{h.step_, h.part_, h.phase_, h.key_, h.lines_.size(), level, std::move(message)});
}

void HeldLog::WriteStep(size_t step) {
  // Gathers this step's lines at the tail, where they can be sorted and cut off while the others
  // stay held in their order.
  auto first = std::stable_partition(lines_.begin(), lines_.end(),
                                     [step](const Line& l) { return l.step != step; });
  std::sort(first, lines_.end(), [](const Line& a, const Line& b) {
    return std::tie(a.part, a.phase, a.key.SID, a.key.GID, a.key.Rev, a.seq) <
           std::tie(b.part, b.phase, b.key.SID, b.key.GID, b.key.Rev, b.seq);
  });
  for (auto it = first; it != lines_.end(); ++it) helpers::Log(it->level, it->text);
  lines_.erase(first, lines_.end());
}

namespace steplog {

void LogError(std::string_view context, const tu::Error& err) {
  HeldLog::Emit(helpers::Level::Error, fmt::format("{} {}", context, err.What()));
}

}  // namespace steplog

}  // namespace suricataRules
