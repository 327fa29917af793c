// Rule modifiers: the lines of modify.conf and applying them to a rule list.
//
// A line is "<identifier> <instruction>" (a leading "SID:" is dropped):
//   identifier   "*", or a comma-separated list of SIDs, GID:SID pairs,
//                re:<expression> (quoted when it holds blanks) or a field
//                selector (Protocol:, SrcAddress:, SrcPort:, DestAddress:,
//                DestPort:, Classtype:, Metadata:, also in lower case)
//   instruction  Field:Value              change one field (new format)
//                RuleOptions:(...)        replace the whole option part
//                "from" "to"              regular-expression substitution
//                                         over the rule text (legacy format)
// Everything from the first "#" on is a comment, also inside values.
//
// Thread use: parsing is reentrant; applying changes the rule list (one
// thread at a time).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/filter.h"
#include "suricataRules/rule.h"
#include "suricataRules/rule_reader.h"

namespace suricataRules {

// One parsed modifier line.
struct RuleModifier {
  std::string Raw;                           // the line without its comment, trimmed
  FilterType Type = FilterType::All;         // never Filename
  std::string TypeValue;                     // header-field and metadata selectors
  std::vector<FilterRuleKey> Key;            // FilterRuleKey selector
  std::shared_ptr<const re2::RE2> SIDRegex;  // Regex selector
  std::string Field;                         // new format: the field to change
  std::string NewValue;                      // new format: its new value
  std::string RuleOptions;                   // rule-options form
  bool Legacy = false;
  std::string From;                           // legacy: expression to replace
  std::string To;                             // legacy: replacement ($1, ${name} expanded)
  std::shared_ptr<const re2::RE2> FromRegex;  // legacy: From compiled
};

// The parts of a line, before their quotes are removed.
struct ModifierParts {
  std::string_view Identifier;
  std::string_view Field;
  std::string_view Value;
  std::string_view RuleOptions;
  std::string_view From;
  std::string_view To;
  // Legacy pieces are returned without their joining quotes, which the
  // caller restores (see splitModifier in modifier.cpp).
  bool Legacy = false;
};

// Cuts a line into identifier and instruction. Error: "invalid modifier".
tu::Result<ModifierParts> splitModifier(std::string_view line);

// One line (comment already cut) to a modifier. Errors: "parsing modifier:
// invalid modifier", "parsing key: <cause>", "converting SID: <cause>", and
// "error parsing regexp: <cause>" for an identifier or legacy expression that
// does not compile.
tu::Result<RuleModifier> ParseModifier(std::string_view line);

// The match set of one modifier: only the selector named by its Type.
using RuleModifierConfig = RuleMatchSet;
RuleModifierConfig GenerateRuleModifierConfig(const RuleModifier& modifier);

// The next modifier of a filter file: empty and "#" lines skipped, the line
// cut at its first "#". nullopt at end; a bad line returns its error.
tu::Result<std::optional<RuleModifier>> NextModifier(FilterReader& reader);

// All modifiers of a reader; a bad line is logged with the context
// "***skipping bad modifier***" and skipped.
std::vector<RuleModifier> ParseModifierReader(FilterReader& reader);

// Reads one modify.conf. A missing file gives no modifiers (VERBOSE
// "missing filter file, <path>, skipping"); VERBOSE "<n> modifiers" and, for
// none, "empty filter file <path>, skipping". Error:
// "opening filter file <path>, skipping: <cause>".
tu::Result<std::vector<RuleModifier>> ParseModifyFilters(const std::filesystem::path& path);

// Rebuilds Raw as the headers, a blank and RawOptions (never with "#"),
// first rebuilding RawOptions with reassembleOptions unless
// `keep_raw_options` is set.
void updateRaw(Rule& rule, bool keep_raw_options);

// Applies one modifier to every matching rule (enabled or not) in list
// order and returns the number of matches.
size_t ApplyModifiers(RuleList& rules, const RuleModifier& modifier);

// A modify file applied a rule at a time: the distinct lines of the file,
// each line's messages in its own HeldLog part (see held_log.h).
class ModifyStep {
 public:
  // DEBUG logs each distinct line (as ProcessModifyFilters does before
  // applying it).
  ModifyStep(std::string_view name, const std::vector<RuleModifier>& modifiers);
  // Applies every line that selects the rule, in file order; returns whether
  // any line selected it (the rule may have changed).
  bool Apply(Rule& rule);
  // INFO "<n> modified rules from <name>"; returns n.
  size_t Finish() const;

 private:
  std::string name_;
  std::vector<RuleModifier> lines_;
  std::vector<RuleModifierConfig> configs_;
  size_t total_ = 0;
};

// Applies a file's modifiers in order, each to the whole list; a line equal
// to an earlier line of the same list is applied once. DEBUG logs each line
// applied, INFO "<n> modified rules from <name>" the sum of the matches.
tu::Status ProcessModifyFilters(std::string_view name, const std::vector<RuleModifier>& modifiers,
                                RuleList& rules);

}  // namespace suricataRules
