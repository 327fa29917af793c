/*
 * Downloads content sources into caches on disk and unpacks them into the working directories of a
 * policy. ProcessGlobalCache fills one shared directory per kind; ProcessPolicyCache then takes a
 * source marked GlobalCache from there if the file exists, and otherwise downloads it into the
 * policy's own cache. The global step must therefore run first, or policies use an older shared
 * copy or fetch their own. Both steps prune the cache, derive the local path and download through
 * AuthenticatedDownload. They return nothing: failures are logged and mostly cost one source, not
 * the run.
 */
#include "storage/source_cache.h"

#include <filesystem>

#include "encryption/encryption.h"
#include "helpers/archive.h"
#include "helpers/download.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"

namespace storage {

namespace fs = std::filesystem;

namespace {

// "input" is absent here, so the global step never fetches it: an input source marked GlobalCache
// finds no shared file and is downloaded per policy.
constexpr std::string_view kGlobalKinds[] = {"suricata", "intel", "yara"};
constexpr std::string_view kPolicyKinds[] = {"suricata", "intel", "input", "yara"};

fs::path GlobalCacheDir(std::string_view kind) {
  return tu::GetPaths().WorkingDir() / "all" / fmt::format("{}-sources", kind);
}
fs::path PolicyCacheDir(std::string_view policy, std::string_view kind) {
  return tu::GetPaths().PolicyWorkingDir(policy) / fmt::format("{}-sources", kind);
}
// The unpacked files go to a directory such as intel, beside the cache intel-sources, so pruning
// the cache leaves them alone.
fs::path WorkingKindDir(std::string_view policy, std::string_view kind) {
  return tu::GetPaths().PolicyWorkingDir(policy) / kind;
}

}  // namespace

// Turns the authentication type into header or user credentials and makes one download. An empty
// type downloads without credentials, while an unknown one returns NothingRequested before any
// request. The password callback is used for "basic" only, and takes precedence over decrypting
// enc_pass.
FetchOutcome AuthenticatedDownload(const DownloadAuth& auth, const std::string& url,
                                   const fs::path& local_path, const std::string& if_modified_since,
                                   bool debug,
                                   const std::function<tu::Result<std::string>()>& password) {
  auto client = helpers::GetClient(debug);
  if (auth.ignore_tls) client.SetVerifyTLS(false);
  std::string header_value, header_name, user, clear;
  if (auth.type == "token") {
    header_value = auth.token;
    // A record built in code can have an empty header name, since the default is in the descriptor
    // and not in the struct.
    header_name = auth.token_header.empty() ? "Authorization" : auth.token_header;
  } else if (auth.type == "basic") {
    auto resolved = password ? password() : encryption::ResolvePassword("", auth.enc_pass);
    // Returning here keeps a request with a missing password from being sent, and lets callers
    // tell a decryption fault from a network one.
    if (!resolved) return {Fetch::DecryptFailed, resolved.error()};
    user = auth.username;
    clear = std::move(*resolved);
  } else if (!auth.type.empty()) {
    return {Fetch::NothingRequested, {}};
  }
  auto cached = helpers::DownloadFile(client, url, local_path, if_modified_since, header_value,
                                      header_name, user, clear);
  if (!cached) return {Fetch::DownloadFailed, cached.error()};
  // The download's value is true when the copy on disk is still current, so true becomes
  // NotModified and false Downloaded.
  return {*cached ? Fetch::NotModified : Fetch::Downloaded, {}};
}

namespace {

FetchOutcome DownloadSource(const Source& s, const helpers::PreProcessed& pre,
                            const SourceCacheOptions& options) {
  std::function<tu::Result<std::string>()> password;
  // The lambda refers to options and s, which outlive it because the download finishes before this
  // function returns. Without a resolver the function stays empty, which selects decryption of the
  // stored password.
  if (options.resolve_password) password = [&] { return options.resolve_password(s); };
  return AuthenticatedDownload(AuthOf(s), s.URL, pre.local_path, pre.if_modified_since,
                               options.debug, password);
}

// Keep names: the cached file name of each source of the kind.
std::vector<std::string> KeepNames(const std::vector<const Source*>& sources) {
  std::vector<std::string> keep;
  for (const Source* s : sources) {
    std::string name = SourceFileName(*s);
    // A source without a usable file name is left out, so it protects no cached file from the
    // cleanup.
    if (!name.empty()) keep.push_back(std::move(name));
  }
  return keep;
}

// An empty secret stays empty, so the log still shows whether one was set.
std::string Masked(const std::string& secret) {
  return secret.empty() ? "" : "***";
}

void ExtractInto(const fs::path& working, const fs::path& cached, const std::string& name) {
  // A failed extraction is only logged, and the caller goes on with the next source.
  helpers::LogError("extracting rules:", helpers::CopyExtractedRules(working, cached, name));
}

}  // namespace

void ApplyDownloadTimeouts(const DownloadTimeoutSettings& settings) {
  helpers::DownloadTimeouts t;
  t.transport_dialer_seconds = settings.TransportDialerSec;
  t.tls_handshake_seconds = settings.TLSHandshakeSec;
  t.idle_conn_seconds = settings.IdleConnSec;
  t.expect_continue_seconds = settings.ExpectContinueSec;
  t.http_seconds = settings.HTTPSec;
  helpers::SetDownloadTimeouts(t);
}

std::string SourceFileName(const Source& source) {
  auto name = helpers::DownloadFileName(source.URL, source.Filename);
  return name ? *name : "";
}

std::string DescribeSources(const std::vector<Source>& sources) {
  std::string out = "[";
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    if (i > 0) out += ' ';
    // Doubled braces print as single ones, so two sources read [{Name:a ...} {Name:b ...}] and an
    // empty list reads []. The URL is redacted and the secrets masked because this text goes to
    // the log.
    out += fmt::format(
        "{{Name:{} Filename:{} URL:{} SourceType:{} GlobalCache:{} AuthType:{} AuthToken:{} "
        "AuthTokenHeader:{} AuthUsername:{} AuthEncPass:{} IgnoreTLS:{}}}",
        s.Name, s.Filename, helpers::RedactURL(s.URL), s.SourceType, s.GlobalCache, s.AuthType,
        Masked(s.AuthToken), s.AuthTokenHeader, s.AuthUsername, Masked(s.AuthEncPass), s.IgnoreTLS);
  }
  return out + "]";
}

void ProcessGlobalCache(ManagePolicy& db, const SourceCacheOptions& options) {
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
    std::vector<const Source*> of_kind;
    for (const auto& s : *sources) of_kind.push_back(&s);
    fs::path dir = GlobalCacheDir(kind);
    // Cleanup runs before the check for an empty list, so that files of a kind whose last source
    // was removed are pruned too. A failure here ends the whole global step, whereas the policy
    // step only skips the kind.
    if (auto cleaned = helpers::CacheCleanup(KeepNames(of_kind), dir); !cleaned) {
      helpers::LogError("cleaning up global cache:", cleaned.error());
      return;
    }
    if (sources->empty()) {
      helpers::Verbose("No global {} sources configured", kind);
      continue;
    }
    helpers::Debug("{} sources: {}", kind, DescribeSources(*sources));
    for (const Source& s : *sources) {
      helpers::Info("source filename: {} for {}", s.Filename, helpers::RedactURL(s.URL));
      auto pre = helpers::PreProcessFile(s.URL, dir, s.Filename);
      if (!pre) {
        helpers::LogError("pre-processing source:", pre.error());
        continue;
      }
      FetchOutcome got = DownloadSource(s, *pre, options);
      if (got.what == Fetch::DecryptFailed) {
        helpers::LogError(" decrypting remote config file password:", got.error);
      } else if (got.what == Fetch::DownloadFailed) {
        helpers::LogError(" downloading source:", got.error);
        // Nothing is unpacked in this step; the cached file is left for ProcessPolicyCache, which
        // also explains why success needs no branch.
        if (helpers::FileExists(pre->local_path))
          helpers::Warning("source {}: download failed, policies use its last good cached copy",
                           s.Name);
      }
    }
  }
}

void ProcessPolicyCache(std::string_view policy, const std::vector<Source>& sources,
                        const SourceCacheOptions& options) {
  // The name becomes part of the paths below, so a refused one must stop the call before anything
  // is pruned or written.
  if (auto ok = helpers::CheckPolicyName(policy); !ok) {
    helpers::LogError("processing policy sources:", ok.error());
    return;
  }
  for (std::string_view kind : kPolicyKinds) {
    helpers::Verbose("Checking for new {} sources to cache", kind);
    std::vector<const Source*> of_kind;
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

    fs::path working = WorkingKindDir(policy, kind);
    fs::path global_dir = GlobalCacheDir(kind);
    for (const Source* s : of_kind) {
      auto pre = helpers::PreProcessFile(s->URL, cache_dir, s->Filename);
      if (!pre) {
        helpers::LogError("preprocessing source:", pre.error());
        continue;
      }

      // A global source: the copy the global step fetched this run.
      fs::path global_file = global_dir / pre->file_name;
      if (s->GlobalCache && helpers::FileExists(global_file)) {
        helpers::Info("Using global {} source for {}", kind, s->Name);
        ExtractInto(working, global_file, pre->file_name);
        // The policy's own copy, left from before the source became global, would survive the
        // cleanup because its name is still on the keep list. Removing it prevents a later
        // fallback to that old file.
        helpers::LogError("deleting policy source file", helpers::DeleteFile(pre->local_path));
        continue;
      }

      if (s->IgnoreTLS)
        helpers::Warning("**** Not validating TLS certificate for source: {}", s->Name);
      FetchOutcome got = DownloadSource(*s, *pre, options);
      if (got.what == Fetch::DecryptFailed) {
        helpers::LogError(fmt::format("decrypting source file password for {}:", s->Name),
                          got.error);
        // Unlike a failed download, a failed decryption skips the source even when a cached copy
        // exists.
        continue;
      }
      if (got.what == Fetch::DownloadFailed) {
        helpers::LogError(fmt::format("downloading source: {}\n Error:", s->Name), got.error);
        // A passing fault must not drop the source from the rule set: fall
        // back to the copy that the last good download left.
        if (!helpers::FileExists(pre->local_path)) continue;
        helpers::Warning("using the last good cached copy of source {}", s->Name);
      }
      // An unmodified source comes through here as well, so the working directory is filled from
      // the cache even when nothing new was downloaded.
      ExtractInto(working, pre->local_path, pre->file_name);
    }
  }
}

}  // namespace storage
