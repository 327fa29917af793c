/*
 * Checks how a Paths object places its locations below one root folder, how that root is taken
 * from the environment, and how the process-wide Paths is replaced. The location checks compare
 * path values only and need no files. The other two tests change state that the whole process
 * shares, an environment variable and the global Paths, so each puts the earlier value back before
 * it ends.
 */
#include "helpers/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tu {
namespace {

namespace fs = std::filesystem;

TEST(PathsTest, EveryLocationHangsBelowTheRoot) {
  struct Case {
    // A pointer to a const member function lets one table drive accessors that differ only in
    // name.
    fs::path (Paths::*get)() const;
    const char* below;
  };
  const Case cases[] = {
      {&Paths::EtcDir, "etc/tessarine-update"},
      {&Paths::ConfigDB, "etc/tessarine-update/tessarine_update.db"},
      {&Paths::UserDB, "etc/tessarine-update/user.db"},
      {&Paths::GlobalDir, "etc/tessarine-update/global"},
      {&Paths::TemplatesDir, "etc/tessarine-update/templates"},
      {&Paths::ConfigsDir, "etc/tessarine-update/configs"},
      {&Paths::KnownHostsFile, "etc/tessarine-update/known_hosts"},
      {&Paths::VarDir, "var/tessarine-update"},
      {&Paths::MasterKeyFile, "var/tessarine-update/.tessarine-update"},
      {&Paths::FilesDir, "var/tessarine-update/files"},
      {&Paths::WorkingDir, "var/tessarine-update/working"},
      {&Paths::LogDir, "var/log/tessarine-update.d"},
      {&Paths::LogFile, "var/log/tessarine-update.d/tessarine-update.log"},
      {&Paths::RecommendedDir, "opt/tessarine-update/tessarine-recommended"},
      {&Paths::DocsDir, "srv/tessarine-update/docs/html"},
  };
  // An accessor that ignored its root and returned a fixed system path would pass with "/" but
  // fail with "/tmp/r".
  const Paths system("/"), private_root("/tmp/r");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below);
    EXPECT_EQ((system.*c.get)(), fs::path("/") / c.below);
    EXPECT_EQ((private_root.*c.get)(), fs::path("/tmp/r") / c.below);
  }
  EXPECT_EQ(private_root.PolicyConfigDir("p1"), "/tmp/r/etc/tessarine-update/configs/p1");
  EXPECT_EQ(private_root.GlobalSubDir("GeoIP.conf"),
            "/tmp/r/etc/tessarine-update/global/GeoIP.conf");
  EXPECT_EQ(private_root.PolicyFilesDir("p1"), "/tmp/r/var/tessarine-update/files/p1");
  EXPECT_EQ(private_root.PolicyWorkingDir("p1"), "/tmp/r/var/tessarine-update/working/p1");
  // An empty root counts as the system root, not as the current folder.
  EXPECT_EQ(Paths("").Root(), "/");
}

// Sets or clears TESSARINE_UPDATE_ROOT for one test and restores it.
class RootVariable {
 public:
  // Null means unset, which is a different case from an empty text.
  explicit RootVariable(const char* value) {
    // Copied into a string at once, because setenv and unsetenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) {
      ::setenv(kName, value, 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~RootVariable() {
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "TESSARINE_UPDATE_ROOT";
  // Empty when the variable was not set before, which tells the destructor to unset it again.
  std::optional<std::string> old_;
};

TEST(PathsTest, RootComesFromTheEnvironment) {
  struct Case {
    const char* value;
    fs::path root;
  };
  // Unset and empty both give "/", while a relative value is joined to the current folder.
  const Case cases[] = {
      {nullptr, "/"},
      {"", "/"},
      {"/srv/trial", "/srv/trial"},
      {"relative/dir", fs::current_path() / "relative/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Destroyed at the end of each turn, so the variable is restored before the next case sets its
    // own.
    RootVariable var(c.value);
    EXPECT_EQ(Paths::FromEnvironment().Root(), c.root);
  }
}

TEST(PathsTest, SetPathsReplacesTheProcessWidePaths) {
  // Must be a copy: it has to outlive the SetPaths call below so that it can be put back.
  const Paths before = GetPaths();
  SetPaths(Paths("/tmp/other"));
  EXPECT_EQ(GetPaths().LogFile(), "/tmp/other/var/log/tessarine-update.d/tessarine-update.log");
  SetPaths(before);
  EXPECT_EQ(GetPaths().Root(), before.Root());
}

}  // namespace
}  // namespace tu
