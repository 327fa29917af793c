/*
 * Derives a table or column name from a record or field name in two passes. The first rewrites
 * known initialisms as capitalised words, so that the second, which looks only at a capital's
 * direct neighbours, can find the word borders. Both passes are pure string work, and the same
 * input gives the same name.
 */
#include "storage/naming.h"

#include <array>
#include <cctype>

namespace storage {

namespace {

// Rewritten as capitalised words before splitting; at one position the
// earlier entry wins.
constexpr std::array<std::string_view, 33> kInitialisms = {
    "API", "ASCII", "CPU", "CSS",  "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID",
    "IP",  "JSON",  "LHS", "QPS",  "RAM", "RHS", "RPC",  "SLA",  "SMTP", "SSH",   "TLS",
    "TTL", "UID",   "UI",  "UUID", "URI", "URL", "UTF8", "VM",   "XML",  "XSRF",  "XSS"};

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}

// Matching is case-sensitive and goes by list order, not by length: "HTTPS" meets HTTP first and
// becomes "HttpS", hence http_s. Reordering the list would therefore change derived names.
std::string CapitaliseInitialisms(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    bool matched = false;
    for (std::string_view word : kInitialisms) {
      if (name.substr(i, word.size()) == word) {
        out.push_back(word[0]);
        for (size_t k = 1; k < word.size(); ++k)
          out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(word[k]))));
        // Skips the whole word, so a shorter initialism inside it, such as ID in UUID, is not
        // matched again.
        i += word.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(name[i++]);
  }
  return out;
}

}  // namespace

std::string ToStorageName(std::string_view name) {
  const std::string s = CapitaliseInitialisms(name);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!IsUpper(c)) {
      out.push_back(c);
      continue;
    }
    const bool has_prev = i > 0;
    const bool has_next = i + 1 < s.size();
    const bool prev_upper = has_prev && IsUpper(s[i - 1]);
    // A capital starts a word after a non-capital, or as the last capital of
    // a run that a lower-case letter follows.
    const bool starts_word = has_prev && (!prev_upper || (has_next && IsLower(s[i + 1])));
    // An underscore already in the name serves as the separator; without this test "A_B" would
    // come out with doubled underscores.
    const bool next_to_underscore = (has_prev && s[i - 1] == '_') || (has_next && s[i + 1] == '_');
    if (starts_word && !next_to_underscore) out.push_back('_');
    out.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  return out;
}

}  // namespace storage
