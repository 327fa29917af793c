#include "suricataRules/rule_reader.h"

#include <algorithm>
#include <cstring>

#include "helpers/log.h"

namespace suricataRules {

RuleReader::RuleReader(ByteSource& source, std::shared_ptr<TextArena> arena)
    : source_(source),
      lines_(source),
      arena_(arena ? std::move(arena) : std::make_shared<TextArena>()) {}

bool LooksLikeRule(std::string_view text) {
  if (!text.empty() && text[0] == '#') text.remove_prefix(1);
  return text.starts_with("alert") || text.starts_with("pass") || text.starts_with("drop");
}

tu::Result<std::optional<Rule>> RuleReader::Next() {
  while (auto line = lines_.readLine()) {
    std::string_view text = *line;
    if (text.empty()) continue;
    if (!continuing_) text_start_ = lines_.LineStart();
    text_end_ = lines_.LineEnd();
    if (text.back() == '\\') {
      pending_.append(text.substr(0, text.size() - 1));
      continuing_ = true;
      continue;
    }
    if (continuing_) {
      pending_.append(text);
      text = pending_;
      continuing_ = false;
    }
    char* stored = arena_->Allocate(text.size());
    std::memcpy(stored, text.data(), text.size());
    auto rule = ParseStored(std::string_view(stored, text.size()), arena_);
    if (rule) {
      pending_.clear();
      return std::optional<Rule>(std::move(*rule));
    }
    arena_->Release(stored, text.size());
    bool report = LooksLikeRule(text);
    pending_.clear();
    if (report) return tu::Wrap("parsing rule", rule.error());
    ++skipped_;
  }
  pending_.clear();
  continuing_ = false;
  return std::optional<Rule>();
}

namespace {

// Rule lines of real rule sets average several hundred bytes; sizing the list
// for one rule per this many input bytes means it is (almost) never moved
// while it grows. Capacity that is never filled is address space only: its
// pages are never touched, so they cost no memory.
constexpr size_t kBytesPerRuleEstimate = 128;
// Beyond this many the list grows as usual.
constexpr size_t kMaxReserve = size_t{1} << 20;

}  // namespace

RuleList ParseReader(RuleReader& reader, ReadStats* stats) {
  RuleList rules;
  rules.reserve(std::min(reader.SizeHint() / kBytesPerRuleEstimate, kMaxReserve));
  size_t errors = 0;
  while (true) {
    auto next = reader.Next();
    if (!next) {
      helpers::LogError("", next.error());
      ++errors;
      continue;
    }
    if (!next->has_value()) break;
    rules.push_back(std::move(**next));
  }
  if (reader.ReadError()) helpers::LogError("reading rules:", *reader.ReadError());
  if (stats != nullptr) {
    stats->rules += rules.size();
    stats->errors += errors;
    stats->skipped += reader.SkippedLines();
  }
  return rules;
}

namespace {

struct SortEntry {
  uint64_t sid;
  uint64_t gid;
  uint64_t rev;
  size_t index;
};

void LogCounts(const RuleList& rules, std::string_view what) {
  if (!helpers::VerboseOn()) return;
  size_t enabled = 0;
  for (const Rule& r : rules) enabled += r.Enabled ? 1 : 0;
  helpers::Verbose("{} total {}rules", rules.size(), what);
  helpers::Verbose("{} enabled {}rules", enabled, what);
  helpers::Verbose("{} disabled {}rules", rules.size() - enabled, what);
}

}  // namespace

void SortDedup(RuleList& rules) {
  helpers::Verbose("start sort temp rules files");
  // Sort small keys, then move every record once into its place.
  std::vector<SortEntry> order(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    order[i] = SortEntry{rules[i].SID, rules[i].GID, rules[i].Rev, i};
  }
  std::sort(order.begin(), order.end(), [](const SortEntry& a, const SortEntry& b) {
    if (a.sid != b.sid) return a.sid < b.sid;
    if (a.gid != b.gid) return a.gid < b.gid;
    if (a.rev != b.rev) return a.rev < b.rev;
    return a.index < b.index;
  });
  // Apply the permutation in place: position i takes the rule at order[i].
  std::vector<bool> placed(rules.size(), false);
  for (size_t i = 0; i < rules.size(); ++i) {
    if (placed[i] || order[i].index == i) {
      placed[i] = true;
      continue;
    }
    Rule held = std::move(rules[i]);
    size_t j = i;
    while (true) {
      size_t from = order[j].index;
      placed[j] = true;
      if (from == i) {
        rules[j] = std::move(held);
        break;
      }
      rules[j] = std::move(rules[from]);
      j = from;
    }
  }

  helpers::Verbose("start count dedup temp rules files");
  LogCounts(rules, "");
  helpers::Verbose("start dedup temp rules files");
  // Equal keys are adjacent now, the first one read leading.
  size_t kept = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (kept > 0 && rules[kept - 1].Key() == rules[i].Key()) continue;
    if (kept != i) rules[kept] = std::move(rules[i]);
    ++kept;
  }
  rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(kept), rules.end());
  helpers::Verbose("finish dedup temp rules files");
  LogCounts(rules, "deduped ");
}

RuleList ParseSortDedup(ByteSource& source, ReadStats* stats) {
  helpers::Verbose("start parse temp rules files");
  RuleReader reader(source);
  RuleList rules = ParseReader(reader, stats);
  SortDedup(rules);
  return rules;
}

tu::Result<RuleList> ParseSortDedup(const std::filesystem::path& path, ReadStats* stats) {
  auto source = OpenFileSource(path);
  if (!source) return tu::Wrap("error opening file", source.error());
  return ParseSortDedup(**source, stats);
}

}  // namespace suricataRules
