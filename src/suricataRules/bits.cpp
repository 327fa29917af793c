/*
 * Finds disabled rules that set a bit tested by an enabled rule, and enables them. The rule list
 * is first indexed by bit name, then the index is walked to collect SIDs and, on request,
 * modifiers, and these are applied to the list. The index holds positions and views into the
 * rules, so it must be gone before the list is changed.
 */
#include "suricataRules/bits.h"

#include "helpers/log.h"

namespace suricataRules {

namespace {

bool IsSetter(std::string_view action) {
  return action == "set" || action == "unset" || action == "toggle";
}

bool IsChecker(std::string_view action) {
  return action == "isset" || action == "isnotset";
}

void AddRule(BitsMap& map, const std::vector<Bits>& bits, size_t index, bool enabled) {
  for (const Bits& b : bits) {
    if (IsSetter(b.Action)) map.setters[b.Name].push_back(index);
  }
  // A disabled rule can still be a candidate setter, but the bits it tests create no need, so it
  // adds no checkers.
  if (!enabled) return;
  for (const Bits& b : bits) {
    if (IsChecker(b.Action)) map.checkers.push_back(index);
  }
}

// Holds what differs between the three bit kinds, so that one loop serves them all. error_context
// is a format string that takes the SID, and map refers to the caller's dependencies, which must
// outlive it.
struct Kind {
  std::string_view word;            // in messages
  std::string_view modifier_field;  // the switch set on the setters
  std::string_view error_context;
  const BitsMap& map;
  std::vector<Bits> Rule::*bits;
};

}  // namespace

BitsDependencies mapBitsDependencies(const RuleList& rules) {
  BitsDependencies deps;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    AddRule(deps.flowbits, r.Flowbits, i, r.Enabled);
    AddRule(deps.xbits, r.Xbits, i, r.Enabled);
    AddRule(deps.hostbits, r.Hostbits, i, r.Enabled);
  }
  return deps;
}

RulesToEnable listRulesToEnable(const RuleList& rules, bool modify, const BitsDependencies& deps) {
  const Kind kinds[] = {
      {"flowbits", "FlowbitsNoAlert", "generating modifiers for flowbit dependency for sid:{}",
       deps.flowbits, &Rule::Flowbits},
      {"xbits", "NoAlert", " generating modifiers for xbit dependency for sid:{}", deps.xbits,
       &Rule::Xbits},
      {"hostbits", "NoAlert", " generating modifiers for hostbit dependency for sid:{}",
       deps.hostbits, &Rule::Hostbits},
  };
  RulesToEnable out;
  for (const Kind& kind : kinds) {
    for (size_t checker : kind.map.checkers) {
      const Rule& c = rules[checker];
      bool done = false;
      for (const Bits& b : c.*kind.bits) {
        if (done) break;
        if (!IsChecker(b.Action)) continue;
        auto it = kind.map.setters.find(b.Name);
        if (it == kind.map.setters.end()) {
          helpers::Info("rule with SID {} has {}:{} for nonexistent name \"{}\"", c.SID, kind.word,
                        b.Action, b.Name);
          continue;
        }
        // With setters 10 (disabled), 11 (enabled) and 12 (disabled), 10 is collected, 11 ends the
        // search and 12 is not reached.
        for (size_t setter : it->second) {
          const Rule& s = rules[setter];
          if (s.Enabled) {
            done = true;
            break;
          }
          if (modify) {
            auto m = ParseModifier(fmt::format("{} {}:true", s.SID, kind.modifier_field));
            if (!m) {
              helpers::LogError(fmt::format(fmt::runtime(kind.error_context), s.SID), m.error());
              // Stops before the SID is added, so a setter whose modifier cannot be built is not
              // collected here.
              done = true;
              break;
            }
            out.modifiers.push_back(std::move(*m));
          }
          out.sids.push_back(s.SID);
        }
      }
    }
  }
  return out;
}

tu::Result<std::vector<RuleFilter>> parseDependenciesFilter(const std::vector<uint64_t>& sids) {
  std::vector<RuleFilter> filters;
  filters.reserve(sids.size());
  for (uint64_t sid : sids) {
    auto f = ParseFilter(fmt::format("{}", sid));
    // One SID that fails to parse fails the whole call; no partial list is returned.
    if (!f) return std::unexpected(f.error());
    filters.push_back(std::move(*f));
  }
  return filters;
}

tu::Result<size_t> EnableBitsDependencies(RuleList& rules, bool modify) {
  static constexpr std::string_view kName = "flowbits, xbits, & hostbits dependency correction";
  RulesToEnable todo;
  {
    BitsDependencies deps = mapBitsDependencies(rules);
    todo = listRulesToEnable(rules, modify, deps);
  }
  if (todo.sids.empty()) return size_t{0};
  if (modify) {
    helpers::LogError("processing dependency modifiers",
                      ProcessModifyFilters(kName, todo.modifiers, rules));
  }
  auto filters = parseDependenciesFilter(todo.sids);
  if (!filters) {
    helpers::LogError("processing dependency filters", filters.error());
    return size_t{0};
  }
  auto changed = ProcessFilters(kName, *filters, true, rules);
  if (!changed) {
    helpers::LogError("processing Bit Dependency filters", changed.error());
    return size_t{0};
  }
  return *changed;
}

}  // namespace suricataRules
