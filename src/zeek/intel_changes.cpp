/*
 * Reduces two intel texts to sets of (indicator, type) keys and reports the keys found in just one
 * of them. CompareIntelFiles loads the texts, CompareIntel collects each one and takes the
 * difference in both directions, and IntelChangeSummary renders the counts as one line. The keys
 * are views into the texts, so both texts must stay alive until CompareIntel has copied the
 * differences into its result.
 */
#include "zeek/intel_changes.h"

#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "zeek/tsv_scan.h"

namespace zeek {

namespace {

struct Key {
  std::string_view indicator;
  std::string_view type;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    const std::size_t a = std::hash<std::string_view>{}(k.indicator);
    const std::size_t b = std::hash<std::string_view>{}(k.type);
    // The multiplier makes the order of the halves matter: a plain XOR would give (a, b) and (b,
    // a) the same hash, and 0 to every key whose halves are equal.
    return a ^ (b * 0x9E3779B97F4A7C15ull);
  }
};

// The rows of one intel text as (indicator, type) keys, in file order, with
// the distinct ones in a set.
struct Indicators {
  std::vector<Key> in_order;
  std::unordered_set<Key, KeyHash> distinct;
  std::size_t rows = 0;
};

tu::Result<Indicators> Collect(std::string_view text, std::string_view which) {
  Indicators out;
  detail::LineScanner lines(text);
  std::string_view line;
  auto first = lines.Next(line);
  if (!first) return tu::Wrap(fmt::format("{} intel file", which), first.error());
  // An empty text ends here with zero rows, before the header check could refuse it;
  // CompareIntelFiles relies on this when there is no previous file.
  if (!*first) return out;
  auto missing = [&] {
    return tu::Failf(tu::ErrorKind::InvalidInput, "{} intel file: missing zeek header", which);
  };
  if (!line.starts_with("#fields\t")) return missing();
  std::vector<std::string_view> values;
  // Skipping the 8 characters of "#fields" and its tab lines the names up with the row fields:
  // "indicator" directly after the tab gets index 0, as in the rows.
  detail::SplitTabs(line.substr(8), values);
  std::ptrdiff_t indicator = -1;
  std::ptrdiff_t type = -1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == "indicator") indicator = static_cast<std::ptrdiff_t>(i);
    if (values[i] == "indicator_type") type = static_cast<std::ptrdiff_t>(i);
  }
  // A guess of one key per 64 bytes, so 6400 bytes reserve room for 100; a wrong guess costs only
  // rehashing or memory.
  out.distinct.reserve(text.size() / 64);
  while (true) {
    auto next = lines.Next(line);
    if (!next) return tu::Wrap(fmt::format("{} intel file", which), next.error());
    if (!*next) break;
    if (line.empty()) continue;
    // The merge of no intel file writes the header line alone, with no
    // columns: that is an intel file without rows. Rows need the column.
    if (indicator < 0) return missing();
    ++out.rows;
    detail::SplitTabs(line, values);
    Key key;
    if (static_cast<std::size_t>(indicator) < values.size()) key.indicator = values[indicator];
    key.type = type >= 0 && static_cast<std::size_t>(type) < values.size() ? values[type]
                                                                           : std::string_view("-");
    // Only the first occurrence of a key is appended, so in_order has no duplicates and the
    // reported order never depends on hashing.
    if (out.distinct.insert(key).second) out.in_order.push_back(key);
  }
  return out;
}

}  // namespace

tu::Result<IntelChanges> CompareIntel(std::string_view previous, std::string_view current,
                                      std::size_t limit) {
  auto before = Collect(previous, "previous");
  if (!before) return std::unexpected(before.error());
  auto after = Collect(current, "current");
  if (!after) return std::unexpected(after.error());

  IntelChanges out;
  out.limit = limit;
  out.previous_rows = before->rows;
  out.rows = after->rows;
  // Counts before looking at the limit, so by_type stays complete when a list is cut: with limit 1
  // and three added keys, the count is 3, one is listed and truncated is set.
  auto note = [&](const Key& key, std::vector<IndicatorChange>& list, bool added) {
    IntelTypeChanges& counts = out.by_type[std::string(key.type)];
    ++(added ? counts.added : counts.removed);
    if (list.size() < limit) {
      list.push_back({std::string(key.indicator), std::string(key.type)});
    } else {
      out.truncated = true;
    }
  };
  // An indicator whose type changed is a different key, so it shows up as added under the new type
  // and removed under the old.
  for (const Key& key : after->in_order) {
    if (!before->distinct.contains(key)) note(key, out.added, true);
  }
  for (const Key& key : before->in_order) {
    if (!after->distinct.contains(key)) note(key, out.removed, false);
  }
  return out;
}

tu::Result<IntelChanges> CompareIntelFiles(const std::filesystem::path& previous,
                                           const std::filesystem::path& current,
                                           std::size_t limit) {
  std::string before;
  std::error_code ec;
  if (std::filesystem::exists(previous, ec)) {
    auto text = detail::ReadWholeFile(previous.string());
    if (!text) return std::unexpected(text.error());
    before = std::move(*text);
  }
  auto after = detail::ReadWholeFile(current.string());
  if (!after) return std::unexpected(after.error());
  return CompareIntel(before, *after, limit);
}

std::string IntelChangeSummary(std::string_view file, const IntelChanges& changes) {
  std::size_t added = 0;
  std::size_t removed = 0;
  std::string types;
  // Totals come from the per-type counts, not the lists, which may be truncated.
  for (const auto& [type, counts] : changes.by_type) {
    added += counts.added;
    removed += counts.removed;
    types +=
        fmt::format("{}{} +{} -{}", types.empty() ? "" : ", ", type, counts.added, counts.removed);
  }
  std::string out = fmt::format("{}: +{} added, -{} removed", file, added, removed);
  if (!types.empty()) out += fmt::format(" ({})", types);
  return out;
}

}  // namespace zeek
