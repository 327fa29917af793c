#include "suricataRules/change_report.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "suricataRules/line_reader.h"
#include "suricataRules/rule.h"
#include "suricataRules/rule_reader.h"

namespace suricataRules {

namespace {

// The pairing key: (SID, GID) with a missing gid read as 1, compared in the
// writer's order (SID first).
struct PairKey {
  uint64_t sid = 0;
  uint64_t gid = 1;
  auto operator<=>(const PairKey&) const = default;
};

PairKey KeyOf(const Rule& rule) {
  return {rule.SID, rule.GID == 0 ? 1 : rule.GID};
}

std::string Unquoted(std::string_view msg) {
  if (msg.size() >= 2 && msg.front() == '"' && msg.back() == '"') {
    msg.remove_prefix(1);
    msg.remove_suffix(1);
  }
  return std::string(msg);
}

RuleChange ChangeOf(const Rule& rule) {
  RuleChange c;
  c.sid = rule.SID;
  c.gid = rule.GID == 0 ? 1 : rule.GID;
  c.rev = rule.Rev;
  c.msg = Unquoted(rule.Msg);
  return c;
}

// One side of the pass: the current rule text (continuation lines joined, as
// RuleReader joins them), parsed only when asked.
class Side {
 public:
  Side(ByteSource& source, std::string_view which) : lines_(source), which_(which) {}

  // Moves to the next text; false at the end (then ReadError tells whether
  // the input ended early).
  bool Advance() {
    parsed_ = false;
    rule_.reset();
    pending_.clear();
    bool continuing = false;
    while (auto line = lines_.readLine()) {
      std::string_view text = *line;
      if (text.empty()) continue;
      if (text.back() == '\\') {
        pending_.append(text.substr(0, text.size() - 1));
        continuing = true;
        continue;
      }
      if (continuing) {
        pending_.append(text);
        text_ = pending_;
      } else {
        text_ = text;
      }
      has_ = true;
      return true;
    }
    has_ = false;
    text_ = {};
    return false;
  }

  bool Has() const { return has_; }
  std::string_view Text() const { return text_; }

  // The current text as a rule, or null when it is not one.
  const Rule* Parsed() {
    if (!parsed_) {
      parsed_ = true;
      auto rule = Parse(text_);
      if (rule) rule_ = std::move(*rule);
    }
    return rule_ ? &*rule_ : nullptr;
  }

  // Checks that `key` does not come before the last key taken from this side.
  tu::Status Take(const PairKey& key) {
    if (last_ && key < *last_) {
      return tu::Failf(tu::ErrorKind::InvalidInput,
                       "{} rules are not sorted by SID: {}:{} after {}:{}", which_, key.gid,
                       key.sid, last_->gid, last_->sid);
    }
    last_ = key;
    return {};
  }

  const std::optional<tu::Error>& ReadError() const { return lines_.ReadError(); }

 private:
  LineReader lines_;
  std::string_view which_;
  std::string pending_;
  std::string_view text_;
  bool has_ = false;
  bool parsed_ = false;
  std::optional<Rule> rule_;
  std::optional<PairKey> last_;
};

void CountPrevious(RuleChanges& out, bool enabled) {
  ++out.previous_rules;
  if (enabled) ++out.previous_enabled;
}

void CountCurrent(RuleChanges& out, bool enabled) {
  ++out.rules;
  if (enabled) ++out.enabled_rules;
}

}  // namespace

tu::Result<RuleChanges> CompareRules(ByteSource& previous, ByteSource& current) {
  RuleChanges out;
  Side a(previous, "previous");
  Side b(current, "current");
  a.Advance();
  b.Advance();
  while (a.Has() || b.Has()) {
    // The common case: the same line on both sides, the same rule unchanged.
    if (a.Has() && b.Has() && a.Text() == b.Text()) {
      if (LooksLikeRule(a.Text())) {
        const bool enabled = a.Text().front() != '#';
        CountPrevious(out, enabled);
        CountCurrent(out, enabled);
      }
      a.Advance();
      b.Advance();
      continue;
    }
    const Rule* ra = a.Has() ? a.Parsed() : nullptr;
    const Rule* rb = b.Has() ? b.Parsed() : nullptr;
    if (a.Has() && ra == nullptr) {
      a.Advance();
      continue;
    }
    if (b.Has() && rb == nullptr) {
      b.Advance();
      continue;
    }
    if (rb == nullptr || (ra != nullptr && KeyOf(*ra) < KeyOf(*rb))) {
      TU_TRY(a.Take(KeyOf(*ra)));
      out.removed.push_back(ChangeOf(*ra));
      CountPrevious(out, ra->Enabled);
      a.Advance();
      continue;
    }
    if (ra == nullptr || KeyOf(*rb) < KeyOf(*ra)) {
      TU_TRY(b.Take(KeyOf(*rb)));
      out.added.push_back(ChangeOf(*rb));
      CountCurrent(out, rb->Enabled);
      b.Advance();
      continue;
    }
    // The same (SID, GID) on both sides with other text.
    TU_TRY(a.Take(KeyOf(*ra)));
    TU_TRY(b.Take(KeyOf(*rb)));
    RuleChange c = ChangeOf(*rb);
    if (ra->Rev != rb->Rev) c.previous_rev = ra->Rev;
    if (ra->Enabled != rb->Enabled) {
      (rb->Enabled ? out.enabled : out.disabled).push_back(std::move(c));
    } else {
      out.modified.push_back(std::move(c));
    }
    CountPrevious(out, ra->Enabled);
    CountCurrent(out, rb->Enabled);
    a.Advance();
    b.Advance();
  }
  if (a.ReadError()) return tu::Wrap("reading previous rules", *a.ReadError());
  if (b.ReadError()) return tu::Wrap("reading current rules", *b.ReadError());
  return out;
}

tu::Result<RuleChanges> CompareRuleFiles(const std::filesystem::path& previous,
                                         const std::filesystem::path& current) {
  std::unique_ptr<ByteSource> before;
  if (auto opened = OpenFileSource(previous); opened) {
    before = std::move(*opened);
  } else if (opened.error().Kind() == tu::ErrorKind::NotFound) {
    before = StringSource("");
  } else {
    return tu::Wrap("opening", opened.error());
  }
  auto after = OpenFileSource(current);
  if (!after) return tu::Wrap("opening", after.error());
  return CompareRules(*before, **after);
}

std::string ChangeSummary(std::string_view file, const RuleChanges& changes) {
  return fmt::format("{}: +{} added, -{} removed, {} modified, {} enabled, {} disabled", file,
                     changes.added.size(), changes.removed.size(), changes.modified.size(),
                     changes.enabled.size(), changes.disabled.size());
}

}  // namespace suricataRules
