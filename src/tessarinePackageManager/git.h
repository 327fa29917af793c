// Fetching one package repository at one version through the `git` program,
// spawned with an argument vector through a tu::ProcessRunner (never a shell).
//
// Every git call runs with GIT_TERMINAL_PROMPT=0 and no askpass program (no
// password prompts; ssh in batch mode),
// GIT_ALLOW_PROTOCOL limited to https, http, git, ssh and file (for the
// package and its submodules alike: no "ext::" or other transports) and the
// given time-out. Only the requested version is fetched, at depth 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "helpers/process.h"

namespace tessarinePackageManager {

struct GitOptions {
  const tu::ProcessRunner* runner = &tu::SystemProcessRunner();
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};  // per git call
  // A checked-out repository (with its submodules and .git) larger than this
  // is refused.
  uint64_t max_repo_bytes = uint64_t{1} << 30;
};

// Whether `url` uses one of the accepted transports: "https://", "http://",
// "git://", "ssh://" or "file://".
bool AllowedGitURL(std::string_view url);

// What a version names on the remote.
enum class VersionKind { Branch, Tag, Commit };

// Makes `directory` (which must not exist yet) a clone of `url` holding only
// `version`, checked out (forced) with its submodules (recursively, depth 1).
// The version is looked up on the remote in this order: branch
// "refs/heads/<version>", tag "refs/tags/<version>", else a commit whose hash
// the version spells (4 to 40 hexadecimal digits). Returns the kind found.
// Errors: "refused git URL <url>: only https, http, git, ssh and file
// transports are accepted"; "reaching repository <url>: <git's message>";
// "version <version> not found in <url>"; "fetching <version> from <url>:
// ..."; "checking out <version>: ..."; "updating submodules: ...";
// "repository <url> is larger than <n> bytes"; "git timed out: ...".
tu::Result<VersionKind> CloneAtVersion(std::string_view url, std::string_view version,
                                       const std::filesystem::path& directory,
                                       const GitOptions& options);

}  // namespace tessarinePackageManager
