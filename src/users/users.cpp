/*
 * Logs users in and writes the answer as JSON. Login finds the user through the shared database
 * handle, checks the password, has UserSecret decrypt the signing secret and signs a token with
 * it. The password check comes before any secret is decrypted, and the key and the clear secret
 * are wiped right after use.
 */
#include "users/users.h"

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "users/password.h"
#include "users/user_db.h"

namespace users {

std::string ToJson(const AuthResponse& response) {
  nlohmann::ordered_json j;
  j["valid-token"] = response.valid_token;
  j["Token"] = response.token;
  j["Role"] = response.role;
  j["error"] = response.error;
  // Compact output. The replace handler turns invalid UTF-8 into U+FFFD, where the default handler
  // would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tu::Result<std::string> UserSecret(const User& user) {
  if (user.EncryptedSecretKey.size() < 12) return tu::Fail("malformed encrypted key");
  auto key = encryption::ReadKeyFile(tu::GetPaths().UserSecretKeyFile());
  if (!key) {
    helpers::LogFatal("getting Secret,", key.error());
    return tu::Fail("error, getting Secret, " + key.error().What(), key.error().Kind());
  }
  auto secret = encryption::DecryptWithKey(*key, user.EncryptedSecretKey);
  // Wiped before the result is tested, so the key is cleared when decryption fails too.
  OPENSSL_cleanse(key->data(), key->size());
  if (!secret) return tu::Fail("error, " + secret.error().What(), secret.error().Kind());
  return secret;
}

tu::Result<AuthResponse> Login(std::string_view name, std::string_view password) {
  auto fail = [](std::string text, tu::ErrorKind kind = tu::ErrorKind::Other) {
    return tu::Fail("error, " + text, kind);
  };
  auto db = GetDB();
  if (!db) return fail("GetDB error, " + db.error().What(), db.error().Kind());
  auto user = (*db)->FindByName(name);
  if (!user) return fail("connection error, " + user.error().What(), user.error().Kind());
  if (!user->has_value()) {
    SpendCheckTime(password);
    return fail("invalid login credentials, no such user", tu::ErrorKind::Unauthorized);
  }
  const User& u = **user;
  if (auto st = CheckPassword(password, u.PasswordHash); !st) {
    // Only this kind means that the credentials were refused; any other failure of the check is
    // reported with the kind Other.
    if (st.error().Kind() == tu::ErrorKind::Unauthorized) {
      return fail("invalid login credentials, " + st.error().What(), tu::ErrorKind::Unauthorized);
    }
    return fail("error with password, " + st.error().What());
  }
  auto secret = UserSecret(u);
  if (!secret) return fail(secret.error().What(), secret.error().Kind());
  auto token = GenerateJWT(*secret, u.ID, u.Role);
  // Comes before the token is tested, so the failure path clears the secret as well.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!token) return fail(token.error().What());
  AuthResponse answer;
  answer.valid_token = true;
  answer.token = std::move(*token);
  answer.role = u.Role;
  return answer;
}

}  // namespace users
