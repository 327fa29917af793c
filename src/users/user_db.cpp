/*
 * Keeps API users in one SQLite table and gives the process a shared handle to it. GetDB opens the
 * database on first use; Open creates the file, migrates the table and only then builds the
 * object. Methods that take a name lower its case before querying, and every query runs under mu_,
 * since all of them share one connection.
 */
#include "users/user_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helpers/log.h"
#include "helpers/paths.h"
#include "storage/sqliteStorage/orm.h"
#include "storage/sqliteStorage/sqlite.h"

namespace users {

namespace fs = std::filesystem;
using sqliteStorage::Where;

std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Works on bytes and ignores the locale: "Bob-7" becomes "bob-7", and bytes of non-ASCII
    // letters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

UserDB::UserDB(fs::path path, std::unique_ptr<sqliteStorage::Database> db)
    : path_(std::move(path)), db_(std::move(db)) {}

UserDB::~UserDB() = default;

tu::Result<std::unique_ptr<UserDB>> UserDB::Open(const fs::path& path) {
  // The file holds password hashes and encrypted secrets: owner-only.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return tu::Failf(tu::ErrorKind::Storage, "failed to connect database, {}: {}", path.string(),
                     std::strerror(errno));
  }
  ::close(fd);
  // The file exists by now, so SQLite opens it instead of creating it with a default mode of its
  // own.
  auto db = sqliteStorage::Database::Open(path);
  if (!db) return tu::Wrap("failed to connect database", db.error());
  if (auto st = sqliteStorage::Migrate(**db, User::Desc()); !st) {
    return tu::Fail("error migrating DB, " + st.error().What(), tu::ErrorKind::Storage);
  }
  // The constructor is private, so make_unique could not reach it.
  return std::unique_ptr<UserDB>(new UserDB(path, std::move(*db)));
}

tu::Result<std::optional<User>> UserDB::FindByName(std::string_view name) {
  std::lock_guard lock(mu_);
  return sqliteStorage::First<User>(*db_, Where{{"name", LowerName(name)}});
}

tu::Result<std::optional<User>> UserDB::FindByPublicKey(std::string_view key) {
  // Without this, an empty key would match a row whose public key is empty.
  if (key.empty()) return std::optional<User>();
  std::lock_guard lock(mu_);
  return sqliteStorage::First<User>(*db_, Where{{"public_key", std::string(key)}});
}

tu::Result<std::vector<User>> UserDB::List() {
  std::lock_guard lock(mu_);
  return sqliteStorage::Find<User>(*db_);
}

tu::Status UserDB::Add(User& user) {
  // Lowered before the check, so the count, the error text and the stored row use the same form.
  // The caller's object keeps this change even when Add fails.
  user.Name = LowerName(user.Name);
  if (user.Name.empty()) return tu::Fail("a user needs a name", tu::ErrorKind::InvalidInput);
  user.PasswordString.clear();
  std::lock_guard lock(mu_);
  // Count and insert share one transaction and one hold of mu_, so no other thread can add the
  // name through this handle in between.
  return db_->Transaction([&]() -> tu::Status {
    auto existing = sqliteStorage::Count<User>(*db_, Where{{"name", user.Name}});
    if (!existing) return std::unexpected(existing.error());
    if (*existing > 0) {
      return tu::Failf(tu::ErrorKind::AlreadyExists, "user {} already exists", user.Name);
    }
    return sqliteStorage::Insert(*db_, user);
  });
}

namespace {

// Turns a count of changed rows into a status: a database error passes through, and 0 rows means
// that nobody has that name.
tu::Status RequireOne(tu::Result<int> changed, std::string_view name) {
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return tu::Failf(tu::ErrorKind::NotFound, "no user named {}", name);
  return {};
}

}  // namespace

tu::Status UserDB::Remove(std::string_view name) {
  const std::string lower = LowerName(name);
  std::lock_guard lock(mu_);
  return RequireOne(
      sqliteStorage::Delete(*db_, User::Desc(), Where{{"name", lower}}, /*hard=*/true), lower);
}

tu::Status UserDB::SetRole(std::string_view name, std::string_view role) {
  const std::string lower = LowerName(name);
  std::lock_guard lock(mu_);
  // The first Where holds the values to set, the second picks the row.
  return RequireOne(
      sqliteStorage::UpdateValues(*db_, User::Desc(), Where{{"role", std::string(role)}},
                                  Where{{"name", lower}}),
      lower);
}

tu::Status UserDB::SetSecret(std::string_view name, std::string_view public_key,
                             std::string_view encrypted_secret) {
  const std::string lower = LowerName(name);
  std::lock_guard lock(mu_);
  // Both columns change in one update, so a public key is not left beside the secret of an older
  // one.
  return RequireOne(
      sqliteStorage::UpdateValues(*db_, User::Desc(),
                                  Where{{"public_key", std::string(public_key)},
                                        {"encrypted_secret_key", std::string(encrypted_secret)}},
                                  Where{{"name", lower}}),
      lower);
}

tu::Result<std::shared_ptr<UserDB>> GetDB() {
  static std::mutex mu;
  static std::shared_ptr<UserDB> db;
  const fs::path path = tu::GetPaths().UserDB();
  // Held across Open as well, so two first callers cannot both open the database.
  std::lock_guard lock(mu);
  if (db && db->Path() == path) return db;
  auto opened = UserDB::Open(path);
  if (!opened) {
    // `db` is left as it was, so a failed open does not replace an earlier handle.
    helpers::LogError("opening user database:", opened.error());
    return std::unexpected(opened.error());
  }
  db = std::move(*opened);
  return db;
}

}  // namespace users
