// Checks on names that become path components (policy names, the intel
// disable file name), so that outside text never escapes its folder.
#pragma once

#include <string_view>

#include "helpers/error.h"

namespace zeek::detail {

// Checks that a file name is one safe path component: not empty, not "." or
// "..", no "/", NUL or control character. `what` names the value in the
// error (kind InvalidInput).
tu::Status CheckPathComponent(std::string_view name, std::string_view what);

// The same for a policy name, which also must not begin with "-".
tu::Status CheckPolicyName(std::string_view policy);

}  // namespace zeek::detail
