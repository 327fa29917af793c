// Small file-system steps of the zeek module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace zeek::detail {

// Creates a directory and its missing parents; each created directory gets
// permission bits 0775 under the process mask plus the set-group-id bit.
// The error is the bare cause ("mkdir <path>: <reason>").
tu::Status MakeDirs(const std::filesystem::path& dir);

// Names of the regular files of a directory (symbolic links followed), in
// name order. A missing directory fails with kind NotFound.
tu::Result<std::vector<std::string>> ListPlainFiles(const std::filesystem::path& dir);

// Creates a new file holding `content` with the given permission bits (under
// the process mask); fails when the file already exists. Write and close
// errors are reported.
tu::Status WriteNewFile(const std::filesystem::path& path, std::string_view content, int mode);

// Checks that a file name is one safe path component: not empty, not "." or
// "..", no "/", NUL or control character. `what` names the value in the
// error (kind InvalidInput).
tu::Status CheckPathComponent(std::string_view name, std::string_view what);
// The same for a policy name, which also must not begin with "-".
tu::Status CheckPolicyName(std::string_view policy);

}  // namespace zeek::detail
