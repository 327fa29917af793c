// The user database (tu::Paths::UserDB(), normally
// /etc/tessarine-update/user.db): one SQLite file with the table "users".
//
// UserDB::Open creates the file owner-only (0600) when it is missing and
// brings the table up to date (missing table, columns and indexes are added;
// nothing is dropped). Names are looked up and stored in lower case. Removing
// a user deletes its row for good, so the name can be given again.
//
// Thread use: every method may be called from any thread; calls are
// serialised on one connection. Several processes may use the same file
// (the SQLite busy time-out lets them wait for each other).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "users/user.h"

namespace sqliteStorage {
class Database;
}

namespace users {

// ASCII lower case, the form names are stored and looked up in.
std::string LowerName(std::string_view name);

class UserDB {
 public:
  // Opens (creating when missing) the database file. Fails with the cause
  // when the file cannot be created or opened ("failed to connect database,
  // <cause>") or the table cannot be brought up to date ("error migrating
  // DB, <cause>").
  static tu::Result<std::unique_ptr<UserDB>> Open(const std::filesystem::path& path);
  ~UserDB();
  UserDB(const UserDB&) = delete;
  UserDB& operator=(const UserDB&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // The user of that name (compared in lower case); nullopt when none.
  // Errors are database failures only.
  tu::Result<std::optional<User>> FindByName(std::string_view name);
  // The user whose public key is `key`; nullopt when none or `key` is empty.
  tu::Result<std::optional<User>> FindByPublicKey(std::string_view key);
  // Every user, in the order they were added.
  tu::Result<std::vector<User>> List();

  // Stores a new user (its name lower-cased first); its ID is written back.
  // AlreadyExists when the name is taken, InvalidInput for an empty name.
  tu::Status Add(User& user);
  // Deletes the user; NotFound when there is none of that name.
  tu::Status Remove(std::string_view name);
  // Changes the role; NotFound when there is no such user.
  tu::Status SetRole(std::string_view name, std::string_view role);
  // Replaces the public key and the encrypted signing secret; NotFound when
  // there is no such user.
  tu::Status SetSecret(std::string_view name, std::string_view public_key,
                       std::string_view encrypted_secret);

 private:
  UserDB(std::filesystem::path path, std::unique_ptr<sqliteStorage::Database> db);

  std::filesystem::path path_;
  std::mutex mu_;
  std::unique_ptr<sqliteStorage::Database> db_;
};

// The process's user database at tu::GetPaths().UserDB(): opened on first use
// and kept for every later caller. A failure to open it is logged
// ("opening user database: <cause>") and returned; the next call tries again.
// When the paths point at another file (tests that switch roots) the new file
// is opened; callers that still hold the old handle keep it alive.
tu::Result<std::shared_ptr<UserDB>> GetDB();

}  // namespace users
