// Reading rules files into a rule list, and the sort-and-deduplicate step.
//
// A rule list is a plain std::vector<Rule>; the filter, modifier and
// dependency steps change its records in place. All rules of one read share
// one TextArena that holds a copy of their text (and nothing else: comment
// lines are not kept).
//
// Thread use: one thread at a time per reader; different readers are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/byte_source.h"
#include "suricataRules/large_memory.h"
#include "suricataRules/line_reader.h"
#include "suricataRules/rule.h"
#include "suricataRules/text_arena.h"

namespace suricataRules {

// A rule list: an ordinary growable array of rules. Its allocator maps large
// lists directly (see large_memory.h); it behaves as std::allocator.
using RuleList = std::vector<Rule, LargeAllocator<Rule>>;

// Reads rules one at a time. Lines are trimmed and empty lines skipped; a
// line that ends with a backslash continues on the next non-empty line (the
// backslash dropped, the next line appended with nothing in between). Each
// complete text goes to the parser:
//   - a rule is returned;
//   - a failing text that begins with "#alert", "alert", "#pass", "pass",
//     "#drop" or "drop" returns "parsing rule: <cause>";
//   - any other failing text (comments, headings, other actions) is skipped
//     silently and counted in SkippedLines.
// At end of input a pending continuation is dropped. A read failure ends the
// input; it is kept in ReadError.
class RuleReader {
 public:
  // Rules are stored in `arena`, or in a new one when it is null.
  explicit RuleReader(ByteSource& source, std::shared_ptr<TextArena> arena = nullptr);

  // The next line, trimmed (see LineReader).
  std::optional<std::string_view> readLine() { return lines_.readLine(); }

  // The next rule; std::nullopt at end of input.
  tu::Result<std::optional<Rule>> Next();

  // Where the text of the rule last returned by Next lies in the source: from
  // the start of its first line to the end of its last one (continuation
  // lines included). Reading that range again gives the same rule.
  uint64_t TextStart() const { return text_start_; }
  uint64_t TextEnd() const { return text_end_; }

  const std::optional<tu::Error>& ReadError() const { return lines_.ReadError(); }
  size_t SizeHint() const { return source_.SizeHint(); }
  size_t SkippedLines() const { return skipped_; }
  const std::shared_ptr<TextArena>& Arena() const { return arena_; }

 private:
  ByteSource& source_;
  LineReader lines_;
  std::shared_ptr<TextArena> arena_;
  std::string pending_;
  bool continuing_ = false;
  size_t skipped_ = 0;
  uint64_t text_start_ = 0;
  uint64_t text_end_ = 0;
};

// Counts of one read, for reports.
struct ReadStats {
  size_t rules = 0;    // rules read
  size_t errors = 0;   // rule-like lines that failed (logged)
  size_t skipped = 0;  // other lines that failed (silent)
};

// Reads every rule. A failing rule-like line is logged with LogError (empty
// context: " parsing rule: <cause>") and dropped; a read failure is logged
// ("reading rules: <cause>") and ends the list.
RuleList ParseReader(RuleReader& reader, ReadStats* stats = nullptr);

// Sorts by SID, then GID, then revision, then read order, and keeps the first
// rule read of each (GID, SID, Rev): of an enabled and a commented-out copy of
// one rule, the one that came first survives. Logs the verbose progress and
// count lines of the step.
void SortDedup(RuleList& rules);

// Opens the file, reads all rules, sorts and de-duplicates them. The only
// error is "error opening file: <cause>".
tu::Result<RuleList> ParseSortDedup(const std::filesystem::path& path, ReadStats* stats = nullptr);

// The same over any source (merged files, an archive).
RuleList ParseSortDedup(ByteSource& source, ReadStats* stats = nullptr);

// Whether a text that failed to parse is reported (it looks like a rule).
bool LooksLikeRule(std::string_view text);

}  // namespace suricataRules
