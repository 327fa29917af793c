#include "yara/yara_merge.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "yara/compile_check.h"

namespace yara {

namespace fs = std::filesystem;

namespace {

// A policy name becomes a path component: one safe component only.
tu::Status CheckPolicyName(std::string_view policy) {
  bool bad = policy.empty() || policy == "." || policy == ".." || policy.front() == '-';
  for (char c : policy) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) bad = true;
  }
  if (bad) {
    return tu::Failf(tu::ErrorKind::InvalidInput,
                     "invalid policy name {:?}: not a single safe file name", policy);
  }
  return tu::Ok();
}

tu::Result<std::string> ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tu::Failf(tu::ErrorKind::Io, "open {}: {}", path.string(), std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return tu::Failf(tu::ErrorKind::Io, "read {}: {}", path.string(), std::strerror(errno));
  }
  return std::move(ss).str();
}

}  // namespace

fs::path WorkingYaraDir(std::string_view policy) {
  return tu::GetPaths().PolicyWorkingDir(policy) / "yara";
}

fs::path PublishedYaraDir(std::string_view policy) {
  return tu::GetPaths().PolicyFilesDir(policy) / "yara-rules";
}

std::string TimestampedName(std::string_view name, std::chrono::system_clock::time_point when) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{}_{:02}-{}-{:04}-{:02}:{:02}", name, tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

tu::Result<std::vector<std::string>> ListWorkingYARAFiles(std::string_view policy) {
  const fs::path dir = WorkingYaraDir(policy);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    helpers::LogError("Skipping processing YARA files - No YARA files",
                      tu::Error(fmt::format("stat {}: {}", dir.string(), std::strerror(ENOENT)),
                                tu::ErrorKind::NotFound));
    return std::vector<std::string>{};
  }
  auto names = helpers::ListFiles(dir);
  if (!names) return tu::Wrap("listing YARA files", names.error());
  if (names->empty()) helpers::Info("Skipping processing YARA files - No YARA files");
  return names;
}

tu::Status MergeYaraFiles(std::string_view policy, const std::vector<std::string>& names,
                          const fs::path& target) {
  const fs::path dir = WorkingYaraDir(policy);
  std::vector<YaraPart> parts;
  parts.reserve(names.size());
  for (const std::string& name : names) {
    auto content = ReadWhole(dir / name);
    if (!content) {
      return tu::Wrap(fmt::format("failed to read file {}", (dir / name).string()),
                      content.error());
    }
    parts.push_back({name, std::move(*content)});
  }

  std::string merged = JoinParts(parts);
  // Text equal to the published file was checked when it was published.
  const fs::path published = PublishedYaraDir(policy) / kYaraFileName;
  const bool unchanged = helpers::FileExists(published) && [&] {
    auto previous = ReadWhole(published);
    return previous && *previous == merged;
  }();
  if (!unchanged) {
    fs::path scratch = target;
    scratch += ".check";
    if (auto st = DropUncompilableParts(parts, scratch); !st) {
      helpers::Warning("YARA files are merged without a compile check: {}", st.error());
    } else {
      merged = JoinParts(parts);
    }
  }

  if (auto st = helpers::WriteFileAtomic(target, merged, 0644); !st) {
    return tu::Wrap("failed to write merged file", st.error());
  }
  return tu::Ok();
}

tu::Result<YaraMergeResult> YARAMerger(std::string_view policy) {
  helpers::Verbose("Merging YARA files");
  const auto now = std::chrono::system_clock::now();
  TU_TRY(CheckPolicyName(policy));

  const fs::path dir = PublishedYaraDir(policy);
  auto exists = helpers::DirExists(dir);
  if (!exists) return tu::Wrap("checking for directory", exists.error());
  if (!*exists) {
    if (auto st = helpers::MakeDirs(dir); !st) {
      return tu::Wrap("creating files directory", st.error());
    }
  }

  auto names = ListWorkingYARAFiles(policy);
  if (!names) return tu::Wrap("listing YARA files", names.error());
  if (names->empty()) return YaraMergeResult{};

  helpers::Verbose("File list: [{}]", fmt::join(*names, " "));
  const fs::path published = dir / kYaraFileName;
  fs::path tmp = published;
  tmp += ".tmp";
  if (auto st = MergeYaraFiles(policy, *names, tmp); !st) {
    return tu::Wrap("merging YARA files", st.error());
  }

  helpers::Verbose("Comparing YARA Files");
  bool same = false;
  if (helpers::FileExists(published)) {
    auto equal = helpers::CompareFiles(published, tmp);
    if (!equal) helpers::LogError("comparing files:", equal.error());
    same = equal && *equal;
  }
  if (same) {
    if (auto st = helpers::DeleteFile(tmp); !st) {
      return tu::Wrap("removing temp YARA file", st.error());
    }
    return YaraMergeResult{};
  }

  if (auto st = helpers::PublishFile(tmp, dir / TimestampedName(kYaraFileName, now)); !st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return tu::Wrap("creating timestamp copy of new YARA file", st.error());
  }
  if (auto st = helpers::RenameFile(tmp, published); !st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return tu::Wrap("renaming temp copy of YARA file", st.error());
  }
  return YaraMergeResult{true, published};
}

}  // namespace yara
