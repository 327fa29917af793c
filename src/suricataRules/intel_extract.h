// Turning pure reputation rules into Zeek intel rows: IP rules (protocol
// "ip" with literal addresses) and JA3/JA3S rules (protocol "tls" with a
// fingerprint content). The rules used are disabled in place, so Zeek's
// intel framework takes over what Suricata would have matched.
//
// Thread use: changes the rule list; one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/rule_reader.h"
#include "zeek/input_data.h"

namespace suricataRules {

// The kinds of indicator ExtractAtomicIntel knows.
inline constexpr std::string_view kExtractIP = "IP";
inline constexpr std::string_view kExtractJA3 = "JA3";

// Extracts indicators of `kind` ("IP" or "JA3"; any other kind yields no
// rows) from the enabled rules and disables every rule that gave at least one
// row. The columns are always "indicator", "indicator_type", "meta.source",
// "meta.desc", "meta.do_notice", "meta.category"; one row per indicator:
//   IP:  every piece of a source or destination address that begins with "["
//        or a digit (brackets or braces removed, split at ","), typed
//        "Intel::SUBNET" when it holds "/", else "Intel::ADDR";
//   JA3: the content option right after a "ja3.hash", "ja3_hash" or
//        "ja3s.hash" option (one pair of quotes removed), "Intel::JA3".
// meta.source is "Suricata ruleset <sid>", meta.desc the rule's msg (quotes
// included), meta.do_notice "T" or "F" from `do_notice`, meta.category the
// classtype. Logs INFO "Extracted <kind> rules from the Suricata ruleset:" with
// the numbers of rules disabled and rows created. Never fails.
// The same a rule at a time: rules may come in any order, each with a key
// that places it in the list (distinct for distinct rules); the rows come out
// in key order.
class IntelExtraction {
 public:
  IntelExtraction(std::string_view kind, bool do_notice);
  // The rule's rows when it is enabled; disables it when it gave any, and
  // returns whether it did.
  bool Apply(Rule& rule, const RuleKey& order);
  // Logs the INFO line and returns the rows.
  zeek::InputData Finish();

 private:
  std::string kind_;
  std::string notice_;
  bool ip_ = false;
  bool ja3_ = false;
  size_t disabled_ = 0;
  std::vector<std::pair<RuleKey, zeek::Record>> rows_;
};

tu::Result<zeek::InputData> ExtractAtomicIntel(RuleList& rules, std::string_view kind,
                                               bool do_notice);

}  // namespace suricataRules
