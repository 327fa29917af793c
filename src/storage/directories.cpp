/*
 * Sets up and tears down the directory trees of one policy. Creation first collects shared and
 * per-policy directories in one list, makes them in that order, then fills in missing default
 * files; it can run again for an existing policy because files already there are skipped. Removal
 * deletes the three per-policy trees and leaves the shared ones.
 */
#include "storage/directories.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "configvars/default_files.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"

namespace storage {

namespace fs = std::filesystem;

tu::Status CreateDirectories(std::string_view policy) {
  TU_TRY(helpers::CheckPolicyName(policy));
  const tu::Paths& paths = tu::GetPaths();
  const fs::path config = paths.PolicyConfigDir(policy);
  const fs::path files = paths.PolicyFilesDir(policy);
  const fs::path working = paths.PolicyWorkingDir(policy);

  std::vector<fs::path> dirs;
  for (const char* g :
       {"global-bundle", "global-intel", "global-input", "global-yara", "global-suricata"})
    dirs.push_back(paths.GlobalSubDir(g));
  dirs.push_back(paths.TemplatesDir());
  for (const char* l :
       {"local-intel", "local-input", "local-suricata", "local-bundle", "local-yara"})
    dirs.push_back(config / l);
  dirs.push_back(paths.FilesDir() / "all" / "geoip");
  for (const char* p :
       {"input-files", "intel-files", "package-bundle", "suricata-rulesets", "yara-rules"})
    dirs.push_back(files / p);
  for (const char* w : {"intel", "input", "suricata", "suricata-output", "suricata-sources",
                        "suricata-configs", "yara"})
    dirs.push_back(working / w);
  // This has to come before the file loop, which writes straight into the policy's configuration
  // directory.
  for (const fs::path& dir : dirs) TU_TRY_WRAP("creating directory", helpers::MakeDirs(dir));

  for (const configvars::DefaultFile& file : configvars::DefaultFiles()) {
    const fs::path target = config / file.name;
    std::error_code ec;
    if (fs::exists(target, ec)) continue;
    // A template in the shared directory wins over the built-in text, so an installation can
    // change what new policies start with.
    const fs::path templ = paths.TemplatesDir() / file.name;
    if (fs::exists(templ, ec)) {
      TU_TRY_WRAP("coping template", helpers::CopyFileReplaceGroup(policy, templ, target));
    } else {
      TU_TRY_WRAP("creating file from code", configvars::ReplaceConfigFile(target, file.text));
    }
  }
  return tu::Ok();
}

tu::Status RemovePolicy(std::string_view policy) {
  // Must stay ahead of remove_all: a name such as ".." would turn the paths below into a parent
  // directory.
  TU_TRY(helpers::CheckPolicyName(policy));
  const tu::Paths& paths = tu::GetPaths();
  for (const fs::path& dir : {paths.PolicyFilesDir(policy), paths.PolicyConfigDir(policy),
                              paths.PolicyWorkingDir(policy)}) {
    // remove_all counts a missing path as zero removals and sets no error.
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec)
      return tu::Failf(tu::ErrorKind::Io, "failed to remove all policy folders: {}: {}",
                       dir.string(), ec.message());
  }
  return tu::Ok();
}

}  // namespace storage
