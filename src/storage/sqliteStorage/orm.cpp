/*
 * Turns record descriptors into SQLite statements and moves values between records and rows.
 * Column order in the descriptor ties it together: the same list builds the SQL text, the
 * parameter list and the positions read back from a result row. Parameters are bound by position,
 * so helpers that add SQL text also append to a shared parameter vector, and the two must grow in
 * step. The tree functions walk a record's associations recursively, writing a parent before its
 * children because the children store its key. No transaction is opened here, so a caller that
 * needs several statements to succeed or fail together must open one.
 */
#include "storage/sqliteStorage/orm.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include <fmt/format.h>

namespace sqliteStorage {

using storage::ColumnDesc;
using storage::FieldDesc;
using storage::FieldKind;
using storage::RecordDesc;
using storage::Value;

namespace {

// Double quotes make SQLite take the name as an identifier even when it is also a keyword.
std::string Q(std::string_view name) {
  return fmt::format("\"{}\"", name);
}

// The type names matter in CreateTable: SQLite accepts AUTOINCREMENT only on a column declared
// exactly INTEGER (in any case), which Int and UInt give. Kinds without a case of their own are
// stored as text.
const char* SqlType(FieldKind k) {
  switch (k) {
    case FieldKind::Bool:
      return "numeric";
    case FieldKind::Int:
    case FieldKind::UInt:
      return "integer";
    case FieldKind::Time:
    case FieldKind::NullTime:
      return "datetime";
    default:
      return "text";
  }
}

// Now, at the precision the database keeps, so records match their rows.
storage::Time Now() {
  // Rounds down, never up: a clock reading ending in .1234567 s becomes .123456 s.
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Null means the table has no soft delete; WhereClause then adds no hidden condition and Delete
// removes rows for real.
const ColumnDesc* DeletedAtColumn(const RecordDesc& d) {
  for (const ColumnDesc& c : d.columns)
    if (c.field->Has(storage::kDeletedAt)) return &c;
  return nullptr;
}

const ColumnDesc* UpdatedAtColumn(const RecordDesc& d) {
  for (const ColumnDesc& c : d.columns)
    if (c.field->Has(storage::kUpdatedAt)) return &c;
  return nullptr;
}

// " WHERE a = ? AND b IS NULL [AND deleted_at IS NULL]" and its parameters.
std::string WhereClause(const RecordDesc& d, const Where& where, std::vector<Value>& params,
                        std::string_view alias = "") {
  // Appends to `params` without clearing it, so a statement with earlier placeholders must have
  // pushed their values first. For {policy_id = 7, name = null} on a table with a deleted_at
  // column the result is WHERE "policy_id" = ? AND "name" IS NULL AND "deleted_at" IS NULL, with 7
  // as the one value added.
  std::vector<std::string> parts;
  const std::string prefix = alias.empty() ? "" : std::string(alias) + ".";
  for (const Cond& c : where) {
    // In SQL a comparison with NULL is never true, so a null condition needs IS NULL and takes no
    // parameter.
    if (std::holds_alternative<std::monostate>(c.value)) {
      parts.push_back(prefix + Q(c.column) + " IS NULL");
    } else {
      parts.push_back(prefix + Q(c.column) + " = ?");
      params.push_back(c.value);
    }
  }
  if (const ColumnDesc* del = DeletedAtColumn(d))
    parts.push_back(prefix + Q(del->name) + " IS NULL");
  // With no conditions and no soft-delete column the statement covers the whole table, which for
  // an update means all its rows.
  if (parts.empty()) return "";
  std::string out = " WHERE ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " AND " : "") + parts[i];
  return out;
}

std::string ColumnList(const RecordDesc& d, std::string_view alias = "") {
  std::string out;
  for (size_t i = 0; i < d.columns.size(); ++i) {
    if (i) out += ", ";
    if (!alias.empty()) out += std::string(alias) + ".";
    out += Q(d.columns[i].name);
  }
  return out;
}

// The statement must select exactly the descriptor's columns in descriptor order, as ColumnList
// writes them, since result column i is stored into d.columns[i].
tu::Status ReadRows(Database& db, const RecordDesc& d, const std::string& sql,
                    const std::vector<Value>& params, const std::function<void*()>& next) {
  auto stmt = db.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  TU_TRY(stmt->BindAll(params));
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return tu::Ok();
    // `next` runs only once a row has been fetched, so callers can treat the call itself as proof
    // that a row exists. A null return ends the read successfully and drops the current row.
    void* place = next();
    if (place == nullptr) return tu::Ok();
    for (size_t i = 0; i < d.columns.size(); ++i) {
      const ColumnDesc& c = d.columns[i];
      storage::SetValue(*c.field, c.Member(place), stmt->Read(static_cast<int>(i), c.field->kind));
    }
  }
}

// Sets the column named `column` of a record to `key`.
void SetColumn(const RecordDesc& d, void* record, std::string_view column, uint64_t key) {
  if (const ColumnDesc* c = d.Column(column)) storage::SetValue(*c->field, c->Member(record), key);
}

}  // namespace

// Returns 0 both for a record without a single primary key and for a key that is not an integer,
// so 0 cannot be told apart from a key not yet assigned.
uint64_t PrimaryKeyOf(const RecordDesc& d, const void* record) {
  if (d.primary == nullptr) return 0;
  Value v = storage::GetValue(*d.primary->field, d.primary->Member(record));
  if (auto* u = std::get_if<uint64_t>(&v)) return *u;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<uint64_t>(*i);
  return 0;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What the database holds already: tables with their columns, and indexes,
// read in two statements (names compared without case, as SQLite does).
struct Existing {
  std::map<std::string, std::set<std::string>> columns;  // table -> columns
  std::set<std::string> indexes;
};

// Gives a snapshot: tables and indexes created later in the same migration do not appear in it.
tu::Result<Existing> ReadExisting(Database& db) {
  Existing e;
  {
    auto stmt = db.Prepare(
        "SELECT m.name, p.name FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS p "
        "WHERE m.type = 'table'");
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      e.columns[Lower(stmt->Text(0))].insert(Lower(stmt->Text(1)));
    }
  }
  auto stmt = db.Prepare("SELECT name FROM sqlite_master WHERE type = 'index'");
  if (!stmt) return std::unexpected(stmt.error());
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    e.indexes.insert(Lower(stmt->Text(0)));
  }
  return e;
}

tu::Status CreateTable(Database& db, const RecordDesc& d) {
  std::vector<std::string> defs;
  std::vector<std::string> keys;
  for (const ColumnDesc& c : d.columns) {
    std::string def = Q(c.name) + " " + SqlType(c.field->kind);
    // An auto-increment key must be declared on the column itself, and a table may have only one
    // primary key, so such a column stays out of `keys`. Other key columns are gathered into one
    // table constraint: keys a and b give PRIMARY KEY ("a","b").
    if (c.field->Has(storage::kAutoIncrement))
      def += " PRIMARY KEY AUTOINCREMENT";
    else if (c.field->Has(storage::kPrimaryKey))
      keys.push_back(Q(c.name));
    if (c.field->Has(storage::kNotNull)) def += " NOT NULL";
    defs.push_back(std::move(def));
  }
  if (!keys.empty()) {
    std::string pk = "PRIMARY KEY (";
    for (size_t i = 0; i < keys.size(); ++i) pk += (i ? "," : "") + keys[i];
    defs.push_back(pk + ")");
  }
  std::string create = "CREATE TABLE IF NOT EXISTS " + Q(d.table) + " (";
  for (size_t i = 0; i < defs.size(); ++i) create += (i ? ", " : "") + defs[i];
  return db.Exec(create + ")");
}

// Compares one descriptor with the snapshot. Names are lowered on both sides, so a table stored as
// "Integrations" matches a descriptor that spells it "integrations".
tu::Status MigrateOne(Database& db, const RecordDesc& d, const Existing& existing) {
  auto table = existing.columns.find(Lower(d.table));
  if (table == existing.columns.end()) {
    TU_TRY(CreateTable(db, d));
  } else {
    // Add the columns an older database lacks.
    for (const ColumnDesc& c : d.columns) {
      if (table->second.contains(Lower(c.name))) continue;
      std::string def = Q(c.name) + " " + SqlType(c.field->kind);
      // SQLite refuses to add a NOT NULL column without a non-null default, because existing rows
      // need a value. CreateTable needs no such default, since a new table has no rows.
      if (c.field->Has(storage::kNotNull)) def += " NOT NULL DEFAULT ''";
      TU_TRY(db.Exec("ALTER TABLE " + Q(d.table) + " ADD COLUMN " + def));
    }
  }
  // Indexes come after the columns because an index may cover a column that was only just added.
  // Creating a unique index fails if existing rows hold duplicates, and that error ends the
  // migration.
  for (const storage::IndexDesc& idx : d.indexes) {
    if (existing.indexes.contains(Lower(idx.name))) continue;
    std::string cols;
    for (size_t i = 0; i < idx.columns.size(); ++i) {
      if (i > 0) cols += ',';
      cols += Q(idx.columns[i]);
    }
    TU_TRY(db.Exec(fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} ({})",
                               idx.unique ? "UNIQUE " : "", Q(idx.name), Q(d.table), cols)));
  }
  return tu::Ok();
}

}  // namespace

// Stops at the first failing table. Changes made to earlier tables remain unless the caller
// wrapped the call in a transaction.
tu::Status Migrate(Database& db, const std::vector<const RecordDesc*>& tables) {
  auto existing = ReadExisting(db);
  if (!existing) return std::unexpected(existing.error());
  for (const RecordDesc* d : tables) TU_TRY(MigrateOne(db, *d, *existing));
  return tu::Ok();
}

tu::Status Migrate(Database& db, const RecordDesc& d) {
  return Migrate(db, {&d});
}

tu::Status Insert(Database& db, const RecordDesc& d, void* record,
                  const storage::Presence* present) {
  // Defaults must be filled in before the loop below reads the values, so that row and record
  // agree.
  storage::ApplyDefaults(d, record, present);
  // Taken once, so a new row with no creation time of its own gets identical created_at and
  // updated_at values.
  const storage::Time now = Now();
  std::string cols, marks;
  std::vector<Value> params;
  const ColumnDesc* auto_key = nullptr;
  for (const ColumnDesc& c : d.columns) {
    void* m = c.Member(record);
    // The update time is overwritten unconditionally, while a creation time already in the record
    // is kept, so a copied record retains its original one.
    if (c.field->Has(storage::kCreatedAt | storage::kUpdatedAt)) {
      if (c.field->Has(storage::kUpdatedAt) || storage::IsZeroValue(*c.field, m))
        storage::SetValue(*c.field, m, now);
    }
    if (c.field->Has(storage::kAutoIncrement)) {
      auto_key = &c;
      // Leaving the column out makes SQLite assign the key. A non-zero key is inserted as given.
      if (storage::IsZeroValue(*c.field, m)) continue;
    }
    // Tests the parameters rather than a column index, because a skipped auto-increment column
    // adds nothing and would otherwise leave a leading comma.
    if (!params.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += Q(c.name);
    marks += "?";
    params.push_back(storage::GetValue(*c.field, m));
  }
  TU_TRY(db.Exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", Q(d.table), cols, marks), params));
  // An integer primary key is an alias of the rowid in SQLite, so the last inserted rowid is the
  // new key. InsertTree relies on this write-back to link the children.
  if (auto_key != nullptr && storage::IsZeroValue(*auto_key->field, auto_key->Member(record)))
    storage::SetValue(*auto_key->field, auto_key->Member(record),
                      static_cast<uint64_t>(db.LastInsertRowid()));
  return tu::Ok();
}

namespace {
// Shared end of the three update functions. `params` arrives holding the SET values in the order
// of `set`; the update time is added next and the condition values last, matching the placeholders
// from left to right.
tu::Result<int> RunUpdate(Database& db, const RecordDesc& d, std::string set,
                          std::vector<Value> params, const Where& where) {
  if (const ColumnDesc* upd = UpdatedAtColumn(d)) {
    set += (set.empty() ? "" : ", ") + Q(upd->name) + " = ?";
    params.push_back(Now());
  }
  // Reached only with nothing to set and no updated_at column. With that column, an empty set
  // still refreshes the time of the matching rows.
  if (set.empty()) return 0;
  std::string sql = "UPDATE " + Q(d.table) + " SET " + set + WhereClause(d, where, params);
  TU_TRY(db.Exec(sql, params));
  return db.Changes();
}
}  // namespace

tu::Result<int> Update(Database& db, const RecordDesc& d, const void* record, const Where& where) {
  std::string set;
  std::vector<Value> params;
  for (const ColumnDesc& c : d.columns) {
    if (c.field->Has(storage::kPrimaryKey | storage::kCreatedAt | storage::kUpdatedAt |
                     storage::kDeletedAt))
      continue;
    // The matching rows already hold the condition's value in this column, so writing the record's
    // value could only move a row away from the key it was found by, for example to another
    // policy_id.
    bool in_where =
        std::any_of(where.begin(), where.end(), [&](const Cond& w) { return w.column == c.name; });
    if (in_where) continue;
    set += (set.empty() ? "" : ", ") + Q(c.name) + " = ?";
    params.push_back(storage::GetValue(*c.field, c.Member(record)));
  }
  return RunUpdate(db, d, std::move(set), std::move(params), where);
}

tu::Result<int> UpdateColumns(Database& db, const RecordDesc& d, const void* record,
                              const std::vector<std::string>& columns, const Where& where) {
  std::string set;
  std::vector<Value> params;
  for (const std::string& name : columns) {
    const ColumnDesc* c = d.Column(name);
    // An unknown name fails before any SQL runs, so no column is written.
    if (c == nullptr) return tu::Failf("table {} has no column {}", d.table, name);
    set += (set.empty() ? "" : ", ") + Q(c->name) + " = ?";
    params.push_back(storage::GetValue(*c->field, c->Member(record)));
  }
  return RunUpdate(db, d, std::move(set), std::move(params), where);
}

tu::Result<int> UpdateValues(Database& db, const RecordDesc& d, const Where& values,
                             const Where& where) {
  std::string set;
  std::vector<Value> params;
  for (const Cond& v : values) {
    if (d.Column(v.column) == nullptr)
      return tu::Failf("table {} has no column {}", d.table, v.column);
    set += (set.empty() ? "" : ", ") + Q(v.column) + " = ?";
    params.push_back(v.value);
  }
  return RunUpdate(db, d, std::move(set), std::move(params), where);
}

tu::Status Select(Database& db, const RecordDesc& d, const Where& where,
                  const std::function<void*()>& next) {
  std::vector<Value> params;
  // Rowid order gives lists a stable order between reads; without it SQLite may return rows in
  // whatever order the chosen index yields.
  std::string sql = "SELECT " + ColumnList(d) + " FROM " + Q(d.table) +
                    WhereClause(d, where, params) + " ORDER BY rowid";
  return ReadRows(db, d, sql, params, next);
}

tu::Result<int64_t> Count(Database& db, const RecordDesc& d, const Where& where) {
  std::vector<Value> params;
  // Rows deleted softly are not counted, because WhereClause hides them.
  std::string sql = "SELECT count(*) FROM " + Q(d.table) + WhereClause(d, where, params);
  auto stmt = db.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  TU_TRY(stmt->BindAll(params));
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->Int(0) : 0;
}

tu::Result<int> Delete(Database& db, const RecordDesc& d, const Where& where, bool hard) {
  std::vector<Value> params;
  const ColumnDesc* del = DeletedAtColumn(d);
  std::string sql;
  if (del != nullptr && !hard) {
    // The deletion time is pushed before WhereClause adds its values, since its placeholder comes
    // first. Rows already deleted softly do not match, so they keep their first deletion time.
    params.push_back(Now());
    sql = "UPDATE " + Q(d.table) + " SET " + Q(del->name) + " = ?" + WhereClause(d, where, params);
  } else {
    // A hard delete also removes rows that were deleted softly before.
    std::vector<std::string> parts;
    for (const Cond& c : where) {
      if (std::holds_alternative<std::monostate>(c.value)) {
        parts.push_back(Q(c.column) + " IS NULL");
      } else {
        parts.push_back(Q(c.column) + " = ?");
        params.push_back(c.value);
      }
    }
    sql = "DELETE FROM " + Q(d.table);
    // An empty condition adds no WHERE here, so a hard delete then removes all rows of the table.
    for (size_t i = 0; i < parts.size(); ++i) sql += (i ? " AND " : " WHERE ") + parts[i];
  }
  TU_TRY(db.Exec(sql, params));
  return db.Changes();
}

// Inserts the parent first to learn its key, then recurses into its associations. The keys and
// defaults are written into the caller's record along the way. An error returns at once, leaving
// rows already inserted to the caller's transaction.
tu::Status InsertTree(Database& db, const RecordDesc& d, void* record,
                      const storage::Presence* present) {
  TU_TRY(Insert(db, d, record, present));
  const uint64_t key = PrimaryKeyOf(d, record);
  for (const FieldDesc& f : d.fields) {
    void* m = f.member(record);
    switch (f.kind) {
      case FieldKind::HasOne: {
        const RecordDesc& sub = f.sub();
        // Must come before SetColumn: once the parent's key is set, the sub-record would no longer
        // be all zero and an empty section would get a row.
        if (storage::IsZero(sub, m)) break;
        SetColumn(sub, m, f.column, key);
        TU_TRY(InsertTree(db, sub, m, present ? present->Section(f.name) : nullptr));
        break;
      }
      case FieldKind::HasMany: {
        const RecordDesc& sub = f.sub();
        for (size_t i = 0, n = f.list.size(m); i < n; ++i) {
          void* item = f.list.at(m, i);
          SetColumn(sub, item, f.column, key);
          TU_TRY(InsertTree(db, sub, item, present ? present->Item(f.name, i) : nullptr));
        }
        break;
      }
      case FieldKind::Many2Many: {
        const RecordDesc& sub = f.sub();
        for (size_t i = 0, n = f.list.size(m); i < n; ++i) {
          void* item = f.list.at(m, i);
          // The item's unique columns identify a shared row. An item type with no such columns is
          // always inserted as new.
          Where unique;
          for (const ColumnDesc& c : sub.columns)
            if (c.field->Has(storage::kUnique))
              unique.push_back({c.name, storage::GetValue(*c.field, c.Member(item))});
          bool found = false;
          if (!unique.empty()) {
            // A match is read straight into the item, so the stored row replaces the values the
            // caller supplied, including the key that the link below needs. The second call
            // returns null, which ends the read after one row.
            TU_TRY(Select(db, sub, unique, [&]() -> void* {
              if (found) return nullptr;
              found = true;
              return item;
            }));
          }
          if (!found)
            TU_TRY(InsertTree(db, sub, item, present ? present->Item(f.name, i) : nullptr));
          // OR IGNORE skips a link that would break a uniqueness rule of the join table instead of
          // failing the whole insert.
          TU_TRY(db.Exec(fmt::format("INSERT OR IGNORE INTO {} ({}, {}) VALUES (?, ?)",
                                     Q(f.join_table), Q(f.join_owner), Q(f.join_item)),
                         {key, PrimaryKeyOf(sub, item)}));
        }
        break;
      }
      default:
        break;
    }
  }
  return tu::Ok();
}

tu::Status LoadTree(Database& db, const RecordDesc& d, void* record) {
  // Children are found through the parent's key, so a record type without a single primary key has
  // nothing to load.
  if (d.primary == nullptr) return tu::Ok();
  const uint64_t key = PrimaryKeyOf(d, record);
  for (const FieldDesc& f : d.fields) {
    void* m = f.member(record);
    switch (f.kind) {
      case FieldKind::HasOne: {
        const RecordDesc& sub = f.sub();
        bool got = false;
        // `got` records whether a row was found; without one the sub-record is left untouched and
        // its own associations are not looked up.
        TU_TRY(Select(db, sub, {{f.column, key}}, [&]() -> void* {
          if (got) return nullptr;
          got = true;
          return m;
        }));
        if (got) TU_TRY(LoadTree(db, sub, m));
        break;
      }
      case FieldKind::HasMany: {
        const RecordDesc& sub = f.sub();
        // Cleared first so that loading the same record twice does not double the list.
        f.list.clear(m);
        TU_TRY(Select(db, sub, {{f.column, key}}, [&]() -> void* { return f.list.append(m); }));
        // Runs after the Select has finished, so the list no longer grows and the item addresses
        // passed to the recursive calls stay valid.
        for (size_t i = 0, n = f.list.size(m); i < n; ++i)
          TU_TRY(LoadTree(db, sub, f.list.at(m, i)));
        break;
      }
      case FieldKind::Many2Many: {
        const RecordDesc& sub = f.sub();
        // The join matches on the item's primary key, so without one there is no way to find the
        // items.
        if (sub.primary == nullptr) break;
        f.list.clear(m);
        std::vector<Value> params{key};
        std::string sql =
            fmt::format("SELECT {} FROM {} AS s JOIN {} AS j ON s.{} = j.{} WHERE j.{} = ?",
                        ColumnList(sub, "s"), Q(sub.table), Q(f.join_table), Q(sub.primary->name),
                        Q(f.join_item), Q(f.join_owner));
        // This query does not go through WhereClause, so the soft-delete condition has to be added
        // by hand. The link row itself may still exist for an item hidden this way.
        if (const ColumnDesc* del = DeletedAtColumn(sub))
          sql += " AND s." + Q(del->name) + " IS NULL";
        // Orders by the link, not by the item: if items 9 and 4 were linked in that order, they
        // come back as 9, 4 although item 4 is the older row.
        sql += " ORDER BY j.rowid";
        TU_TRY(ReadRows(db, sub, sql, params, [&]() -> void* { return f.list.append(m); }));
        for (size_t i = 0, n = f.list.size(m); i < n; ++i)
          TU_TRY(LoadTree(db, sub, f.list.at(m, i)));
        break;
      }
      default:
        break;
    }
  }
  return tu::Ok();
}

}  // namespace sqliteStorage
