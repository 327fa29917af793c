#include "yara/yara_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "helpers/publish.h"
#include "yara/compile_check.h"

namespace yara {

namespace fs = std::filesystem;

namespace {

// The whole file, read straight into the string it is returned in.
tu::Result<std::string> ReadWhole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return tu::Failf(tu::ErrorKind::Io, "open {}: {}", path.string(), std::strerror(errno));
  std::string out;
  struct stat st {};
  std::size_t expected =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  // One byte more than expected, so that the end shows in the first reads.
  out.resize(expected + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return tu::Failf(tu::ErrorKind::Io, "read {}: {}", path.string(), std::strerror(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

// Every working file in name order.
tu::Result<std::vector<YaraPart>> ReadParts(std::string_view policy,
                                            const std::vector<std::string>& names) {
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
  return parts;
}

// Whether `text` equals the merged text of `parts` (each part followed by a
// line feed), without building that text.
bool EqualsJoined(std::string_view text, const std::vector<YaraPart>& parts) {
  std::size_t size = 0;
  for (const YaraPart& part : parts) size += part.content.size() + 1;
  if (size != text.size()) return false;
  for (const YaraPart& part : parts) {
    if (!text.starts_with(part.content)) return false;
    text.remove_prefix(part.content.size());
    if (text.front() != '\n') return false;
    text.remove_prefix(1);
  }
  return true;
}

// The published file, when there is one that can be read; a read failure is
// kept in `error`.
std::optional<std::string> ReadPublished(const fs::path& published,
                                         std::optional<tu::Error>& error) {
  if (!helpers::FileExists(published)) return std::nullopt;
  auto text = ReadWhole(published);
  if (!text) {
    error = text.error().Wrap(fmt::format("error opening file {}", published.string()));
    return std::nullopt;
  }
  return std::move(*text);
}

// The merged text to publish: the working files that compile together; none
// when the merge of all files equals the published file (`previous`), which
// was checked when it was published, so the compile check is skipped.
std::optional<std::string> CheckedText(std::vector<YaraPart>& parts,
                                       const std::optional<std::string>& previous,
                                       const fs::path& target, const tu::ProcessRunner& runner) {
  if (previous && EqualsJoined(*previous, parts)) return std::nullopt;
  fs::path scratch = target;
  scratch += ".check";
  if (auto st = DropUncompilableParts(parts, scratch, runner); !st) {
    helpers::Warning("YARA files are merged without a compile check: {}", st.error());
  }
  return JoinParts(parts);
}

}  // namespace

fs::path WorkingYaraDir(std::string_view policy) {
  return tu::GetPaths().PolicyWorkingDir(policy) / "yara";
}

fs::path PublishedYaraDir(std::string_view policy) {
  return tu::GetPaths().PolicyFilesDir(policy) / "yara-rules";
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
                          const fs::path& target, const tu::ProcessRunner& runner) {
  auto parts = ReadParts(policy, names);
  if (!parts) return std::unexpected(parts.error());
  std::optional<tu::Error> unread;
  const auto previous = ReadPublished(PublishedYaraDir(policy) / kYaraFileName, unread);
  const auto merged = CheckedText(*parts, previous, target, runner);
  if (auto st = helpers::WriteFileAtomic(target, merged ? *merged : *previous, 0644); !st) {
    return tu::Wrap("failed to write merged file", st.error());
  }
  return tu::Ok();
}

tu::Result<YaraMergeResult> YARAMerger(std::string_view policy, const tu::ProcessRunner& runner) {
  helpers::Verbose("Merging YARA files");
  const auto now = std::chrono::system_clock::now();
  TU_TRY(helpers::CheckPolicyName(policy));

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
  // The merge is compared with the published file in memory; only a changed
  // result is written (whole, to the temporary file) and published.
  auto parts = ReadParts(policy, *names);
  if (!parts) return tu::Wrap("merging YARA files", parts.error());
  std::optional<tu::Error> unread;
  const auto previous = ReadPublished(published, unread);
  const auto merged = CheckedText(*parts, previous, tmp, runner);

  helpers::Verbose("Comparing YARA Files");
  if (unread) helpers::LogError("comparing files:", *unread);
  if (!merged || (previous && *previous == *merged)) {
    // A temporary file that an interrupted earlier run left behind.
    if (auto st = helpers::DeleteFile(tmp); !st) {
      return tu::Wrap("removing temp YARA file", st.error());
    }
    return YaraMergeResult{};
  }
  if (auto st = helpers::WriteFileAtomic(tmp, *merged, 0644); !st) {
    return tu::Wrap("merging YARA files", st.error().Wrap("failed to write merged file"));
  }

  auto fresh = helpers::Publish({.fresh = tmp,
                                 .published = published,
                                 .fresh_is_temp = true,
                                 .compare = false,
                                 .stamp_name = kYaraFileName,
                                 .when = now},
                                {.stamp = "creating timestamp copy of new YARA file",
                                 .place = "renaming temp copy of YARA file"});
  if (!fresh) return std::unexpected(fresh.error());
  return YaraMergeResult{true, published};
}

}  // namespace yara
