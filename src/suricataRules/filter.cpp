/*
 * Turns the lines of a filter file into filters, folds a filter list into one match set, and sets
 * the Enabled flag of the rules that set selects. Lines go from FilterReader through ParseFilter
 * into a vector of RuleFilter, and GenerateRuleFilterConfig sorts their values into the containers
 * that RuleMatchSet::Matches searches. FilterStep keeps that match set with a target state and a
 * running count, so Apply can take rules one by one before Finish reports the count. Filename
 * filters go another way: GenerateAppendFileFilter collects their values and FileNameMatches
 * compares them with file names.
 */
#include "suricataRules/filter.h"

#include <re2/re2.h>

#include "helpers/log.h"
#include "suricataRules/held_log.h"
#include "suricataRules/text.h"

namespace suricataRules {

std::string_view TypeName(FilterType type) {
  switch (type) {
    case FilterType::All:
      return "All";
    case FilterType::Regex:
      return "Regex";
    case FilterType::Filename:
      return "Filename";
    case FilterType::Protocol:
      return "Protocol";
    case FilterType::SrcAddress:
      return "SrcAddress";
    case FilterType::SrcPort:
      return "SrcPort";
    case FilterType::DestAddress:
      return "DestAddress";
    case FilterType::DestPort:
      return "DestPort";
    case FilterType::Classtype:
      return "Classtype";
    case FilterType::Metadata:
      return "Metadata";
    case FilterType::FilterRuleKey:
      return "FilterRuleKey";
  }
  // Reached only by a value outside the enumerators; with no default case a compiler can warn when
  // a new enumerator is not handled.
  return "";
}

namespace {

// The filter names that select a type; only these spellings.
std::optional<FilterType> FilterTypeOf(std::string_view name) {
  // A name missing here is not rejected yet: ParseFilter then tries the line as a GID:SID pair, so
  // "PROTOCOL:tcp" ends as a key error.
  static constexpr std::pair<std::string_view, FilterType> kNames[] = {
      {"re", FilterType::Regex},
      {"Filename", FilterType::Filename},
      {"filename", FilterType::Filename},
      {"Group", FilterType::Filename},
      {"group", FilterType::Filename},
      {"Protocol", FilterType::Protocol},
      {"protocol", FilterType::Protocol},
      {"SrcAddress", FilterType::SrcAddress},
      {"srcaddress", FilterType::SrcAddress},
      {"SrcPort", FilterType::SrcPort},
      {"srcport", FilterType::SrcPort},
      {"DestAddress", FilterType::DestAddress},
      {"destaddress", FilterType::DestAddress},
      {"DestPort", FilterType::DestPort},
      {"destport", FilterType::DestPort},
      {"Classtype", FilterType::Classtype},
      {"classtype", FilterType::Classtype},
      {"Metadata", FilterType::Metadata},
      {"metadata", FilterType::Metadata},
  };
  for (const auto& [n, t] : kNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

template <typename Set>
bool In(const Set& set, std::string_view value) {
  // The empty test saves hashing the value for a selector that no filter uses; the transparent
  // hash of TextSet lets find take the view without building a string.
  return !set.empty() && set.find(value) != set.end();
}

}  // namespace

tu::Result<FilterRuleKey> ParseFilterRuleKey(std::string_view text) {
  auto [g, s] = splitAt(text, ":");
  auto gid = ParseKeyNumber(g);
  if (!gid) return tu::Wrap("converting GID", gid.error());
  auto sid = ParseKeyNumber(s);
  if (!sid) return tu::Wrap("converting SID", sid.error());
  return FilterRuleKey{*gid, *sid};
}

tu::Result<RuleFilter> ParseFilter(std::string_view line) {
  RuleFilter f;
  f.Raw = std::string(TrimSpace(line));
  // Compared before comments are cut, so "* # all" does not select every rule: it goes on to the
  // SID branch below and fails there, as "*" is no number.
  if (f.Raw == "*") {
    f.Type = FilterType::All;
    return f;
  }
  std::string_view text = trimComments(line);
  auto [name, value] = splitAt(text, ":");
  if (!value.empty()) {
    if (auto type = FilterTypeOf(name)) {
      f.Type = *type;
      f.Value = std::string(value);
      return f;
    }
    auto key = ParseFilterRuleKey(text);
    if (!key) return tu::Wrap("error parsing key", key.error());
    f.Type = FilterType::FilterRuleKey;
    f.Key.push_back(*key);
    return f;
  }
  auto sid = ParseKeyNumber(name);
  if (!sid) return tu::Wrap("error converting SID", sid.error());
  f.Type = FilterType::FilterRuleKey;
  // A bare SID becomes two keys: "2019401" gives 1:2019401 and 0:2019401. A rule with that SID
  // under GID 3 is not selected and needs the line "3:2019401".
  f.Key = {FilterRuleKey{1, *sid}, FilterRuleKey{0, *sid}};
  return f;
}

// An RE2 object cannot be copied, so the shared pointer is what keeps a match set copyable, with
// the copies sharing one compiled expression.
tu::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern) {
  RE2::Options opts;
  // RE2 would otherwise write a bad pattern to its own log as well; here the caller gets the error
  // through ok() and error() instead.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok())
    return tu::Fail(fmt::format("error parsing regexp: {}", re->error()),
                    tu::ErrorKind::InvalidInput);
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

// The result is a plain "any selector hits", so the order affects only the cost: hash lookups come
// first, then the substring searches, and the expressions last.
bool RuleMatchSet::Matches(const Rule& rule) const {
  if (All) return true;
  if (In(Protocol, rule.Protocol) || In(Classtype, rule.Classtype) ||
      In(SrcAddress, rule.SrcAddress) || In(SrcPort, rule.SrcPort) ||
      In(DestAddress, rule.DestAddress) || In(DestPort, rule.DestPort)) {
    return true;
  }
  if (!Keys.empty() && Keys.contains(FilterRuleKey{rule.GID, rule.SID})) return true;
  for (const std::string& m : Metadata) {
    if (rule.Metadata.find(m) != std::string_view::npos) return true;
  }
  for (const auto& re : Regex) {
    if (RE2::PartialMatch(re2::StringPiece(rule.Raw.data(), rule.Raw.size()), *re)) return true;
  }
  return false;
}

// Filename is not part of this test, so a file holding only Filename filters counts as empty and
// its FilterStep changes no rule. A new selector must be added both here and in Matches, or a file
// using only that selector would be skipped.
bool RuleMatchSet::Empty() const {
  return !All && Protocol.empty() && Classtype.empty() && SrcAddress.empty() && SrcPort.empty() &&
         DestAddress.empty() && DestPort.empty() && Keys.empty() && Metadata.empty() &&
         Regex.empty();
}

tu::Result<RuleFilterConfig> GenerateRuleFilterConfig(const std::vector<RuleFilter>& filters) {
  RuleFilterConfig c;
  for (const RuleFilter& f : filters) {
    switch (f.Type) {
      case FilterType::All:
        c.All = true;
        break;
      case FilterType::Regex: {
        auto re = CompileRegex(f.Value);
        if (!re) return tu::Wrap("error", re.error());
        c.Regex.push_back(std::move(*re));
        break;
      }
      case FilterType::Metadata:
        // The quotes come off here and not in ParseFilter, so RuleFilter::Value still holds them.
        c.Metadata.emplace_back(Unquote(f.Value));
        break;
      case FilterType::FilterRuleKey:
        for (const auto& k : f.Key) c.Keys.insert(k);
        break;
      case FilterType::Filename:
        c.Filename.insert(f.Value);
        break;
      case FilterType::Protocol:
        c.Protocol.insert(f.Value);
        break;
      case FilterType::SrcAddress:
        c.SrcAddress.insert(f.Value);
        break;
      case FilterType::SrcPort:
        c.SrcPort.insert(f.Value);
        break;
      case FilterType::DestAddress:
        c.DestAddress.insert(f.Value);
        break;
      case FilterType::DestPort:
        c.DestPort.insert(f.Value);
        break;
      case FilterType::Classtype:
        c.Classtype.insert(f.Value);
        break;
    }
  }
  return c;
}

tu::Result<FilterStep> FilterStep::Make(std::string_view name,
                                        const std::vector<RuleFilter>& filters, bool enable) {
  auto config = GenerateRuleFilterConfig(filters);
  if (!config) {
    return tu::Wrap(fmt::format("generating rule filter config for filters {}, skipping", name),
                    config.error());
  }
  FilterStep step;
  step.config_ = std::move(*config);
  step.name_ = std::string(name);
  step.enable_ = enable;
  step.empty_ = step.config_.Empty();
  // Read once, so that Apply need not ask the logger for each changed rule; switching debug on
  // after Make does not reach this step.
  step.debug_ = helpers::DebugOn();
  return step;
}

bool FilterStep::Apply(Rule& r) {
  // The two cheap tests come before the match. A rule already in the target state returns false
  // and is not counted, so the total from Finish is the number of real changes, not of matches.
  if (empty_ || r.Enabled == enable_ || !config_.Matches(r)) return false;
  r.Enabled = enable_;
  ++changed_;
  if (debug_) steplog::Debug("{} {}", enable_ ? "enabled" : "disabled", r.SID);
  return true;
}

size_t FilterStep::Finish() const {
  steplog::Info("{} changed rules from {}", changed_, name_);
  return changed_;
}

tu::Result<size_t> ProcessFilters(std::string_view name, const std::vector<RuleFilter>& filters,
                                  bool enable, RuleList& rules) {
  auto step = FilterStep::Make(name, filters, enable);
  if (!step) return std::unexpected(step.error());
  for (Rule& r : rules) step->Apply(r);
  return step->Finish();
}

std::optional<std::string_view> FilterReader::NextLine() {
  while (auto line = lines_.readLine()) {
    if (line->empty() || (*line)[0] == '#') continue;
    // This keeps a view and not a copy, so LastLine is meant to be used before the next line is
    // read, as ParseFilterReader does.
    last_ = *line;
    return line;
  }
  return std::nullopt;
}

// There are three outcomes to tell apart: an error for a bad line, an empty optional at the end of
// input, and a filter.
tu::Result<std::optional<RuleFilter>> FilterReader::Next() {
  auto line = NextLine();
  if (!line) return std::optional<RuleFilter>();
  auto f = ParseFilter(*line);
  if (!f) return std::unexpected(f.error());
  return std::optional<RuleFilter>(std::move(*f));
}

std::vector<RuleFilter> ParseFilterReader(FilterReader& reader) {
  std::vector<RuleFilter> filters;
  while (true) {
    auto next = reader.Next();
    if (!next) {
      steplog::Error("filter error {}, line: {}", next.error().What(), reader.LastLine());
      // Going on is possible because Next has already consumed the bad line; the loop would never
      // end if it returned the same line again.
      continue;
    }
    if (!next->has_value()) break;
    filters.push_back(std::move(**next));
  }
  // A read failure ends the loop just as the end of the file does, so it is looked up afterwards.
  // The filters read up to then are still returned.
  if (reader.ReadError()) steplog::LogError("reading filter file:", *reader.ReadError());
  return filters;
}

tu::Result<std::vector<RuleFilter>> PreProcessFilterFiles(const std::filesystem::path& path) {
  auto source = OpenFileSource(path);
  if (!source) {
    if (source.error().Kind() == tu::ErrorKind::NotFound) {
      steplog::Verbose("missing filter file, {}, skipping", path.string());
      return std::vector<RuleFilter>();
    }
    return tu::Wrap(fmt::format("error opening filter file {}, skipping", path.string()),
                    source.error());
  }
  FilterReader reader(**source);
  // The filters own their strings, so they stay valid when the source and the reader go out of
  // scope on return.
  std::vector<RuleFilter> filters = ParseFilterReader(reader);
  if (filters.empty()) steplog::Verbose("empty filter file {}, skipping", path.string());
  return filters;
}

std::vector<std::string> GenerateAppendFileFilter(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> patterns;
  for (const auto& path : paths) {
    auto filters = PreProcessFilterFiles(path);
    if (!filters) {
      steplog::LogError(fmt::format(" opening filter file {}, skipping", path.string()),
                        filters.error());
      continue;
    }
    for (const RuleFilter& f : *filters) {
      // Filters of other types in these files are parsed and dropped here, so their malformed
      // lines are logged on this path too, while their expressions are not compiled.
      if (f.Type == FilterType::Filename) patterns.push_back(f.Value);
    }
  }
  return patterns;
}

bool FileNameMatches(std::string_view name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    std::string_view base = BaseName(p);
    // The pattern must be a prefix of the name, not the reverse: "emerging-icmp.rules" does not
    // exclude a file named "emerging".
    if (name.starts_with(base)) return true;
  }
  return false;
}

}  // namespace suricataRules
