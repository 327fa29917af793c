/*
 * Trims, cuts, compares and parses short texts for its callers. The cutting functions narrow a
 * view over the caller's bytes, so their results last only as long as that text. The two number
 * parsers share one digit loop, which is handed the whole text as well, so that errors quote the
 * sign too.
 */
#include "suricataRules/text.h"

#include <limits>

namespace suricataRules {

std::string_view TrimLeftSpace(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  return text.substr(i);
}

std::string_view TrimSpace(std::string_view text) {
  text = TrimLeftSpace(text);
  size_t n = text.size();
  while (n > 0 && IsSpace(text[n - 1])) --n;
  return text.substr(0, n);
}

std::string_view TrimLeftBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  return text.substr(i);
}

std::pair<std::string_view, std::string_view> splitAt(std::string_view text,
                                                      std::string_view separator) {
  size_t pos = text.find(separator);
  if (pos == std::string_view::npos) return {TrimSpace(text), std::string_view()};
  return {TrimSpace(text.substr(0, pos)), TrimSpace(text.substr(pos + separator.size()))};
}

std::string_view trimComments(std::string_view text) {
  size_t pos = text.find('#');
  if (pos != std::string_view::npos) text = text.substr(0, pos);
  return TrimSpace(text);
}

std::string_view Unquote(std::string_view text) {
  // The length test keeps a lone quote from counting as both ends. Only one pair comes off, and
  // the ends must match: "a' stays as it is.
  if (text.size() >= 2) {
    char first = text.front();
    char last = text.back();
    if ((first == '"' && last == '"') || (first == '\'' && last == '\'')) {
      return text.substr(1, text.size() - 2);
    }
  }
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLower(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

namespace {

tu::Result<uint64_t> ParseDigits(std::string_view digits, std::string_view whole) {
  if (digits.empty()) return tu::Failf("parsing \"{}\": invalid syntax", whole);
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return tu::Failf("parsing \"{}\": invalid syntax", whole);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying whether value * 10 + d still fits. With d = 6 the limit is
    // 1844674407370955160, so 18446744073709551616 is flagged while the same number ending in 5
    // passes. The loop goes on after an overflow, so a later non-digit is still reported as
    // invalid syntax.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
    value = value * 10 + d;
  }
  if (overflow) return tu::Failf("parsing \"{}\": value out of range", whole);
  return value;
}

}  // namespace

tu::Result<uint64_t> ParseUint(std::string_view text) {
  return ParseDigits(text, text);
}

tu::Result<uint64_t> ParseKeyNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto value = ParseDigits(digits, text);
  if (!value) return value;
  // The sign was cut off before parsing, so it is judged here: "-0" gives 0, "-5" is out of range,
  // and 9223372036854775807 is the largest value accepted.
  if (*value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      (negative && *value != 0)) {
    return tu::Failf("parsing \"{}\": value out of range", text);
  }
  return value;
}

std::string_view BaseName(std::string_view path) {
  // Stopping at one character turns "///" into "/" and not into an empty view.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t pos = path.rfind('/');
  if (pos != std::string_view::npos) path = path.substr(pos + 1);
  return path;
}

}  // namespace suricataRules
