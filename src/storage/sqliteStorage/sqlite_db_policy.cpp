/*
 * Keeps policies, the global configuration, the network settings and rule sources in one SQLite
 * database, and is the layer callers use to create, read and remove them. The two open functions
 * build a SqliteDBPolicy that owns the connection; its methods then work through record
 * descriptors, with InsertTree and LoadTree handling a record together with its sections. Changes
 * that span several tables run in a Transaction, while work on directories and document files
 * follows after the commit. Problems that need not stop a call go into the notices; others come
 * back as errors with a context in front. Import, update and repair are passed on to free
 * functions.
 */
#include "storage/sqliteStorage/sqlite_db_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "helpers/files.h"
#include "helpers/paths.h"
#include "storage/builtin_values.h"
#include "storage/directories.h"
#include "storage/document.h"
#include "storage/document_file.h"
#include "storage/global_settings.h"
#include "storage/sqliteStorage/import.h"
#include "storage/sqliteStorage/migrate.h"
#include "storage/sqliteStorage/orm.h"
#include "storage/sqliteStorage/update.h"

namespace sqliteStorage {

namespace fs = std::filesystem;
using storage::GlobalConfig;
using storage::NetworkConfig;
using storage::PolicyCFG;
using storage::Source;

namespace {
// Now, at the precision the database keeps, so records match their rows.
storage::Time Now() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}
}  // namespace

// Opens the database for normal use, creating the file when it is missing, bringing the tables up
// to date and proving that a write works. A caller that gets an object back therefore has a
// current schema and a database that accepted a write. OpenExistingSqliteDB does none of these
// three things.
tu::Result<std::unique_ptr<SqliteDBPolicy>> OpenSqliteDB(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // Database::Open does not create files, so an empty one is made here. SQLite treats an empty
    // file as a database without tables, which the migration below then fills.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0)
      return tu::Failf(tu::ErrorKind::Io, "creating missing db: {}: {}", path.string(),
                       std::strerror(errno));
    ::close(fd);
  }
  auto db = Database::Open(path);
  if (!db) return tu::Wrap("creating config database", db.error());

  // Schema upkeep and the test write share one transaction: one commit per
  // open. Their failures keep their own contexts.
  auto opened = (*db)->Transaction([&]() -> tu::Status {
    TU_TRY_WRAP("creating config tables", Migrate(**db, storage::ConfigTables()));
    storage::TestWrite row;
    row.ID = 1;
    row.LastOpened = Now();
    // The test row has the fixed id 1: the first open changes nothing here and inserts it, and
    // later opens only refresh its time, so the table does not grow with each start.
    auto changed = UpdateColumns(**db, row.Desc(), &row, {"last_opened"}, {{"id", uint64_t{1}}});
    if (!changed) return tu::Wrap("test write to db", changed.error());
    if (*changed == 0) TU_TRY_WRAP("test write to db", Insert(**db, row));
    return tu::Ok();
  });
  if (!opened) {
    // Beginning or committing the transaction failed (a file that is not a
    // database, or one that cannot be written): report it as the first step.
    const std::string& what = opened.error().What();
    // These prefixes must match the contexts given inside the transaction above. If one is
    // reworded in only one place, its errors get "creating config tables" put in front a second
    // time.
    if (what.starts_with("creating config tables: ") || what.starts_with("test write to db: "))
      return std::unexpected(opened.error());
    return tu::Wrap("creating config tables", opened.error());
  }
  return std::make_unique<SqliteDBPolicy>(std::move(*db));
}

// Opens a database only if it is there already, without creating the file, migrating the schema or
// doing the test write. A path that cannot be examined counts as not being a file.
tu::Result<std::unique_ptr<SqliteDBPolicy>> OpenExistingSqliteDB(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return tu::Failf(tu::ErrorKind::Io, "opening config database: {}: not a file", path.string());
  auto db = Database::Open(path);
  if (!db) return tu::Wrap("opening config database", db.error());
  // SQLite reads the file lazily, so opening succeeds even on something that is not a database.
  // Preparing and stepping a query on the schema table forces the read and brings that error out
  // here.
  auto schema = (*db)->Prepare("SELECT count(*) FROM sqlite_master");
  if (!schema) return tu::Wrap("opening config database", schema.error());
  auto step = schema->Step();
  if (!step) return tu::Wrap("opening config database", step.error());
  // The schema statement is still alive at this point and is released after the move. That works
  // because only the owning pointer moves: the Database stays at the same address, now held by the
  // returned object.
  return std::make_unique<SqliteDBPolicy>(std::move(*db));
}

SqliteDBPolicy::SqliteDBPolicy(std::unique_ptr<Database> db) : db_(std::move(db)) {}

PolicyCFG SqliteDBPolicy::New(std::string_view name) {
  return storage::NewPolicy(name);
}

GlobalConfig SqliteDBPolicy::NewGlobalConfig() {
  return storage::NewGlobalConfig();
}

// Adds a policy in three stages: rows in one transaction, then the policy's directories, then its
// document file. The later stages run after the commit, so an error from creating the directories
// leaves the policy in the database. Trouble with the document file is only noted and the call
// still succeeds.
tu::Status SqliteDBPolicy::Add(std::string_view name, bool skip_default_sources,
                               storage::Notices& notices) {
  TU_TRY_WRAP("error adding policy", helpers::CheckNewPolicyName(name));
  PolicyCFG policy = New(name);
  TU_TRY_WRAP("error adding policy", db_->Transaction([&]() -> tu::Status {
    // The policy row goes in before the sources because each link row below needs the policy's id.
    TU_TRY(InsertTree(*db_, policy));
    if (skip_default_sources) return tu::Ok();
    struct Builtin {
      std::string_view name, url;
      bool global_cache;
    };
    for (const Builtin& b :
         {Builtin{storage::kTessarineSourceName, storage::kTessarineRulesURL, true},
          Builtin{storage::kETOpenSourceName, storage::kETOpenURL, false}}) {
      // Each source in a savepoint of its own: a failure is logged and undone,
      // and the next source follows.
      auto linked = db_->Transaction([&]() -> tu::Status {
        // Sources are matched by URL and not by name, so policies that use the same built-in URL
        // share one source row. For a second policy only the link is added, and the stored source
        // keeps its settings.
        auto found = First<Source>(*db_, {{"url", std::string(b.url)}});
        if (!found) return std::unexpected(found.error());
        Source src;
        if (*found) {
          src = std::move(**found);
        } else {
          src.Name = std::string(b.name);
          src.URL = std::string(b.url);
          src.SourceType = "suricata";
          src.GlobalCache = b.global_cache;
          TU_TRY(Insert(*db_, src));
        }
        // OR IGNORE makes a link that conflicts with an existing row a no-op; as an error it would
        // undo this source's savepoint.
        return db_->Exec(
            R"(INSERT OR IGNORE INTO "policy_sources" ("policy_id", "source_id") VALUES (?, ?))",
            {policy.ID, src.ID});
      });
      if (!linked) storage::AddError(notices, " creating default source:", linked.error());
    }
    return tu::Ok();
  }));

  const fs::path config_dir = tu::GetPaths().PolicyConfigDir(name);
  auto exists = helpers::DirExists(config_dir);
  if (!exists) return tu::Wrap("error", exists.error());
  // A directory that is already there is used as it stands, and its supporting files are not
  // created again.
  if (!*exists) {
    if (auto st = storage::CreateDirectories(name); !st)
      return tu::Wrap(fmt::format("creating policy directories for {}", name), st.error());
    storage::AddInfo(
        notices, fmt::format("Created supporting configuration files in: {}", config_dir.string()));
  }

  // The policy is read back because the object built above has no knowledge of the source links,
  // which were written straight to the join table. For a named policy, Get reports failures
  // through the notices and returns an empty list, hence the check that follows.
  auto stored = Get(std::vector<std::string>{std::string(name)}, notices);
  if (!stored) return tu::Wrap("reading policies", stored.error());
  if (stored->empty()) return tu::Ok();

  std::error_code ec;
  std::string file_name(storage::kDefaultDocumentFile);
  // A missing or unreadable global row is no obstacle: the default file name stays in use. The row
  // is not created here, unlike in GetGlobal.
  if (auto global = First<GlobalConfig>(*db_, {{"id", uint64_t{1}}}); global && *global)
    file_name = storage::DocumentFileName(**global);
  // The name comes from stored settings and is about to be joined to the policy's directory, so it
  // has to pass as a single path component first.
  if (auto ok = helpers::CheckPathComponent(file_name, "document file name"); !ok) {
    storage::AddError(notices, "writing file:", ok.error());
    return tu::Ok();
  }
  const storage::DocumentFile document(config_dir / file_name);
  // An operator's hand-written document that is already there stays as it is.
  if (!document.ProgramWritten() && fs::exists(document.Path(), ec)) return tu::Ok();
  if (auto w = document.Write(stored->front(), storage::YamlStyle::kStore); !w)
    storage::AddError(notices, "writing file:", w.error());
  return tu::Ok();
}

// Reads policies with their sections, in one of two modes. With a list of names, each unknown or
// failing one is noted and skipped, so the result can be shorter than the list, and an empty list
// gives an empty result. Without a list, every policy is read, the first failure ends the call,
// and having no policy at all is a NotFound error.
tu::Result<std::vector<PolicyCFG>> SqliteDBPolicy::Get(
    const std::optional<std::vector<std::string>>& names, storage::Notices& notices) {
  std::vector<PolicyCFG> out;
  if (names) {
    for (const std::string& name : *names) {
      auto found = First<PolicyCFG>(*db_, {{"name", name}});
      if (!found) {
        storage::AddError(notices, " finding policy:", found.error());
        continue;
      }
      if (!*found) {
        storage::AddInfo(notices, fmt::format("skipping policy {}, it does not exists", name));
        continue;
      }
      if (auto st = LoadTree(*db_, **found); !st) {
        storage::AddError(notices, fmt::format("reading policy: {}", name), st.error());
        continue;
      }
      out.push_back(std::move(**found));
    }
    return out;
  }
  auto count = Count<PolicyCFG>(*db_);
  if (!count) return tu::Wrap("counting policies", count.error());
  if (*count == 0) return tu::Fail("no policy exists", tu::ErrorKind::NotFound);
  auto all = Find<PolicyCFG>(*db_);
  if (!all) return tu::Wrap("reading policy", all.error());
  for (PolicyCFG& p : *all) TU_TRY_WRAP("reading policy", LoadTree(*db_, p));
  return std::move(*all);
}

// Creates the global configuration with id 1 when the table has no row, and returns true only if
// it did so. An existing row is left untouched, so repeated calls are harmless.
tu::Result<bool> SqliteDBPolicy::EnsureGlobal() {
  auto count = Count<GlobalConfig>(*db_);
  if (!count) return tu::Wrap("error checking for global config", count.error());
  if (*count == 0) {
    GlobalConfig global = NewGlobalConfig();
    global.ID = 1;
    TU_TRY_WRAP("error adding global config", db_->Transaction([&]() -> tu::Status {
      // Time-out rows that the network record created already stay as they are.
      auto sensor = Count(*db_, storage::SensorTimeoutSettings::Desc(), {{"id", uint64_t{1}}});
      if (!sensor) return std::unexpected(sensor.error());
      if (*sensor > 0) global.TimeoutSettings = {};
      auto download = Count(*db_, storage::DownloadTimeoutSettings::Desc(), {{"id", uint64_t{1}}});
      if (!download) return std::unexpected(download.error());
      if (*download > 0) global.DownloadSettings = {};
      // Must come after both counts, since it writes whatever sections are still set in the record
      // at that point.
      return InsertTree(*db_, global);
    }));
    return true;
  }
  return false;
}

// Even a plain read may write: the first call on a new database creates the default row through
// EnsureGlobal before fetching it.
tu::Result<GlobalConfig> SqliteDBPolicy::GetGlobal() {
  if (auto ensured = EnsureGlobal(); !ensured) return std::unexpected(ensured.error());
  auto global = First<GlobalConfig>(*db_, {{"id", uint64_t{1}}});
  if (!global) return tu::Wrap("error reading Global Config from DB", global.error());
  if (!*global)
    return tu::Fail("error reading Global Config from DB: record not found",
                    tu::ErrorKind::NotFound);
  TU_TRY_WRAP("error reading Global Config from DB", LoadTree(*db_, **global));
  return std::move(**global);
}

// Reads the network settings and fills in what is missing on the way: the sensor time-outs
// together with a new network row, then the download time-outs, then the network row alone. Each
// gap is checked separately, so a database that lacks just one part gets only the defaults it
// needs. LoadTree runs last and sees the completed rows.
tu::Result<NetworkConfig> SqliteDBPolicy::GetNetwork(storage::Notices& notices) {
  using storage::DownloadTimeoutSettings;
  using storage::SensorTimeoutSettings;
  auto sensors = Count<SensorTimeoutSettings>(*db_);
  if (!sensors) return tu::Wrap("checking for network config", sensors.error());
  if (*sensors == 0) {
    // The insert below uses the fixed id 1, so an old network row with that id would make it fail.
    auto cleared = Delete(*db_, NetworkConfig::Desc(), {{"id", uint64_t{1}}}, true);
    if (!cleared) return tu::Wrap("clearing existing network config entry", cleared.error());
    storage::AddWarning(notices, "network config missing, updating db with default settings");
    // Both default rows are committed together. With the time-out row alone in place, the sensor
    // count would no longer be zero and this branch would not run again.
    TU_TRY_WRAP("creating network config", db_->Transaction([&]() -> tu::Status {
      TU_TRY(Delete(*db_, SensorTimeoutSettings::Desc(), {{"id", uint64_t{1}}}, true));
      NetworkConfig network;
      network.ID = 1;
      TU_TRY(Insert(*db_, network));
      SensorTimeoutSettings timeouts;
      timeouts.ID = 1;
      TU_TRY(Insert(*db_, timeouts));
      return tu::Ok();
    }));
  }
  auto downloads = Count<DownloadTimeoutSettings>(*db_);
  if (!downloads) return tu::Wrap("checking for network config", downloads.error());
  if (*downloads == 0) {
    auto cleared = Delete(*db_, DownloadTimeoutSettings::Desc(), {{"id", uint64_t{1}}}, true);
    if (!cleared) return tu::Wrap("clearing existing network config entry", cleared.error());
    storage::AddWarning(notices,
                        "download settings config missing, updating db with default settings");
    DownloadTimeoutSettings timeouts;
    timeouts.ID = 1;
    TU_TRY_WRAP("creating network config", Insert(*db_, timeouts));
  }
  auto network = First<NetworkConfig>(*db_, {{"id", uint64_t{1}}});
  if (!network) return tu::Wrap("reading network Config from DB", network.error());
  if (!*network) {
    // The time-out rows exist but the network row does not (a database
    // written by an older release): the time-outs are what matters.
    NetworkConfig fresh;
    fresh.ID = 1;
    TU_TRY_WRAP("creating network config", Insert(*db_, fresh));
    // Fetched again so that the code below works on the stored row, in the same way as when it had
    // existed from the start.
    network = First<NetworkConfig>(*db_, {{"id", uint64_t{1}}});
    if (!network || !*network) return tu::Fail("reading network Config from DB: record not found");
  }
  TU_TRY_WRAP("reading network Config from DB", LoadTree(*db_, **network));
  return std::move(**network);
}

tu::Result<std::vector<storage::PolicyName>> SqliteDBPolicy::List() {
  auto names = Find<storage::PolicyName>(*db_);
  // A failed read looks the same to the caller as a database without policies: both give an empty
  // list, with no error and no notice.
  if (!names) return std::vector<storage::PolicyName>{};
  return std::move(*names);
}

tu::Result<std::vector<Source>> SqliteDBPolicy::ListGlobalCache(std::string_view source_type) {
  auto sources =
      Find<Source>(*db_, {{"global_cache", true}, {"source_type", std::string(source_type)}});
  if (!sources) {
    return tu::Wrap(fmt::format("listing global {} sources", source_type), sources.error());
  }
  return std::move(*sources);
}

namespace {

// Whether any row of R holds a non-empty `field`.
// R is named at the call: a field inherited from a shared base would
// otherwise be taken as the base's.
template <typename R, typename Field>
tu::Result<bool> AnyNonEmpty(Database& db, Field field) {
  // The rows are loaded and tested in memory, ending at the first filled field. A table without
  // rows gives false, and a failed read is passed on as an error.
  auto rows = Find<R>(db);
  if (!rows) return std::unexpected(rows.error());
  for (const R& r : *rows)
    if (!(r.*field).empty()) return true;
  return false;
}

}  // namespace

// Tells whether any of the listed tables holds an encrypted secret, by running one check per
// record type against the database. A record type that gains an encrypted field is only noticed
// once it has an entry in kChecks.
tu::Result<bool> SqliteDBPolicy::HasEncryptedSecrets() {
  using Check = tu::Result<bool> (*)(Database&);
  // Lambdas without captures convert to plain function pointers, which is what allows one constant
  // array of checks over different record types. The database is therefore handed in as an
  // argument.
  static constexpr Check kChecks[] = {
      [](Database& db) { return AnyNonEmpty<Source>(db, &Source::AuthEncPass); },
      [](Database& db) {
        return AnyNonEmpty<storage::RemoteConfFile>(db, &storage::RemoteConfFile::AuthEncPass);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::RemoteGlobalFiles>(db,
                                                       &storage::RemoteGlobalFiles::AuthEncPass);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::SensorCFG>(db, &storage::SensorCFG::EncryptedPass);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::ZarvexCFG>(db, &storage::ZarvexCFG::EncryptedPass);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::STIXTAXIIConfiguration>(
            db, &storage::STIXTAXIIConfiguration::EncryptedPassword);
      },
      // The vendor keys and client secrets given in their encrypted form.
      [](Database& db) {
        return AnyNonEmpty<storage::MandiantThreatIntel>(
            db, &storage::MandiantThreatIntel::EncryptedKeySecret);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::OTXconfig>(db, &storage::OTXconfig::EncryptedAPIKey);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::ISightPartner>(db,
                                                   &storage::ISightPartner::EncryptedPrivateKey);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::SentinelOneConfiguration>(
            db, &storage::SentinelOneConfiguration::EncryptedAPIKey);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::Analyst1SuricataConfiguration>(
            db, &storage::Analyst1SuricataConfiguration::EncryptedClientSecret);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::Analyst1YaraConfiguration>(
            db, &storage::Analyst1YaraConfiguration::EncryptedClientSecret);
      },
      [](Database& db) {
        return AnyNonEmpty<storage::Analyst1IndicatorConfiguration>(
            db, &storage::Analyst1IndicatorConfiguration::EncryptedClientSecret);
      },
  };
  for (Check check : kChecks) {
    auto found = check(*db_);
    // A check that cannot be carried out ends the call with an error, so an unreadable table is
    // not mistaken for one without secrets.
    if (!found) return tu::Wrap("looking for encrypted passwords", found.error());
    if (*found) return true;
  }
  return false;
}

// Deletes sources that no policy links to. With links to sources 1 and 3 and stored sources 1, 2
// and 3, only source 2 goes; several links to one source collapse into one entry of the set. The
// deletions are separate statements, so those done before a failure remain unless the caller has a
// transaction open.
tu::Status SqliteDBPolicy::CleanupSources() {
  auto links = Find<storage::PolicySources>(*db_);
  // Without the list of used sources, or of the sources, a source could be
  // taken for unused: nothing is pruned then.
  if (!links) return tu::Wrap("listing used sources", links.error());
  std::set<uint64_t> used;
  for (const storage::PolicySources& l : *links) used.insert(l.SourceID);
  std::vector<Source> sources;
  // The callback gives Select a fresh element to fill for each row. A later emplace_back may move
  // the vector's storage, so such a pointer is good only until the callback runs again.
  if (auto st =
          Select(*db_, Source::Desc(), {}, [&]() -> void* { return &sources.emplace_back(); });
      !st)
    return tu::Wrap("listing sources", st.error());
  for (const Source& s : sources) {
    if (used.contains(s.ID)) continue;
    auto deleted = Delete(*db_, Source::Desc(), {{"id", s.ID}}, true);
    if (!deleted) return tu::Wrap("deleting unused source", deleted.error());
  }
  return tu::Ok();
}

// Removes a policy in a fixed order: its rows in one transaction, then storage::RemovePolicy, then
// sources left without a user. An error in a later step does not bring the rows back.
tu::Status SqliteDBPolicy::Remove(std::string_view name) {
  TU_TRY_WRAP("removing policy", helpers::CheckPolicyName(name));
  auto found = First<PolicyCFG>(*db_, {{"name", std::string(name)}});
  if (!found) return tu::Wrap("error finding policy", found.error());
  if (!*found) {
    return tu::Failf(tu::ErrorKind::NotFound, "removing policy: policy {} does not exist", name);
  }
  const uint64_t id = (*found)->ID;
  const storage::RecordDesc& desc = PolicyCFG::Desc();
  TU_TRY_WRAP("removing policy", db_->Transaction([&]() -> tu::Status {
    TU_TRY(Delete(*db_, desc, {{"id", id}}, true));
    // Walking the descriptor's fields means that a section added to PolicyCFG is covered here
    // without a change, as long as its field has one of the kinds handled below.
    for (const storage::FieldDesc& f : desc.fields) {
      // The policy_settings row stays for the upgrade of older databases.
      if (f.name == "Settings") continue;
      if (f.kind == storage::FieldKind::HasOne || f.kind == storage::FieldKind::HasMany) {
        TU_TRY(Delete(*db_, f.sub(), {{f.column, id}}, true));
      } else if (f.kind == storage::FieldKind::Many2Many) {
        // Only the join rows are deleted, since other policies may share the records on the far
        // side. Table and column names have to be part of the text because SQL parameters can
        // stand only for values; the id is bound.
        TU_TRY(db_->Exec(
            fmt::format(R"(DELETE FROM "{}" WHERE "{}" = ?)", f.join_table, f.join_owner), {id}));
      }
    }
    auto remote = Delete(*db_, storage::RemoteConfFile::Desc(), {{"policy_id", id}}, true);
    if (!remote) return tu::Wrap("clearing suricata remote conf files", remote.error());
    return tu::Ok();
  }));
  TU_TRY_WRAP("error", storage::RemovePolicy(name));
  // Comes after the commit above, because while the policy's link rows exist its sources still
  // count as used.
  TU_TRY_WRAP("cleaning up sources", CleanupSources());
  return tu::Ok();
}

// Stores only the outcome of each integration's last run, leaving settings and paths in the row
// alone. An entry without a matching row changes nothing and is not reported. Each entry is its
// own statement, so entries before a failing one stay saved unless a surrounding transaction is
// rolled back.
tu::Status SqliteDBPolicy::SaveStates(const PolicyCFG& policy) {
  static const std::vector<std::string> columns = {
      "state_last_run", "state_successful", "state_details", "state_previous_history_setting"};
  for (const storage::IntegrationDetails& entry : policy.Integrations) {
    auto changed = UpdateColumns(*db_, storage::IntegrationDetails::Desc(), &entry, columns,
                                 {{"policy_id", policy.ID}, {"name", entry.Name}});
    if (!changed)
      return tu::Wrap(fmt::format("error saving integration state {}", entry.Name),
                      changed.error());
  }
  return tu::Ok();
}

// Works like SaveStates, but global integrations belong to no policy, so the name alone selects
// the row, and there is no previous-history column to write.
tu::Status SqliteDBPolicy::SaveGlobalStates(const GlobalConfig& global) {
  static const std::vector<std::string> columns = {"state_last_run", "state_successful",
                                                   "state_details"};
  for (const storage::GlobalIntegration& entry : global.Integrations) {
    auto changed = UpdateColumns(*db_, storage::GlobalIntegration::Desc(), &entry, columns,
                                 {{"name", entry.Name}});
    if (!changed)
      return tu::Wrap(fmt::format("error saving integration state {}", entry.Name),
                      changed.error());
  }
  return tu::Ok();
}

tu::Result<storage::ImportResult> SqliteDBPolicy::Import(std::string_view name,
                                                         std::string_view format,
                                                         std::string_view document, bool force,
                                                         storage::Notices& notices,
                                                         storage::ApplyMode mode) {
  // The namespace must be spelled out: inside this class a bare Import would find the member
  // function itself and hide the free function. The same holds for the four forwarding methods
  // below.
  return sqliteStorage::Import(*this, name, format, document, force, notices, mode);
}

tu::Result<bool> SqliteDBPolicy::Update(std::string_view name, std::string_view format,
                                        std::string_view document, storage::Notices& notices,
                                        storage::ApplyMode mode) {
  return sqliteStorage::Update(*this, name, format, document, notices, mode);
}

tu::Status SqliteDBPolicy::UpdateGlobalConf(std::string_view format, std::string_view document,
                                            storage::Notices& notices) {
  return sqliteStorage::UpdateGlobalConf(*this, format, document, notices);
}

tu::Status SqliteDBPolicy::UpdateGlobalSetting(std::string_view setting,
                                               storage::Notices& notices) {
  return sqliteStorage::UpdateGlobalSetting(*this, setting, notices);
}

tu::Status SqliteDBPolicy::Fix(storage::Notices& notices) {
  return sqliteStorage::Fix(*this, notices);
}

}  // namespace sqliteStorage
