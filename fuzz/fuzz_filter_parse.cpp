// Fuzzes the filter-file reader and parser, the match set and applying it.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "suricataRules/filter.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sr = suricataRules;
  // Parsed on the first run only, since the list is const and each pass below takes its own copy.
  static const sr::RuleList kRules = fuzzsupport::SampleRules();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto source = sr::StringSource(text);
  sr::FilterReader reader(*source);
  std::vector<sr::RuleFilter> filters = sr::ParseFilterReader(reader);
  for (bool enable : {false, true}) {
    // A new copy per pass, so the pass with enable true starts from the sample list and not from
    // the one the pass before it worked on.
    sr::RuleList rules = kRules;
    (void)sr::ProcessFilters("fuzz", filters, enable, rules);
  }
  std::vector<std::string> patterns;
  for (const auto& f : filters) {
    // An input without Filename filters tries the matcher on an empty list.
    if (f.Type == sr::FilterType::Filename) patterns.push_back(f.Value);
  }
  (void)sr::FileNameMatches("emerging-icmp.rules", patterns);
  return 0;
}
