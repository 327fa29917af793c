#include "suricataRules/rule_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "helpers/log.h"
#include "suricataRules/text.h"

namespace suricataRules {

namespace {

// Rule text is parsed in arenas of this block size; an arena no rule uses
// any more is emptied (its first block used again) once it holds this much.
constexpr size_t kArenaBlock = size_t{256} << 10;
constexpr size_t kArenaLimit = kArenaBlock / 2;
// Rules are read back in SID order, which jumps about the merged file; one
// read of a page also serves the rules that follow in the file when they
// come next (larger reads were measured to cost more than they save).
constexpr size_t kWindow = size_t{4} << 10;
// Canonical lines are written in pieces of this size.
constexpr size_t kLineBuffer = size_t{256} << 10;

void LogCounts(size_t total, size_t enabled, std::string_view what) {
  if (!helpers::VerboseOn()) return;
  helpers::Verbose("{} total {}rules", total, what);
  helpers::Verbose("{} enabled {}rules", enabled, what);
  helpers::Verbose("{} disabled {}rules", total - enabled, what);
}

// An arena for parsing that no rule holds any more is emptied; one still in
// use is left to its rules and replaced.
void Recycle(std::shared_ptr<TextArena>& arena, long owners) {
  if (arena->BytesUsed() < kArenaLimit) return;
  if (arena.use_count() == owners) {
    arena->Clear();
  } else {
    arena = std::make_shared<TextArena>(kArenaBlock);
  }
}

// The positions of the keys indexed so far, for finding later copies:
// open addressing over positions (4 bytes a slot), the keys themselves stay in
// the entries.
class KeyTable {
 public:
  explicit KeyTable(size_t expected) {
    size_t n = 1024;
    while (n < expected * 2) n *= 2;
    slots_.assign(n, 0);
  }
  // Whether an entry with this key is indexed already; when not, position
  // `next` is recorded for it.
  template <typename Entries>
  bool Seen(const RuleKey& key, const Entries& entries, uint32_t next) {
    if ((count_ + 1) * 2 > slots_.size()) Grow(entries);
    size_t mask = slots_.size() - 1;
    for (size_t i = RuleKeyHash{}(key)&mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        slots_[i] = next + 1;
        ++count_;
        return false;
      }
      if (entries[slots_[i] - 1].key == key) return true;
    }
  }

 private:
  template <typename Entries>
  void Grow(const Entries& entries) {
    std::vector<uint32_t, LargeAllocator<uint32_t>> old(slots_.size() * 2, 0);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (uint32_t pos : old) {
      if (pos == 0) continue;
      size_t i = RuleKeyHash{}(entries[pos - 1].key) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = pos;
    }
  }

  std::vector<uint32_t, LargeAllocator<uint32_t>> slots_;
  size_t count_ = 0;
};

// Rule lines of real rule sets average several hundred bytes.
constexpr size_t kBytesPerRuleEstimate = 256;

}  // namespace

tu::Result<RuleIndex> RuleIndex::Read(const std::filesystem::path& path, const RuleVisitor& visit,
                                      ReadStats* stats, bool disabled_lines) {
  auto source = OpenFileSource(path);
  if (!source) return tu::Wrap("error opening file", source.error());
  RuleIndex index;
  index.path_ = path;
  index.fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!index.fd_.ok()) {
    return tu::Wrap("error opening file",
                    tu::Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)),
                              tu::ErrorKind::Io));
  }
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  index.lines_fd_.Reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  index.kept_text_ = std::make_shared<TextArena>(kArenaBlock);
  index.scratch_ = std::make_shared<TextArena>(kArenaBlock);

  helpers::Verbose("start parse temp rules files");
  auto arena = std::make_shared<TextArena>(kArenaBlock);
  RuleReader reader(**source, arena);
  KeyTable seen(reader.SizeHint() / kBytesPerRuleEstimate);
  size_t total = 0;
  size_t enabled = 0;
  size_t distinct_enabled = 0;
  size_t errors = 0;
  while (true) {
    // The reader and this function hold the arena; no rule does.
    if (arena.use_count() == 2 && arena->BytesUsed() >= kArenaLimit) arena->Clear();
    auto next = reader.Next();
    if (!next) {
      helpers::LogError("", next.error());
      ++errors;
      continue;
    }
    if (!next->has_value()) break;
    Rule& rule = **next;
    ++total;
    enabled += rule.Enabled ? 1 : 0;
    if (seen.Seen(rule.Key(), index.entries_, static_cast<uint32_t>(index.entries_.size())))
      continue;
    distinct_enabled += rule.Enabled ? 1 : 0;
    IndexedRule entry;
    entry.key = rule.Key();
    entry.offset = reader.TextStart();
    entry.length = static_cast<uint32_t>(reader.TextEnd() - reader.TextStart());
    if (visit && visit(rule)) {
      entry.kept = static_cast<uint32_t>(index.kept_.size());
      index.kept_.push_back(rule.CopyInto(index.kept_text_));
    } else if (rule.Enabled || disabled_lines) {
      index.StoreLine(entry, rule);
    }
    entry.enabled = rule.Enabled;
    index.entries_.push_back(entry);
  }
  if (reader.ReadError()) helpers::LogError("reading rules:", *reader.ReadError());
  index.FlushLines();
  if (stats != nullptr) {
    stats->rules += total;
    stats->errors += errors;
    stats->skipped += reader.SkippedLines();
  }

  helpers::Verbose("start sort temp rules files");
  // Keys are distinct: the first copy read of each is the one indexed.
  std::sort(index.entries_.begin(), index.entries_.end(),
            [](const IndexedRule& a, const IndexedRule& b) {
              if (a.key.SID != b.key.SID) return a.key.SID < b.key.SID;
              if (a.key.GID != b.key.GID) return a.key.GID < b.key.GID;
              return a.key.Rev < b.key.Rev;
            });
  helpers::Verbose("start count dedup temp rules files");
  LogCounts(total, enabled, "");
  helpers::Verbose("start dedup temp rules files");
  helpers::Verbose("finish dedup temp rules files");
  LogCounts(index.entries_.size(), distinct_enabled, "deduped ");
  return index;
}

void RuleIndex::StoreLine(IndexedRule& entry, Rule& rule) {
  if (!lines_fd_.ok()) return;
  const size_t start = lines_.size();
  AppendRuleHeaders(lines_, rule);
  lines_.push_back(' ');
  AppendOptions(lines_, rule);
  entry.canon_offset = lines_size_ + start;
  entry.canon_length = static_cast<uint32_t>(lines_.size() - start);
  if (lines_.size() >= kLineBuffer && !FlushLines()) entry.canon_length = 0;
}

bool RuleIndex::FlushLines() {
  if (!lines_fd_.ok()) return false;
  if (helpers::WriteAll(lines_fd_.get(), lines_) != 0) {
    // Without the file every rule is parsed again when written.
    lines_fd_.Reset();
    for (IndexedRule& e : entries_) e.canon_length = 0;
    lines_.clear();
    return false;
  }
  lines_size_ += lines_.size();
  lines_.clear();
  return true;
}

tu::Status RuleIndex::AppendLine(size_t i, std::string& out) {
  const IndexedRule& e = entries_[i];
  if (e.kept == IndexedRule::kNotKept && e.canon_length > 0 && lines_fd_.ok()) {
    auto line = ReadBack(lines_fd_.get(), e.canon_offset, e.canon_length);
    if (!line) return std::unexpected(line.error());
    if (!e.enabled) out.push_back('#');
    out.append(*line);
    return tu::Ok();
  }
  if (e.kept != IndexedRule::kNotKept) {
    kept_[e.kept].Enabled = e.enabled;
    AppendRule(out, kept_[e.kept]);
    return tu::Ok();
  }
  auto rule = Load(i);
  if (!rule) return std::unexpected(rule.error());
  AppendRule(out, *rule);
  return tu::Ok();
}

tu::Result<std::string_view> RuleIndex::ReadBack(int fd, uint64_t offset, size_t length) {
  if (fd == window_fd_ && offset >= window_start_ &&
      offset + length <= window_start_ + window_size_)
    return std::string_view(window_).substr(offset - window_start_, length);
  const size_t want = std::max(length, kWindow);
  if (window_.size() < want) window_.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, window_.data() + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      window_size_ = 0;
      return tu::Failf(tu::ErrorKind::Io, "read {}: {}", path_.string(), std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  window_fd_ = fd;
  window_start_ = offset;
  window_size_ = got;
  if (got < length) {
    window_size_ = 0;
    return tu::Failf(tu::ErrorKind::Io, "read {}: unexpected end of file", path_.string());
  }
  return std::string_view(window_).substr(0, length);
}

tu::Result<Rule> RuleIndex::Load(size_t i) {
  const IndexedRule& e = entries_[i];
  if (e.kept != IndexedRule::kNotKept) {
    kept_[e.kept].Enabled = e.enabled;
    return kept_[e.kept];
  }
  auto bytes = ReadBack(fd_.get(), e.offset, e.length);
  if (!bytes) return std::unexpected(bytes.error());
  Recycle(scratch_, 1);
  tu::Result<Rule> rule = tu::Fail("no rule");
  if (bytes->find('\n') == std::string_view::npos) {
    rule = ParseStored(scratch_->Store(TrimSpace(*bytes)), scratch_);
  } else {
    // Continuation lines: joined as the reader joined them.
    auto source = StringSource(*bytes);
    RuleReader reader(*source, scratch_);
    auto next = reader.Next();
    if (!next) {
      rule = std::unexpected(next.error());
    } else if (next->has_value()) {
      rule = std::move(**next);
    }
  }
  if (!rule || rule->Key() != e.key) {
    return tu::Failf(tu::ErrorKind::Io, "rule at offset {} of {} no longer reads as {}:{}:{}",
                     e.offset, path_.string(), e.key.GID, e.key.SID, e.key.Rev);
  }
  rule->Enabled = e.enabled;
  return rule;
}

void RuleIndex::Keep(size_t i, const Rule& rule) {
  IndexedRule& e = entries_[i];
  e.enabled = rule.Enabled;
  Rule kept = rule.Storage() == kept_text_ ? rule : rule.CopyInto(kept_text_);
  if (e.kept == IndexedRule::kNotKept) {
    e.kept = static_cast<uint32_t>(kept_.size());
    kept_.push_back(std::move(kept));
  } else {
    kept_[e.kept] = std::move(kept);
  }
}

}  // namespace suricataRules
