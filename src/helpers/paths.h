// Every fixed location of the program's directory tree, built from one root
// prefix. The prefix is "/" unless the environment variable
// TESSARINE_UPDATE_ROOT names another folder, so tests, demos and packaging
// can run the real binary on a private tree. No other code spells out
// /etc/tessarine-update or /var/tessarine-update.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tu {

class Paths {
 public:
  // Root "/" or $TESSARINE_UPDATE_ROOT.
  static Paths FromEnvironment();
  explicit Paths(std::filesystem::path root);

  const std::filesystem::path& Root() const { return root_; }

  // /etc/tessarine-update and below.
  std::filesystem::path EtcDir() const;
  std::filesystem::path ConfigDB() const;           // tessarine_update.db
  std::filesystem::path UserDB() const;             // user.db
  std::filesystem::path UserSecretKeyFile() const;  // user_secret.key: key of the users' secrets
  std::filesystem::path GlobalDir() const;          // global
  std::filesystem::path GlobalSubDir(std::string_view name) const;       // global/<name>
  std::filesystem::path TemplatesDir() const;                            // templates
  std::filesystem::path ConfigsDir() const;                              // configs
  std::filesystem::path PolicyConfigDir(std::string_view policy) const;  // configs/P
  std::filesystem::path KnownHostsFile() const;  // known_hosts: SSH host keys of sensors

  // /var/tessarine-update and below.
  std::filesystem::path VarDir() const;
  std::filesystem::path MasterKeyFile() const;                            // .tessarine-update
  std::filesystem::path FilesDir() const;                                 // files
  std::filesystem::path PolicyFilesDir(std::string_view policy) const;    // files/P
  std::filesystem::path WorkingDir() const;                               // working
  std::filesystem::path PolicyWorkingDir(std::string_view policy) const;  // working/P

  // /var/log/tessarine-update.d/tessarine-update.log
  std::filesystem::path LogDir() const;
  std::filesystem::path LogFile() const;

  // Installed, read-only trees.
  std::filesystem::path RecommendedDir() const;  // /opt/tessarine-update/tessarine-recommended
  std::filesystem::path DocsDir() const;         // /srv/tessarine-update/docs/html

 private:
  std::filesystem::path Under(std::string_view absolute) const;
  std::filesystem::path root_;
};

// The process-wide paths, built once from the environment on first use.
const Paths& GetPaths();
// Replaces the process-wide paths (tests that run several roots in one process).
void SetPaths(const Paths& paths);

}  // namespace tu
