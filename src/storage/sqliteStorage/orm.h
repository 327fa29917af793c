// Generic table code over the record descriptors (storage/record.h): creating
// and extending tables, inserting with the insertion rule, updating, reading
// with associations, counting and deleting. Table and column names come only
// from descriptors; every value is a bound parameter.
//
// Conditions are equality tests joined by AND ({"policy_id", P}, {"name", n});
// a monostate value tests IS NULL. Tables with a soft-delete column hide rows
// whose deleted_at is set from every read, count, update and soft delete.
//
// Thread use: as the Database (one thread at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helpers/error.h"
#include "storage/record.h"
#include "storage/sqliteStorage/sqlite.h"

namespace sqliteStorage {

struct Cond {
  std::string column;
  storage::Value value;
};
using Where = std::vector<Cond>;

// Creates the table when missing, adds missing columns and creates missing
// indexes. Existing rows and columns stay; nothing is dropped.
tu::Status Migrate(Database& db, const storage::RecordDesc& d);
// The same for several tables, in order, reading what exists only once.
tu::Status Migrate(Database& db, const std::vector<const storage::RecordDesc*>& tables);

// Inserts one row. The insertion rule applies first (storage::ApplyDefaults
// with `present`), so the record holds what was stored; created_at and
// updated_at are set to now; an auto-increment key left at 0 is assigned and
// written back into the record.
tu::Status Insert(Database& db, const storage::RecordDesc& d, void* record,
                  const storage::Presence* present = nullptr);

// Overwrites every column of the matching rows with the record's values, zero
// values included, except the primary key, created_at, deleted_at and the
// columns of the condition; updated_at becomes now. Returns the rows changed.
tu::Result<int> Update(Database& db, const storage::RecordDesc& d, const void* record,
                       const Where& where);
// Writes only the named columns (and updated_at) from the record.
tu::Result<int> UpdateColumns(Database& db, const storage::RecordDesc& d, const void* record,
                              const std::vector<std::string>& columns, const Where& where);
// Writes the given values (and updated_at) into the named columns.
tu::Result<int> UpdateValues(Database& db, const storage::RecordDesc& d, const Where& set,
                             const Where& where);

// Reads the matching rows in row order: for each row, `next()` returns where
// to read it into, or nullptr to stop. Associations are not loaded.
tu::Status Select(Database& db, const storage::RecordDesc& d, const Where& where,
                  const std::function<void*()>& next);
tu::Result<int64_t> Count(Database& db, const storage::RecordDesc& d, const Where& where);
// Deletes the matching rows: softly (deleted_at = now) for tables with a
// soft-delete column unless `hard`. Returns the rows changed.
tu::Result<int> Delete(Database& db, const storage::RecordDesc& d, const Where& where,
                       bool hard = false);

// Inserts the record, then each one-to-one sub-record that is not all zero
// and every list item, linked to it; shared (many-to-many) items are found by
// their unique columns or inserted, then linked. `present` (per field name)
// keeps explicit document values from being replaced by defaults.
tu::Status InsertTree(Database& db, const storage::RecordDesc& d, void* record,
                      const storage::Presence* present = nullptr);
// Loads every association of a record read by Select (sub-records, lists and
// their own associations); a sub-record without a row stays all zero.
tu::Status LoadTree(Database& db, const storage::RecordDesc& d, void* record);

// The value of the record's single-column primary key (0 when none).
uint64_t PrimaryKeyOf(const storage::RecordDesc& d, const void* record);

// ---- Typed helpers ----------------------------------------------------------------

template <class T>
tu::Result<std::vector<T>> Find(Database& db, const Where& where = {}) {
  std::vector<T> rows;
  TU_TRY(Select(db, T::Desc(), where, [&]() -> void* { return &rows.emplace_back(); }));
  return rows;
}

template <class T>
tu::Result<std::optional<T>> First(Database& db, const Where& where) {
  std::optional<T> row;
  TU_TRY(Select(db, T::Desc(), where, [&]() -> void* {
    if (row) return nullptr;
    return &row.emplace();
  }));
  return row;
}

template <class T>
tu::Status Insert(Database& db, T& record, const storage::Presence* present = nullptr) {
  return Insert(db, T::Desc(), &record, present);
}
template <class T>
tu::Status InsertTree(Database& db, T& record, const storage::Presence* present = nullptr) {
  return InsertTree(db, T::Desc(), &record, present);
}
template <class T>
tu::Status LoadTree(Database& db, T& record) {
  return LoadTree(db, T::Desc(), &record);
}
template <class T>
tu::Result<int> Update(Database& db, const T& record, const Where& where) {
  return Update(db, T::Desc(), &record, where);
}
template <class T>
tu::Result<int64_t> Count(Database& db, const Where& where = {}) {
  return Count(db, T::Desc(), where);
}

}  // namespace sqliteStorage
