// Fuzzes the modify-file reader and parser and applying the modifiers
// (field changes, rule-option replacement, regular-expression substitution).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "suricataRules/modifier.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sr = suricataRules;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto source = sr::StringSource(text);
  sr::FilterReader reader(*source);
  std::vector<sr::RuleModifier> modifiers = sr::ParseModifierReader(reader);
  // Fresh rules each time: changed rules keep their new text in the storage
  // they share, which would otherwise grow from run to run.
  sr::RuleList rules = fuzzsupport::SampleRules();
  (void)sr::ProcessModifyFilters("fuzz", modifiers, rules);
  std::string out;
  for (const auto& r : rules) sr::AppendRule(out, r);
  return 0;
}
