// SqliteDBPolicy: the configuration database, the one implementation of
// storage::ManagePolicy, over one SQLite handle on
// /etc/tessarine-update/tessarine_update.db (tu::Paths::ConfigDB()).
//
// OpenSqliteDB creates the file when missing, brings every table of
// storage::ConfigTables() up to date (missing tables, columns and indexes are
// added; nothing is dropped) and proves the file writable by rewriting row 1
// of test_write. A file that is not a SQLite database, or that cannot be
// written, fails with an error naming the path.
//
// Thread use: one thread at a time per object; other threads (web requests)
// open their own. Several handles on one file are safe: SQLite serialises the
// writers and each handle waits up to a few seconds for a lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "storage/manage_policy.h"
#include "storage/sqliteStorage/sqlite.h"

namespace sqliteStorage {

class SqliteDBPolicy : public storage::ManagePolicy {
 public:
  explicit SqliteDBPolicy(std::unique_ptr<Database> db);

  tu::Status Add(std::string_view name, bool skip_default_sources,
                 storage::Notices& notices) override;
  tu::Result<std::vector<storage::PolicyCFG>> Get(
      const std::optional<std::vector<std::string>>& names, storage::Notices& notices) override;
  tu::Result<std::vector<storage::PolicyName>> List() override;
  storage::PolicyCFG New(std::string_view name) override;
  tu::Status Remove(std::string_view name) override;

  tu::Result<storage::ImportResult> Import(std::string_view name, std::string_view format,
                                           std::string_view document, bool force,
                                           storage::Notices& notices,
                                           storage::ApplyMode mode) override;
  tu::Result<bool> Update(std::string_view name, std::string_view format, std::string_view document,
                          storage::Notices& notices, storage::ApplyMode mode) override;
  tu::Status UpdateGlobalConf(std::string_view format, std::string_view document,
                              storage::Notices& notices) override;
  tu::Status UpdateGlobalSetting(std::string_view setting, storage::Notices& notices) override;
  tu::Status Fix(storage::Notices& notices) override;

  tu::Result<bool> EnsureGlobal() override;
  tu::Result<storage::GlobalConfig> GetGlobal() override;
  tu::Result<storage::NetworkConfig> GetNetwork(storage::Notices& notices) override;
  storage::GlobalConfig NewGlobalConfig() override;
  // Looks at a source's or a remote configuration file's encrypted_pass, a
  // sensor's or the Zarvex server's, the STIX/TAXII one.
  tu::Result<bool> HasEncryptedSecrets() override;

  tu::Status CleanupSources() override;
  tu::Result<std::vector<storage::Source>> ListGlobalCache(std::string_view source_type) override;
  tu::Status SaveGlobalStates(const storage::GlobalConfig& global) override;
  tu::Status SaveStates(const storage::PolicyCFG& policy) override;

  // The handle itself, for the modules that import, update and upgrade
  // configuration on the record layer (storage/sqliteStorage/orm.h).
  Database& DB() { return *db_; }
  // Runs `body` in one transaction; see Database::Transaction.
  tu::Status Transaction(const std::function<tu::Status()>& body) { return db_->Transaction(body); }

 private:
  std::unique_ptr<Database> db_;
};

// Opens (creating when missing) the configuration database at `path`.
// Failures: "creating missing db: <cause>", "creating config database:
// <cause>", "creating config tables: <cause>", "test write to db: <cause>".
tu::Result<std::unique_ptr<SqliteDBPolicy>> OpenSqliteDB(const std::filesystem::path& path);

// Opens the configuration database at `path` for a short-lived handle (one
// web request) in a process that has opened it with OpenSqliteDB already:
// no schema upkeep and no test write, so concurrent requests take no write
// lock just by opening. Only the schema is read, to show that the file is a
// database. Failures: "opening config database: <cause>" (a missing file is
// not created).
tu::Result<std::unique_ptr<SqliteDBPolicy>> OpenExistingSqliteDB(const std::filesystem::path& path);

}  // namespace sqliteStorage
