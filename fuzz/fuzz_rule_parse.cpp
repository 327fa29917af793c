// Fuzzes the rule parser and reader: nothing may crash, and for a line of
// printable text that parses, writing is a fixed point (the written rule
// parses and is written back byte for byte).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "suricataRules/rule.h"
#include "suricataRules/rule_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sr = suricataRules;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto rule = sr::Parse(text);
  if (rule) {
    std::string once = sr::reassembleRule(*rule);
    (void)rule->Options();
    (void)rule->ParsedOther();
    if (fuzzsupport::PrintableAscii(text)) {
      auto again = sr::Parse(once);
      if (!again) {
        std::fprintf(stderr, "written rule does not parse: %s\n%s\n", again.error().What().c_str(),
                     once.c_str());
        std::abort();
      }
      std::string twice = sr::reassembleRule(*again);
      if (twice != once) {
        std::fprintf(stderr, "not a fixed point:\n%s\n%s\n", once.c_str(), twice.c_str());
        std::abort();
      }
    }
  }

  // The same bytes as a rules file.
  auto source = sr::StringSource(text);
  sr::RuleList rules = sr::ParseSortDedup(*source);
  std::string out;
  for (const auto& r : rules) sr::AppendRule(out, r);
  return 0;
}
