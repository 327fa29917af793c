// Resolving the manifest's entries to git repositories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "tessarinePackageManager/ini.h"

namespace tessarinePackageManager {

// One resolved entry of a bundle.
struct Package {
  std::string Name;     // directory name inside the bundle
  std::string URL;      // git repository URL
  std::string Version;  // branch, tag or commit
  bool operator==(const Package&) const = default;
};

// The index sections that `key` names: those whose name is `key` or ends with
// "/" + `key`, so a key matches whole trailing path elements only ("zeek/foo"
// matches "corelight/zeek/foo" but "oo" and "x-foo" match nothing there).
std::vector<std::string> MatchingSections(const IniFile& index, std::string_view key);

// The directory name of a package given by URL or path: its last path
// element without a trailing "/" or ".git".
std::string PackageDirName(std::string_view url_or_key);

// For each key of the manifest's "[bundle]" section, in file order: unless
// `offline` (or `index` is null), the one index section matching the key
// gives Name (its last path element) and URL (its "url"); a key matching
// several sections is left out with the info line
// "<key> matches multiple packages: [<names>]"; a key matching none, and
// every key when offline, is itself the URL and its last path element the
// Name. Version is the manifest value.
// Errors (ErrorKind::InvalidInput): a Name that is not one safe path
// component, a matched section without "url", two packages with the same
// Name, a key without a version, or a manifest without "[bundle]" section.
tu::Result<std::vector<Package>> GeneratePackageList(const IniFile& manifest, const IniFile* index,
                                                     bool offline);

}  // namespace tessarinePackageManager
