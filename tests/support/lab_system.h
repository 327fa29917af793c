// The policy "lab" that the system tests import into the built program, and
// the fixture that runs the program on a private root. Only for test programs
// that define TU_BINARY (the path of the built tessarine-update).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace tutest {

// The public suffix lists switched off: they would fetch from the internet.
inline constexpr char kNoPublicSuffix[] = "icann_tld:\n  enabled: false\n";

// A policy document with no test rule set and no default input files, then
// `sections`, pushing the content kinds in `push` (lines such as
// "  input: true\n") to the one sensor "watcher" of type none.
inline std::string LabPolicy(const std::string& sections, const std::string& push) {
  return "suricata:\n  test_ruleset: false\n"
         "input_management:\n  default_input: false\n" +
         sections + "push_content:\n" + push + "sensors:\n- name: watcher\n  type: none\n";
}

// Runs the built program on `root` with `args` and `extra_env`, its output
// without colour sequences; a run longer than `timeout` fails the test.
inline BinaryRun RunPlain(const std::filesystem::path& root, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {},
                          std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto run = RunBinary(TU_BINARY, root, args, extra_env, timeout);
  run.out = StripColors(run.out);
  run.err = StripColors(run.err);
  return run;
}

// A private root holding the policy "lab"; `env_` is added to every run,
// which may take up to `timeout_`.
class LabSystemTest : public ::testing::Test {
 protected:
  // Writes `document` and imports it (`command` "import") or updates the
  // policy with it ("update").
  void LoadPolicy(const char* command, const std::string& document) {
    const std::filesystem::path doc = root_ / "lab.yaml";
    WriteFile(doc, document);
    auto run = Run({command, "-policy", "lab", "-path", doc.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  BinaryRun Run(const std::vector<std::string>& args) {
    return RunPlain(root_.path(), args, env_, timeout_);
  }
  // A file the policy published, `path` relative to its files folder.
  std::string Published(const std::string& path) const {
    return ReadFile(root_ / "var/tessarine-update/files/lab" / path);
  }

  TempDir root_;
  std::vector<std::string> env_;
  std::chrono::seconds timeout_{60};
};

}  // namespace tutest
