// What changed between two published intel files, by indicator type: the
// indicators added and removed, counted per type, and listed up to a limit.
//
// An indicator is the pair (indicator, indicator_type) of a row; several
// rows of one indicator (other meta values) count once, and a row whose meta
// values changed is neither added nor removed. The columns are found by
// their "#fields" names, so the two files may order them differently; a
// file without an "indicator_type" column gives the type "-".
//
// Both files are read whole and compared through hash sets of views into
// them: hundreds of thousands of rows cost well under a second.
//
// Thread use: reentrant; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace zeek {

struct IndicatorChange {
  std::string indicator;
  std::string type;
  bool operator==(const IndicatorChange&) const = default;
};

struct IntelTypeChanges {
  std::size_t added = 0;
  std::size_t removed = 0;
  bool operator==(const IntelTypeChanges&) const = default;
};

struct IntelChanges {
  // Per indicator type, only types with a change.
  std::map<std::string, IntelTypeChanges, std::less<>> by_type;
  // The indicators themselves, in file order, at most `limit` of each list.
  std::vector<IndicatorChange> added;
  std::vector<IndicatorChange> removed;
  bool truncated = false;  // a list was cut at `limit`
  std::size_t limit = 0;
  // The rows of each file (the header not counted).
  std::size_t previous_rows = 0;
  std::size_t rows = 0;
};

inline constexpr std::size_t kDefaultIndicatorListLimit = 1000;

// Compares two intel texts (each a "#fields" header and rows; an empty text
// has no rows). Error: "<which> intel file: missing zeek header" with
// <which> "previous" or "current", when a non-empty text does not begin with
// a "#fields" line, or has rows but no "indicator" column (a "#fields" line
// alone, as the merge of no intel file writes it, is a file without rows).
tu::Result<IntelChanges> CompareIntel(std::string_view previous, std::string_view current,
                                      std::size_t limit = kDefaultIndicatorListLimit);

// The same for two files; a `previous` that does not exist counts as empty.
// Errors: "open <path>: <cause>", "read <path>: <cause>", and those of
// CompareIntel.
tu::Result<IntelChanges> CompareIntelFiles(const std::filesystem::path& previous,
                                           const std::filesystem::path& current,
                                           std::size_t limit = kDefaultIndicatorListLimit);

// "intel.dat: +N added, -M removed", followed by the types in name order,
// e.g. " (Intel::ADDR +3 -1, Intel::DOMAIN +2 -0)" when any type changed.
std::string IntelChangeSummary(std::string_view file, const IntelChanges& changes);

}  // namespace zeek
