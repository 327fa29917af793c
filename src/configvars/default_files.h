// The built-in default texts of a policy's filter, modifier and manifest
// files, each paired with the file name it is written to, and the writer that
// puts such a text in place.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace configvars {

struct DefaultFile {
  std::string_view name;  // "disable.conf", "enable.conf", "modify.conf", "bundle.manifest"
  std::string_view text;
};

// The four default files, in the order they are created.
const std::vector<DefaultFile>& DefaultFiles();

std::string_view DisableConf();
std::string_view EnableConf();
std::string_view ModifyConf();
std::string_view BundleManifest();

// Writes `text` to `path` (permission bits 0664 under the process mask),
// replacing the file atomically. Failure: "writing new file: <cause>".
tu::Status ReplaceConfigFile(const std::filesystem::path& path, std::string_view text);

}  // namespace configvars
