// Writing a rule list as a rules file in canonical form.
#pragma once

#include <filesystem>

#include "helpers/error.h"
#include "suricataRules/rule_index.h"
#include "suricataRules/rule_reader.h"

namespace suricataRules {

// Creates or truncates `path` (0666 before the process mask) and writes one
// line per rule (reassembleRule and a line feed) in list order, skipping
// disabled rules unless `write_disabled` is set. Output is buffered; every
// write, the final flush and the close are checked, so a full disk is always
// reported and the caller never publishes a truncated file. Errors:
// "failed to create <path>: <cause>", "error writing rule: <cause>",
// "error closing <path>: <cause>".
tu::Status WriteRules(const RuleList& rules, const std::filesystem::path& path,
                      bool write_disabled);

// The same for the rules of an index: kept rules from memory, the others
// as their canonical lines written while the index was read (read back and
// parsed again where that temporary file could not be made); a line that
// cannot be read fails the write with "error reading back rule: <cause>"
// (the caller never publishes the partial file).
tu::Status WriteRules(RuleIndex& index, const std::filesystem::path& path, bool write_disabled);

}  // namespace suricataRules
