/*
 * Clears out temporary files that interrupted runs left in the program's folders and returns the
 * paths removed. RemoveStaleTempFiles first collects the folders to search, then passes each one
 * with the start time of the run to the helper of the same name, which does the removing.
 */
#include "storage/stale_temp_files.h"

#include <array>
#include <string_view>
#include <system_error>

#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"

namespace storage {

namespace fs = std::filesystem;

namespace {

// The transient working folders of a policy (content/working_files.h).
constexpr std::array<std::string_view, 5> kTransientFolders = {"intel", "input", "suricata",
                                                               "suricata-output", "yara"};

// Only the last path component is compared, so the parent folder plays no part.
bool IsTransient(const fs::path& folder) {
  const std::string name = folder.filename().string();
  for (std::string_view t : kTransientFolders)
    if (name == t) return true;
  return false;
}

// The folders directly below `dir` (symbolic links are not followed).
std::vector<fs::path> SubFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads report failure without throwing; a missing folder simply gives an
  // empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::vector<fs::path> RemoveStaleTempFiles(std::chrono::system_clock::time_point run_start) {
  const tu::Paths& paths = tu::GetPaths();
  struct Search {
    fs::path dir;
    bool recursive;
  };
  // The flag is per folder: the files folder is searched with everything below it, the others only
  // at their top level.
  std::vector<Search> searches = {{paths.FilesDir(), true}, {paths.GlobalDir(), false}};
  for (const fs::path& owner : SubFolders(paths.WorkingDir()))
    for (const fs::path& folder : SubFolders(owner))
      if (!IsTransient(folder)) searches.push_back({folder, false});
  for (const fs::path& policy : SubFolders(paths.ConfigsDir())) searches.push_back({policy, false});

  std::vector<fs::path> removed;
  for (const Search& s : searches) {
    // A folder that fails is logged and skipped, so the remaining ones are still searched.
    auto found = helpers::RemoveStaleTempFiles(s.dir, run_start, s.recursive);
    if (!found) {
      helpers::LogError("removing stale temporary files:", found.error());
      continue;
    }
    removed.insert(removed.end(), found->begin(), found->end());
  }
  for (const fs::path& p : removed) helpers::Verbose("removed stale temporary file {}", p.string());
  if (!removed.empty())
    helpers::Info("removed {} stale temporary files of interrupted runs", removed.size());
  return removed;
}

}  // namespace storage
