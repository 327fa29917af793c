/*
 * Fills a policy's working folders from local files first and global files second, an order that
 * lets the global file win under an equal name. Suricata has its own path, since only rule files
 * and archives count there; intel and YARA share CopyAll, and input files are left to the zeek
 * code. CreateWorkingFiles chains the steps and leaves earlier results in place when one fails.
 * CleanupWorkingFiles takes the folders away again and carries on past failures.
 */
#include "content/working_files.h"

#include <filesystem>
#include <string>

#include "helpers/archive.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "zeek/input_files.h"

namespace content {

namespace fs = std::filesystem;

namespace {

// The regular files of a folder; a listing failure is logged and gives none.
std::vector<std::string> ListOrLog(const fs::path& dir, std::string_view what) {
  auto names = helpers::ListFiles(dir);
  if (!names) {
    helpers::LogError(what, names.error());
    return {};
  }
  return *names;
}

// The suffix decides: a.rules is copied, b.tar.gz is unpacked, and notes.txt or A.RULES is passed
// over, as the match is case-sensitive. The first file that fails ends the loop, with the files
// before it already in `working`.
tu::Status SuricataFrom(const fs::path& dir, std::string_view list_failure,
                        const fs::path& working) {
  for (const auto& name : ListOrLog(dir, list_failure)) {
    if (name.ends_with(".tar.gz")) {
      if (auto st = helpers::CopyExtractedRules(working, dir / name, name); !st)
        return tu::Wrap("failed to gunzip local suricata file", st.error());
    } else if (name.ends_with(".rules")) {
      if (auto st = helpers::CopyFile(dir / name, working / name); !st)
        return tu::Wrap("failed to copy local suricata files", st.error());
    }
  }
  return {};
}

// Copies every file of `local`, then of `global`, into `working`.
tu::Status CopyAll(const fs::path& local, const fs::path& global, const fs::path& working,
                   std::string_view local_failure, std::string_view global_failure,
                   std::string_view copy_failure) {
  // Only the local and working folders are created; a missing global folder is left to ListOrLog,
  // which yields no names for it.
  if (auto made = helpers::MakeDirs(local); !made)
    return tu::Wrap("creating directory", made.error());
  if (auto made = helpers::MakeDirs(working); !made)
    return tu::Wrap("creating directory", made.error());
  // The order of the two pairs is the precedence rule: with hosts.dat in both folders, the second
  // copy overwrites the first and the global content remains.
  for (const auto& [dir, failure] :
       {std::pair{local, local_failure}, std::pair{global, global_failure}}) {
    for (const auto& name : ListOrLog(dir, failure)) {
      if (auto st = helpers::CopyFile(dir / name, working / name); !st)
        return tu::Wrap(copy_failure, st.error());
    }
  }
  return {};
}

}  // namespace

tu::Status CreateWorkingFilesSuricata(std::string_view policy) {
  TU_TRY(helpers::CheckPolicyName(policy));
  const auto& paths = tu::GetPaths();
  fs::path local = paths.PolicyConfigDir(policy) / "local-suricata";
  fs::path working = paths.PolicyWorkingDir(policy) / "suricata";
  if (auto made = helpers::MakeDirs(local); !made)
    return tu::Wrap("creating directory", made.error());
  // Has to stay ahead of the global call below, which overwrites files of the same name.
  TU_TRY(SuricataFrom(local, "failed to list local suricata files", working));
  TU_TRY(SuricataFrom(paths.GlobalSubDir("global-suricata"), "failed to list global suricata files",
                      working));
  return {};
}

tu::Status CreateWorkingFilesIntel(std::string_view policy) {
  TU_TRY(helpers::CheckPolicyName(policy));
  const auto& paths = tu::GetPaths();
  return CopyAll(paths.PolicyConfigDir(policy) / "local-intel", paths.GlobalSubDir("global-intel"),
                 paths.PolicyWorkingDir(policy) / "intel", "failed to list local intel files",
                 "failed to list global intel files", "coping local intel files");
}

tu::Status CreateWorkingFilesYARA(std::string_view policy) {
  TU_TRY(helpers::CheckPolicyName(policy));
  const auto& paths = tu::GetPaths();
  return CopyAll(paths.PolicyConfigDir(policy) / "local-yara", paths.GlobalSubDir("global-yara"),
                 paths.PolicyWorkingDir(policy) / "yara", "failed to list local YARA files",
                 "failed to list global YARA files", "coping local YARA files");
}

tu::Status CreateWorkingFiles(std::string_view policy) {
  TU_TRY_WRAP("creating working Suricata files", CreateWorkingFilesSuricata(policy));
  TU_TRY_WRAP("creating working intel files", CreateWorkingFilesIntel(policy));
  TU_TRY_WRAP("creating working input files", zeek::CreateWorkingInputFiles(policy));
  TU_TRY_WRAP("creating working YARA files", CreateWorkingFilesYARA(policy));
  return {};
}

tu::Status CleanupWorkingFiles(std::string_view policy) {
  TU_TRY(helpers::CheckPolicyName(policy));
  fs::path base = tu::GetPaths().PolicyWorkingDir(policy);
  // Names the subfolders instead of removing `base`, because the policy's download caches lie
  // under it too; losing them would cost the last good copies and force whole downloads.
  for (const char* sub : {"intel", "input", "suricata", "suricata-output", "yara"}) {
    std::error_code ec;
    // The error_code overload reports instead of throwing, and a folder that does not exist is no
    // error, so cleanup also works after a run that stopped early.
    fs::remove_all(base / sub, ec);
    if (ec)
      helpers::LogError(
          "removing directory: ",
          tu::Error(fmt::format("remove {}: {}", (base / sub).string(), ec.message())));
  }
  return {};
}

}  // namespace content
