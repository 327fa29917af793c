// The global configuration of a running process: the global document loaded
// into the database, the logger's settings refreshed from the result, and
// the global directories and files created when missing. The other settings
// reach a run through its RunContext (app/run_context.h), built from the
// configuration these functions return.
//
// The global document (global/<document file name>) is the master copy:
// start-up and every run load it into the database, so a value changed in
// the database alone lasts until the next load.
//
// Thread use: checkAndUpdateGlobalConfig and the Create functions run on the
// main thread (start-up and the run cycle).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/run_context.h"
#include "helpers/error.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"

namespace app {

// Applies the logging settings and word colours of `global` to the logger.
void ApplyLogSettings(const storage::GlobalConfig& global);

// Loads the global document at `path` (empty: global/<the document file name
// of ctx.settings>) into the database (UpdateGlobalConf, the format from the
// file's extension), reads the global configuration back, applies its
// logging settings (ApplyLogSettings) and returns it; the caller builds its
// next RunContext from it. On a failure to read or apply the document the
// database and the logger stay as they were. Errors: "reading global config
// file: <cause>", "updating global config: <path>: <cause>", and "getting
// global config: <cause>" (also logged at fatal level).
tu::Result<storage::GlobalConfig> checkAndUpdateGlobalConfig(storage::ManagePolicy& db,
                                                             const std::filesystem::path& path,
                                                             const RunContext& ctx);

// What start-up and every run do with the global configuration `global`
// just read from the database: create the missing global items
// (CreateMissingGlobalItems; failure logged as "creating missing global
// items:"), load the global document (checkAndUpdateGlobalConfig with the
// document file name of `global`; failure logged as "failed to update global
// config:") and, when the loaded document names another document file,
// create the missing items again so that file exists for the next load.
// Returns the configuration to go on with: the loaded one, or `global` when
// the load failed.
storage::GlobalConfig LoadGlobalDocument(storage::ManagePolicy& db, storage::GlobalConfig global,
                                         const RunContext& base);

// Creates the global directories when missing (global/global-bundle,
// global-intel, global-input, global-yara, global-suricata, templates,
// configs, files/all/geoip; set-group-id, 0775 under the mask). The first
// failure stops: "creating directory: <cause>".
tu::Status CreateGlobalDirConfig();

// Writes global/GeoIP.conf with the default text when it is not a file
// ("replace global GeoIP.conf: <cause>"), and the global document from
// `global` when it is not a file: JSON (four-space indentation) for a
// ".json" document file name, YAML (two-space indentation) otherwise. A
// failure to write the document is only logged ("writing file: ").
tu::Status CreateGlobalConfigs(const storage::GlobalConfig& global);

// CreateGlobalDirConfig then CreateGlobalConfigs. Errors: "creating missing
// global directories: <cause>", "replacing missing global config files:
// <cause>".
tu::Status CreateMissingGlobalItems(const storage::GlobalConfig& global);

// Checks the master key before a run uses stored secrets. When the key file
// is missing and the database holds encrypted passwords, it is created again
// and an error says that those passwords can no longer be read and must be
// encrypted again. A missing key with no stored secrets is left to be
// created on first use, as before.
void CheckMasterKey(storage::ManagePolicy& db);

// The default GeoIP.conf (MaxMind's update settings, 2049 bytes).
std::string_view DefaultGeoIPConf();

// Logs the warning "missing Global GeoIP config, replacing with default" and
// writes the default GeoIP.conf to `path` (0664 under the mask). Error:
// "error writing new file: <cause>".
tu::Status ReplaceGlobalGeoIPfile(const std::filesystem::path& path);

}  // namespace app
