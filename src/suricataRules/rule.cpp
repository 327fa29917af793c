/*
 * Parses one rule line into a Rule whose fields are views into stored text, and writes a Rule back
 * in a fixed layout. Parse copies the text into an arena and hands it to ParseStored, which splits
 * off seven header words and then takes the options one at a time from NextOption. Options without
 * a field are not stored; ForEachOption reads them again from the saved option text when they are
 * listed or written. The Append functions build the output from the fields, so a changed field
 * shows up there while Raw stays as it was.
 */
#include "suricataRules/rule.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "suricataRules/text.h"

namespace suricataRules {

namespace {

// Finds the first ";" of `s` (from `from`) that is not escaped: a semicolon
// preceded by an odd run of backslashes is escaped (each backslash escapes
// the next character, so pairs cancel out).
size_t FindUnescapedSemicolon(std::string_view s, size_t from) {
  // In "a\;b;" the semicolon at 2 follows one backslash and is skipped, so the result is 4. After
  // two backslashes the run is even and the semicolon ends the argument.
  while (from < s.size()) {
    const void* hit = std::memchr(s.data() + from, ';', s.size() - from);
    if (hit == nullptr) return std::string_view::npos;
    size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    size_t run = 0;
    while (pos > run && s[pos - run - 1] == '\\') ++run;
    if (run % 2 == 0) return pos;
    from = pos + 1;
  }
  return std::string_view::npos;
}

// Lower-cased text: a view of the input when it is lower case already.
std::string_view LowerView(Rule& rule, std::string_view text) {
  if (IsLower(text)) return text;
  // The changed text no longer exists in the input, so it goes into the rule's storage, where the
  // returned view stays valid.
  return rule.Keep(ToLower(text));
}

tu::Status ParseNumber(std::string_view name, std::string_view arg, uint64_t& field) {
  auto v = ParseUint(arg);
  if (!v) return tu::Failf("failed to parse {}: {}", name, arg);
  field = *v;
  return tu::Ok();
}

// Parses a bits argument that is not noalert into an entry.
Bits SplitBits(Rule& rule, std::string_view arg) {
  // Only the first two commas split: "set,name,track ip_src,expire 60" keeps "track ip_src,expire
  // 60" together as Args.
  auto [action, rest] = splitAt(arg, ",");
  auto [name, args] = splitAt(rest, ",");
  return Bits{LowerView(rule, action), name, args};
}

// Compares the part before the first comma, trimmed and without regard to case, so "NoAlert" and
// "noalert ,x" both match.
bool FirstPieceIsNoAlert(std::string_view arg) {
  std::string_view first = arg.substr(0, arg.find(','));
  first = TrimSpace(first);
  if (first.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i) {
    char c = first[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "noalert"[i]) return false;
  }
  return true;
}

void AppendNumber(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room here.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

}  // namespace

// Must name the same options that ParseStored stores in fields. One listed only here would vanish
// from the written rule, and one stored only there would be written twice, once from its field and
// once among the other options.
bool IsKnownOption(std::string_view name) {
  switch (name.size()) {
    case 3:
      return name == "msg" || name == "sid" || name == "gid" || name == "rev";
    case 5:
      return name == "xbits";
    case 6:
      return name == "target";
    case 7:
      return name == "noalert";
    case 8:
      return name == "metadata" || name == "priority" || name == "flowbits" || name == "hostbits";
    case 9:
      return name == "classtype" || name == "threshold";
    default:
      return false;
  }
}

tu::Result<Rule> Parse(std::string_view text) {
  auto arena = std::make_shared<TextArena>(text.size() + 64);
  // The view is taken before the arena pointer is moved away, and it points to the arena's copy,
  // so the caller's text may go once Parse returns.
  std::string_view stored = arena->Store(text);
  return ParseStored(stored, std::move(arena));
}

tu::Result<Rule> ParseStored(std::string_view stored, std::shared_ptr<TextArena> arena) {
  Rule r;
  r.storage_ = std::move(arena);
  r.Raw = stored;

  std::string_view rest = TrimLeftBlanks(stored);
  // One leading "#" marks a disabled rule and is parsed past, so its fields are filled like those
  // of an enabled one.
  if (!rest.empty() && rest[0] == '#') {
    rest = TrimLeftBlanks(rest.substr(1));
    r.Enabled = false;
  }

  // The order of the pointers is the order of the words in the header; index 4 must remain the
  // direction, which the loop checks.
  std::string_view* words[7] = {&r.Action,    &r.Protocol,    &r.SrcAddress, &r.SrcPort,
                                &r.Direction, &r.DestAddress, &r.DestPort};
  for (int i = 0; i < 7; ++i) {
    if (rest.empty()) return tu::Fail("incomplete");
    auto [word, after] = splitAt(rest, " ");
    *words[i] = word;
    rest = after;
    if (i == 4 && word != "->" && word != "<>") return tu::Failf("invalid direction: {}", word);
  }
  if (rest.empty()) return tu::Fail("incomplete");
  if (rest[0] != '(') return tu::Failf("expected (, got {}", rest[0]);
  r.RawOptions = rest;

  std::string_view s = rest.substr(1);
  // The options are kept from just after the "(", because NextOption expects to start at an option
  // or at the closing ")".
  r.parsed_options_ = s;
  RuleOption option;
  const char* error = nullptr;
  // The loop ends both at ")" and at an error, and only the error pointer tells them apart
  // afterwards. When an option is repeated, the last msg, number or other single value wins, while
  // bits entries add up.
  while (NextOption(s, option, &error)) {
    std::string_view name = option.Option;
    std::string_view arg = option.Args;
    switch (name.size()) {
      case 3:
        if (name == "msg") {
          r.Msg = arg;
        } else if (name == "sid") {
          TU_TRY(ParseNumber(name, arg, r.SID));
        } else if (name == "gid") {
          TU_TRY(ParseNumber(name, arg, r.GID));
        } else if (name == "rev") {
          TU_TRY(ParseNumber(name, arg, r.Rev));
        }
        break;
      case 5:
        if (name == "xbits") {
          // A noalert is kept as a switch and not as an entry, because it carries no bit name.
          if (FirstPieceIsNoAlert(arg)) {
            r.XbitsNoAlert = true;
          } else {
            r.Xbits.push_back(SplitBits(r, arg));
          }
        }
        break;
      case 6:
        if (name == "target") r.Target = arg;
        break;
      case 7:
        if (name == "noalert") r.NoAlert = true;
        break;
      case 8:
        if (name == "metadata") {
          r.Metadata = arg;
        } else if (name == "priority") {
          TU_TRY(ParseNumber(name, arg, r.Priority));
        } else if (name == "flowbits") {
          if (FirstPieceIsNoAlert(arg)) {
            r.FlowbitsNoAlert = true;
          } else {
            size_t comma = arg.find(',');
            // Flowbits need exactly one comma: "set,a" is accepted, while "set" and "set,a,b" fail
            // the whole rule.
            if (comma == std::string_view::npos ||
                arg.find(',', comma + 1) != std::string_view::npos) {
              return tu::Failf("unexpected flowbits argument \"{}\", for rule {}", arg, r.Raw);
            }
            r.Flowbits.push_back(Bits{LowerView(r, TrimSpace(arg.substr(0, comma))),
                                      TrimSpace(arg.substr(comma + 1)), std::string_view()});
          }
        } else if (name == "hostbits") {
          if (FirstPieceIsNoAlert(arg)) {
            r.HostbitsNoAlert = true;
          } else {
            r.Hostbits.push_back(SplitBits(r, arg));
          }
        }
        break;
      case 9:
        if (name == "classtype") {
          r.Classtype = arg;
        } else if (name == "threshold") {
          r.Threshold = arg;
        }
        break;
      default:
        break;
    }
  }
  if (error != nullptr) return tu::Fail(error);
  return r;
}

// From `msg:"a"; sid:1;)` the first call yields msg with the argument `"a"` and leaves ` sid:1;)`
// for the next. On false the option may be partly filled, so callers must not use it.
bool NextOption(std::string_view& s, RuleOption& option, const char** error) {
  auto fail = [&](const char* text) {
    if (error != nullptr) *error = text;
    return false;
  };
  if (s.empty()) return fail("incomplete");
  s = TrimLeftBlanks(s);
  // A ")" ends the list only where an option would start; one inside an argument is part of that
  // argument. Returning without an error text is how callers recognise the regular end.
  if (!s.empty() && s[0] == ')') return false;
  // A name ended by ";" (no argument) or by ":" and an argument that runs to
  // the first unescaped ";".
  size_t i = 0;
  while (i < s.size() && s[i] != ':' && s[i] != ';') ++i;
  if (i == s.size()) return fail("unterminated option");
  option.Option = s.substr(0, i);
  if (s[i] == ';') {
    option.Args = std::string_view();
    s.remove_prefix(i + 1);
    return true;
  }
  // This is a colon as the very last byte. An argument that is present but empty, as in "foo:;",
  // succeeds with empty Args.
  if (i + 1 == s.size()) return fail("no argument");
  size_t end = FindUnescapedSemicolon(s, i + 1);
  if (end == std::string_view::npos) return fail("unterminated option argument");
  option.Args = s.substr(i + 1, end - i - 1);
  s.remove_prefix(end + 1);
  return true;
}

std::vector<RuleOption> Rule::Options() const {
  std::vector<RuleOption> out;
  ForEachOption([&](const RuleOption& o) { out.push_back(o); });
  return out;
}

std::vector<OtherOptions> Rule::ParsedOther() const {
  std::vector<OtherOptions> out;
  ForEachOption([&](const RuleOption& o) {
    if (!IsKnownOption(o.Option)) out.push_back(OtherOptions{o.Option, o.Args});
  });
  return out;
}

void Rule::AppendOther(std::string& out) const {
  // The flag, not the text, decides: setting an empty text removes the other options instead of
  // bringing back the parsed ones.
  if (other_set_) {
    out.append(other_);
    return;
  }
  // Each unknown option as "name:value; " (or "name; "), then white space
  // trimmed from both ends and one final ";" removed.
  size_t start = out.size();
  // For foo and bar:1 this appends "foo; bar:1; ", and the trimming below leaves "foo; bar:1". The
  // trimming is bounded by start, so text already in the buffer is untouched.
  ForEachOption([&](const RuleOption& o) {
    if (IsKnownOption(o.Option)) return;
    out.append(o.Option);
    if (!o.Args.empty()) {
      out.push_back(':');
      out.append(o.Args);
    }
    out.append("; ");
  });
  size_t end = out.size();
  while (end > start && IsSpace(out[end - 1])) --end;
  if (end > start && out[end - 1] == ';') --end;
  out.resize(end);
  size_t lead = start;
  while (lead < out.size() && IsSpace(out[lead])) ++lead;
  if (lead > start) out.erase(start, lead - start);
}

std::string Rule::Other() const {
  std::string out;
  AppendOther(out);
  return out;
}

// Each view member must pass through move below; a new one left out would still point into the old
// storage, which the copy no longer keeps alive.
Rule Rule::CopyInto(const std::shared_ptr<TextArena>& arena) const {
  Rule copy = *this;
  copy.storage_ = arena;
  // Views inside Raw keep their place in the copied Raw; any other text (set
  // by a modifier) is copied on its own.
  const std::string_view raw = arena->Store(Raw);
  auto move = [&](std::string_view v) {
    if (v.empty()) return std::string_view();
    // A view that starts 6 bytes into the old Raw starts 6 bytes into the new one, so shared text
    // is stored once. Text from Keep, such as a lower-cased action, lies outside that range.
    if (v.data() >= Raw.data() && v.data() + v.size() <= Raw.data() + Raw.size())
      return raw.substr(static_cast<size_t>(v.data() - Raw.data()), v.size());
    return arena->Store(v);
  };
  copy.Raw = raw;
  for (std::string_view* v :
       {&copy.Action, &copy.Protocol, &copy.SrcAddress, &copy.SrcPort, &copy.Direction,
        &copy.DestAddress, &copy.DestPort, &copy.RawOptions, &copy.Msg, &copy.Classtype,
        &copy.Metadata, &copy.Threshold, &copy.Target, &copy.other_, &copy.parsed_options_})
    *v = move(*v);
  for (auto* list : {&copy.Flowbits, &copy.Xbits, &copy.Hostbits}) {
    for (Bits& b : *list) {
      b.Action = move(b.Action);
      b.Name = move(b.Name);
      b.Args = move(b.Args);
    }
  }
  return copy;
}

std::string_view Rule::Keep(std::string_view text) {
  if (text.empty()) return std::string_view();
  // A Rule that was not parsed has no storage yet, so the first text kept creates it.
  if (!storage_) storage_ = std::make_shared<TextArena>(4096);
  return storage_->Store(text);
}

void AppendRuleHeaders(std::string& out, const Rule& r) {
  out.append(r.Action);
  out.push_back(' ');
  out.append(r.Protocol);
  out.push_back(' ');
  out.append(r.SrcAddress);
  out.push_back(' ');
  out.append(r.SrcPort);
  out.push_back(' ');
  out.append(r.Direction);
  out.push_back(' ');
  out.append(r.DestAddress);
  out.push_back(' ');
  out.append(r.DestPort);
}

namespace {

// One bits kind: " " then "kind:action,name; " per entry (with ",args" for
// kinds that keep their arguments), then "kind:noalert;" directly after the
// entries or after one blank.
void AppendBits(std::string& out, std::string_view kind, const std::vector<Bits>& bits,
                bool noalert, bool always_args) {
  if (!bits.empty()) {
    out.push_back(' ');
    for (const Bits& b : bits) {
      out.append(kind);
      out.push_back(':');
      out.append(b.Action);
      out.push_back(',');
      out.append(b.Name);
      if (always_args || !b.Args.empty()) {
        out.push_back(',');
        out.append(b.Args);
      }
      // The blank also separates the entries from a noalert, as in " flowbits:set,a;
      // flowbits:noalert;". Without a noalert it stays, so two blanks precede the next option.
      out.append("; ");
    }
  }
  if (noalert) {
    // Without entries nothing has written the separating blank yet.
    if (bits.empty()) out.push_back(' ');
    out.append(kind);
    out.append(":noalert;");
  }
}

void AppendNamed(std::string& out, std::string_view name, std::string_view value) {
  // An empty value means the option was not given, so nothing is written for it.
  if (value.empty()) return;
  out.push_back(' ');
  out.append(name);
  out.push_back(':');
  out.append(value);
  out.push_back(';');
}

}  // namespace

void AppendOptions(std::string& out, const Rule& r) {
  out.append("(msg:");
  out.append(r.Msg);
  out.push_back(';');
  size_t before_other = out.size();
  out.push_back(' ');
  r.AppendOther(out);
  // Only the blank was added, so there are no other options and it is taken back. Otherwise the
  // final ";" that AppendOther removed is put back.
  if (out.size() == before_other + 1) {
    out.resize(before_other);
  } else {
    out.push_back(';');
  }
  // Zero stands for "not given" in priority, gid and rev, so these are left out; the sid is
  // written even when it is 0.
  if (r.Priority != 0) {
    out.append(" priority:");
    AppendNumber(out, r.Priority);
    out.push_back(';');
  }
  AppendNamed(out, "metadata", r.Metadata);
  AppendNamed(out, "classtype", r.Classtype);
  AppendNamed(out, "threshold", r.Threshold);
  AppendNamed(out, "target", r.Target);
  AppendBits(out, "flowbits", r.Flowbits, r.FlowbitsNoAlert, false);
  AppendBits(out, "xbits", r.Xbits, r.XbitsNoAlert, true);
  // Hostbits keep their arguments (track, expire) when they have any.
  AppendBits(out, "hostbits", r.Hostbits, r.HostbitsNoAlert, false);
  if (r.NoAlert) out.append(" noalert;");
  if (r.GID != 0) {
    out.append(" gid:");
    AppendNumber(out, r.GID);
    out.push_back(';');
  }
  out.append(" sid:");
  AppendNumber(out, r.SID);
  out.push_back(';');
  if (r.Rev != 0) {
    out.append(" rev:");
    AppendNumber(out, r.Rev);
    out.push_back(';');
  }
  out.push_back(')');
}

void AppendRule(std::string& out, const Rule& r) {
  // ParseStored takes this "#" as the disabled mark, so the state survives writing and reading
  // again.
  if (!r.Enabled) out.push_back('#');
  AppendRuleHeaders(out, r);
  out.push_back(' ');
  AppendOptions(out, r);
}

std::string reassembleRuleHeaders(const Rule& rule) {
  std::string out;
  AppendRuleHeaders(out, rule);
  return out;
}

std::string reassembleOptions(const Rule& rule) {
  std::string out;
  AppendOptions(out, rule);
  return out;
}

std::string reassembleRule(const Rule& rule) {
  std::string out;
  // Reserves about the size of the text read, since the rebuilt rule is usually of similar length;
  // a longer one just grows the buffer.
  out.reserve(rule.Raw.size() + 16);
  AppendRule(out, rule);
  return out;
}

}  // namespace suricataRules
