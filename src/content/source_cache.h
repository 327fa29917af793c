// The source caches: conditional downloads of a policy's content sources
// (Suricata rules, Zeek intel and input files, YARA rules) and their transfer
// into the policy's working folders.
//
// Folders (under tu::GetPaths()):
//   global cache   working/all/<kind>-sources   kinds suricata, intel, yara
//   policy cache   working/P/<kind>-sources     kinds suricata, intel, input, yara
//   working folder working/P/<kind>
//
// A source's cached file is named after its `Filename`, or else the last
// element of its URL's path (query excluded). Cached files keep their
// download time, which the next request sends as If-Modified-Since; a 304
// answer reuses the cached file. Cache folders are pruned of files that no
// configured source names (leftover partial downloads included).
//
// When a download fails (no answer, an error status, a time-out, a body that
// is not what the source should deliver: see helpers::CheckDownloadedBody),
// or a "basic" password cannot be decrypted (a missing or damaged master
// key), the last good cached copy of that source is used, with a warning
// that names the source and why; a source that was never downloaded
// contributes nothing. A policy
// source takes the global cache's copy only when the source itself is marked
// `global_cache`.
//
// Both steps log every failure and return nothing: one failed source never
// stops the others. They run on the run cycle's thread, one source after
// another; the global step runs before any policy, so policies only read the
// global cache.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/download.h"
#include "helpers/error.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"
#include "storage/source.h"

namespace content {

struct SourceCacheOptions {
  // Trace HTTP requests and responses (the -d switch).
  bool debug = false;
  // The run's download time-outs (download_timeout_settings).
  helpers::DownloadTimeouts timeouts;
  // The password of a "basic" source from its AuthEncPass; the default
  // hex-decodes and decrypts it with the installation's master key.
  std::function<tu::Result<std::string>(const storage::Source&)> resolve_password;
};

// The global sources of one kind ("suricata", "intel", "yara"), as
// ManagePolicy::ListGlobalCache gives them.
using GlobalSourceLister =
    std::function<tu::Result<std::vector<storage::Source>>(std::string_view kind)>;

// Fills the global cache from db.ListGlobalCache, kind by kind. Nothing is
// extracted here; policies do that.
void ProcessGlobalCache(storage::ManagePolicy& db, const SourceCacheOptions& options = {});
// The same with any lister. A kind whose list cannot be read is logged and
// left untouched (its cache is not pruned).
void ProcessGlobalCache(const GlobalSourceLister& list, const SourceCacheOptions& options = {});

// What the policy step could not do: kinds whose working folder lacks a
// source's content because no copy of that source could be extracted or
// copied into it (a full disk, an I/O error, a broken cached archive). The
// output built from such a folder must not be published this run.
struct SourceCacheReport {
  // kind -> "source <name>: <cause>" for each source lost, joined by "; ".
  std::map<std::string, std::string, std::less<>> incomplete;
};

// Fills the policy's cache and working folders from its sources, kind by
// kind in the order suricata, intel, input, yara. A policy name that is not
// one safe path component is refused (logged) before anything is touched.
//
// Each source is put into the working folder all or nothing. When a newly
// downloaded copy cannot be put there, the previous cached copy is restored
// (so the next run downloads again) and used instead; when no copy can be
// put there, an error names the source and the kind is reported incomplete.
// A source whose file replaces one that an earlier source of the same kind
// delivered is logged with a warning naming the file and both sources; the
// later source's file stays.
SourceCacheReport ProcessPolicyCache(std::string_view policy,
                                     const std::vector<storage::Source>& sources,
                                     const SourceCacheOptions& options = {});

// The authentication fields that sources and remote configuration files
// share, as stored (the basic password encrypted).
struct DownloadAuth {
  std::string type;          // "", "token" or "basic"; anything else requests nothing
  std::string token;         // value of the token header
  std::string token_header;  // its name; "Authorization" when empty
  std::string username;      // basic authentication
  std::string enc_pass;      // basic authentication, encrypted and hex-encoded
  bool ignore_tls = false;   // do not verify the server certificate
};

template <typename Record>
DownloadAuth AuthOf(const Record& r) {
  return {r.AuthType, r.AuthToken, r.AuthTokenHeader, r.AuthUsername, r.AuthEncPass, r.IgnoreTLS};
}

// What became of one download.
enum class Fetch { Downloaded, NotModified, NothingRequested, DecryptFailed, DownloadFailed };

struct FetchOutcome {
  Fetch what = Fetch::NothingRequested;
  tu::Error error;  // set for DecryptFailed and DownloadFailed
};

// Downloads url into local_path with a new client
// (helpers::GetClient(options.debug, options.timeouts)),
// conditionally when if_modified_since is not empty, with the request
// authenticated as `auth` says (nothing for type ""). The basic password
// comes from `password` when given, else from enc_pass decrypted with the
// installation's master key; an unknown type requests nothing.
FetchOutcome Download(const DownloadAuth& auth, const std::string& url,
                      const std::filesystem::path& local_path, const std::string& if_modified_since,
                      const SourceCacheOptions& options,
                      const std::function<tu::Result<std::string>()>& password = {});

// One remote configuration file of the global document or of a policy.
struct RemoteFile {
  std::string name;
  std::string url;
  DownloadAuth auth;
};

// What the remote file step logs; `decrypt` and `download` hold one "{}" for
// the file's name.
struct RemoteFileTexts {
  std::string_view preprocess;
  std::string_view decrypt;
  std::string_view download;
};

// Downloads each file into `dir` under the last element of its URL's path,
// conditionally (If-Modified-Since from the cached copy) when `conditional`.
// Each failure is logged with `texts` and the next file follows. The
// client traces and times out as `options` says.
void DownloadRemoteFiles(const std::vector<RemoteFile>& files, const std::filesystem::path& dir,
                         bool conditional, const RemoteFileTexts& texts,
                         const SourceCacheOptions& options);

template <typename Record>
std::vector<RemoteFile> RemoteFilesOf(const std::vector<Record>& records) {
  std::vector<RemoteFile> files;
  files.reserve(records.size());
  for (const auto& r : records) files.push_back({r.Name, r.URL, AuthOf(r)});
  return files;
}

// The local file name of a source (Filename, or the last element of the
// URL's path); "" when none can be derived.
std::string SourceFileName(const storage::Source& source);

// The global configuration's download time-outs as the HTTP client takes
// them.
helpers::DownloadTimeouts DownloadTimeoutsOf(const storage::DownloadTimeoutSettings& settings);

// "[{Name:... URL:... ...} ...]" with token and password fields masked, for
// debug lines.
std::string DescribeSources(const std::vector<storage::Source>& sources);

}  // namespace content
