// Rules kept on disk: a rules file read once into a small index.
//
// As records with their text, a full rule set takes tens of MiB. RuleIndex
// instead reads the file once and keeps, for each distinct rule, its key,
// its state and where its text lies in the file (about 50 bytes); a rule is
// read back (plain reads, parsed again) when it is needed. Rules whose text
// changed, and those the caller wants at hand, are kept whole in memory.
// While reading, the canonical line of every other rule (as the visitor
// left it) goes to an unnamed temporary file beside the rules file, so that
// writing the rule set copies lines instead of parsing every rule again.
//
// The file must stay in place and unchanged while the index is used.
//
// Thread use: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helpers/error.h"
#include "helpers/fd.h"
#include "suricataRules/large_memory.h"
#include "suricataRules/rule.h"
#include "suricataRules/rule_reader.h"
#include "suricataRules/text_arena.h"

namespace suricataRules {

struct IndexedRule {
  static constexpr uint32_t kNotKept = UINT32_MAX;
  RuleKey key;          // as read: the sort key
  uint64_t offset = 0;  // the rule's text in the file (continuation lines included)
  uint32_t length = 0;
  uint32_t kept = kNotKept;   // position among the rules kept whole
  uint32_t canon_length = 0;  // its canonical line without "#" (0: none)
  uint64_t canon_offset = 0;
  bool enabled = true;  // the rule's state (the one of a kept rule is set from it)
};

// Called once for the first copy read of each key, in read order, with the
// rule as parsed; it may change the rule, and returns whether the rule must
// be kept whole (its text changed, or the caller needs it again soon).
using RuleVisitor = std::function<bool(Rule& rule)>;

class RuleIndex {
 public:
  // Reads every rule of the file like ParseSortDedup (the same messages;
  // the same rules survive, in the same order: the first copy read of each
  // GID, SID and revision, sorted by SID, GID and revision) and calls
  // `visit` on each survivor. Canonical lines are kept for the rules left
  // enabled, and with `disabled_lines` also for the disabled ones (a rule
  // without one is parsed again when written). Error: "error opening file:
  // <cause>".
  static tu::Result<RuleIndex> Read(const std::filesystem::path& path, const RuleVisitor& visit,
                                    ReadStats* stats = nullptr, bool disabled_lines = true);

  using EntryList = std::vector<IndexedRule, LargeAllocator<IndexedRule>>;
  const EntryList& Entries() const { return entries_; }
  EntryList& Entries() { return entries_; }

  // The rule at position i as it stands: the kept copy, or its text read
  // back and parsed again; Enabled as in the entry. Errors: "read <path>:
  // <cause>", "rule at offset <n> of <path> no longer reads as
  // <gid>:<sid>:<rev>".
  tu::Result<Rule> Load(size_t i);
  // Keeps `rule` whole as the rule at position i (and its state).
  void Keep(size_t i, const Rule& rule);
  // Appends the canonical line of the rule at position i (AppendRule, with
  // its state from the entry) to `out`. Errors as Load.
  tu::Status AppendLine(size_t i, std::string& out);

 private:
  RuleIndex() = default;
  // The bytes [offset, offset + length) of the file, valid until the next call.
  tu::Result<std::string_view> ReadBack(int fd, uint64_t offset, size_t length);
  // Appends the canonical line of `rule` to the temporary file; gives the
  // file up (rules are then parsed again when written) at a write failure.
  void StoreLine(IndexedRule& entry, Rule& rule);
  bool FlushLines();

  std::filesystem::path path_;
  helpers::UniqueFd fd_;
  helpers::UniqueFd lines_fd_;  // the canonical lines; not open when given up
  std::string lines_;           // lines not yet written
  uint64_t lines_size_ = 0;     // bytes of lines so far
  EntryList entries_;
  RuleList kept_;
  std::shared_ptr<TextArena> kept_text_;
  std::shared_ptr<TextArena> scratch_;
  std::string window_;  // the last part of a file read, for neighbouring rules
  int window_fd_ = -1;
  uint64_t window_start_ = 0;
  size_t window_size_ = 0;
};

}  // namespace suricataRules
