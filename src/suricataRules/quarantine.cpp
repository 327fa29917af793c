/*
 * Turns the console output of a Suricata test run into a list of failed rules, and comments those
 * rules out of a rules file held in memory. FailedRulesIn extracts the failures, Mark matches them
 * to lines and records a reason per line, and Text writes the file with the marked lines commented
 * out. Text also records which original line each written line came from, and the next Mark uses
 * that map to resolve line numbers. The working order is therefore Read, Mark, Text, a test of the
 * new text, and Mark again with its failures.
 */
#include "suricataRules/quarantine.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "suricataRules/rule.h"
#include "suricataRules/text.h"

namespace suricataRules {

namespace fs = std::filesystem;

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr size_t kMaxReason = 200;
constexpr std::string_view kParsing = "error parsing signature \"";
constexpr std::string_view kDuplicate = "Duplicate signature \"";
constexpr std::string_view kFromFile = "from file ";
constexpr std::string_view kAtLine = " at line ";

// Removes the location that verbose output appends to a message:
// " [SigLoadSignatures:detect-engine-loader.c:123]".
std::string_view WithoutLocation(std::string_view msg) {
  if (!msg.ends_with(']')) return msg;
  size_t open = msg.rfind(" [");
  if (open == npos) return msg;
  // For "bad [F:a.c:12]" open is 3 and the inside is the 8 bytes "F:a.c:12"; the extra 3
  // subtracted are the blank and both brackets. Only a bracket without blanks that ends in a colon
  // and digits is cut, so other bracketed text at the end of a message stays.
  std::string_view inside = msg.substr(open + 2, msg.size() - open - 3);
  size_t colon = inside.rfind(':');
  if (colon == npos || colon + 1 == inside.size() || inside.find(' ') != npos) return msg;
  for (char c : inside.substr(colon + 1))
    if (c < '0' || c > '9') return msg;
  return TrimSpace(msg.substr(0, open));
}

// The text of an error message without time stamp, level and module; nullopt
// for a line that is no error message.
std::optional<std::string_view> ErrorMessage(std::string_view line) {
  line = TrimSpace(line);
  std::string_view rest;
  if (size_t pos = line.find("<Error>"); pos != npos) {
    // Suricata 6 "... - <Error> - [ERRCODE: NAME(n)] - msg", or the long
    // form of 7 "... <Error> (Function) -- msg".
    rest = TrimLeftBlanks(line.substr(pos + 7));
    // The double dash must be tested first, or the single-dash case would leave a dash in front of
    // the message.
    if (rest.starts_with("--")) {
      rest.remove_prefix(2);
    } else if (rest.starts_with("-")) {
      rest.remove_prefix(1);
    }
    rest = TrimLeftBlanks(rest);
    if (rest.starts_with("(")) {
      if (size_t close = rest.find(") -- "); close != npos) rest = rest.substr(close + 5);
    }
    if (rest.starts_with("[ERRCODE:")) {
      if (size_t close = rest.find("] - "); close != npos) rest = rest.substr(close + 4);
    }
  } else if (line.starts_with("Error: ") || line.starts_with("E: ")) {
    // Suricata 7 "Error: module: msg".
    rest = line.substr(line.find(' ') + 1);
    size_t colon = rest.find(": ");
    // In "Error: detect: bad rule" the word before the second colon has no blank and is dropped as
    // the module. In "Error: bad rule: x" that part holds a blank, so it stays in the message.
    if (colon != npos && rest.substr(0, colon).find(' ') == npos) rest = rest.substr(colon + 2);
  } else {
    return std::nullopt;
  }
  return WithoutLocation(TrimSpace(rest));
}

// "<path> at line <n>" -> (path, n).
void ReadLocation(std::string_view loc, FailedRule& out) {
  size_t at = loc.rfind(kAtLine);
  if (at == npos) return;
  std::string_view digits = loc.substr(at + kAtLine.size());
  size_t end = 0;
  while (end < digits.size() && digits[end] >= '0' && digits[end] <= '9') ++end;
  auto n = ParseUint(digits.substr(0, end));
  // Line numbers count from 1 and Mark subtracts 1, so a zero must not get through. An unreadable
  // location leaves file and line unset, and the rule can still be found by its text.
  if (!n || *n == 0) return;
  out.file = std::string(TrimSpace(loc.substr(0, at)));
  out.line = static_cast<size_t>(*n);
}

// One short line: control characters become blanks, no trailing backslash
// (which would join the next line to a comment) or blank, at most
// kMaxReason bytes, not cut inside a UTF-8 sequence.
std::string CleanReason(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  if (out.size() > kMaxReason) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to where one
    // starts. A two-byte character at 199 and 200 is dropped whole by cutting at 199.
    size_t cut = kMaxReason;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
  return out;
}

bool IsEnabledRule(std::string_view line) {
  return !line.empty() && line.front() != '#';
}

bool SameFile(const std::string& named, const fs::path& tested) {
  if (named.empty()) return false;
  if (fs::path(named).lexically_normal() == tested.lexically_normal()) return true;
  // The spellings differ here, so the file system decides, for example for a link. An error counts
  // as a different file.
  std::error_code ec;
  return fs::equivalent(named, tested, ec) && !ec;
}

// The sid named in a rule text ("sid:<n>;"), when there is one.
std::optional<uint64_t> SidIn(std::string_view text) {
  size_t pos = 0;
  while ((pos = text.find("sid:", pos)) != npos) {
    const bool starts_option =
        pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == '(' || text[pos - 1] == ';';
    std::string_view rest = text.substr(pos + 4);
    size_t semi = rest.find(';');
    // Advancing before the checks keeps the loop moving. A "sid:" inside a longer word, as in
    // "xsid:5;", or one whose value is no number is passed over and the search goes on.
    pos += 4;
    if (!starts_option || semi == npos) continue;
    if (auto n = ParseUint(rest.substr(0, semi))) return *n;
  }
  return std::nullopt;
}

}  // namespace

std::vector<FailedRule> FailedRulesIn(std::string_view output) {
  std::vector<FailedRule> out;
  std::string detail;  // the last error message that named no rule
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const auto msg = ErrorMessage(line);
    if (!msg) continue;

    FailedRule rule;
    std::string_view naming;  // the message without the rule text
    if (size_t p = msg->find(kParsing); p != npos) {
      std::string_view rest = msg->substr(p + kParsing.size());
      const std::string needle = std::string("\" ") + std::string(kFromFile);
      // The rule text may contain the same words itself, so the last occurrence ends the quoted
      // rule.
      if (size_t from = rest.rfind(needle); from != npos) {
        rule.signature = std::string(rest.substr(0, from));
        ReadLocation(rest.substr(from + needle.size()), rule);
      } else {
        if (rest.ends_with('"')) rest.remove_suffix(1);
        rule.signature = std::string(rest);
      }
      // The 2 bytes taken off are the blank and the opening quote at the end of kParsing.
      naming = TrimSpace(msg->substr(0, p + kParsing.size() - 2));
    } else if (size_t d = msg->find(kDuplicate); d != npos) {
      std::string_view rest = msg->substr(d + kDuplicate.size());
      if (size_t close = rest.rfind('"'); close != npos) rest = rest.substr(0, close);
      rule.signature = std::string(rest);
      naming = TrimSpace(msg->substr(0, d + kDuplicate.size() - 2));
    } else if (size_t at = msg->rfind(kAtLine), from = msg->rfind(kFromFile, at);
               at != npos && from != npos) {
      ReadLocation(msg->substr(from + kFromFile.size()), rule);
      naming = TrimSpace(msg->substr(0, from));
    }
    // A message that names neither a rule text nor a line is held as the possible cause of the
    // next named rule. A later one of this kind replaces it.
    if (rule.signature.empty() && !rule.line) {
      detail = std::string(*msg);
      continue;
    }
    rule.reason = CleanReason(!detail.empty() ? std::string_view(detail) : naming);
    if (rule.reason.empty()) rule.reason = "failed the Suricata test";
    // The cause has been used; keeping it would attach it to the next rule as well.
    detail.clear();
    out.push_back(std::move(rule));
  }
  return out;
}

QuarantineFile::QuarantineFile(std::string text) : original_(std::move(text)) {
  std::string_view all = original_;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == npos) end = all.size();
    lines_.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // reasons_ stays parallel to lines_. written_ starts as the identity, because the text as read
  // is what the first failures refer to.
  reasons_.resize(lines_.size());
  written_.resize(lines_.size());
  for (size_t i = 0; i < written_.size(); ++i) written_[i] = i;
}

tu::Result<QuarantineFile> QuarantineFile::Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad())
    return tu::Failf(tu::ErrorKind::Io, "reading {}: cannot read the file", path.string());
  return QuarantineFile(std::move(text).str());
}

std::optional<size_t> QuarantineFile::ByText(std::string_view signature) {
  if (by_text_.empty()) {
    // Among identical lines emplace keeps the first index. Disabled rules are left out, so they
    // cannot be matched by text.
    for (size_t i = 0; i < lines_.size(); ++i)
      if (IsEnabledRule(lines_[i])) by_text_.emplace(lines_[i], i);
  }
  auto it = by_text_.find(TrimSpace(signature));
  if (it == by_text_.end()) return std::nullopt;
  return it->second;
}

std::optional<size_t> QuarantineFile::ByKey(std::string_view signature) const {
  const std::optional<uint64_t> sid = SidIn(signature);
  if (!sid) return std::nullopt;
  // The canonical writer puts the sid as "sid:<n>;" without a blank, so this search sifts out most
  // lines before the costlier Parse. The same text may also stand inside a message, hence the
  // check of the parsed SID below.
  const std::string option = fmt::format("sid:{};", *sid);
  auto parsed = Parse(signature);
  std::optional<size_t> found;
  size_t matches = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!IsEnabledRule(lines_[i]) || lines_[i].find(option) == npos) continue;
    auto rule = Parse(lines_[i]);
    if (!rule || rule->SID != *sid) continue;
    // A quoted rule that parses must match gid, sid and rev; one that was
    // cut short matches by its sid when only one rule has it.
    if (parsed) {
      if (rule->Key() == parsed->Key()) return i;
      continue;
    }
    found = i;
    ++matches;
  }
  // With a cut-short quote, two rules sharing the sid cannot be told apart, so neither is chosen.
  return matches == 1 ? found : std::nullopt;
}

size_t QuarantineFile::Mark(const std::vector<FailedRule>& failures, const fs::path& tested) {
  size_t count = 0;
  for (const FailedRule& f : failures) {
    std::optional<size_t> index;
    if (f.line && *f.line <= written_.size() && SameFile(f.file, tested)) {
      const size_t i = written_[*f.line - 1];
      // npos marks a "# quarantined:" line, which belongs to no rule. A quoted rule that differs
      // from the line means the number is not trusted, and the searches by text and key take over.
      if (i != npos && (f.signature.empty() || lines_[i] == TrimSpace(f.signature))) index = i;
    }
    if (!index && !f.signature.empty()) index = ByText(f.signature);
    if (!index && !f.signature.empty()) index = ByKey(f.signature);
    if (!index || !reasons_[*index].empty() || !IsEnabledRule(lines_[*index])) continue;
    // An empty reason means "not quarantined", so a failure without one needs this default or the
    // mark would be lost.
    reasons_[*index] = f.reason.empty() ? "failed the Suricata test" : f.reason;
    ++count;
  }
  return count;
}

std::string QuarantineFile::Text() {
  std::string out;
  out.reserve(original_.size() + 256);
  written_.clear();
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!reasons_[i].empty()) {
      out += "# quarantined: ";
      out += reasons_[i];
      out += '\n';
      written_.push_back(npos);
      out += '#';
    }
    out += lines_[i];
    out += '\n';
    written_.push_back(i);
  }
  return out;
}

std::vector<QuarantinedRule> QuarantineFile::Quarantined() const {
  std::vector<QuarantinedRule> out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (reasons_[i].empty()) continue;
    QuarantinedRule q;
    q.reason = reasons_[i];
    // A refused rule may not parse here either; it is still listed, with sid and gid left at 0.
    if (auto rule = Parse(lines_[i])) {
      q.sid = rule->SID;
      q.gid = rule->GID;
    }
    out.push_back(std::move(q));
  }
  return out;
}

}  // namespace suricataRules
