// The in-memory model of one Suricata rule, the single-line parser and the
// canonical writer.
//
// A rule is parsed once into a Rule record; the writer never copies the text
// it read but rebuilds every rule from the parsed fields in one fixed layout,
// so two runs over the same input give byte-identical files:
//
//   [#]action proto src sport dir dst dport (msg:M; OTHER; priority:P;
//   metadata:X; classtype:C; threshold:T; target:T; flowbits:a,n; ...
//   gid:G; sid:S; rev:R;)
//
// (exact blanks: see reassembleOptions). Text fields are views into the
// TextArena that the rule holds a share of (see text_arena.h), so a Rule is
// cheap to move and safe to copy; to give a field new text, store it with
// Rule::Keep first.
//
// Thread use: parsing and writing are reentrant. Rules that share an arena
// (all rules of one read) must be changed by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/text_arena.h"

namespace suricataRules {

// One option as written: its name and its argument verbatim (quotes and
// escapes included; empty for an option without argument).
struct RuleOption {
  std::string_view Option;
  std::string_view Args;
  bool operator==(const RuleOption&) const = default;
};

// One option that has no field of its own in Rule.
struct OtherOptions {
  std::string_view Option;
  std::string_view Value;
  bool operator==(const OtherOptions&) const = default;
};

// One flowbits, xbits or hostbits entry: the lower-cased action ("set",
// "isset", ...), the bit name and whatever follows the name (xbits and
// hostbits only, e.g. "track ip_src,expire 60").
struct Bits {
  std::string_view Action;
  std::string_view Name;
  std::string_view Args;
  bool operator==(const Bits&) const = default;
};

// The identity of a rule for de-duplication.
struct RuleKey {
  uint64_t GID = 0;
  uint64_t SID = 0;
  uint64_t Rev = 0;
  bool operator==(const RuleKey&) const = default;
};

struct RuleKeyHash {
  size_t operator()(const RuleKey& k) const {
    uint64_t h = k.SID * 0x9E3779B97F4A7C15ull;
    h ^= (k.GID + 0x7F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h ^= (k.Rev + 0x94D049BBull) * 0x94D049BB133111EBull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

class Rule;

// Parses one rule line. The rule keeps its own copy of the text. Errors:
// "incomplete", "invalid direction: <word>", "expected (, got <char>",
// "unterminated option", "no argument", "unterminated option argument",
// "failed to parse sid|gid|rev|priority: <argument>",
// "unexpected flowbits argument \"<argument>\", for rule <text>" (also for a
// flowbits argument of one piece other than noalert).
tu::Result<Rule> Parse(std::string_view text);

// Parses text that already lives in `arena` (the rule's views point into it).
tu::Result<Rule> ParseStored(std::string_view stored, std::shared_ptr<TextArena> arena);

class Rule {
 public:
  // Text fields first, then numbers, lists and switches, so the record packs
  // tightly (a rule list holds tens of thousands of them).
  std::string_view Raw;  // the rule text as read (continuations joined), or as rebuilt
  std::string_view Action;
  std::string_view Protocol;
  std::string_view SrcAddress;
  std::string_view SrcPort;
  std::string_view Direction;  // "->" or "<>"
  std::string_view DestAddress;
  std::string_view DestPort;
  std::string_view RawOptions;  // from "(" to the end, as read or as rebuilt
  std::string_view Msg;         // verbatim, quotes included
  std::string_view Classtype;
  std::string_view Metadata;
  std::string_view Threshold;
  std::string_view Target;
  uint64_t SID = 0;
  uint64_t GID = 0;  // 0 when the rule has no gid option
  uint64_t Rev = 0;
  uint64_t Priority = 0;
  std::vector<Bits> Flowbits;
  std::vector<Bits> Xbits;
  std::vector<Bits> Hostbits;
  bool Enabled = true;  // false when the text began with "#"
  bool FlowbitsNoAlert = false;
  bool XbitsNoAlert = false;
  bool HostbitsNoAlert = false;
  bool NoAlert = false;

  RuleKey Key() const { return RuleKey{GID, SID, Rev}; }

  // Every option as parsed, known or not, in written order. The options are
  // those of the text last parsed into this record; changing RawOptions or a
  // field does not change them.
  std::vector<RuleOption> Options() const;
  // Calls f(RuleOption) for each of them, without building a list.
  template <typename F>
  void ForEachOption(F&& f) const;

  // The parsed options that have no field of their own, in written order.
  std::vector<OtherOptions> ParsedOther() const;

  // The text written for those options: each as "name:value" (or "name"),
  // joined by "; ", without a final ";". After SetOther it is the text set.
  std::string Other() const;
  // Appends Other() to `out`.
  void AppendOther(std::string& out) const;
  // Replaces the other options at once (a modifier's "Other" field).
  void SetOther(std::string_view text) {
    other_ = Keep(text);
    other_set_ = true;
  }

  // Copies `text` into this rule's storage and returns a view that lives as
  // long as the rule (or any copy of it).
  std::string_view Keep(std::string_view text);
  // A copy whose text lives in `arena` (the copy no longer shares the storage
  // of this rule), so the storage this rule was read into can be given back.
  Rule CopyInto(const std::shared_ptr<TextArena>& arena) const;
  // The storage this rule's views point into (shared with the rules read
  // together with it).
  const std::shared_ptr<TextArena>& Storage() const { return storage_; }

 private:
  friend tu::Result<Rule> ParseStored(std::string_view, std::shared_ptr<TextArena>);

  bool other_set_ = false;
  std::string_view other_;
  // The option text as parsed, after the "(": the options are read from it
  // again when asked for instead of being kept one by one, which would cost
  // more memory than the rule text itself.
  std::string_view parsed_options_;
  std::shared_ptr<TextArena> storage_;
};

// Reads one option from `s` (which starts at an option, blanks allowed, or at
// the closing ")"). Returns false at ")" or at an error; on success fills the
// option and leaves `s` after it. `error` (may be null) receives the error
// text; it stays empty at ")".
bool NextOption(std::string_view& s, RuleOption& option, const char** error);

template <typename F>
void Rule::ForEachOption(F&& f) const {
  std::string_view s = parsed_options_;
  RuleOption o;
  while (NextOption(s, o, nullptr)) f(o);
}

// Whether an option name has a field of its own in Rule (msg, sid, gid, rev,
// priority, classtype, metadata, threshold, target, noalert, flowbits, xbits,
// hostbits; exact case).
bool IsKnownOption(std::string_view name);

// The seven header words joined by single blanks.
std::string reassembleRuleHeaders(const Rule& rule);
// The canonical option part, "(msg:...;" to ")".
std::string reassembleOptions(const Rule& rule);
// The canonical rule: "#" for a disabled rule, the headers, a blank, the options.
std::string reassembleRule(const Rule& rule);

// Appending forms of the above for writers that reuse one buffer.
void AppendRuleHeaders(std::string& out, const Rule& rule);
void AppendOptions(std::string& out, const Rule& rule);
void AppendRule(std::string& out, const Rule& rule);

}  // namespace suricataRules

template <>
struct std::hash<suricataRules::RuleKey> : suricataRules::RuleKeyHash {};
