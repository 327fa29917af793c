// The built program building Zeek package bundles: a policy with package
// management on (offline, so no index is fetched) and a manifest naming a
// local git repository; -o builds and publishes the bundle and pushes it to a
// local sensor (a stand-in `zkg` on PATH records each unbundle), a second -o
// builds nothing, and -b rebuilds and pushes only the bundle.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

const std::string kBinary = TU_BINARY;

void Git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{
      "git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  tu::ProcessOptions o;
  o.working_dir = dir;
  auto r = tu::RunProcess(argv, o);
  ASSERT_TRUE(r && r->exit_status == 0) << (r ? r->error_output : r.error().What());
}

// The names of the members of a gzip-compressed tar.
std::vector<std::string> Members(const fs::path& p) {
  std::vector<std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, p.c_str(), 65536) == ARCHIVE_OK) {
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.push_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return out;
}

class PackageBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = root_ / "git" / "zeek-detect";
    fs::create_directories(repo_);
    Git(repo_, {"init", "-q"});
    WriteFile(repo_ / "scripts/__load__.zeek", "event zeek_init() { }\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "first"});
    Git(repo_, {"tag", "v1.0"});

    // Stand-ins on PATH: `zkg` appends its arguments to a file and keeps a
    // copy of each bundle; `sudo` runs its arguments.
    const fs::path bin = root_ / "bin";
    WriteFile(bin / "zkg", "#!/bin/sh\necho \"$*\" >> " + Calls().string() + "\ncp \"$3\" " +
                               (root_ / "received.bundle").string() + "\n");
    WriteFile(bin / "sudo", "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(bin / "zkg", fs::perms::owner_all);
    fs::permissions(bin / "sudo", fs::perms::owner_all);
    path_ = "PATH=" + bin.string() + ":" + std::getenv("PATH");

    const fs::path sensor = root_ / "sensor";
    WriteFile(root_ / "lab.yaml",
              "suricata:\n  test_ruleset: false\n"
              "input_management:\n  default_input: false\n"
              "icann_tld:\n  enabled: false\n"
              "package_management:\n  enabled: true\n  offline_mode: true\n"
              "push_content:\n  intel: true\n  input: true\n  package_bundle: true\n"
              "sensors:\n- name: local-sensor\n  type: localhost\n"
              "  intel_path: " +
                  (sensor / "intel.dat").string() +
                  "\n  input_path: " + (sensor / "input").string() + "\n");
    auto run = Run({"import", "-policy", "lab", "-path", (root_ / "lab.yaml").string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    WriteFile(Manifest(), "[bundle]\nfile://" + repo_.string() + " = v1.0\n");
  }

  tutest::BinaryRun Run(const std::vector<std::string>& args) {
    auto run = tutest::RunBinary(kBinary, root_.path(), args, {path_}, std::chrono::seconds(120));
    run.out = tutest::StripColors(run.out);
    run.err = tutest::StripColors(run.err);
    return run;
  }

  fs::path Manifest() const { return root_ / "etc/tessarine-update/configs/lab/bundle.manifest"; }
  fs::path Bundle() const {
    return root_ / "var/tessarine-update/files/lab/package-bundle/tessarine.bundle";
  }
  fs::path Calls() const { return root_ / "zkg-calls"; }

  tutest::TempDir root_;
  fs::path repo_;
  std::string path_;
};

}  // namespace

TEST_F(PackageBundleTest, RunBuildsAndPushesTheBundleAndDashBRebuildsOnlyIt) {
  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_TRUE(fs::exists(Bundle())) << first.out;
  const auto members = Members(Bundle());
  EXPECT_NE(std::find(members.begin(), members.end(), "./manifest.txt"), members.end());
  EXPECT_NE(std::find(members.begin(), members.end(), "./zeek-detect/scripts/__load__.zeek"),
            members.end());
  EXPECT_EQ(ReadFile(Calls()), "unbundle --force " + Bundle().string() + "\n") << first.out;
  EXPECT_EQ(ReadFile(root_ / "received.bundle"), ReadFile(Bundle()));
  struct stat st {};
  ASSERT_EQ(::stat(Bundle().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "bundle readable or writable by anyone";

  // Unchanged manifest: nothing built, nothing pushed again.
  auto second = Run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("No new manifest file - skipping bundle creation"), std::string::npos)
      << second.out;
  EXPECT_EQ(ReadFile(Calls()), "unbundle --force " + Bundle().string() + "\n");

  // -b: built again although unchanged, and only the bundle is pushed.
  fs::remove_all(root_ / "sensor");
  fs::remove(Calls());
  auto forced = Run({"-b", "lab"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_NE(forced.out.find("Generated New Package Bundle: " + Bundle().string()),
            std::string::npos)
      << forced.out;
  EXPECT_EQ(ReadFile(Calls()), "unbundle --force " + Bundle().string() + "\n") << forced.out;
  EXPECT_FALSE(fs::exists(root_ / "sensor")) << "more than the bundle was pushed";

  // A pinned version that does not exist: -o fails the build, keeps the
  // published bundle and pushes nothing.
  const std::string before = ReadFile(Bundle());
  fs::remove(Calls());
  WriteFile(Manifest(), "[bundle]\nfile://" + repo_.string() + " = v2.0\n");
  auto broken = Run({"-o"});
  ASSERT_EQ(broken.status, 0) << broken.out << broken.err;
  const std::string log = broken.out + broken.err;
  EXPECT_NE(log.find("creating package bundle"), std::string::npos) << log;
  EXPECT_NE(
      log.find("cloning package file://" + repo_.string() + " at v2.0: version v2.0 not found"),
      std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(Bundle()), before);
  EXPECT_FALSE(fs::exists(Calls()));
}
