/*
 * Keeps the global document on disk, the configuration database and the logger in step.
 * LoadGlobalDocument drives the sequence: it creates the missing directories and files, feeds the
 * document through checkAndUpdateGlobalConfig into the database, and hands back what the database
 * then holds. The creation functions check each file before writing, so repeated runs leave
 * existing ones alone. CheckMasterKey stands apart from that path and needs just the database and
 * the key file. No mutable state is kept here; the database comes in from the caller.
 */
#include "app/global_config.h"

#include <utility>

#include <fmt/format.h>

#include "encryption/encryption.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "storage/document_file.h"
#include "storage/global_settings.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// The text starts right after the opening parenthesis, so the written file has no blank first
// line. Everything up to the closing delimiter, comments and final newline included, goes to disk
// as it stands.
constexpr std::string_view kDefaultGeoIPConf =
    R"conf(# GeoIP.conf: settings for updating the MaxMind GeoIP databases.
# tessarine-update writes it only when it is missing; changes are kept.
#
# The databases are fetched with MaxMind's update protocol. To set up an
# account and create a licence key, follow MaxMind's instructions at
# https://dev.maxmind.com/geoip/updating-databases
#
# Replace the AccountID and LicenseKey values below with the account ID and
# licence key of your own MaxMind account; the placeholders here do not work.
# geoip.account_id and geoip.license_key of the global configuration, when
# set, replace these values.

# Your MaxMind account ID
AccountID 0

# Your MaxMind licence key
LicenseKey ""

# The database editions to download, separated by spaces.
EditionIDs GeoLite2-City

# The settings below are optional. Remove the "#" to use one.

# The directory the databases are written to. The default is
# /var/tessarine-update/files/all/geoip (geoip.database_directory of the
# global configuration, when set, takes precedence). Micro sensors read
# their databases from /usr/share/GeoIP.
# WARNING: a directory given here must exist and be writable by the user
# that tessarine-update runs as.
# DatabaseDirectory /var/tessarine-update/files/all/geoip

# The update server to use. The default is MaxMind's own update server.
# Host updates.maxmind.com

# A proxy host name or address, optionally with a port (1080 when none is
# given), e.g. 127.0.0.1:8888.
# Proxy 127.0.0.1:8888

# The user name and password for the proxy, as user:password.
# ProxyUserPassword username:password

# Whether downloaded files keep the modification time the server gives
# them (1) or get the time of the download (0). The default is 0.
# PreserveFileTimes 0

# The lock file that keeps two updates from running at once. The default is
# .geoipupdate.lock in the database directory.
# LockFile /var/tessarine-update/files/all/geoip/.geoipupdate.lock

# How long failed transfers are retried, as a number followed by a unit
# (s, m or h). The default is 5m (five minutes).
# RetryFor 5m
)conf";

}  // namespace

void ApplyLogSettings(const storage::GlobalConfig& global) {
  helpers::ApplyLogSettings(storage::ToLogSettings(global));
  helpers::CreateColorWords(storage::ToWordColors(global));
}

tu::Result<storage::GlobalConfig> checkAndUpdateGlobalConfig(storage::ManagePolicy& db,
                                                             const fs::path& path,
                                                             const RunContext& ctx) {
  // A path given by the caller wins; the name in ctx.settings matters only when `path` is empty.
  const storage::DocumentFile document(
      path.empty() ? tu::GetPaths().GlobalDir() / ctx.settings.document_file_name : path);
  auto text = document.Read();
  if (!text) return tu::Wrap("reading global config file", text.error());
  storage::Notices notices;
  auto updated = db.UpdateGlobalConf(document.FormatWord(), *text, notices);
  // Logged before the result is checked, so notices gathered by an update that then fails still
  // reach the log.
  storage::LogNotices(notices);
  if (!updated)
    return tu::Wrap("updating global config", updated.error().Wrap(document.Path().string()));
  // Read back from the database rather than parsed from `text`, so callers and the logger work
  // with what was actually stored.
  auto global = db.GetGlobal();
  if (!global) {
    helpers::LogFatal("getting global config:", global.error());
    return tu::Wrap("getting global config", global.error());
  }
  ApplyLogSettings(*global);
  return global;
}

storage::GlobalConfig LoadGlobalDocument(storage::ManagePolicy& db, storage::GlobalConfig global,
                                         const RunContext& base) {
  // Must come before the load: on a fresh installation this writes the very document that is read
  // next. A failure is logged and the load is still tried.
  helpers::LogError("creating missing global items:", CreateMissingGlobalItems(global));
  // `base` may not carry the settings of `global` yet, as at start-up, so the document file name
  // is taken from a context rebuilt here.
  const RunContext ctx = WithGlobal(base, global);
  auto updated = checkAndUpdateGlobalConfig(db, "", ctx);
  if (!updated) {
    helpers::LogError("failed to update global config:", updated.error());
    return global;
  }
  // For example, if a.yaml was loaded and its content names b.json, global/b.json is written from
  // the new configuration unless it already exists.
  if (storage::DocumentFileName(*updated) != ctx.settings.document_file_name)
    helpers::LogError("creating missing global items:", CreateMissingGlobalItems(*updated));
  return std::move(*updated);
}

tu::Status CreateGlobalDirConfig() {
  const tu::Paths& paths = tu::GetPaths();
  const fs::path dirs[] = {
      paths.GlobalSubDir("global-bundle"),
      paths.GlobalSubDir("global-intel"),
      paths.GlobalSubDir("global-input"),
      paths.GlobalSubDir("global-yara"),
      paths.GlobalSubDir("global-suricata"),
      paths.TemplatesDir(),
      paths.ConfigsDir(),
      paths.FilesDir() / "all" / "geoip",
  };
  // Stops at the first failure; directories made before it stay.
  for (const fs::path& dir : dirs) TU_TRY_WRAP("creating directory", helpers::MakeDirs(dir));
  return tu::Ok();
}

tu::Status CreateGlobalConfigs(const storage::GlobalConfig& global) {
  const fs::path global_dir = tu::GetPaths().GlobalDir();
  const fs::path geoip = global_dir / "GeoIP.conf";
  // Unlike a failure to write the document below, a failure here is returned, and the document is
  // then not attempted.
  if (!helpers::FileExists(geoip))
    TU_TRY_WRAP("replace global GeoIP.conf", ReplaceGlobalGeoIPfile(geoip));

  const std::string name = storage::DocumentFileName(global);
  // The name comes from the configuration, so it is checked before being joined to the global
  // directory. A rejected name is logged and still counts as success, which lets the caller carry
  // on.
  if (auto ok = helpers::CheckPathComponent(name, "document file name"); !ok) {
    helpers::LogError("writing file: ", ok.error());
    return tu::Ok();
  }
  const storage::DocumentFile document(global_dir / name);
  // An existing document is the master copy; rewriting it from the database would discard edits
  // not yet loaded.
  if (helpers::FileExists(document.Path())) return tu::Ok();
  // Written in the format the document is read back in, so that a ".json"
  // name does not get YAML that every later load would refuse.
  if (auto st = document.Write(global, storage::YamlStyle::kStore); !st)
    helpers::LogError("writing file: ", st.error());
  return tu::Ok();
}

void CheckMasterKey(storage::ManagePolicy& db) {
  const std::filesystem::path key = tu::GetPaths().MasterKeyFile();
  if (helpers::FileExists(key)) return;
  auto stored = db.HasEncryptedSecrets();
  if (!stored) {
    helpers::LogError("checking the master key:", stored.error());
    return;
  }
  // With no stored secrets a missing key has cost nothing, so neither a key nor an error is
  // produced.
  if (!*stored) return;
  auto created = encryption::EnsureMasterKey();
  if (!created) {
    helpers::LogError(fmt::format("creating the missing master key file {}:", key.string()),
                      created.error());
    return;
  }
  // Reported only when this call generated the key, since a new key cannot decrypt what the old
  // one encrypted.
  if (*created)
    helpers::Error(
        "the master key file {} was missing and has been generated again: the encrypted "
        "passwords stored in the configuration can no longer be read and must be encrypted "
        "again with the encrypt subcommand",
        key.string());
}

tu::Status CreateMissingGlobalItems(const storage::GlobalConfig& global) {
  // Directories go first because the files are written beneath them; a failure here returns before
  // any file is touched.
  TU_TRY_WRAP("creating missing global directories", CreateGlobalDirConfig());
  TU_TRY_WRAP("replacing missing global config files", CreateGlobalConfigs(global));
  return tu::Ok();
}

// The view refers to a constant with static storage, so it stays valid for the whole process.
std::string_view DefaultGeoIPConf() {
  return kDefaultGeoIPConf;
}

// Does not look whether `path` exists; CreateGlobalConfigs makes that check, and a direct call
// replaces the file.
tu::Status ReplaceGlobalGeoIPfile(const fs::path& path) {
  helpers::Warning("missing Global GeoIP config, replacing with default");
  // Under the 007 mask set in main, 0664 becomes 0660.
  TU_TRY_WRAP("error writing new file", helpers::WriteFileAtomic(path, kDefaultGeoIPConf, 0664));
  return tu::Ok();
}

}  // namespace app
