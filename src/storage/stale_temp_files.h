// Removal of the temporary files that killed runs leave behind.
//
// Publishing and downloading write a temporary file beside their target and
// rename it into place (helpers/files.h, helpers/download.h); a run that is
// killed meanwhile leaves that file behind, and nothing else ever removes it.
// At the start of every run the folders the program publishes, caches or
// writes documents into are searched for such files:
//
//   files/ and everything below it             published content
//   working/<P or all>/<folder>                source caches, integration
//                                              folders, suricata-configs
//   global/ and configs/<P> (not below them)   documents, downloaded remote
//                                              configuration files
//
// The transient working folders (working/P/intel, input, suricata,
// suricata-output, yara) hold copies of outside content and are removed after
// every policy run; they are not searched. Only files whose names match the
// program's own temporary-file patterns (helpers::IsTempFileName) and that
// were last modified before the run started are removed.
//
// Thread use: the run cycle's thread, at the start of a run, before anything
// of that run is written.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace storage {

// Removes the stale temporary files described above, logging each at verbose
// level and, when any was removed, their count at info level. Folders that
// cannot be read are logged and skipped. Returns the removed paths.
std::vector<std::filesystem::path> RemoveStaleTempFiles(
    std::chrono::system_clock::time_point run_start);

}  // namespace storage
