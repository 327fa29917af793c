// Rules kept on disk: a rules file read once into a small index.
//
// As records with their text, a full rule set takes tens of MiB. RuleIndex
// instead reads the file once and keeps, for each distinct rule, its key,
// its state and where its text lies in the file (about 40 bytes); a rule is
// read back (plain reads, parsed again) when it is needed. Rules whose text
// changed, and those the caller wants at hand, are kept whole in memory.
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
  uint32_t kept = kNotKept;  // position among the rules kept whole
  bool enabled = true;       // the rule's state (the one of a kept rule is set from it)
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
  // `visit` on each survivor. Error: "error opening file: <cause>".
  static tu::Result<RuleIndex> Read(const std::filesystem::path& path, const RuleVisitor& visit,
                                    ReadStats* stats = nullptr);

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

 private:
  RuleIndex() = default;
  // The bytes [offset, offset + length) of the file, valid until the next call.
  tu::Result<std::string_view> ReadBack(uint64_t offset, size_t length);

  std::filesystem::path path_;
  helpers::UniqueFd fd_;
  EntryList entries_;
  RuleList kept_;
  std::shared_ptr<TextArena> kept_text_;
  std::shared_ptr<TextArena> scratch_;
  std::string window_;  // the last part of the file read, for neighbouring rules
  uint64_t window_start_ = 0;
  size_t window_size_ = 0;
};

}  // namespace suricataRules
