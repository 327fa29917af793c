/*
 * Composes the per-policy intel and input folders, and the one global input folder, from the
 * directories tu::GetPaths() supplies.
 */
#include "zeek/paths.h"

#include "helpers/paths.h"

namespace zeek {

namespace fs = std::filesystem;

fs::path WorkingIntelDir(std::string_view policy) {
  return tu::GetPaths().PolicyWorkingDir(policy) / "intel";
}
// Lies under the policy's files directory, not its working one, which keeps merged output apart
// from the inputs in WorkingIntelDir.
fs::path PublishedIntelDir(std::string_view policy) {
  return tu::GetPaths().PolicyFilesDir(policy) / "intel-files";
}
fs::path WorkingInputDir(std::string_view policy) {
  return tu::GetPaths().PolicyWorkingDir(policy) / "input";
}
fs::path WorkingInputSourcesDir(std::string_view policy) {
  return tu::GetPaths().PolicyWorkingDir(policy) / "input-sources";
}
fs::path LocalInputDir(std::string_view policy) {
  return tu::GetPaths().PolicyConfigDir(policy) / "local-input";
}
fs::path GlobalInputDir() {
  return tu::GetPaths().GlobalSubDir("global-input");
}

}  // namespace zeek
