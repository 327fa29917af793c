// Runs the built tessarine-update program on a private root and captures what
// it wrote and its exit status, for the tests that drive the real binary.
#pragma once

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/process.h"

namespace tutest {

struct BinaryRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `binary` with `args`, TESSARINE_UPDATE_ROOT set to `root` (so the
// program never touches the real /etc, /var) and any `extra_env` entries
// ("NAME=value"). A program that cannot be started or runs longer than
// `timeout` fails the calling test.
inline BinaryRun RunBinary(const std::filesystem::path& binary, const std::filesystem::path& root,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::vector<std::string> argv = {binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  tu::ProcessOptions options;
  options.extra_env = extra_env;
  options.extra_env.push_back("TESSARINE_UPDATE_ROOT=" + root.string());
  options.timeout = timeout;
  BinaryRun run;
  auto result = tu::RunProcess(argv, options);
  if (!result) {
    ADD_FAILURE() << "starting " << binary << ": " << result.error().What();
    return run;
  }
  EXPECT_FALSE(result->timed_out) << binary << " ran longer than " << timeout.count() << " ms";
  run.status = result->exit_status;
  run.out = std::move(result->output);
  run.err = std::move(result->error_output);
  return run;
}

// The text without terminal colour sequences (ESC "[" digits "m").
inline std::string StripColors(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() &&
             (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';'))
        ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace tutest
