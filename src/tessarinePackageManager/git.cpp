/*
 * Fetches one version of a repository into a folder by running git commands one after another.
 * CloneAtVersion first lists the remote's refs to decide whether the version is a branch, a tag or
 * a commit, and that kind then steers the fetch, the checkout and the error reported. Git::Run
 * starts each command with the same environment and leaves the exit status to its caller, while
 * Git::Must turns a non-zero status into an error. On failure the partly filled folder stays
 * behind for the caller to remove.
 */
#include "tessarinePackageManager/git.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "helpers/log.h"

namespace tessarinePackageManager {

namespace fs = std::filesystem;

namespace {

// The comparison is case-sensitive and needs a full prefix, so "git@host:path" is refused.
// GIT_ALLOW_PROTOCOL in Git::Run lists the same five transports and has to change together with
// this list.
constexpr std::string_view kSchemes[] = {"https://", "http://", "git://", "ssh://", "file://"};

// Returns the last line, once trailing line ends are dropped: "warning: a\nfatal: b\n" gives
// "fatal: b".
std::string FirstLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto last = text.rfind('\n');
  return std::string(last == std::string_view::npos ? text : text.substr(last + 1));
}

struct Git {
  // Held by reference, so the options must outlive this object.
  const GitOptions& options;

  tu::Result<tu::ProcessResult> Run(std::vector<std::string> args, const fs::path& dir = {}) const {
    std::vector<std::string> argv{"git", "-c", "advice.detachedHead=false"};
    argv.insert(argv.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
    tu::ProcessOptions po;
    po.working_dir = dir;
    po.timeout = options.timeout;
    // Nobody is there to answer a question, so each way git or ssh could ask for a password is
    // turned off and the command fails instead of waiting. The protocol list also binds the
    // submodule URLs that git reads from the repository.
    po.extra_env = {"GIT_TERMINAL_PROMPT=0", "GIT_ALLOW_PROTOCOL=https:http:git:ssh:file",
                    "GIT_ASKPASS=/bin/false", "SSH_ASKPASS=/bin/false",
                    "GIT_SSH_COMMAND=ssh -o BatchMode=yes"};
    auto r = options.runner->Run(argv, po);
    if (!r) return std::unexpected(r.error());
    // Three fixed words come first, so argv[3] is the subcommand, such as "fetch"; `args` must
    // therefore not be empty.
    if (r->timed_out) return tu::Failf(tu::ErrorKind::Network, "git timed out: git {}", argv[3]);
    return r;
  }

  // Runs and fails with git's last message line when the exit status is not 0.
  tu::Status Must(std::vector<std::string> args, const fs::path& dir = {}) const {
    auto r = Run(std::move(args), dir);
    if (!r) return std::unexpected(r.error());
    if (r->exit_status != 0) return tu::Fail(FirstLine(r->error_output));
    return tu::Ok();
  }
};

bool IsHex(std::string_view s) {
  // Four digits are the shortest abbreviation git accepts, forty a full SHA-1 name.
  return s.size() >= 4 && s.size() <= 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

uint64_t TreeBytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

}  // namespace

bool AllowedGitURL(std::string_view url) {
  return std::any_of(std::begin(kSchemes), std::end(kSchemes), [&](std::string_view s) {
    return url.size() > s.size() && url.starts_with(s);
  });
}

tu::Result<VersionKind> CloneAtVersion(std::string_view url_view, std::string_view version_view,
                                       const fs::path& directory, const GitOptions& options) {
  const std::string url(url_view), version(version_view);
  if (!AllowedGitURL(url))
    return tu::Failf(
        tu::ErrorKind::InvalidInput,
        "refused git URL {}: only https, http, git, ssh and file transports are accepted", url);
  // Git would read a version with a leading "-" as an option.
  if (version.empty() || version.front() == '-')
    return tu::Failf(tu::ErrorKind::InvalidInput, "invalid version \"{}\" for {}", version, url);
  const Git git{options};

  // One look at the remote tells whether it is reachable and what the version is.
  auto refs = git.Run({"ls-remote", "--", url});
  if (!refs) return std::unexpected(refs.error().Wrap(fmt::format("reaching repository {}", url)));
  if (refs->exit_status != 0)
    return tu::Failf(tu::ErrorKind::Network, "reaching repository {}: {}", url,
                     FirstLine(refs->error_output));
  const auto has_ref = [&](const std::string& ref) {
    // ls-remote prints a hash, a tab, the ref and a line feed. Matching the tab and the line feed
    // too keeps "v1" from being found in "refs/tags/v1.2".
    return refs->output.find("\t" + ref + "\n") != std::string::npos;
  };
  VersionKind kind;
  std::string want;
  // The order decides ambiguous names: a branch wins over a tag, and "beef" is taken as a commit
  // only if no branch or tag has that name. Whether the commit exists shows only at the fetch or
  // checkout.
  if (has_ref("refs/heads/" + version)) {
    kind = VersionKind::Branch;
    want = "refs/heads/" + version;
  } else if (has_ref("refs/tags/" + version)) {
    kind = VersionKind::Tag;
    want = "refs/tags/" + version;
  } else if (IsHex(version)) {
    kind = VersionKind::Commit;
    want = version;
  } else {
    return tu::Failf(tu::ErrorKind::NotFound, "version {} not found in {}", version, url);
  }
  helpers::Verbose("git clone {} to {} --depth=1 ({})", url, directory.string(), want);

  TU_TRY_WRAP("creating clone", git.Must({"init", "-q", "--", directory.string()}));
  // Fails if the folder already has an "origin", so each clone needs a fresh folder.
  TU_TRY_WRAP("creating clone", git.Must({"remote", "add", "origin", "--", url}, directory));
  // A tag is fetched under its own name and a branch checked out under its
  // own, so the clone still names its version (Zeek's package manager looks
  // the version up in the bundled repository).
  const std::string refspec = kind == VersionKind::Tag ? "+" + want + ":" + want : want;
  if (auto f = git.Must({"fetch", "-q", "--depth=1", "origin", refspec}, directory); !f) {
    // An abbreviated commit cannot be asked for by name: fetch the whole
    // history and look for it there.
    if (kind != VersionKind::Commit)
      return std::unexpected(f.error().Wrap(fmt::format("fetching {} from {}", version, url)));
    if (auto all = git.Must(
            {"fetch", "-q", "--tags", "origin", "+refs/heads/*:refs/remotes/origin/*"}, directory);
        !all)
      return std::unexpected(all.error().Wrap(fmt::format("fetching {} from {}", version, url)));
    want = version;
  } else if (kind != VersionKind::Tag) {
    // A branch or commit fetched without a destination gets no ref of its own here; only
    // FETCH_HEAD points to it.
    want = "FETCH_HEAD";
  }
  // The suffix "^{commit}" leads from an annotated tag to its commit, and the closing "--" keeps
  // git from taking the version for a file name.
  std::vector<std::string> checkout{"checkout", "-q", "-f"};
  if (kind == VersionKind::Branch)
    checkout.insert(checkout.end(), {"-B", version, want, "--"});
  else
    checkout.insert(checkout.end(), {"--detach", want + "^{commit}", "--"});
  if (auto c = git.Must(std::move(checkout), directory); !c) {
    if (kind == VersionKind::Commit)
      return tu::Failf(tu::ErrorKind::NotFound, "version {} not found in {}", version, url);
    return std::unexpected(c.error().Wrap(fmt::format("checking out {}", version)));
  }
  // Has to follow the checkout, since the list of submodules comes from the checked-out tree.
  TU_TRY_WRAP("updating submodules", git.Must({"submodule", "update", "-q", "--init", "--recursive",
                                               "--depth=1", "--force"},
                                              directory));
  // Measured last, so that submodules and the .git folder count too; a size equal to the limit
  // still passes.
  if (TreeBytes(directory) > options.max_repo_bytes)
    return tu::Failf(tu::ErrorKind::InvalidInput, "repository {} is larger than {} bytes", url,
                     options.max_repo_bytes);
  return kind;
}

}  // namespace tessarinePackageManager
