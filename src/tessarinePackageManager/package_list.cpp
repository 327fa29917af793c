/*
 * Turns the manifest's bundle entries into packages with a directory name, a URL and a version,
 * consulting the index for short keys. GeneratePackageList asks MatchingSections for candidates,
 * names the package with PackageDirName, and stops at the first invalid entry, so callers get a
 * complete list or an error. Only an ambiguous key is passed over without failing.
 */
#include "tessarinePackageManager/package_list.h"

#include <set>

#include <fmt/ranges.h>

#include "helpers/files.h"
#include "helpers/log.h"

namespace tessarinePackageManager {

std::vector<std::string> MatchingSections(const IniFile& index, std::string_view key) {
  std::vector<std::string> names;
  if (key.empty()) return names;
  for (const auto& s : index.sections) {
    const std::string_view name = s.name;
    // For key "zeek/foo" (8) and name "corelight/zeek/foo" (18) the character tested is at 18 - 8
    // - 1 = 9, the "/". Requiring the name to be longer keeps this unsigned index from wrapping.
    if (name == key || (name.size() > key.size() && name.ends_with(key) &&
                        name[name.size() - key.size() - 1] == '/'))
      names.push_back(s.name);
  }
  return names;
}

std::string PackageDirName(std::string_view url_or_key) {
  while (url_or_key.ends_with('/')) url_or_key.remove_suffix(1);
  if (url_or_key.ends_with(".git")) url_or_key.remove_suffix(4);
  // The colon covers "host:foo", which has no slash before the name.
  const auto slash = url_or_key.find_last_of("/:");
  return std::string(slash == std::string_view::npos ? url_or_key : url_or_key.substr(slash + 1));
}

tu::Result<std::vector<Package>> GeneratePackageList(const IniFile& manifest, const IniFile* index,
                                                     bool offline) {
  const IniSection* bundle = manifest.Find("bundle");
  if (bundle == nullptr)
    return tu::Fail("manifest has no [bundle] section", tu::ErrorKind::InvalidInput);
  std::vector<Package> packages;
  std::set<std::string> names;
  for (const auto& [key, version] : bundle->keys) {
    if (version.empty())
      return tu::Failf(tu::ErrorKind::InvalidInput, "package {} has no version", key);
    Package p{PackageDirName(key), key, version};
    if (!offline && index != nullptr) {
      const auto matches = MatchingSections(*index, key);
      if (matches.size() > 1) {
        helpers::Info("{} matches multiple packages: [{}]", key, fmt::join(matches, " "));
        // Leaves before the name is recorded, so a skipped key cannot cause a duplicate error.
        continue;
      }
      if (matches.size() == 1) {
        // Find cannot return nullptr here, as the name came from this same index.
        const auto url = index->Find(matches.front())->Get("url");
        if (!url || url->empty())
          return tu::Failf(tu::ErrorKind::InvalidInput, "index entry {} has no url",
                           matches.front());
        p.Name = PackageDirName(matches.front());
        p.URL = std::string(*url);
      }
    }
    if (auto ok = helpers::CheckPathComponent(p.Name, "package name"); !ok)
      return std::unexpected(ok.error());
    if (!names.insert(p.Name).second)
      return tu::Failf(tu::ErrorKind::InvalidInput, "two packages named {} in the manifest",
                       p.Name);
    packages.push_back(std::move(p));
  }
  return packages;
}

}  // namespace tessarinePackageManager
