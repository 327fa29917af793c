/*
 * Builds the program's file and folder locations by joining fixed names below one root, and keeps
 * the process-wide Paths object. The methods compute paths without touching the disk, so a
 * returned path need not exist. GetPaths creates the shared object on first use and SetPaths swaps
 * it, both under one mutex.
 */
#include "helpers/paths.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace tu {

namespace fs = std::filesystem;

Paths Paths::FromEnvironment() {
  const char* root = std::getenv("TESSARINE_UPDATE_ROOT");
  // An empty variable counts as unset. A relative root is fixed against the current directory now,
  // so a later chdir does not move the tree.
  if (root != nullptr && *root != '\0') return Paths(fs::absolute(root));
  return Paths("/");
}

Paths::Paths(fs::path root) : root_(std::move(root)) {
  // With an empty root, Under would return relative paths.
  if (root_.empty()) root_ = "/";
}

fs::path Paths::Under(std::string_view absolute) const {
  // absolute always starts with "/"; join it below the root.
  return root_ / fs::path(absolute.substr(1));
}

fs::path Paths::EtcDir() const {
  return Under("/etc/tessarine-update");
}
fs::path Paths::ConfigDB() const {
  return EtcDir() / "tessarine_update.db";
}
fs::path Paths::UserDB() const {
  return EtcDir() / "user.db";
}
fs::path Paths::UserSecretKeyFile() const {
  return EtcDir() / "user_secret.key";
}
fs::path Paths::GlobalDir() const {
  return EtcDir() / "global";
}
fs::path Paths::GlobalSubDir(std::string_view name) const {
  return GlobalDir() / name;
}
fs::path Paths::TemplatesDir() const {
  return EtcDir() / "templates";
}
fs::path Paths::ConfigsDir() const {
  return EtcDir() / "configs";
}
// Expects a relative name, here and in the other methods that take one: an absolute path would
// replace everything before it.
fs::path Paths::PolicyConfigDir(std::string_view policy) const {
  return ConfigsDir() / policy;
}

fs::path Paths::KnownHostsFile() const {
  return EtcDir() / "known_hosts";
}

fs::path Paths::VarDir() const {
  return Under("/var/tessarine-update");
}
fs::path Paths::MasterKeyFile() const {
  return VarDir() / ".tessarine-update";
}
fs::path Paths::FilesDir() const {
  return VarDir() / "files";
}
fs::path Paths::PolicyFilesDir(std::string_view policy) const {
  return FilesDir() / policy;
}
fs::path Paths::WorkingDir() const {
  return VarDir() / "working";
}
fs::path Paths::PolicyWorkingDir(std::string_view policy) const {
  return WorkingDir() / policy;
}

fs::path Paths::LogDir() const {
  return Under("/var/log/tessarine-update.d");
}
fs::path Paths::LogFile() const {
  return LogDir() / "tessarine-update.log";
}

fs::path Paths::RecommendedDir() const {
  return Under("/opt/tessarine-update/tessarine-recommended");
}
fs::path Paths::DocsDir() const {
  return Under("/srv/tessarine-update/docs/html");
}

namespace {
std::mutex g_paths_mu;
std::shared_ptr<const Paths> g_paths;
}  // namespace

const Paths& GetPaths() {
  std::lock_guard lock(g_paths_mu);
  if (!g_paths) g_paths = std::make_shared<const Paths>(Paths::FromEnvironment());
  // The reference outlives the lock because the object is const and SetPaths retires it rather
  // than freeing it.
  return *g_paths;
}

void SetPaths(const Paths& paths) {
  std::lock_guard lock(g_paths_mu);
  // The previous object is kept alive on purpose: references handed out by
  // GetPaths() may still be in use by another thread.
  static std::vector<std::shared_ptr<const Paths>> retired;
  // Empty when SetPaths runs before the first GetPaths; the environment is then not read at all.
  if (g_paths) retired.push_back(g_paths);
  g_paths = std::make_shared<const Paths>(paths);
}

}  // namespace tu
