// Flowbits, xbits and hostbits dependencies: enabling the disabled rules that
// set a bit which an enabled rule tests.
//
// Thread use: changes the rule list; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/filter.h"
#include "suricataRules/modifier.h"
#include "suricataRules/rule_reader.h"

namespace suricataRules {

// The setters and checkers of one bit kind, as positions in the rule list
// they were built from. The list must not change while they are used.
struct BitsMap {
  // Bit name -> the rules (any state) with an entry of this kind whose action
  // is set, unset or toggle; a rule appears once per such entry, in list
  // order.
  std::unordered_map<std::string_view, std::vector<size_t>> setters;
  // The enabled rules with an entry whose action is isset or isnotset, once
  // per such entry, in list order.
  std::vector<size_t> checkers;
};

struct BitsDependencies {
  BitsMap flowbits;
  BitsMap xbits;
  BitsMap hostbits;
};

BitsDependencies mapBitsDependencies(const RuleList& rules);

struct RulesToEnable {
  std::vector<uint64_t> sids;           // may repeat
  std::vector<RuleModifier> modifiers;  // only with the modify flag; may repeat
};

// For flowbits, then xbits, then hostbits: for each checker and each of its
// testing entries, the disabled setters of that bit up to the first enabled
// one (which ends the work on that checker). A bit that no rule sets is
// logged (INFO "rule with SID <sid> has flowbits:<action> for nonexistent
// name \"<name>\""). With `modify`, each collected setter also gets the
// modifier "<sid> FlowbitsNoAlert:true" (flowbits) or "<sid> NoAlert:true".
RulesToEnable listRulesToEnable(const RuleList& rules, bool modify, const BitsDependencies& deps);

// One enable filter per SID (GID 1 or 0 with that SID).
tu::Result<std::vector<RuleFilter>> parseDependenciesFilter(const std::vector<uint64_t>& sids);

// Enables the setters that enabled checkers need, and with `modify` marks
// them so that they only set their bit (flowbits:noalert / noalert). Returns
// the number of rules whose state changed; failures are logged, never
// returned. One pass: a setter enabled here that tests other bits itself is
// not examined again.
tu::Result<size_t> EnableBitsDependencies(RuleList& rules, bool modify);

}  // namespace suricataRules
