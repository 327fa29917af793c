// Enable and disable filters: the lines of disable.conf and enable.conf, the
// match set built from a whole file, applying a file to a rule list, and the
// file-name filters that decide which rules files are merged at all.
//
// Filter line syntax (after empty and "#" lines are skipped):
//   *                      every rule (only when the line is exactly "*")
//   <sid>                  GID 1 or 0 with that SID
//   <gid>:<sid>            that GID and SID
//   re:<expression>        RE2 search in the rule text (Raw)
//   Filename:<name> (filename, Group, group)   rules files to leave out
//   Protocol:, SrcAddress:, SrcPort:, DestAddress:, DestPort:, Classtype:
//                          exact header word / classtype (also all lower case)
//   Metadata:<text> (metadata)   text found inside the rule's metadata
// Everything from the first "#" on is a comment.
//
// Thread use: parsing and matching are reentrant; a built match set may be
// shared by threads that only read it. ProcessFilters changes the rule list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/rule.h"
#include "suricataRules/rule_reader.h"

namespace re2 {
class RE2;
}

namespace suricataRules {

// How a filter (or a modifier) selects rules.
enum class FilterType {
  All,
  Regex,
  Filename,
  Protocol,
  SrcAddress,
  SrcPort,
  DestAddress,
  DestPort,
  Classtype,
  Metadata,
  FilterRuleKey,
};

// "All", "Regex", "Filename", ... as the type is named in messages.
std::string_view TypeName(FilterType type);

struct FilterRuleKey {
  uint64_t GID = 0;
  uint64_t SID = 0;
  bool operator==(const FilterRuleKey&) const = default;
};

struct FilterRuleKeyHash {
  size_t operator()(const FilterRuleKey& k) const {
    uint64_t h = k.SID * 0x9E3779B97F4A7C15ull ^ (k.GID + 0x632BE59BD9B4E019ull);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// One parsed filter line.
struct RuleFilter {
  std::string Raw;  // the line as read (trimmed)
  FilterType Type = FilterType::All;
  std::string Value;               // after the first ":"; empty for All and FilterRuleKey
  std::vector<FilterRuleKey> Key;  // the keys of a FilterRuleKey filter
};

// One line to one filter. Errors: "error converting SID: <cause>" (a bare
// SID that is not a number), "error parsing key: <cause>" (an unknown name
// that is not a GID:SID pair).
tu::Result<RuleFilter> ParseFilter(std::string_view line);

// "<gid>:<sid>" to a key; each half a decimal number. Errors:
// "converting GID: <cause>", "converting SID: <cause>".
tu::Result<FilterRuleKey> ParseFilterRuleKey(std::string_view text);

// Set of texts looked up by view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// What selects a rule: a rule matches when any one of these holds, tested in
// this order: the all flag; its protocol, classtype, source address, source
// port, destination address or destination port is in the set of that field
// (exact text); its (GID, SID) is in the key set; one metadata text (one pair
// of surrounding quotes removed) occurs inside its metadata; one expression
// finds a match in its Raw text.
struct RuleMatchSet {
  bool All = false;
  TextSet Protocol;
  TextSet Classtype;
  TextSet SrcAddress;
  TextSet SrcPort;
  TextSet DestAddress;
  TextSet DestPort;
  std::unordered_set<FilterRuleKey, FilterRuleKeyHash> Keys;
  std::vector<std::string> Metadata;  // quotes already removed
  std::vector<std::shared_ptr<const re2::RE2>> Regex;

  bool Matches(const Rule& rule) const;
  // True when nothing can match (no selector at all).
  bool Empty() const;
};

// The match set of a whole filter file, with the file names of its
// Filename filters (which take no part in matching).
struct RuleFilterConfig : RuleMatchSet {
  TextSet Filename;
};

// Compiles a regular expression in RE2 syntax (unanchored search,
// leftmost-first). The error is RE2's description of the fault.
tu::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern);

// Builds the match set of a filter list. A "re:" value that does not compile
// fails the whole step with "error: <cause>".
tu::Result<RuleFilterConfig> GenerateRuleFilterConfig(const std::vector<RuleFilter>& filters);

// Sets Enabled = enable on every rule that is not in that state and matches,
// and returns how many changed. At debug level each change is logged
// ("enabled <sid>" / "disabled <sid>"); at the end INFO
// "<n> changed rules from <name>". When the match set cannot be built the
// list is left untouched and the error is
// "generating rule filter config for filters <name>, skipping: <cause>".
tu::Result<size_t> ProcessFilters(std::string_view name, const std::vector<RuleFilter>& filters,
                                  bool enable, RuleList& rules);

// One filter file applied a rule at a time: ProcessFilters split so that
// rules can come one by one (in any order; each is judged on its own).
class FilterStep {
 public:
  // Builds the match set; the error is that of ProcessFilters.
  static tu::Result<FilterStep> Make(std::string_view name, const std::vector<RuleFilter>& filters,
                                     bool enable);
  // Sets Enabled = enable when the rule matches and is not in that state
  // (DEBUG "enabled <sid>" / "disabled <sid>"); returns whether it changed.
  bool Apply(Rule& rule);
  // INFO "<n> changed rules from <name>"; returns n.
  size_t Finish() const;

 private:
  RuleFilterConfig config_;
  std::string name_;
  bool enable_ = false;
  bool empty_ = true;
  bool debug_ = false;
  size_t changed_ = 0;
};

// Reads filter files line by line (64 KiB buffer).
class FilterReader {
 public:
  explicit FilterReader(ByteSource& source) : lines_(source) {}

  // The next line, trimmed.
  std::optional<std::string_view> readLine() { return lines_.readLine(); }
  // The next line that is neither empty nor begins with "#"; nullopt at end.
  std::optional<std::string_view> NextLine();
  // The next filter; nullopt at end; a bad line returns its error (the
  // reader goes on with the next line on the following call).
  tu::Result<std::optional<RuleFilter>> Next();

  const std::optional<tu::Error>& ReadError() const { return lines_.ReadError(); }
  // The last line returned by NextLine (for messages).
  std::string_view LastLine() const { return last_; }

 private:
  LineReader lines_;
  std::string_view last_;
};

// All filters of a reader. A bad line is logged (ERROR "filter error
// <cause>, line: <line>") and skipped.
std::vector<RuleFilter> ParseFilterReader(FilterReader& reader);

// Reads one filter file. A missing file gives no filters and no error
// (VERBOSE "missing filter file, <path>, skipping"); a file without filters
// gives VERBOSE "empty filter file <path>, skipping". Error:
// "error opening filter file <path>, skipping: <cause>".
tu::Result<std::vector<RuleFilter>> PreProcessFilterFiles(const std::filesystem::path& path);

// The values of the Filename filters of the given files, in file and line
// order. Missing files are passed over; a file that cannot be opened is
// logged (" opening filter file <path>, skipping") and passed over.
std::vector<std::string> GenerateAppendFileFilter(const std::vector<std::filesystem::path>& paths);

// Whether a rules file is excluded: its name equals, or begins with, the
// last path element of one of the patterns. So "emerging" excludes every
// "emerging*" file and "emerging-icmp.rules" that file only.
bool FileNameMatches(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace suricataRules
