/*
 * Turns modify.conf lines into RuleModifier values and rewrites the rules they select.
 * splitModifier cuts the line, ParseModifier removes quotes and compiles expressions, and
 * GenerateRuleModifierConfig builds the match set that picks the rules. ApplyToRule then either
 * reparses a rewritten rule text (legacy and RuleOptions forms) or sets one field and rebuilds Raw
 * from the fields. The work goes a line at a time over the whole list in ProcessModifyFilters, or
 * a rule at a time over the lines in ModifyStep, where Finish comes after the last Apply.
 */
#include "suricataRules/modifier.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "helpers/log.h"
#include "suricataRules/held_log.h"
#include "suricataRules/text.h"

namespace suricataRules {

namespace {

// The identifier item names that select by a field, and the type they give.
std::optional<FilterType> SelectorOf(std::string_view name) {
  // Names are compared exactly, so just these spellings select by field; ParseModifier tries an
  // item with another name, such as "PROTOCOL:tcp", as a GID:SID key.
  static constexpr std::pair<std::string_view, FilterType> kNames[] = {
      {"re", FilterType::Regex},
      {"SrcPort", FilterType::SrcPort},
      {"srcport", FilterType::SrcPort},
      {"DestPort", FilterType::DestPort},
      {"destport", FilterType::DestPort},
      {"Metadata", FilterType::Metadata},
      {"metadata", FilterType::Metadata},
      {"Protocol", FilterType::Protocol},
      {"protocol", FilterType::Protocol},
      {"Classtype", FilterType::Classtype},
      {"classtype", FilterType::Classtype},
      {"SrcAddress", FilterType::SrcAddress},
      {"srcaddress", FilterType::SrcAddress},
      {"DestAddress", FilterType::DestAddress},
      {"destaddress", FilterType::DestAddress},
  };
  for (const auto& [n, t] : kNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

// One pair of quotes removed, one trailing ";" removed, quotes removed again.
std::string_view UnquoteValue(std::string_view v) {
  v = Unquote(v);
  if (!v.empty() && v.back() == ';') v.remove_suffix(1);
  return Unquote(v);
}

// Byte length of the UTF-8 character at `pos`: 0 at the end of the text, and 1 for a malformed or
// cut sequence so that the caller still moves on. The bytes E2 82 AC give 3: E2 announces three
// bytes and both others have the form 10xxxxxx.
size_t Utf8Width(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[pos]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (pos + n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Appends `tmpl` with "$1", "${1}", "$name", "${name}" replaced by the
// groups of the match and "$$" by "$". A "$" that starts no valid reference
// is kept as written; a reference to a group that does not exist or did not
// take part in the match is empty.
void ExpandTemplate(std::string& out, std::string_view tmpl, const re2::RE2& re,
                    const std::vector<re2::StringPiece>& groups) {
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view str = tmpl;
    bool brace = !str.empty() && str[0] == '{';
    if (brace) str.remove_prefix(1);
    // The name takes as many characters as it can: "$1x" refers to a group named "1x", while
    // "${1}x" is group 1 followed by "x".
    size_t i = 0;
    while (i < str.size() && IsNameChar(str[i])) ++i;
    // `tmpl` already stands after the "$", so writing the sign alone is enough; the next round
    // copies what follows as plain text.
    if (i == 0 || (brace && (i >= str.size() || str[i] != '}'))) {
      out.push_back('$');
      continue;
    }
    std::string_view name = str.substr(0, i);
    tmpl = str.substr(brace ? i + 1 : i);
    long num = 0;
    for (char c : name) {
      // A non-digit makes this a name instead of a number. The limit stops before the
      // multiplication, so num stays at or below 999999999 and cannot overflow.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "$0" is the whole match, but digits with a leading zero, as in "$01", are looked up as a
    // name.
    if (name[0] == '0' && name.size() > 1) num = -1;
    if (num < 0) {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(name));
      if (it != named.end()) num = it->second;
    }
    if (num >= 0 && static_cast<size_t>(num) < groups.size() && groups[num].data() != nullptr) {
      out.append(groups[num].data(), groups[num].size());
    }
  }
  out.append(tmpl);
}

// Every match of `re` in `src` replaced by the expanded template: successive
// non-overlapping matches, an empty match right after a match ignored.
std::string ReplaceAll(const re2::RE2& re, std::string_view src, std::string_view tmpl) {
  // Slot 0 holds the whole match, hence one more than the number of capturing groups.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  re2::StringPiece text(src.data(), src.size());
  std::string out;
  size_t last_end = 0;
  size_t search = 0;
  // The end position itself is searched too, since an expression that matches the empty string can
  // match there.
  while (search <= src.size()) {
    if (!re.Match(text, search, src.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
      break;
    }
    size_t ms = static_cast<size_t>(groups[0].data() - src.data());
    size_t me = ms + groups[0].size();
    out.append(src.substr(last_end, ms - last_end));
    // The text before the match is copied in either case; only the replacement is left out for an
    // empty match that touches the previous one. With "a*" replaced by "x", "baac" becomes
    // "xbxcx": the empty match right after "aa" adds nothing, the one at the end does.
    if (me > last_end || ms == 0) ExpandTemplate(out, tmpl, re, groups);
    last_end = me;
    size_t width = Utf8Width(src, search);
    if (search + width > me) {
      // An empty match would be found again at the same place, so the search moves one whole
      // character on and never starts inside a UTF-8 sequence.
      search += width;
    } else if (search + 1 > me) {
      // At the end of the text the width is 0; one step further ends the loop.
      search += 1;
    } else {
      search = me;
    }
  }
  out.append(src.substr(last_end));
  return out;
}

// Stores a rebuilt rule text: Raw is the headers, a blank and the options;
// RawOptions the options part of that same text.
void StoreRaw(Rule& rule, std::string_view options) {
  // The new text is complete before Raw is replaced, because `options` may be a view of the rule's
  // present RawOptions, as updateRaw passes it.
  std::string text = reassembleRuleHeaders(rule);
  size_t at = text.size() + 1;
  text.push_back(' ');
  text.append(options);
  rule.Raw = rule.Keep(text);
  // Taken from the kept Raw and not from `text`, which is gone after the return. Headers of 40
  // bytes put the blank at offset 40 and the options at 41.
  rule.RawOptions = rule.Raw.substr(at);
}

// "false" turns a switch off, any other value on.
bool SwitchValue(std::string_view v) {
  // The comparison is exact: "0", "False" and an empty value all turn the switch on.
  return v != "false";
}

// Changes the field named by the modifier. Returns whether the rule changed.
bool ChangeField(Rule& r, const RuleModifier& m) {
  const std::string& f = m.Field;
  const std::string& v = m.NewValue;
  // Returning false tells ApplyToRule that nothing changed, so Raw is not rebuilt.
  auto number = [&](uint64_t& field, std::string_view what) {
    auto n = ParseKeyNumber(v);
    if (!n) {
      // A malformed value leaves the field as it was (never sid:0).
      steplog::LogError(fmt::format("parsing {}", what), n.error());
      return false;
    }
    field = *n;
    return true;
  };
  if (f == "Msg") {
    // ParseModifier has already put the quotes around a Msg value, so it is stored as it comes.
    r.Msg = r.Keep(v);
  } else if (f == "SID") {
    return number(r.SID, "SID");
  } else if (f == "GID") {
    return number(r.GID, "GID");
  } else if (f == "Rev") {
    return number(r.Rev, "Rev");
  } else if (f == "Priority") {
    return number(r.Priority, "Priority");
  } else if (f == "Protocol") {
    r.Protocol = r.Keep(v);
  } else if (f == "SrcAddress") {
    r.SrcAddress = r.Keep(v);
  } else if (f == "SrcPort") {
    r.SrcPort = r.Keep(v);
  } else if (f == "DestAddress") {
    r.DestAddress = r.Keep(v);
  } else if (f == "DestPort") {
    r.DestPort = r.Keep(v);
  } else if (f == "Classtype") {
    r.Classtype = r.Keep(v);
  } else if (f == "Metadata") {
    r.Metadata = r.Keep(v);
  } else if (f == "Threshold") {
    r.Threshold = r.Keep(v);
  } else if (f == "Other") {
    r.SetOther(v);
  } else if (f == "MetadataAppend") {
    // "a 1" with "b 2" appended gives "a 1, b 2"; empty metadata takes the value alone, without a
    // leading comma.
    r.Metadata = r.Metadata.empty() ? r.Keep(v) : r.Keep(fmt::format("{}, {}", r.Metadata, v));
  } else if (f == "OtherAppend") {
    // Joined like the other options themselves: "a; b".
    std::string other = r.Other();
    r.SetOther(other.empty() ? v : fmt::format("{}; {}", other, v));
  } else if (f == "Action") {
    // Other actions are refused before the field is touched, so the rule keeps its old action and
    // text.
    if (v != "alert" && v != "pass" && v != "drop") {
      steplog::LogError("Allowed actions are: 'alert', 'pass', 'drop'",
                        tu::Error("invalid Action in modifier.  "));
      return false;
    }
    r.Action = r.Keep(v);
  } else if (f == "Target") {
    if (v != "src_ip" && v != "dest_ip") {
      steplog::LogError("Allowed actions are: 'src_ip' or 'dest_ip'",
                        tu::Error("invalid Action in modifier"));
      return false;
    }
    r.Target = r.Keep(v);
  } else if (f == "NoAlert") {
    r.NoAlert = SwitchValue(v);
  } else if (f == "FlowbitsNoAlert") {
    r.FlowbitsNoAlert = SwitchValue(v);
  } else {
    steplog::Info("no matching modify.conf field for {}", f);
    return false;
  }
  return true;
}

// Applies a modifier to one rule that it selected.
void ApplyToRule(Rule& rule, const RuleModifier& m) {
  if (m.Legacy) {
    // The expression runs over the full rule text, so it can change headers, options and the SID
    // alike; the fields are then read afresh from the result.
    std::string replaced = ReplaceAll(*m.FromRegex, rule.Raw, m.To);
    std::string_view stored = rule.Keep(replaced);
    // Parsed into a separate rule first: when the substitution yields text that does not parse,
    // the error is logged and the rule stays as it was.
    auto parsed = ParseStored(stored, rule.Storage());
    if (!parsed) {
      steplog::LogError("applying legacy modifier:", parsed.error());
      return;
    }
    rule = std::move(*parsed);
    return;
  }
  if (!m.RuleOptions.empty()) {
    // The headers come from the rule's current fields and the options from the modifier, giving
    // the parser one whole rule to read.
    StoreRaw(rule, m.RuleOptions);
    auto parsed = ParseStored(rule.Raw, rule.Storage());
    if (!parsed) {
      steplog::LogError("re-parsing updated RuleOptions", parsed.error());
      return;
    }
    rule = std::move(*parsed);
    return;
  }
  // False has the options rebuilt from the fields; keeping the old RawOptions would lose a change
  // to an option such as Msg or Rev.
  if (ChangeField(rule, m)) updateRaw(rule, false);
}

// Whether applying the modifier can change a rule's GID or SID.
bool MayChangeKey(const RuleModifier& m) {
  return m.Legacy || !m.RuleOptions.empty() || m.Field == "SID" || m.Field == "GID";
}

}  // namespace

// The returned parts are views into `line` and live no longer than it. "2200000 Priority:1" gives
// Identifier "2200000", Field "Priority" and Value "1".
tu::Result<ModifierParts> splitModifier(std::string_view line) {
  if (line.starts_with("SID:")) line.remove_prefix(4);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return tu::Fail("invalid modifier");
  ModifierParts p;
  p.Identifier = line.substr(0, blank);
  std::string_view instruction = TrimSpace(line.substr(blank + 1));
  if (instruction.starts_with("ruleoptions:") || instruction.starts_with("RuleOptions:")) {
    // Both spellings of the prefix, colon included, are 12 characters long.
    p.RuleOptions = instruction.substr(12);
    return p;
  }
  // A quoted identifier such as re:"a b": it runs to the first quote that is
  // followed by a blank.
  size_t colon = line.find(':');
  // Applies when the first colon comes before the first blank and a quote follows it. In re:"a b"
  // Msg:x the first blank lies inside the quotes, so the cut moves to the closing quote at offset
  // 7; the blank left before Msg is trimmed in ParseModifier.
  if (colon != std::string_view::npos && colon < blank && colon + 1 < line.size() &&
      line[colon + 1] == '"') {
    size_t q = line.find("\" ");
    if (q != std::string_view::npos) {
      p.Identifier = line.substr(0, q + 1);
      instruction = line.substr(q + 1);
    }
  }
  if (!instruction.empty() && instruction[0] == '"') {
    // Legacy: "from" "to", split at every quote-blank-quote. The first piece
    // keeps the closing quote and the second the opening one, so both stay
    // quoted until ParseModifier removes the quotes.
    size_t sep = instruction.find("\" \"");
    if (sep == std::string_view::npos) return tu::Fail("invalid modifier");
    p.From = instruction.substr(0, sep + 1);
    std::string_view rest = instruction.substr(sep + 2);
    // The search starts at 1 so that the opening quote of the replacement is not taken for its
    // closing one. Pieces after the second are dropped.
    size_t sep2 = rest.find("\" \"", 1);
    p.To = sep2 == std::string_view::npos ? rest : rest.substr(0, sep2 + 1);
    p.Legacy = true;
    return p;
  }
  // Only the first colon separates, so a value may hold colons itself: "Metadata:a:b" sets
  // Metadata to "a:b".
  size_t c = instruction.find(':');
  if (c == std::string_view::npos) return tu::Fail("invalid modifier");
  p.Field = instruction.substr(0, c);
  p.Value = instruction.substr(c + 1);
  return p;
}

tu::Result<RuleModifier> ParseModifier(std::string_view line) {
  auto parts = splitModifier(line);
  if (!parts) return tu::Wrap("parsing modifier", parts.error());
  RuleModifier m;
  m.Raw = std::string(line);
  m.Field = std::string(Unquote(TrimSpace(parts->Field)));
  std::string_view nv = UnquoteValue(parts->Value);
  // Msg is kept with its quotes in the rule, so they are put back here; a quoted and an unquoted
  // value in the file give the same result.
  m.NewValue = m.Field == "Msg" ? fmt::format("\"{}\"", nv) : std::string(nv);
  m.RuleOptions = std::string(TrimSpace(parts->RuleOptions));
  m.From = std::string(Unquote(TrimLeftBlanks(parts->From)));
  m.To = std::string(Unquote(parts->To));
  // Decided by the unquoted expression, not by parts->Legacy, so an empty "from" is never compiled
  // or run over a rule.
  m.Legacy = !m.From.empty();
  if (m.Legacy) {
    auto re = CompileRegex(m.From);
    if (!re) return std::unexpected(re.error());
    m.FromRegex = std::move(*re);
  }

  std::string_view id = parts->Identifier;
  // Whatever follows the "*" in the identifier is ignored.
  if (id.starts_with("*")) {
    m.Type = FilterType::All;
    return m;
  }
  while (true) {
    size_t comma = id.find(',');
    std::string_view item = id.substr(0, comma);
    if (item.find(':') != std::string_view::npos) {
      auto [name, value] = splitAt(item, ":");
      // A selector needs both a known name and a value; otherwise the item is read as a GID:SID
      // pair such as "1:2200000".
      auto type = value.empty() ? std::nullopt : SelectorOf(name);
      if (type) {
        m.Type = *type;
        if (*type == FilterType::Regex) {
          auto re = CompileRegex(Unquote(value));
          if (!re) return std::unexpected(re.error());
          m.SIDRegex = std::move(*re);
        } else {
          m.TypeValue = std::string(UnquoteValue(value));
        }
      } else {
        auto key = ParseFilterRuleKey(item);
        if (!key) return tu::Wrap("parsing key", key.error());
        m.Type = FilterType::FilterRuleKey;
        m.Key.push_back(*key);
      }
    } else {
      auto sid = ParseKeyNumber(item);
      if (!sid) return tu::Wrap("converting SID", sid.error());
      // Keys add up over the list, whereas Type holds one kind, that of the last item.
      m.Type = FilterType::FilterRuleKey;
      // A SID without a GID stands for two keys: 2200000 selects 1:2200000 as well as 0:2200000.
      m.Key.push_back(FilterRuleKey{1, *sid});
      m.Key.push_back(FilterRuleKey{0, *sid});
    }
    if (comma == std::string_view::npos) break;
    id.remove_prefix(comma + 1);
  }
  return m;
}

// Fills just the part of the match set that belongs to the modifier's Type. The Filename case
// fills nothing; ApplyModifiers and ModifyStep test Empty() before they match.
RuleModifierConfig GenerateRuleModifierConfig(const RuleModifier& m) {
  RuleModifierConfig c;
  switch (m.Type) {
    case FilterType::All:
      c.All = true;
      break;
    case FilterType::Regex:
      if (m.SIDRegex) c.Regex.push_back(m.SIDRegex);
      break;
    case FilterType::Metadata:
      c.Metadata.emplace_back(Unquote(m.TypeValue));
      break;
    case FilterType::FilterRuleKey:
      for (const auto& k : m.Key) c.Keys.insert(k);
      break;
    case FilterType::Protocol:
      c.Protocol.insert(m.TypeValue);
      break;
    case FilterType::SrcAddress:
      c.SrcAddress.insert(m.TypeValue);
      break;
    case FilterType::SrcPort:
      c.SrcPort.insert(m.TypeValue);
      break;
    case FilterType::DestAddress:
      c.DestAddress.insert(m.TypeValue);
      break;
    case FilterType::DestPort:
      c.DestPort.insert(m.TypeValue);
      break;
    case FilterType::Classtype:
      c.Classtype.insert(m.TypeValue);
      break;
    case FilterType::Filename:
      break;
  }
  return c;
}

// A bad line comes back as an error and the end as an empty optional, so a caller can tell them
// apart. The bad line has been consumed by then, and calling again goes on with the next one.
tu::Result<std::optional<RuleModifier>> NextModifier(FilterReader& reader) {
  auto line = reader.NextLine();
  if (!line) return std::optional<RuleModifier>();
  auto m = ParseModifier(trimComments(*line));
  if (!m) return std::unexpected(m.error());
  return std::optional<RuleModifier>(std::move(*m));
}

std::vector<RuleModifier> ParseModifierReader(FilterReader& reader) {
  std::vector<RuleModifier> modifiers;
  while (true) {
    auto next = NextModifier(reader);
    if (!next) {
      steplog::LogError("***skipping bad modifier***", next.error());
      continue;
    }
    if (!next->has_value()) break;
    modifiers.push_back(std::move(**next));
  }
  // A failed read looks like the end of input in the loop, so it is checked afterwards; the
  // modifiers read up to then are still returned.
  if (reader.ReadError()) steplog::LogError("reading modify file:", *reader.ReadError());
  return modifiers;
}

tu::Result<std::vector<RuleModifier>> ParseModifyFilters(const std::filesystem::path& path) {
  auto source = OpenFileSource(path);
  if (!source) {
    // A missing file counts as an empty one; other open errors go to the caller.
    if (source.error().Kind() == tu::ErrorKind::NotFound) {
      steplog::Verbose("missing filter file, {}, skipping", path.string());
      return std::vector<RuleModifier>();
    }
    return tu::Wrap(fmt::format("opening filter file {}, skipping", path.string()), source.error());
  }
  FilterReader reader(**source);
  std::vector<RuleModifier> modifiers = ParseModifierReader(reader);
  steplog::Verbose("{} modifiers", modifiers.size());
  if (modifiers.empty()) steplog::Verbose("empty filter file {}, skipping", path.string());
  return modifiers;
}

void updateRaw(Rule& rule, bool keep_raw_options) {
  if (keep_raw_options) {
    StoreRaw(rule, rule.RawOptions);
  } else {
    StoreRaw(rule, reassembleOptions(rule));
  }
}

size_t ApplyModifiers(RuleList& rules, const RuleModifier& modifier) {
  RuleModifierConfig config = GenerateRuleModifierConfig(modifier);
  if (config.Empty()) return 0;
  size_t count = 0;
  for (Rule& r : rules) {
    if (!config.Matches(r)) continue;
    // Counted before the change is tried, so the result is the number of matches, including rules
    // whose new value was refused.
    ++count;
    ApplyToRule(r, modifier);
  }
  return count;
}

namespace {

// SID -> positions in the list, for modifiers that select by rule key only
// (the dependency step generates one per rule it enables).
class SidIndex {
 public:
  // To be called after a change that may alter SIDs; the next Find then builds the index again.
  // Positions alone do not go stale, as modifiers neither add, remove nor move rules.
  void Invalidate() { valid_ = false; }

  // Positions of the rules that carry one of the SIDs, ascending.
  std::vector<size_t> Find(const RuleList& rules, const std::vector<FilterRuleKey>& keys) {
    if (!valid_) Build(rules);
    std::vector<size_t> out;
    for (const auto& k : keys) {
      // Position 0 sorts before or equal to any entry of the SID, so the search lands on its first
      // one. With entries (5,0), (7,1), (7,3), SID 7 starts at (7,1) and yields positions 1 and 3.
      auto lo =
          std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(k.SID, size_t{0}));
      for (auto it = lo; it != entries_.end() && it->first == k.SID; ++it)
        out.push_back(it->second);
    }
    std::sort(out.begin(), out.end());
    // Duplicates are common: a bare SID in the file gives two keys with the same SID. Without this
    // a rule would be changed and counted twice.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  void Build(const RuleList& rules) {
    entries_.clear();
    entries_.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) entries_.emplace_back(rules[i].SID, i);
    std::sort(entries_.begin(), entries_.end());
    valid_ = true;
  }

  bool valid_ = false;
  std::vector<std::pair<uint64_t, size_t>> entries_;
};

}  // namespace

ModifyStep::ModifyStep(std::string_view name, const std::vector<RuleModifier>& modifiers)
    : name_(name) {
  std::unordered_set<std::string_view> seen;
  for (const RuleModifier& m : modifiers) {
    if (!seen.insert(m.Raw).second) continue;
    // Set before the line is stored, so the part number equals the index the line is about to get,
    // which Apply uses for the same line.
    HeldLog::SetPart(lines_.size());
    steplog::Debug("{}", m.Raw);
    lines_.push_back(m);
    // configs_[i] belongs to lines_[i]; both must grow together.
    configs_.push_back(GenerateRuleModifierConfig(m));
  }
}

bool ModifyStep::Apply(Rule& rule) {
  bool selected = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    // Tested against the rule as the earlier lines left it: if one line changes SID 5 to 6, a
    // later line for SID 6 selects the rule. This gives the same order of changes as
    // ProcessModifyFilters, since applying a line touches no other rule.
    if (configs_[i].Empty() || !configs_[i].Matches(rule)) continue;
    HeldLog::SetPart(i);
    ++total_;
    selected = true;
    ApplyToRule(rule, lines_[i]);
  }
  return selected;
}

size_t ModifyStep::Finish() const {
  steplog::Info("{} modified rules from {}", total_, name_);
  return total_;
}

tu::Status ProcessModifyFilters(std::string_view name, const std::vector<RuleModifier>& modifiers,
                                RuleList& rules) {
  std::unordered_set<std::string_view> seen;
  SidIndex index;
  size_t total = 0;
  for (const RuleModifier& m : modifiers) {
    if (!seen.insert(m.Raw).second) continue;
    steplog::Debug("{}", m.Raw);
    if (m.Type == FilterType::FilterRuleKey) {
      // Only rules with one of the SIDs can match: look them up instead of
      // testing every rule.
      RuleModifierConfig config = GenerateRuleModifierConfig(m);
      // Find returns its own list of positions, so changing SIDs inside the loop does not disturb
      // it.
      for (size_t i : index.Find(rules, m.Key)) {
        // The index knows only SIDs. For the key 1:500 it also finds a rule 3:500, which this test
        // rejects by its GID.
        if (!config.Matches(rules[i])) continue;
        ++total;
        ApplyToRule(rules[i], m);
      }
    } else {
      total += ApplyModifiers(rules, m);
    }
    // Done after the line has been applied, so that the next key lookup sees the new SIDs; other
    // modifiers leave the index usable and spare a rebuild.
    if (MayChangeKey(m)) index.Invalidate();
  }
  steplog::Info("{} modified rules from {}", total, name);
  return tu::Ok();
}

}  // namespace suricataRules
