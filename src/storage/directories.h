// A policy's directories under /etc/tessarine-update and /var/tessarine-update
// (paths from tu::GetPaths()): created with their default files when the
// policy is added, removed with the policy.
//
// A policy name becomes a directory name, so both functions first refuse any
// name that is not one safe path component (empty, "/", NUL or control
// characters, "." or "..", or a leading "-"), with nothing written or removed.
#pragma once

#include <string_view>

#include "helpers/error.h"

namespace storage {

// Creates the global sub-directories, the templates directory, the policy's
// local, published and working directories (set-group-id, 0775 under the
// mask), then each missing default file of configs/<policy> (disable.conf,
// enable.conf, modify.conf, bundle.manifest): from templates/<file> with
// every "<group>" replaced by the policy name when that template exists, else
// from the built-in text. Existing files are never replaced. Failures:
// "creating directory: <cause>", "coping template: <cause>",
// "creating file from code: <cause>".
tu::Status CreateDirectories(std::string_view policy);

// Removes files/<policy>, configs/<policy> and working/<policy> with
// everything below them, in this order; a missing directory is no error. The
// first failure stops: "failed to remove all policy folders: <cause>".
tu::Status RemovePolicy(std::string_view policy);

}  // namespace storage
