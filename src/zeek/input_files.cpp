/*
 * Assembles a policy's working input directory from three source directories and seeds the
 * operator's directory with default files. CreateWorkingInputFiles passes each listed file to
 * CheckForExistingInput, which validates and copies it when the name is new and otherwise has
 * InputMerger combine both files. State is kept on disk only: an existing target file selects
 * merging, and a marker directory stops a second seeding.
 */
#include "zeek/input_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "configvars/default_input_files.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "zeek/input_data.h"
#include "zeek/paths.h"

namespace zeek {

namespace fs = std::filesystem;

tu::Status ValidateInput(const fs::path& path) {
  helpers::Verbose("Validating Input files: {}", path.string());
  auto read = ReadInputFile(path);
  if (read) return tu::Ok();
  if (IsNoRecords(read.error())) {
    helpers::Verbose("File {} is empty, skipping", path.string());
    return tu::Ok();
  }
  return tu::Wrap(fmt::format("bad input file {}", path.string()), read.error());
}

tu::Status InputMerger(const fs::path& source, const fs::path& target) {
  helpers::Verbose("Merging duplicate Input files: {}", source.filename().string());
  std::vector<InputData> inputs;
  // The target is read before the source, which puts its columns and records first in the merge. A
  // header-only target adds nothing, not even its column names.
  if (auto t = ReadInputFile(target); t) {
    inputs.push_back(std::move(t->input));
  } else if (!IsNoRecords(t.error())) {
    helpers::LogError(fmt::format("bad input file {}:", target.string()), t.error());
  }
  if (auto s = ReadInputFile(source); s) {
    inputs.push_back(std::move(s->input));
  } else if (IsNoRecords(s.error())) {
    helpers::Verbose("Source file {} is empty, skipping", source.string());
    return tu::Ok();
  } else {
    helpers::LogError(fmt::format("bad input file {}:", source.string()), s.error());
  }
  // Nothing readable: rewriting would replace the target's header with an
  // empty one, so it stays as it is.
  if (inputs.empty()) return tu::Ok();
  // With only one readable file this returns that file's content unchanged, and the target is
  // rewritten from it.
  InputData merged = MergeIntelData(std::move(inputs));
  TU_TRY_WRAP("input writer", InputWriter(merged.fields, merged.data, target));
  return tu::Ok();
}

tu::Status CheckForExistingInput(std::string_view /*policy*/, const fs::path& source,
                                 const fs::path& target) {
  std::error_code ec;
  if (fs::exists(target, ec)) {
    TU_TRY_WRAP("merging input files", InputMerger(source, target));
    return tu::Ok();
  }
  TU_TRY_WRAP("validating input file", ValidateInput(source));
  TU_TRY_WRAP("coping working input file", helpers::CopyFile(source, target));
  return tu::Ok();
}

tu::Status CreateWorkingInputFiles(std::string_view policy) {
  TU_TRY(helpers::CheckPolicyName(policy));
  const fs::path working = WorkingInputDir(policy);
  const std::array<fs::path, 3> sources{LocalInputDir(policy), WorkingInputSourcesDir(policy),
                                        GlobalInputDir()};
  TU_TRY_WRAP("creating directory", helpers::MakeDirs(working));
  // Created up front so that the listings below do not meet a missing directory.
  for (const fs::path& dir : sources) TU_TRY_WRAP("creating directory", helpers::MakeDirs(dir));

  for (const fs::path& dir : sources) {
    auto names = helpers::ListFiles(dir);
    if (!names) return tu::Wrap("listing input files", names.error());
    for (const std::string& name : *names) {
      // Files already in the working directory from an earlier run count as targets too and are
      // merged into, not replaced.
      auto st = CheckForExistingInput(policy, dir / name, working / name);
      if (!st) helpers::LogError("checking for existing input file:", st.error());
    }
  }
  return tu::Ok();
}

tu::Status CopyDefaultInput(std::string_view policy, bool default_input) {
  if (!default_input) return tu::Ok();
  TU_TRY(helpers::CheckPolicyName(policy));
  const fs::path local = LocalInputDir(policy);
  const fs::path marker = local / kDefaultInputMarker;
  struct stat st {};
  // lstat does not follow links, so an entry of whatever kind with this name, even a dangling
  // link, counts as the marker.
  if (::lstat(marker.c_str(), &st) == 0) return tu::Ok();
  if (errno != ENOENT) {
    return tu::Failf("error: stat {}: {}", marker.string(), std::strerror(errno));
  }

  TU_TRY_WRAP("creating directory", helpers::MakeDirs(local));
  auto existing = helpers::ListFiles(local);
  if (!existing) return tu::Wrap("listing Local Input files", existing.error());
  for (const std::string& name : *existing) helpers::Debug("local file: {}", name);

  for (const configvars::DefaultFile& file : configvars::DefaultInputFiles()) {
    // binary_search needs ascending names, so this relies on ListFiles returning them sorted.
    if (std::binary_search(existing->begin(), existing->end(), file.name)) continue;
    auto written = helpers::WriteByte(local / file.name, file.content);
    if (!written) helpers::LogError("creating file from code", written.error());
  }
  // Made last: after an early return above, the next call tries again and skips names already
  // present. A single failed write is only logged, so the marker is still made and that file is
  // not retried.
  TU_TRY_WRAP("creating directory", helpers::MakeDirs(marker));
  return tu::Ok();
}

}  // namespace zeek
