/*
 * Maps the fields of User to the columns of its table for the storage layer, with the shared model
 * fields first.
 */
#include "users/user.h"

namespace users {

const storage::RecordDesc& User::Desc() {
  using T = User;
  using namespace storage;
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
  static const RecordDesc d = StoredRecord(  //
      "User",
      Fields(ModelHeader<T>(),
             {
                 TU_FIELD(Name, "Username").Unique(),
                 TU_FIELD(Role, "Role").Default("admin"),
                 TU_FIELD(PasswordHash, "PasswordHash").Secret(),
                 TU_FIELD(PasswordString, "Password").Secret(),
                 TU_FIELD(PublicKey, "publicKey").Indexed(),
                 TU_FIELD(EncryptedSecretKey, "encryptedSecretKey").Secret(),
             }),
      "users");
  return d;
}

}  // namespace users
