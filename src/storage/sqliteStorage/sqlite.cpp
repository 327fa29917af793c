/*
 * Runs SQL on one SQLite connection and converts between storage::Value and what SQLite stores.
 * Database::Prepare hands out a Statement, the caller binds and steps it, and its destructor gives
 * the handle back through Release for the next user of the same text. A Statement holds a plain
 * pointer to its Database, so it must be gone before the Database is. Transaction nests by
 * counting depth_, and FormatTime and ParseTime are the two directions that Bind and Read use for
 * timestamps.
 */
#include "storage/sqliteStorage/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "helpers/log.h"

namespace sqliteStorage {

namespace {
constexpr int kBusyTimeoutMs = 5000;
}

// ---- Statement ----------------------------------------------------------------

Statement::Statement(Database* db, sqlite3_stmt* stmt, bool cached)
    : db_(db), stmt_(stmt), cached_(cached) {}

// The source loses its handle, so its destructor releases nothing and the statement goes back to
// the cache once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cached_(other.cached_), logged_(other.logged_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ != nullptr) db_->Release(stmt_, cached_);
}

tu::Status Statement::Bind(int index, const storage::Value& value) {
  int rc = SQLITE_OK;
  if (auto* b = std::get_if<bool>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *b ? 1 : 0);
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* u = std::get_if<uint64_t>(&value)) {
    // SQLite integers are signed 64-bit, so the bits are kept and the sign may change:
    // 18446744073709551615 is stored as -1, and the cast in Read turns it back. Comparisons inside
    // SQL see the signed number.
    rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(*u));
  } else if (auto* s = std::get_if<std::string>(&value)) {
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* t = std::get_if<storage::Time>(&value); t && !storage::IsZeroTime(*t)) {
    // The formatted text is a local that dies with this branch, so SQLITE_TRANSIENT is needed to
    // make SQLite take its own copy.
    const std::string text = FormatTime(*t);
    rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    // Reached by monostate and also by a zero time, because the condition above rejects it.
    rc = sqlite3_bind_null(stmt_, index);
  }
  if (rc != SQLITE_OK) return std::unexpected(db_->ErrorFor(rc));
  return tu::Ok();
}

tu::Status Statement::BindTextView(int index, std::string_view text) {
  // A default-constructed view has a null data pointer, which SQLite binds as NULL; a view of an
  // empty string with a real pointer binds as empty text.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(db_->ErrorFor(rc));
  return tu::Ok();
}

tu::Status Statement::BindAll(const std::vector<storage::Value>& values) {
  for (size_t i = 0; i < values.size(); ++i) TU_TRY(Bind(static_cast<int>(i + 1), values[i]));
  return tu::Ok();
}

tu::Result<bool> Statement::Step() {
  if (!logged_ && helpers::Debug2On()) {
    helpers::Info("SQL: {}", sqlite3_sql(stmt_));
  }
  // Set even when logging is off, so a statement yielding many rows is considered for the log at
  // its first step only.
  logged_ = true;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->ErrorFor(rc));
}

tu::Status Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return tu::Ok();
  }
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::Text(int column) const {
  return std::string(TextView(column));
}

std::string_view Statement::TextView(int column) const {
  // The text call must come before the byte count below: it may convert the column to UTF-8, and
  // the count then refers to the converted text.
  const unsigned char* t = sqlite3_column_text(stmt_, column);
  if (t == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(t),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

storage::Value Statement::Read(int column, storage::FieldKind kind) const {
  using storage::FieldKind;
  switch (kind) {
    case FieldKind::Bool:
      return Int(column) != 0;
    case FieldKind::Int:
      return Int(column);
    case FieldKind::UInt:
      return static_cast<uint64_t>(Int(column));
    case FieldKind::Text:
      return Text(column);
    case FieldKind::Time:
    case FieldKind::NullTime:
      // NULL comes back as monostate, mirroring Bind, which writes NULL for a zero time. Text that
      // is present but unreadable gives the zero time instead.
      if (IsNull(column)) return storage::Value();
      return ParseTime(Text(column));
    default:
      return storage::Value();
  }
}

// ---- Database -----------------------------------------------------------------

Database::Database(std::filesystem::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}

Database::~Database() {
  // Cached statements are finalized before the close, as an open statement would keep the
  // connection alive inside sqlite3_close_v2.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

tu::Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // No create flag is passed, so a missing file is an error here; OpenSqliteDB creates the file
  // beforehand. NOMUTEX drops SQLite's own locking, which is why a handle must stay with one
  // thread at a time.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that holds the message and must be closed. The
    // message is copied first because closing frees it.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return tu::Failf(tu::ErrorKind::Storage, "{}: {}", path.string(), msg);
  }
  // ErrorFor compares against the extended constraint codes; with plain result codes it would see
  // only SQLITE_CONSTRAINT and never report AlreadyExists.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Write-ahead logging lets the web server read while a run writes, and
  // commits need no sync of their own. A file that cannot take it (not a
  // database, read-only) keeps its mode; the first real statement reports why.
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  return std::unique_ptr<Database>(new Database(path, db));
}

tu::Error Database::ErrorFor(int rc) const {
  // The message belongs to the latest call on the connection, so the error has to be built before
  // another statement runs, such as the rollback in Transaction.
  const char* msg = sqlite3_errmsg(db_);
  if (msg == nullptr || *msg == '\0') msg = sqlite3_errstr(rc);
  // A unique constraint is a conflict with a record that exists already.
  const bool conflict = rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY;
  return tu::Error(fmt::format("{}: {}", path_.string(), msg),
                   conflict ? tu::ErrorKind::AlreadyExists : tu::ErrorKind::Storage);
}

tu::Result<Statement> Database::Prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  // The busy flag keeps two live Statements from sharing one handle, where stepping or binding one
  // would disturb the other, as when a query is repeated while its own rows are being read.
  if (it != cache_.end() && !busy_[it->second]) {
    busy_[it->second] = true;
    return Statement(this, it->second, true);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(ErrorFor(rc));
  }
  if (it == cache_.end()) {
    cache_.emplace(std::string(sql), stmt);
    busy_[stmt] = true;
    return Statement(this, stmt, true);
  }
  // The cached copy is in use further up the stack: use a private one.
  return Statement(this, stmt, false);
}

void Database::Release(sqlite3_stmt* stmt, bool cached) {
  if (!cached) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  // A reset alone keeps the bound values. Clearing them also drops pointers left by BindTextView,
  // whose text may be freed after this.
  sqlite3_clear_bindings(stmt);
  busy_[stmt] = false;
}

tu::Status Database::Exec(std::string_view sql, const std::vector<storage::Value>& params) {
  auto stmt = Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  TU_TRY(stmt->BindAll(params));
  return stmt->Run();
}

int Database::Changes() const {
  return sqlite3_changes(db_);
}
int64_t Database::LastInsertRowid() const {
  return sqlite3_last_insert_rowid(db_);
}

tu::Status Database::Transaction(const std::function<tu::Status()>& body) {
  const std::string savepoint = fmt::format("tu_sp{}", depth_);
  const bool outer = depth_ == 0;
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here, under
  // the busy time-out, and not halfway through the body. If this statement fails, the body does
  // not run and depth_ is unchanged.
  TU_TRY(Exec(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT " + savepoint));
  ++depth_;
  tu::Status result = body();
  --depth_;
  if (result) {
    tu::Status done = Exec(outer ? "COMMIT" : "RELEASE " + savepoint);
    if (done) return tu::Ok();
    // A failed commit is handled like a failed body: the rollback below closes the transaction and
    // the commit's error is returned.
    result = done;
  }
  // Rolling back to a savepoint undoes its changes but leaves it open, so a release follows. The
  // results are ignored to keep the first error.
  if (outer) {
    (void)Exec("ROLLBACK");
  } else {
    (void)Exec("ROLLBACK TO " + savepoint);
    (void)Exec("RELEASE " + savepoint);
  }
  return result;
}

// ---- Time -------------------------------------------------------------------------

std::string FormatTime(storage::Time t) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  const auto secs = time_point_cast<seconds>(us);
  const auto frac = (us - secs).count();
  // Written digit by digit: bulk stores format several times per row.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (frac >= 0 && year >= 0 && year <= 9999) {
    const hh_mm_ss<seconds> hms{secs - day};
    std::string out = "0000-00-00 00:00:00.000000+00:00";
    // Fills digits from the right, ending just before index end: put(26, 1234, 6) writes 001234 at
    // positions 20 to 25.
    auto put = [&out](std::size_t end, int64_t value, int digits) {
      for (int i = 1; i <= digits; ++i, value /= 10)
        out[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(4, year, 4);
    put(7, static_cast<unsigned>(ymd.month()), 2);
    put(10, static_cast<unsigned>(ymd.day()), 2);
    put(13, hms.hours().count(), 2);
    put(16, hms.minutes().count(), 2);
    put(19, hms.seconds().count(), 2);
    put(26, frac, 6);
    return out;
  }
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

storage::Time ParseTime(std::string_view text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s;
  char sep;
  const std::string str(text);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s) != 7 ||
      (sep != ' ' && sep != 'T'))
    return storage::Time{};
  int64_t micros = 0;
  // Seven zero-padded fields fill positions 0 to 18, so a fraction or an offset starts at 19.
  size_t pos = 19;
  if (pos < str.size() && str[pos] == '.') {
    int digits = 0;
    ++pos;
    while (pos < str.size() && std::isdigit(static_cast<unsigned char>(str[pos]))) {
      // Digits past the sixth are skipped, and shorter fractions are scaled up afterwards: ".5"
      // becomes 500000 and ".1234567" becomes 123456.
      if (digits < 6) {
        micros = micros * 10 + (str[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    while (digits++ < 6) micros *= 10;
  }
  int64_t offset_min = 0;
  if (pos < str.size() && (str[pos] == '+' || str[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d", &oh, &om) >= 1)
      offset_min = (str[pos] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  const sys_days date =
      year{y} / month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)};
  // The offset is subtracted to reach UTC: 12:30 with +02:00 has an offset of 120 minutes and
  // becomes 10:30. Without a sign, as with "Z", the offset stays 0.
  const auto tp =
      date + hours{h} + minutes{mi} + seconds{s} + microseconds{micros} - minutes{offset_min};
  return time_point_cast<system_clock::duration>(tp);
}

}  // namespace sqliteStorage
