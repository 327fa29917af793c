/*
 * Turns setting texts into integers and booleans, reporting bad input as an error that quotes the
 * whole text. ParseInt strips the sign, has UnderscoresOK check the underscores while they are
 * still in place, then picks the base, removes prefix and underscores and converts an unsigned
 * magnitude. The sign is applied last.
 */
#include "helpers/parse.h"

#include <charconv>
#include <string>

namespace helpers {

namespace {

// Underscores stand only between digits, or right after a base prefix
// (`text` is the number after its sign; a leading "0" is itself a digit).
bool UnderscoresOK(std::string_view text) {
  // `last` is '^' at the start, '0' after a digit or prefix and '_' after an underscore. Thus
  // "0x_1F" passes, while "_1", "1__0" and "10_" fail. Other characters count as digits here;
  // from_chars rejects them later.
  char last = '^';
  if (text.size() >= 2 && text[0] == '0') {
    const char p = text[1];
    if (p == 'x' || p == 'X' || p == 'o' || p == 'O' || p == 'b' || p == 'B') {
      text.remove_prefix(2);
      last = '0';
    }
  }
  for (char c : text) {
    if (c == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      last = '0';
    }
  }
  return last != '_';
}

}  // namespace

tu::Result<int64_t> ParseInt(std::string_view s) {
  auto syntax = [&] { return tu::Failf("parsing \"{}\": invalid syntax", s); };
  std::string_view t = s;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return syntax();
  if (!UnderscoresOK(t)) return syntax();
  int base = 10;
  if (t.size() >= 2 && t[0] == '0') {
    const char p = t[1];
    if (p == 'x' || p == 'X') {
      base = 16, t.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, t.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, t.remove_prefix(2);
    } else {
      // "017" becomes "17" in base 8, which is 15. A lone "0" is too short for this branch and
      // stays decimal.
      base = 8, t.remove_prefix(1);
    }
  }
  std::string digits;
  for (char c : t)
    if (c != '_') digits.push_back(c);
  // A bare prefix such as "0x" ends here.
  if (digits.empty()) return syntax();
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Conversion stops at the first character that is no digit of the base, so "12a" leaves a rest
  // and fails.
  if (ec == std::errc() && end != digits.data() + digits.size()) return syntax();
  if (ec == std::errc::invalid_argument) return syntax();
  // The negative side reaches one further: 2^63 is allowed after a minus, 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  if (ec == std::errc::result_out_of_range || magnitude > limit)
    return tu::Failf("parsing \"{}\": value out of range", s);
  // Negated as unsigned, because negating 2^63 as int64_t would overflow; the cast then yields
  // INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

tu::Result<bool> ParseBool(std::string_view s) {
  // Exact matches only: "tRUE", " true" and the empty text are errors.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return tu::Failf("parsing \"{}\": invalid syntax", s);
}

}  // namespace helpers
