// Looking up a policy's integration row and the rows a vendor wrote, for the
// vendor unit tests.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/config_records.h"

namespace tutest {

// The integration row called `name` in `policy`; a missing row throws.
inline storage::IntegrationDetails& IntegrationRow(storage::PolicyCFG& policy,
                                                   std::string_view name) {
  for (auto& row : policy.Integrations)
    if (row.Name == name) return row;
  throw std::runtime_error("no " + std::string(name) + " row");
}

// The line of tab-separated `text` whose first field is `first`, split at
// tabs; empty when there is none.
inline std::vector<std::string> TsvRow(const std::string& text, const std::string& first) {
  const size_t at = text.find("\n" + first + "\t");
  if (at == std::string::npos) return {};
  const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

}  // namespace tutest
