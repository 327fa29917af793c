// ManagePolicy: the interface of the configuration database. Its one
// implementation is sqliteStorage::SqliteDBPolicy (storage/sqliteStorage/
// sqlite_db_policy.h), opened with sqliteStorage::OpenSqliteDB.
//
// Every operation returns its failure as a tu::Error whose text wraps the
// cause with a short context ("reading policies: <cause>"); operations that
// only log a failure say so. An object is used by one thread at a time; other
// threads open their own handle on the same file (SQLite serialises writers).
//
// Importing and updating from documents (Import, Update, UpdateGlobalConf,
// UpdateGlobalSetting) and the upgrade of old data (Fix) are added to this
// interface by the modules that build them on the record layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "storage/config_records.h"

namespace storage {

class ManagePolicy {
 public:
  virtual ~ManagePolicy() = default;

  // Inserts New(name) with its sub-records, links the two built-in sources
  // (unless skip_default_sources), creates the policy's directories and
  // default files when missing, and writes the policy's YAML document (a
  // hand-written document of another kind that is already there, such as
  // policy.conf, stays as it is). A name
  // that is not a safe directory name, or is longer than
  // helpers::kMaxStoredNameBytes bytes, is refused before anything is written.
  virtual tu::Status Add(std::string_view name, bool skip_default_sources) = 0;
  // Deletes every source that no policy links. Prunes nothing when the list
  // of links cannot be read.
  virtual tu::Status CleanupSources() = 0;
  // The named policies with all sub-records and lists, in the order asked;
  // missing names are logged and skipped, and the error is always empty. With
  // no list at all (nullopt): every policy in row order, or "no policy exists".
  virtual tu::Result<std::vector<PolicyCFG>> Get(
      const std::optional<std::vector<std::string>>& names) = 0;
  // The global record (ID 1) with its lists and time-outs; created from
  // NewGlobalConfig() first when there is none.
  virtual tu::Result<GlobalConfig> GetGlobal() = 0;
  // The two time-out records, repaired with their defaults when missing.
  virtual tu::Result<NetworkConfig> GetNetwork() = 0;
  // ID and name of every policy in row order; a database error yields an
  // empty list and no error.
  virtual tu::Result<std::vector<PolicyName>> List() = 0;
  // Every source with global_cache set and the given type. A database error is
  // logged and the rows read so far are returned with no error.
  virtual tu::Result<std::vector<Source>> ListGlobalCache(std::string_view source_type) = 0;
  // The record of a fresh policy, without touching the database.
  virtual PolicyCFG New(std::string_view name) = 0;
  // The first global record, without touching the database.
  virtual GlobalConfig NewGlobalConfig() = 0;
  // Deletes the policy and its sub-records in one transaction (its
  // policy_settings row stays), removes its directories, then unused sources.
  virtual tu::Status Remove(std::string_view name) = 0;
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
