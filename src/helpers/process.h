// Spawning other programs (suricata, git, zkg, sudo, killall) with an argument
// vector: no shell ever sees the arguments, so nothing in them is interpreted.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers/error.h"

namespace tu {

struct ProcessOptions {
  // Working directory of the child; empty keeps the caller's.
  std::filesystem::path working_dir;
  // Extra "NAME=value" entries added to (or replacing in) the environment.
  std::vector<std::string> extra_env;
  // Text written to the child's standard input (then closed). Without it the
  // child reads /dev/null.
  std::optional<std::string> input;
  // The child is killed (SIGKILL) after this long; zero waits for ever.
  std::chrono::milliseconds timeout{0};
};

struct ProcessResult {
  // Exit status; 128 + signal number when the child died of a signal.
  int exit_status = 0;
  bool timed_out = false;
  std::string output;        // everything the child wrote to standard output
  std::string error_output;  // everything it wrote to standard error
};

// Runs argv[0] (looked up in PATH when it has no "/") with the arguments.
// Fails only when the program could not be started; a non-zero exit status is
// a result, not an error.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {});

// Starts other programs; code that runs sudo, zkg, killall, suricata or yarac
// takes one, so tests can stand in for programs they cannot run.
// Thread use: Run may be called from several threads at once.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // As RunProcess.
  virtual Result<ProcessResult> Run(const std::vector<std::string>& argv,
                                    const ProcessOptions& options = {}) const = 0;
};

// The runner that calls RunProcess; lives until the process ends.
const ProcessRunner& SystemProcessRunner();

}  // namespace tu
