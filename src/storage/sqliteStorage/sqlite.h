// A thin wrapper over one SQLite connection: statements are prepared once and
// kept by their text, every value is bound as a parameter, a busy time-out
// lets several handles share one file, and every return code goes through one
// check that names the database file in its error. With the database-debug
// switch (helpers::Debug2On(), option -D) every statement run is logged at
// information level, with its parameters shown as "?" only, so no stored
// secret reaches the log.
//
// Thread use: a Database and its Statements belong to one thread at a time.
// Other threads open their own Database on the same file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helpers/error.h"
#include "storage/record.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqliteStorage {

class Database;

// A prepared statement in use. Destroying it resets the statement (and
// finalizes it when it was not kept in the cache).
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based). Monostate and the zero time bind NULL.
  tu::Status Bind(int index, const storage::Value& value);
  tu::Status BindAll(const std::vector<storage::Value>& values);
  // Binds text without copying it, for bulk statements: `text` must stay
  // valid for as long as this Statement object lives.
  tu::Status BindTextView(int index, std::string_view text);
  // Runs one step: true when a row is ready, false when done.
  tu::Result<bool> Step();
  // Steps until done (statements without rows).
  tu::Status Run();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::string Text(int column) const;
  // The same without a copy, valid until the next Step or the statement's end.
  std::string_view TextView(int column) const;
  // The column read as a value of the field's kind.
  storage::Value Read(int column, storage::FieldKind kind) const;

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt, bool cached);
  Database* db_;
  sqlite3_stmt* stmt_;
  bool cached_;
  bool logged_ = false;
};

class Database {
 public:
  // Opens an existing file read-write (read-only when the file cannot be
  // written; writes then fail). Fails when the file cannot be opened.
  static tu::Result<std::unique_ptr<Database>> Open(const std::filesystem::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The statement for `sql`, prepared on first use and kept for later ones.
  tu::Result<Statement> Prepare(std::string_view sql);
  // Prepares, binds and runs a statement that returns no rows.
  tu::Status Exec(std::string_view sql, const std::vector<storage::Value>& params = {});
  // Rows changed by the last INSERT, UPDATE or DELETE; rowid of the last insert.
  int Changes() const;
  int64_t LastInsertRowid() const;

  // Runs `body` in a transaction (a savepoint when one is already open):
  // committed when it succeeds, rolled back when it fails, and its error
  // returned.
  tu::Status Transaction(const std::function<tu::Status()>& body);
  bool InTransaction() const { return depth_ > 0; }

  // The error for a failed SQLite return code: "<path>: <message>".
  tu::Error ErrorFor(int rc) const;

 private:
  friend class Statement;
  Database(std::filesystem::path path, sqlite3* db);
  void Release(sqlite3_stmt* stmt, bool cached);

  std::filesystem::path path_;
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unordered_map<sqlite3_stmt*, bool> busy_;  // cached statements handed out
  int depth_ = 0;
};

// Timestamps are stored as UTC text "YYYY-MM-DD HH:MM:SS.ffffff+00:00".
std::string FormatTime(storage::Time t);
// Reads that form (also with "T", without fraction or with "Z"); the zero
// time when the text is not a timestamp.
storage::Time ParseTime(std::string_view text);

}  // namespace sqliteStorage
