/*
 * Fetches content sources over HTTP into cache folders per kind and moves a policy's share of them
 * into its working folders. Both cache steps go kind by kind: prune the folder, derive each
 * source's local path and request time, then fetch through DownloadSource and Download. The policy
 * step also places the files through WorkingKind and guards the old cached file with PreviousCopy.
 * The global step has to come first in a cycle, because the policy step tests only whether the
 * global file exists. Failed downloads are logged and bridged with older copies; copies that
 * cannot be placed are reported in SourceCacheReport.
 */
#include "content/source_cache.h"

#include <unistd.h>

#include <filesystem>
#include <map>

#include "encryption/encryption.h"
#include "helpers/archive.h"
#include "helpers/download.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"

namespace content {

namespace fs = std::filesystem;

namespace {

// "input" is absent, so the global step does not fill an input-sources folder; an input source
// marked GlobalCache that finds no file there is downloaded into the policy's own cache.
constexpr std::string_view kGlobalKinds[] = {"suricata", "intel", "yara"};
constexpr std::string_view kPolicyKinds[] = {"suricata", "intel", "input", "yara"};

fs::path GlobalCacheDir(std::string_view kind) {
  return tu::GetPaths().WorkingDir() / "all" / fmt::format("{}-sources", kind);
}
fs::path PolicyCacheDir(std::string_view policy, std::string_view kind) {
  return tu::GetPaths().PolicyWorkingDir(policy) / fmt::format("{}-sources", kind);
}
fs::path WorkingKindDir(std::string_view policy, std::string_view kind) {
  return tu::GetPaths().PolicyWorkingDir(policy) / kind;
}

}  // namespace

// Settles the credentials before a client exists, so an unknown type or a password that cannot be
// decrypted ends the call without a request. On success the bool from DownloadFile tells whether
// the cached file was still current: true becomes NotModified, false Downloaded.
FetchOutcome Download(const DownloadAuth& auth, const std::string& url, const fs::path& local_path,
                      const std::string& if_modified_since, const SourceCacheOptions& options,
                      const std::function<tu::Result<std::string>()>& password) {
  helpers::HttpAuth request_auth;
  if (auth.type == "token") {
    request_auth.token_header = auth.token_header;
    request_auth.token = auth.token;
  } else if (auth.type == "basic") {
    // An empty std::function tests false and selects the default decryption; calling it instead
    // would throw std::bad_function_call.
    auto resolved = password ? password() : encryption::ResolvePassword("", auth.enc_pass);
    if (!resolved) return {Fetch::DecryptFailed, resolved.error()};
    request_auth.username = auth.username;
    request_auth.password = std::move(*resolved);
  } else if (!auth.type.empty()) {
    // This is neither of the two failure values, so the policy step goes on with a cached file if
    // there is one and otherwise skips the source.
    return {Fetch::NothingRequested, {}};
  }
  auto client = helpers::GetClient(options.debug, options.timeouts);
  // The client belongs to this one call, so switching verification off for one source does not
  // carry over to the next.
  if (auth.ignore_tls) client.SetVerifyTLS(false);
  auto cached = helpers::DownloadFile(client, url, local_path, if_modified_since, request_auth);
  if (!cached) return {Fetch::DownloadFailed, cached.error()};
  return {*cached ? Fetch::NotModified : Fetch::Downloaded, {}};
}

// Uses the same Download as the source caches, but prunes nothing and keeps no previous copy; the
// caller learns of a failure only from the log. The last elements of the URLs must differ, since
// they name the files within `dir`.
void DownloadRemoteFiles(const std::vector<RemoteFile>& files, const fs::path& dir,
                         bool conditional, const RemoteFileTexts& texts,
                         const SourceCacheOptions& options) {
  for (const auto& file : files) {
    auto pre = helpers::PreProcessFile(file.url, dir, "");
    if (!pre) {
      helpers::LogError(texts.preprocess, pre.error());
      continue;
    }
    // Without a time the request is unconditional, so the whole body is fetched even when a cached
    // copy exists.
    auto got = Download(file.auth, file.url, pre->local_path,
                        conditional ? pre->if_modified_since : "", options);
    // The texts arrive at run time, hence fmt::runtime, which gives up the compile-time check: a
    // text with two "{}" would throw fmt::format_error, as only the name is passed.
    if (got.what == Fetch::DecryptFailed) {
      helpers::LogError(fmt::format(fmt::runtime(texts.decrypt), file.name), got.error);
    } else if (got.what == Fetch::DownloadFailed) {
      helpers::LogError(fmt::format(fmt::runtime(texts.download), file.name), got.error);
    }
  }
}

namespace {

// Adapts the resolver that takes a source to the form without arguments that Download expects. The
// lambda holds references to `s` and `options`, which works because Download calls it before
// returning and does not keep it.
FetchOutcome DownloadSource(const storage::Source& s, const helpers::PreProcessed& pre,
                            const SourceCacheOptions& options) {
  std::function<tu::Result<std::string>()> password;
  if (options.resolve_password) password = [&] { return options.resolve_password(s); };
  return Download(AuthOf(s), s.URL, pre.local_path, pre.if_modified_since, options, password);
}

// Keep names: the cached file name of each source of the kind.
std::vector<std::string> KeepNames(const std::vector<const storage::Source*>& sources) {
  // These names must agree with the ones PreProcessFile chooses, or pruning would delete a cached
  // file just before its conditional request. A source without a derivable name is left out, as it
  // has no cached file to protect.
  std::vector<std::string> keep;
  for (const storage::Source* s : sources) {
    std::string name = SourceFileName(*s);
    if (!name.empty()) keep.push_back(std::move(name));
  }
  return keep;
}

// An empty secret stays empty, so a debug line still shows whether one is configured, without
// giving its content or length.
std::string Masked(const std::string& secret) {
  return secret.empty() ? "" : "***";
}

// A decryption failure, with the master key file named when the key (not
// the stored value's hex text) is the likely cause.
tu::Error DecryptError(const tu::Error& err) {
  // Depends on the wording of the decoding error: a value that is not valid hex cannot be cured by
  // another key file, so that message passes unchanged. In the other case the error kind is
  // carried over and only the text grows.
  if (err.What().starts_with("decoding hex")) return err;
  return tu::Error(
      fmt::format("{} (master key file {})", err.What(), tu::GetPaths().MasterKeyFile().string()),
      err.Kind());
}

// What a fallback warning gives as the reason.
std::string WhyFailed(const FetchOutcome& got) {
  // Meant for the two failure outcomes only; any other outcome would read as a failed download
  // with an empty cause.
  return got.what == Fetch::DecryptFailed ? "its password cannot be decrypted"
                                          : "download failed: " + got.error.What();
}

// One kind of one policy: which source put each file into the working
// folder, and which sources could not be put there.
class WorkingKind {
 public:
  // `kind` and `report` are not copied, so both must outlive this object; a new object per kind
  // also starts with an empty record of delivered files.
  WorkingKind(std::string_view kind, fs::path working, SourceCacheReport& report)
      : kind_(kind), working_(std::move(working)), report_(report) {}

  // Extracts or copies `cached` into the working folder (all or nothing).
  tu::Status Place(const storage::Source& s, const fs::path& cached, const std::string& name) {
    auto placed = helpers::CopyExtractedRules(working_, cached, name);
    if (!placed) return std::unexpected(placed.error());
    for (const auto& file : *placed) {
      // try_emplace leaves an existing entry alone, so `it` still names the earlier source. If A
      // delivered x.rules and B now does too, `fresh` is false, the warning names both, and B
      // becomes the owner for the next comparison. A file delivered again under the same source
      // name stays silent.
      auto [it, fresh] = delivered_.try_emplace(file, s.Name);
      if (!fresh && it->second != s.Name) {
        // A later source may be meant to override an earlier one's file,
        // but never silently.
        helpers::Warning("{} file {} of source {} replaces the one of source {}", kind_, file,
                         s.Name, it->second);
        it->second = s.Name;
      }
    }
    return {};
  }

  // The source contributes nothing this run: the kind's output must not be
  // published from this working folder.
  void Lost(const storage::Source& s, const tu::Error& err) {
    helpers::LogError(
        fmt::format("extracting rules: source {} contributes nothing this run:", s.Name), err);
    // operator[] creates the entry, so the mere presence of a kind marks it incomplete. Two losses
    // read "source A: cause; source B: cause".
    std::string& reasons = report_.incomplete[std::string(kind_)];
    if (!reasons.empty()) reasons += "; ";
    reasons += fmt::format("source {}: {}", s.Name, err.What());
  }

 private:
  std::string_view kind_;
  fs::path working_;
  SourceCacheReport& report_;
  std::map<std::string, std::string> delivered_;
};

// A second name for the cached copy while a new download may replace it, so
// that it can be restored when the new one cannot be extracted.
class PreviousCopy {
 public:
  // Makes a hard link, so no data is copied: for x.rules the second name is .x.rules.prev. It
  // keeps the old content only if a download replaces the cached name with a new file; writing
  // into the existing file would change both names.
  explicit PreviousCopy(const fs::path& cached) : cached_(cached) {
    if (!helpers::FileExists(cached)) return;
    fs::path prev =
        cached.parent_path() / std::string(".").append(cached.filename().string()).append(".prev");
    ::unlink(prev.c_str());
    // link() fails when the target name exists, which is why a leftover from an interrupted run is
    // unlinked first. If linking fails, `prev_` stays empty and Restore returns false.
    if (::link(cached.c_str(), prev.c_str()) == 0) prev_ = std::move(prev);
  }
  ~PreviousCopy() {
    // Runs on every way out of the loop body, `continue` included, so the extra name does not pile
    // up in the cache folder.
    if (!prev_.empty()) ::unlink(prev_.c_str());
  }
  // A copy would share the link name, and the first destructor to run would remove the file the
  // other still counts on.
  PreviousCopy(const PreviousCopy&) = delete;
  PreviousCopy& operator=(const PreviousCopy&) = delete;

  // Puts the previous copy back under the cached name; its old time makes
  // the next run download the source again.
  bool Restore() {
    // rename() replaces the new file in one step, and clearing `prev_` afterwards tells the
    // destructor that nothing is left to unlink.
    if (prev_.empty() || ::rename(prev_.c_str(), cached_.c_str()) != 0) return false;
    prev_.clear();
    return true;
  }

 private:
  fs::path cached_;
  fs::path prev_;
};

}  // namespace

helpers::DownloadTimeouts DownloadTimeoutsOf(const storage::DownloadTimeoutSettings& settings) {
  helpers::DownloadTimeouts t;
  t.transport_dialer_seconds = settings.TransportDialerSec;
  t.tls_handshake_seconds = settings.TLSHandshakeSec;
  t.idle_conn_seconds = settings.IdleConnSec;
  t.expect_continue_seconds = settings.ExpectContinueSec;
  t.http_seconds = settings.HTTPSec;
  return t;
}

std::string SourceFileName(const storage::Source& source) {
  auto name = helpers::DownloadFileName(source.URL, source.Filename);
  return name ? *name : "";
}

// Doubled braces in the format print as single ones, so two sources give "[{Name:a ...} {Name:b
// ...}]". URLs go through RedactURL because they can carry credentials too.
std::string DescribeSources(const std::vector<storage::Source>& sources) {
  std::string out = "[";
  for (size_t i = 0; i < sources.size(); ++i) {
    const storage::Source& s = sources[i];
    if (i > 0) out += ' ';
    out += fmt::format(
        "{{Name:{} Filename:{} URL:{} SourceType:{} GlobalCache:{} AuthType:{} AuthToken:{} "
        "AuthTokenHeader:{} AuthUsername:{} AuthEncPass:{} IgnoreTLS:{}}}",
        s.Name, s.Filename, helpers::RedactURL(s.URL), s.SourceType, s.GlobalCache, s.AuthType,
        Masked(s.AuthToken), s.AuthTokenHeader, s.AuthUsername, Masked(s.AuthEncPass), s.IgnoreTLS);
  }
  return out + "]";
}

void ProcessGlobalCache(storage::ManagePolicy& db, const SourceCacheOptions& options) {
  ProcessGlobalCache([&db](std::string_view kind) { return db.ListGlobalCache(kind); }, options);
}

void ProcessGlobalCache(const GlobalSourceLister& list, const SourceCacheOptions& options) {
  for (std::string_view kind : kGlobalKinds) {
    helpers::Verbose("Checking for new {} sources to cache", kind);
    auto sources = list(kind);
    if (!sources) {
      // Without the list nothing can tell which cached files are still
      // wanted: prune nothing this time.
      helpers::LogError("listing global sources:", sources.error());
      continue;
    }
    std::vector<const storage::Source*> of_kind;
    // The lister already delivers a single kind, so nothing is filtered here. The pointers refer
    // into `*sources`, which must stay unchanged while they are used.
    for (const auto& s : *sources) of_kind.push_back(&s);
    fs::path dir = GlobalCacheDir(kind);
    // Comes before the check for an empty list, so a kind whose last source was removed still has
    // its leftover files pruned.
    if (auto cleaned = helpers::CacheCleanup(KeepNames(of_kind), dir); !cleaned) {
      helpers::LogError("cleaning up global cache:", cleaned.error());
      return;
    }
    if (sources->empty()) {
      helpers::Verbose("No global {} sources configured", kind);
      continue;
    }
    helpers::Debug("{} sources: {}", kind, DescribeSources(*sources));
    for (const storage::Source& s : *sources) {
      helpers::Info("source filename: {} for {}", s.Filename, helpers::RedactURL(s.URL));
      auto pre = helpers::PreProcessFile(s.URL, dir, s.Filename);
      if (!pre) {
        helpers::LogError("pre-processing source:", pre.error());
        continue;
      }
      FetchOutcome got = DownloadSource(s, *pre, options);
      if (got.what == Fetch::DecryptFailed) {
        helpers::LogError(" decrypting remote config file password:", DecryptError(got.error));
      } else if (got.what == Fetch::DownloadFailed) {
        helpers::LogError(" downloading source:", got.error);
      }
      // The warning needs an existing file: a source that was never fetched gets the error line
      // alone, since there is no copy to fall back on.
      if ((got.what == Fetch::DecryptFailed || got.what == Fetch::DownloadFailed) &&
          helpers::FileExists(pre->local_path))
        helpers::Warning("source {}: {}; policies use its last good cached copy", s.Name,
                         WhyFailed(got));
    }
  }
}

// A source with no usable file, because its name cannot be derived or it was never downloaded, is
// skipped without marking the kind; only a file that exists but cannot be placed does that. An
// empty report therefore means that no available copy was lost, not that every source was
// delivered.
SourceCacheReport ProcessPolicyCache(std::string_view policy,
                                     const std::vector<storage::Source>& sources,
                                     const SourceCacheOptions& options) {
  SourceCacheReport report;
  if (auto ok = helpers::CheckPolicyName(policy); !ok) {
    helpers::LogError("processing policy sources:", ok.error());
    return report;
  }
  for (std::string_view kind : kPolicyKinds) {
    helpers::Verbose("Checking for new {} sources to cache", kind);
    std::vector<const storage::Source*> of_kind;
    for (const auto& s : sources)
      if (s.SourceType == kind) of_kind.push_back(&s);

    fs::path cache_dir = PolicyCacheDir(policy, kind);
    if (auto cleaned = helpers::CacheCleanup(KeepNames(of_kind), cache_dir); !cleaned) {
      helpers::LogError("cleaning up policy cache: ", cleaned.error());
      continue;
    }
    if (of_kind.empty()) {
      helpers::Verbose("No policy {} sources configured", kind);
      continue;
    }
    helpers::Debug("{} sources: {}", kind, DescribeSources(sources));

    WorkingKind working(kind, WorkingKindDir(policy, kind), report);
    fs::path global_dir = GlobalCacheDir(kind);
    for (const storage::Source* s : of_kind) {
      auto pre = helpers::PreProcessFile(s->URL, cache_dir, s->Filename);
      if (!pre) {
        helpers::LogError("preprocessing source:", pre.error());
        continue;
      }

      // A global source: the copy the global step fetched this run.
      fs::path global_file = global_dir / pre->file_name;
      // When the global file is absent, a marked source falls through to its own download below
      // instead of being skipped.
      if (s->GlobalCache && helpers::FileExists(global_file)) {
        helpers::Info("Using global {} source for {}", kind, s->Name);
        // A global file that cannot be placed is not deleted here, as other policies read the same
        // file.
        if (auto placed = working.Place(*s, global_file, pre->file_name); !placed)
          working.Lost(*s, placed.error());
        // Drops the policy's own older copy, so that it cannot later stand in for the global one
        // with outdated content.
        helpers::LogError("deleting policy source file", helpers::DeleteFile(pre->local_path));
        continue;
      }

      if (s->IgnoreTLS)
        helpers::Warning("**** Not validating TLS certificate for source: {}", s->Name);
      // Must come before the download, which may replace the file it links to. On a first download
      // there is nothing to link, and Restore will return false.
      PreviousCopy previous(pre->local_path);
      FetchOutcome got = DownloadSource(*s, *pre, options);
      if (got.what == Fetch::DecryptFailed) {
        helpers::LogError(fmt::format("decrypting source file password for {}:", s->Name),
                          DecryptError(got.error));
      } else if (got.what == Fetch::DownloadFailed) {
        helpers::LogError(fmt::format("downloading source: {}\n Error:", s->Name), got.error);
      }
      if (!helpers::FileExists(pre->local_path)) continue;  // never downloaded
      if (got.what == Fetch::DecryptFailed || got.what == Fetch::DownloadFailed) {
        // A passing fault (or a body that failed its check) must not drop
        // the source from the content: use the copy the last good download
        // left.
        helpers::Warning("using the last good cached copy of source {} ({})", s->Name,
                         WhyFailed(got));
      }
      // Unchanged sources are placed as well, because the working folder is filled anew for each
      // run while the cache persists.
      auto placed = working.Place(*s, pre->local_path, pre->file_name);
      // Only after Downloaded do the two names hold different files; after NotModified or a failed
      // fetch the previous copy is the very file that was just refused, and trying it again would
      // gain nothing.
      if (!placed && got.what == Fetch::Downloaded && previous.Restore()) {
        helpers::LogError(
            fmt::format("extracting rules: source {}, using its last good cached copy:", s->Name),
            placed.error());
        placed = working.Place(*s, pre->local_path, pre->file_name);
      }
      // After a restore `placed` holds the result of the second attempt, so the cause reported
      // here is that of the old copy; the new copy's cause was logged above.
      if (!placed) {
        working.Lost(*s, placed.error());
        // A cached copy that is itself broken (not a local fault) goes, so
        // that the next run fetches the source whole instead of reusing it.
        if (placed.error().Kind() != tu::ErrorKind::Io)
          helpers::LogError("deleting policy source file", helpers::DeleteFile(pre->local_path));
      }
    }
  }
  return report;
}

}  // namespace content
