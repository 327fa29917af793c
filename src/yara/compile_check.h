// Finds the parts of a merged YARA text that do not compile in it, with the
// `yarac` program, so that one broken file does not void the whole merged
// file on every sensor.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/error.h"
#include "helpers/process.h"

namespace yara {

// One working file as it goes into the merged text.
struct YaraPart {
  std::string name;     // file name, for log lines
  std::string content;  // its bytes; the merged text adds one line feed after each part
};

// The merged text: every part followed by one line feed.
std::string JoinParts(const std::vector<YaraPart>& parts);

// Removes from `parts` every part whose rules do not compile within the
// merged text, logging an error line with the compiler's first message for
// each, until the rest compiles. Uses `scratch` (a path in a folder the
// caller owns; replaced and then removed) to hold the text being compiled.
// Fails, leaving `parts` as they were, when `yarac` cannot be run or does not
// finish within the time limit; the caller then merges unchecked. `yarac`
// runs through `runner`.
tu::Status DropUncompilableParts(std::vector<YaraPart>& parts, const std::filesystem::path& scratch,
                                 const tu::ProcessRunner& runner = tu::SystemProcessRunner());

}  // namespace yara
