/*
 * Changes the stored global configuration, either from a whole document or from one key=value
 * text. The document path loads the stored record, parses the document over it, checks the result
 * and then writes the record, its lists, the integration row and the time-out rows in one
 * transaction; the Presence filled by the parser decides which lists and time-out sections are
 * touched. The single-setting path builds no record: it finds the key in a list derived from the
 * descriptors, converts the text by the field's kind and updates one column. Both paths address
 * the row with id 1 and see to it that the row exists before they write.
 */
#include "storage/sqliteStorage/update.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helpers/files.h"
#include "helpers/parse.h"
#include "storage/document.h"
#include "storage/field_checks.h"
#include "storage/sqliteStorage/import.h"
#include "storage/sqliteStorage/orm.h"

namespace sqliteStorage {

using storage::GlobalConfig;
using storage::Presence;

namespace {

// Stands in for a list item without a Presence of its own. It is static because RebuildGlobalList
// passes its address on to Insert.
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
    // An item may still carry the ID of a row that was just deleted, so the ID is reset and the
    // link to the global record set again, whatever the item held.
    item.ID = 0;
    item.GlobalConfigID = 1;
    // present runs parallel to items by index and may be shorter. With 3 items and 2 entries,
    // items 0 and 1 pass their own Presence and item 2 passes the empty one.
    if (auto st = Insert(db, item, i < present.size() ? &present[i] : &NoKeys()); !st)
      return tu::Wrap(insert_context, st.error());
  }
  return tu::Ok();
}

// Overwrites row 1 of a time-out table, inserting it when it is missing.
template <class T>
tu::Status WriteTimeouts(Database& db, T& timeouts, const Presence* present) {
  // The insert below must create the row under the same id that the update looks for, hence the
  // fixed ID.
  timeouts.ID = 1;
  auto changed = Update(db, timeouts, {{"id", uint64_t{1}}});
  if (!changed) return std::unexpected(changed.error());
  // Zero changed rows is read as a missing row 1. Only the insert is given the Presence.
  if (*changed == 0) TU_TRY(Insert(db, timeouts, present));
  return tu::Ok();
}

// ---- Single settings ------------------------------------------------------------

// One key of `update -global-setting`, derived from the global record's
// descriptors: the global record's own keys ("verbose"), the keys of its
// embedded sections as "section.key" and "section_key", and the time-out
// sections' keys the same way. An "enable" key is also known as "enabled"
// and the other way round. Logging settings are set through the document.
struct SettingKey {
  // Every spelling that finds this setting; FindSettingKey compares them exactly, case included.
  std::vector<std::string> names;
  const storage::RecordDesc* table;  // the table the column is in
  // Borrowed from the descriptors, as table is, so both must stay valid as long as the static list
  // in SettingKeys.
  const storage::FieldDesc* field;
  std::string column;
  bool global;  // row 1 of global_config, else of a time-out table
};

// Adds one entry per column, with each spelling joined to the section by "." and by "_". The key
// "enabled" in section "geoip" gives geoip.enable, geoip_enable, geoip.enabled and geoip_enabled,
// all leading to the same column.
void AddSectionKeys(std::vector<SettingKey>& keys, const std::string& section,
                    const storage::RecordDesc& table, const storage::ColumnDesc& c, bool global) {
  const std::string& key = c.field->key;
  std::vector<std::string> spellings = {key};
  if (key == "enable") spellings.push_back("enabled");
  if (key == "enabled") spellings.insert(spellings.begin(), "enable");
  SettingKey k{{}, &table, c.field, c.name, global};
  for (const std::string& sp : spellings) {
    k.names.push_back(section + "." + sp);
    k.names.push_back(section + "_" + sp);
  }
  keys.push_back(std::move(k));
}

// The list is built on the first call and not changed afterwards, so the pointers that
// FindSettingKey returns into it stay valid.
const std::vector<SettingKey>& SettingKeys() {
  static const std::vector<SettingKey> keys = [] {
    std::vector<SettingKey> out;
    const storage::RecordDesc& g = GlobalConfig::Desc();
    for (const storage::ColumnDesc& c : g.columns) {
      // A column without a document key has no name to be set by, so it gets no entry.
      if (c.field->key.empty()) continue;
      if (c.embedded_path.empty()) {
        out.push_back({{c.field->key}, &g, c.field, c.name, true});
      } else if (c.embedded_path.size() == 1 && c.embedded_path[0]->name != "Logging") {
        // Only sections embedded exactly one level deep come here; a column nested deeper gets no
        // entry and its setting is reported as unknown.
        AddSectionKeys(out, c.embedded_path[0]->key, g, c, true);
      }
    }
    // These sections have tables of their own. Passing false for global makes UpdateGlobalSetting
    // prepare their row through GetNetwork instead of GetGlobal.
    for (const storage::FieldDesc& f : g.fields) {
      if (f.kind != storage::FieldKind::HasOne) continue;
      const storage::RecordDesc& t = f.sub();
      for (const storage::ColumnDesc& c : t.columns)
        if (!c.field->key.empty()) AddSectionKeys(out, f.key, t, c, false);
    }
    return out;
  }();
  return keys;
}

// The first match wins. Should a spelling occur twice, the global record's own entry hides the one
// of a time-out section, because it was added earlier.
const SettingKey* FindSettingKey(std::string_view name) {
  for (const SettingKey& k : SettingKeys())
    for (std::string_view n : k.names)
      if (n == name) return &k;
  return nullptr;
}

using helpers::ParseBool;
using helpers::ParseInt;

}  // namespace

tu::Status UpdateGlobalConf(SqliteDBPolicy& db, std::string_view format, std::string_view document,
                            storage::Notices& notices) {
  if (AnyLineStartsWith(document, "integrations:")) {
    storage::AddError(notices, fmt::format("\n  {}", IntegrationsTableWarning()),
                      tu::Error("invalid configuration"));
    return tu::Fail("integrations table should not be configured directly",
                    tu::ErrorKind::InvalidInput);
  }
  // An empty table has no record to lay the document over. EnsureGlobal reports whether it really
  // created one, and only then is the notice given.
  auto count = Count<GlobalConfig>(db.DB());
  if (!count) return tu::Wrap("checking for global config", count.error());
  if (*count == 0) {
    auto created = db.EnsureGlobal();
    if (!created) return tu::Wrap("adding global config", created.error());
    if (*created) storage::AddInfo(notices, "Creating default Global Config");
  }
  auto stored = db.GetGlobal();
  if (!stored) return tu::Wrap("checking for global config", stored.error());

  // The document is read over the stored configuration, so that whatever it
  // leaves out keeps its stored value.
  GlobalConfig global = std::move(*stored);
  // Records which keys the document held. The merged record cannot tell, since a list left out and
  // a list repeated unchanged look the same in it.
  Presence present;
  if (auto st = storage::FromDocument(format, document, global, &present); !st) {
    const char* kind = storage::IsJsonFormat(format) ? "JSON" : "YAML";
    return tu::Wrap(fmt::format("unmarshal {} policy config", kind), st.error());
  }
  // Ties the record to the row updated below, whatever the parsing left in the field.
  global.ID = 1;
  if (auto st = storage::CheckControlCharacters(global); !st)
    return tu::Wrap("updating Global configuration", st.error());
  const std::string& file_name = global.AutoUpdatePolicies.Filename;
  // A name that is empty or only white space skips the path check.
  if (file_name.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    if (auto st = helpers::CheckPathComponent(file_name, "auto_update_policies.filename"); !st)
      return tu::Wrap("updating Global configuration", st.error());
  }

  Database& sql = db.DB();
  // A step that fails returns its error from the lambda and ends the transaction, so a list cannot
  // stay cleared without its new rows.
  TU_TRY_WRAP("updating Global configuration", sql.Transaction([&]() -> tu::Status {
    auto changed = Update(sql, global, {{"id", uint64_t{1}}});
    if (!changed) return tu::Wrap("updating the global config", changed.error());

    struct IntegrationChange {
      std::string name;
      bool enabled;
      int64_t interval_hours;
    };
    // Taken from the merged record, so a document without these keys writes the stored values
    // again.
    const std::vector<IntegrationChange> changes = {
        {"Maxmind", global.GeoIP.Enabled, global.GeoIP.IntervalHours}};

    // List gives null for a key the document lacks, which keeps the rows. An empty list is not
    // null: the rows are deleted and none inserted.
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

// A mistake in the input becomes a notice and still returns Ok, so a caller must look at the
// notices to learn whether the value was stored.
tu::Status UpdateGlobalSetting(SqliteDBPolicy& db, std::string_view setting,
                               storage::Notices& notices) {
  // "webserver.port=8080" splits into key "webserver.port" and text "8080". Without "=", substr
  // takes the whole text as the key, so an unknown key is reported before a missing value. Nothing
  // is trimmed: a space before "=" belongs to the key.
  const size_t eq = setting.find('=');
  const std::string_view key = setting.substr(0, eq);
  const SettingKey* k = FindSettingKey(key);
  if (k == nullptr) {
    storage::AddError(notices, fmt::format("Global config setting \"{}\" does not exists", key),
                      tu::Error("invalid option", tu::ErrorKind::InvalidInput));
    return tu::Ok();
  }
  if (eq == std::string_view::npos) {
    storage::AddError(notices, fmt::format("Global config setting \"{}\" has no value:", key),
                      tu::Error("expected setting=value", tu::ErrorKind::InvalidInput));
    return tu::Ok();
  }
  const std::string_view text = setting.substr(eq + 1);

  storage::Value value;
  switch (k->field->kind) {
    case storage::FieldKind::Bool: {
      auto b = ParseBool(text);
      if (!b) {
        storage::AddError(notices, fmt::format("cannot convert \"{}\" to true/false", text),
                          b.error());
        return tu::Ok();
      }
      value = *b;
      break;
    }
    case storage::FieldKind::Int: {
      auto n = ParseInt(text);
      if (!n) {
        storage::AddError(notices, fmt::format("cannot convert \"{}\" to a number", text),
                          n.error());
        return tu::Ok();
      }
      // Signed input converts without error, so the range is checked here: "-5" is refused for a
      // flagged field and kept for others.
      if (*n < 0 && k->field->Has(storage::kNonNegative)) {
        storage::AddError(notices, fmt::format("Global config setting \"{}\" refused:", key),
                          tu::Error(fmt::format("{} is negative, expected 0 or more", *n),
                                    tu::ErrorKind::InvalidInput));
        return tu::Ok();
      }
      value = *n;
      break;
    }
    default:
      // Other kinds take the text as it stands; "key=" gives an empty string.
      value = std::string(text);
      break;
  }
  // Testing the column instead of the key covers both the "." and the "_" spelling.
  if (k->column == "auto_update_policies_filename" &&
      text.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
    // The document file name becomes a file name in every policy's folder.
    if (auto st = helpers::CheckPathComponent(text, "auto_update_policies.filename"); !st) {
      storage::AddError(notices, fmt::format("Global config setting \"{}\":", key), st.error());
      return tu::Ok();
    }
  }

  // Row 1 exists before it is written (a database that never read its global
  // configuration has none yet).
  const char* context =
      k->global ? "error updating global config" : "error updating network config";
  // Only the success of these reads matters here; the records they return are not used.
  if (k->global) {
    if (auto g = db.GetGlobal(); !g) return tu::Wrap(context, g.error());
  } else if (auto n = db.GetNetwork(notices); !n) {
    return tu::Wrap(context, n.error());
  }
  // Writing a single column leaves the row's other settings alone, with no need to write back
  // values read earlier.
  auto done = UpdateValues(db.DB(), *k->table, {{k->column, value}}, {{"id", uint64_t{1}}});
  if (!done) return tu::Wrap(context, done.error());
  return tu::Ok();
}

}  // namespace sqliteStorage
