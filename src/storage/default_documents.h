// The two built-in documents: the default policy document (YAML, two-space
// indentation, no name), printed by `show` for the policy "-default" and
// written when a policy is reset to defaults; and the default global document
// (YAML, four-space indentation), written when the global configuration is
// reset. Both end with a line feed.
#pragma once

#include <string_view>

namespace storage {

std::string_view DefaultPolicyDocument();
std::string_view DefaultGlobalDocument();

}  // namespace storage
