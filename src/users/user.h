// One API user as stored in the user database (table "users"): the login
// name (stored in lower case), the role, the bcrypt hash of the password, the
// public key identifier clients send in the Public-Key header, and the
// user's token-signing secret encrypted with the user-secret key (a 12-byte
// nonce followed by the AES-256-GCM ciphertext and tag).
//
// `PasswordString` exists for the column of the table only: no clear password
// is ever stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/record.h"

namespace users {

struct User {
  uint64_t ID = 0;
  storage::Time CreatedAt{};
  storage::Time UpdatedAt{};
  std::optional<storage::Time> DeletedAt;

  std::string Name;                // lower case, unique
  std::string Role;                // "admin" unless given
  std::string PasswordHash;        // "$2b$..." bcrypt text
  std::string PasswordString;      // always empty in the database
  std::string PublicKey;           // identifier clients send
  std::string EncryptedSecretKey;  // nonce + ciphertext + tag (binary)

  static const storage::RecordDesc& Desc();
};

}  // namespace users
