// ManagePolicy: the configuration store, the one interface through which the
// app, the subcommands and the web server read and change policies, the
// global configuration, integration states and sources. Its one
// implementation is sqliteStorage::SqliteDBPolicy (storage/sqliteStorage/
// sqlite_db_policy.h), opened with sqliteStorage::OpenSqliteDB; no SQL of
// the configuration database is written outside storage/sqliteStorage.
//
// Errors: every operation returns its failure as a tu::Error whose text wraps
// the cause with a short context ("reading policies: <cause>") and whose kind
// lets callers branch (a REST answer): NotFound (no such policy),
// AlreadyExists (a conflict: the policy exists), InvalidInput (a refused
// name, document or value), Storage (the database failed), Io (a file or
// folder failed).
//
// The store never logs. What an operation gets past without failing (a
// skipped name, a repaired record, a document that could not be written, an
// outdated document section) is appended to the caller's `notices`
// (storage/notice.h), in order; the caller logs them (LogNotices), also when
// the operation failed.
//
// An object is used by one thread at a time; other threads open their own
// handle on the same file (SQLite serialises writers).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "storage/config_records.h"
#include "storage/notice.h"

namespace storage {

// How Import and Update apply a document: kReset when the command line
// resets a policy to the default policy document (push_content and zarvex
// are written even when the document leaves them out, and a document without
// `sensors` removes every sensor of the policy), kMerge otherwise. The mode belongs to
// the one call.
enum class ApplyMode { kMerge, kReset };

// The outcome of ManagePolicy::Import.
struct ImportResult {
  std::string message;           // "Successfully created policy" or "Successfully replaced policy"
  bool rewrite_advised = false;  // the document used an outdated section
};

class ManagePolicy {
 public:
  virtual ~ManagePolicy() = default;

  // ---- Policies -------------------------------------------------------------

  // Inserts New(name) with its sub-records, links the two built-in sources
  // (unless skip_default_sources), creates the policy's directories and
  // default files when missing, and writes the policy's document
  // (configs/<name>/<document file name>, in the format of its name; a
  // hand-written document of another kind, such as policy.conf, that is
  // already there stays as it is). A name that is not a safe directory name,
  // or is longer than helpers::kMaxStoredNameBytes bytes, is refused
  // (InvalidInput) before anything is written; an existing name is a
  // conflict (AlreadyExists). Notices: a built-in source that could not be
  // linked (" creating default source:"), the default files created, a
  // document that could not be written ("writing file:").
  virtual tu::Status Add(std::string_view name, bool skip_default_sources, Notices& notices) = 0;
  // The named policies with all sub-records and lists, in the order asked;
  // each missing name is a notice ("skipping policy <name>, it does not
  // exists") and a name that cannot be read an error notice; the error is
  // always empty. With no list at all (nullopt): every policy in row order,
  // or "no policy exists" (NotFound).
  virtual tu::Result<std::vector<PolicyCFG>> Get(
      const std::optional<std::vector<std::string>>& names, Notices& notices) = 0;
  // ID and name of every policy in row order; a database error yields an
  // empty list and no error.
  virtual tu::Result<std::vector<PolicyName>> List() = 0;
  // The record of a fresh policy, without touching the database.
  virtual PolicyCFG New(std::string_view name) = 0;
  // Deletes the policy and its sub-records in one transaction (its
  // policy_settings row stays), removes its directories, then unused sources.
  // A missing policy fails with NotFound and changes nothing.
  virtual tu::Status Remove(std::string_view name) = 0;

  // ---- Documents --------------------------------------------------------------

  // Creates the policy `name` (without the built-in sources) or, with
  // `force`, replaces the existing one, from the document, and writes the
  // stored policy as YAML to configs/<name>/db-config.yaml (a failure there
  // is a notice). See storage/sqliteStorage/import.h for how a document is
  // applied, and ApplyMode for `mode`. An existing policy without `force` is
  // a conflict (AlreadyExists); a document that cannot be read or is
  // refused, InvalidInput.
  virtual tu::Result<ImportResult> Import(std::string_view name, std::string_view format,
                                          std::string_view document, bool force, Notices& notices,
                                          ApplyMode mode) = 0;
  // Applies the document to the existing policy `name` (NotFound when there
  // is none), in the given mode. Returns whether the document used an
  // outdated section (each one a warning notice).
  virtual tu::Result<bool> Update(std::string_view name, std::string_view format,
                                  std::string_view document, Notices& notices, ApplyMode mode) = 0;
  // Applies a global document (storage/sqliteStorage/update.h).
  virtual tu::Status UpdateGlobalConf(std::string_view format, std::string_view document,
                                      Notices& notices) = 0;
  // Writes one key=value global or time-out setting. A setting that is
  // refused (unknown key, no value, a value that does not convert) is an
  // error notice and changes nothing; only database failures are returned.
  virtual tu::Status UpdateGlobalSetting(std::string_view setting, Notices& notices) = 0;
  // Brings a database written by an older release to the current layout
  // (storage/sqliteStorage/migrate.h).
  virtual tu::Status Fix(Notices& notices) = 0;

  // ---- Global configuration -----------------------------------------------------

  // Creates the first global record (NewGlobalConfig()) when there is none;
  // returns whether it did. GetGlobal does the same silently: call this
  // first where the creation is to be reported.
  virtual tu::Result<bool> EnsureGlobal() = 0;
  // The global record (ID 1) with its lists and time-outs; created from
  // NewGlobalConfig() first when there is none.
  virtual tu::Result<GlobalConfig> GetGlobal() = 0;
  // The two time-out records, repaired with their defaults when missing
  // (each repair a warning notice).
  virtual tu::Result<NetworkConfig> GetNetwork(Notices& notices) = 0;
  // The first global record, without touching the database.
  virtual GlobalConfig NewGlobalConfig() = 0;
  // Whether any stored record holds an encrypted password.
  virtual tu::Result<bool> HasEncryptedSecrets() = 0;

  // ---- Sources and states ---------------------------------------------------------

  // Deletes every source that no policy links. Prunes nothing, and fails,
  // when the sources or their links cannot be read.
  virtual tu::Status CleanupSources() = 0;
  // Every source with global_cache set and the given type; a read failure is
  // returned, so that the caller prunes nothing on a partial list.
  virtual tu::Result<std::vector<Source>> ListGlobalCache(std::string_view source_type) = 0;
  // Writes back the run state of the global integrations (matched by name).
  virtual tu::Status SaveGlobalStates(const GlobalConfig& global) = 0;
  // Writes back the run state of the policy's integrations (matched by
  // policy and name); an integration without a row changes nothing.
  virtual tu::Status SaveStates(const PolicyCFG& policy) = 0;
};

// The same records as ManagePolicy::New and ::NewGlobalConfig, for callers
// without a database.
PolicyCFG NewPolicy(std::string_view name);
GlobalConfig NewGlobalConfig();

}  // namespace storage
