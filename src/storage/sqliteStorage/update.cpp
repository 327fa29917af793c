#include "storage/sqliteStorage/update.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/parse.h"
#include "storage/document.h"
#include "storage/field_checks.h"
#include "storage/sqliteStorage/import.h"
#include "storage/sqliteStorage/orm.h"

namespace sqliteStorage {

using storage::GlobalConfig;
using storage::Presence;

namespace {

const Presence& NoKeys() {
  static const Presence none;
  return none;
}

// Rebuilds one list of the global record (rows linked by global_config_id 1).
template <class Item>
tu::Status RebuildGlobalList(Database& db, std::vector<Item>& items,
                             const std::vector<Presence>& present, std::string_view clear_context,
                             std::string_view insert_context) {
  auto cleared = Delete(db, Item::Desc(), {{"global_config_id", uint64_t{1}}}, true);
  if (!cleared) return tu::Wrap(clear_context, cleared.error());
  for (size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    item.ID = 0;
    item.GlobalConfigID = 1;
    if (auto st = Insert(db, item, i < present.size() ? &present[i] : &NoKeys()); !st)
      return tu::Wrap(insert_context, st.error());
  }
  return tu::Ok();
}

// Overwrites row 1 of a time-out table, inserting it when it is missing.
template <class T>
tu::Status WriteTimeouts(Database& db, T& timeouts, const Presence* present) {
  timeouts.ID = 1;
  auto changed = Update(db, timeouts, {{"id", uint64_t{1}}});
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) TU_TRY(Insert(db, timeouts, present));
  return tu::Ok();
}

// ---- Single settings ------------------------------------------------------------

enum class Kind { kBool, kInt, kText };
enum class Table { kGlobal, kSensorTimeouts, kDownloadTimeouts };

struct SettingKey {
  std::vector<std::string_view> names;
  Kind kind;
  Table table;
  std::string_view column;
};

const std::vector<SettingKey>& SettingKeys() {
  static const std::vector<SettingKey> keys = {
      {{"verbose"}, Kind::kBool, Table::kGlobal, "verbose"},
      {{"exp_features"}, Kind::kBool, Table::kGlobal, "exp_features"},
      {{"process_feeds"}, Kind::kBool, Table::kGlobal, "process_feeds"},
      {{"interval_minutes"}, Kind::kInt, Table::kGlobal, "interval_minutes"},
      {{"parallel_push_limit"}, Kind::kInt, Table::kGlobal, "parallel_push_limit"},
      {{"webserver.enable", "webserver_enable", "webserver.enabled", "webserver_enabled"},
       Kind::kBool,
       Table::kGlobal,
       "webserver_enable"},
      {{"webserver.tls", "webserver_tls"}, Kind::kBool, Table::kGlobal, "webserver_tls"},
      {{"webserver.tls_cert", "webserver_tls_cert"},
       Kind::kText,
       Table::kGlobal,
       "webserver_tls_cert"},
      {{"webserver.tls_key", "webserver_tls_key"},
       Kind::kText,
       Table::kGlobal,
       "webserver_tls_key"},
      {{"webserver.port", "webserver_port"}, Kind::kInt, Table::kGlobal, "webserver_port"},
      {{"geoip.enable", "geoip_enable", "geoip.enabled", "geoip_enabled"},
       Kind::kBool,
       Table::kGlobal,
       "geoip_enabled"},
      {{"geoip.interval_hours", "geoip_interval_hours"},
       Kind::kInt,
       Table::kGlobal,
       "geoip_interval_hours"},
      {{"geoip.account_id", "geoip_account_id"}, Kind::kInt, Table::kGlobal, "geoip_account_id"},
      {{"geoip.license_key", "geoip_license_key"},
       Kind::kText,
       Table::kGlobal,
       "geoip_license_key"},
      {{"geoip.database_directory", "geoip_database_directory"},
       Kind::kText,
       Table::kGlobal,
       "geoip_database_directory"},
      {{"auto_update_policies.enable", "auto_update_policies_enable"},
       Kind::kBool,
       Table::kGlobal,
       "auto_update_policies_enable"},
      {{"auto_update_policies.filename", "auto_update_policies_filename"},
       Kind::kText,
       Table::kGlobal,
       "auto_update_policies_filename"},
      {{"sensor_timeout_settings.transport_dialer_seconds",
        "sensor_timeout_settings_transport_dialer_seconds"},
       Kind::kInt,
       Table::kSensorTimeouts,
       "transport_dialer_sec"},
      {{"sensor_timeout_settings.tls_handshake_seconds",
        "sensor_timeout_settings_tls_handshake_seconds"},
       Kind::kInt,
       Table::kSensorTimeouts,
       "tls_handshake_sec"},
      {{"sensor_timeout_settings.idle_conn_seconds", "sensor_timeout_settings_idle_conn_seconds"},
       Kind::kInt,
       Table::kSensorTimeouts,
       "idle_conn_sec"},
      {{"sensor_timeout_settings.expect_continue_seconds",
        "sensor_timeout_settings_expect_continue_seconds"},
       Kind::kInt,
       Table::kSensorTimeouts,
       "expect_continue_sec"},
      {{"sensor_timeout_settings.http_seconds", "sensor_timeout_settings_http_seconds"},
       Kind::kInt,
       Table::kSensorTimeouts,
       "http_sec"},
      {{"sensor_timeout_settings.upload_wait_seconds",
        "sensor_timeout_settings_upload_wait_seconds"},
       Kind::kInt,
       Table::kSensorTimeouts,
       "upload_wait_sec"},
      {{"download_timeout_settings.transport_dialer_seconds",
        "download_timeout_settings_transport_dialer_seconds"},
       Kind::kInt,
       Table::kDownloadTimeouts,
       "transport_dialer_sec"},
      {{"download_timeout_settings.tls_handshake_seconds",
        "download_timeout_settings_tls_handshake_seconds"},
       Kind::kInt,
       Table::kDownloadTimeouts,
       "tls_handshake_sec"},
      {{"download_timeout_settings.idle_conn_seconds",
        "download_timeout_settings_idle_conn_seconds"},
       Kind::kInt,
       Table::kDownloadTimeouts,
       "idle_conn_sec"},
      {{"download_timeout_settings.expect_continue_seconds",
        "download_timeout_settings_expect_continue_seconds"},
       Kind::kInt,
       Table::kDownloadTimeouts,
       "expect_continue_sec"},
      {{"download_timeout_settings.http_seconds", "download_timeout_settings_http_seconds"},
       Kind::kInt,
       Table::kDownloadTimeouts,
       "http_sec"},
  };
  return keys;
}

const SettingKey* FindSettingKey(std::string_view name) {
  for (const SettingKey& k : SettingKeys())
    for (std::string_view n : k.names)
      if (n == name) return &k;
  return nullptr;
}

using helpers::ParseBool;
using helpers::ParseInt;

}  // namespace

tu::Status UpdateGlobalConf(SqliteDBPolicy& db, std::string_view format,
                            std::string_view document) {
  if (AnyLineStartsWith(document, "integrations:")) {
    helpers::Error("\n  {} invalid configuration", IntegrationsTableWarning());
    return tu::Fail("integrations table should not be configured directly",
                    tu::ErrorKind::InvalidInput);
  }
  auto count = Count<GlobalConfig>(db.DB());
  if (!count) return tu::Wrap("checking for global config", count.error());
  if (*count == 0) {
    // GetGlobal creates the first global record (and logs that it does).
    if (auto created = db.GetGlobal(); !created)
      return tu::Wrap("adding global config", created.error());
  }
  auto stored = db.GetGlobal();
  if (!stored) return tu::Wrap("checking for global config", stored.error());

  // The document is read over the stored configuration, so that whatever it
  // leaves out keeps its stored value.
  GlobalConfig global = std::move(*stored);
  Presence present;
  if (auto st = storage::FromDocument(format, document, global, &present); !st) {
    const char* kind = storage::IsJsonFormat(format) ? "JSON" : "YAML";
    return tu::Wrap(fmt::format("unmarshal {} policy config", kind), st.error());
  }
  global.ID = 1;
  if (auto st = storage::CheckControlCharacters(global); !st)
    return tu::Wrap("updating Global configuration", st.error());
  const std::string& file_name = global.AutoUpdatePolicies.Filename;
  if (file_name.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    if (auto st = helpers::CheckPathComponent(file_name, "auto_update_policies.filename"); !st)
      return tu::Wrap("updating Global configuration", st.error());
  }

  Database& sql = db.DB();
  TU_TRY_WRAP("updating Global configuration", sql.Transaction([&]() -> tu::Status {
    auto changed = Update(sql, global, {{"id", uint64_t{1}}});
    if (!changed) return tu::Wrap("updating the global config", changed.error());

    struct IntegrationChange {
      std::string name;
      bool enabled;
      int64_t interval_hours;
    };
    const std::vector<IntegrationChange> changes = {
        {"Maxmind", global.GeoIP.Enabled, global.GeoIP.IntervalHours}};

    if (const auto* items = present.List("WordColors"))
      TU_TRY(RebuildGlobalList(sql, global.WordColors, *items, "clearing existing word colors",
                               "updating word colors"));
    if (const auto* items = present.List("RemoteConfFiles"))
      TU_TRY(RebuildGlobalList(sql, global.RemoteConfFiles, *items,
                               "clearing existing remote files", "updating remote file"));

    for (const IntegrationChange& c : changes) {
      auto done = UpdateValues(sql, storage::GlobalIntegration::Desc(),
                               {{"enabled", c.enabled}, {"interval_hours", c.interval_hours}},
                               {{"name", c.name}});
      if (!done) return tu::Wrap("error updating global integration", done.error());
    }

    if (const Presence* keys = present.Section("TimeoutSettings"))
      TU_TRY_WRAP("updating the global config", WriteTimeouts(sql, global.TimeoutSettings, keys));
    if (const Presence* keys = present.Section("DownloadSettings"))
      TU_TRY_WRAP("updating the global config", WriteTimeouts(sql, global.DownloadSettings, keys));
    return tu::Ok();
  }));
  return tu::Ok();
}

tu::Status UpdateGlobalSetting(SqliteDBPolicy& db, std::string_view setting) {
  const size_t eq = setting.find('=');
  const std::string_view key = setting.substr(0, eq);
  const SettingKey* k = FindSettingKey(key);
  if (k == nullptr) {
    helpers::LogError(fmt::format("Global config setting \"{}\" does not exists", key),
                      tu::Error("invalid option"));
    return tu::Ok();
  }
  if (eq == std::string_view::npos) {
    helpers::LogError(fmt::format("Global config setting \"{}\" has no value:", key),
                      tu::Error("expected setting=value"));
    return tu::Ok();
  }
  const std::string_view text = setting.substr(eq + 1);

  storage::Value value;
  switch (k->kind) {
    case Kind::kBool: {
      auto b = ParseBool(text);
      if (!b) {
        helpers::LogError(fmt::format("cannot convert \"{}\" to true/false", text), b.error());
        return tu::Ok();
      }
      value = *b;
      break;
    }
    case Kind::kInt: {
      auto n = ParseInt(text);
      if (!n) {
        helpers::LogError(fmt::format("cannot convert \"{}\" to a number", text), n.error());
        return tu::Ok();
      }
      value = *n;
      break;
    }
    case Kind::kText:
      value = std::string(text);
      break;
  }
  if (k->column == "auto_update_policies_filename" &&
      text.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
    // The document file name becomes a file name in every policy's folder.
    if (auto st = helpers::CheckPathComponent(text, "auto_update_policies.filename"); !st) {
      helpers::LogError(fmt::format("Global config setting \"{}\":", key), st.error());
      return tu::Ok();
    }
  }

  // Row 1 exists before it is written (a database that never read its global
  // configuration has none yet).
  if (k->table == Table::kGlobal) {
    if (auto g = db.GetGlobal(); !g) return tu::Wrap("error updating global config", g.error());
  } else if (auto n = db.GetNetwork(); !n) {
    return tu::Wrap("error updating network config", n.error());
  }
  const Where row1 = {{"id", uint64_t{1}}};
  const Where set = {{std::string(k->column), value}};
  switch (k->table) {
    case Table::kGlobal: {
      auto done = UpdateValues(db.DB(), GlobalConfig::Desc(), set, row1);
      if (!done) return tu::Wrap("error updating global config", done.error());
      break;
    }
    case Table::kSensorTimeouts: {
      auto done = UpdateValues(db.DB(), storage::SensorTimeoutSettings::Desc(), set, row1);
      if (!done) return tu::Wrap("error updating network config", done.error());
      break;
    }
    case Table::kDownloadTimeouts: {
      auto done = UpdateValues(db.DB(), storage::DownloadTimeoutSettings::Desc(), set, row1);
      if (!done) return tu::Wrap("error updating network config", done.error());
      break;
    }
  }
  return tu::Ok();
}

}  // namespace sqliteStorage
