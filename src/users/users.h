// API users: login, tokens and the answer of the authorization service.
//
// Users live in the user database (users/user_db.h); each has its own
// token-signing secret, stored encrypted with the user-secret key, the file
// tu::Paths::UserSecretKeyFile() (64 hex digits, owner-only, created by the
// tessarine-user tool and only read here). Tokens are described in
// users/token.h.
//
// No password, token or secret is ever written to the log or put into an
// error text.
//
// Thread use: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "users/user.h"

namespace users {

// The authorization service's answer, and the login answer.
struct AuthResponse {
  bool valid_token = false;
  std::string token;
  std::string role;
  std::string error;
};

// One JSON object with the keys "valid-token", "Token", "Role", "error", in
// this order.
std::string ToJson(const AuthResponse& response);

// A token for the user, issued now, signed with HS256 under `secret`
// ("error generating token <cause>").
tu::Result<std::string> GenerateJWT(std::string_view secret, std::uint64_t user_id,
                                    std::string_view role);

// The user's signing secret, decrypted with the user-secret key.
// "malformed encrypted key" for a value shorter than its nonce, "error,
// <cause>" for every other failure. A key file that cannot be read or decoded
// is also logged at fatal level ("getting Secret, <cause>"); the process goes
// on.
tu::Result<std::string> UserSecret(const User& user);

// Logs in with a name (looked up in lower case) and a password: on success
// an answer with valid_token true, a new token and the user's role. Errors
// all start with "error, ": "GetDB error, <cause>", "connection error,
// <cause>", "invalid login credentials, <cause>" (no such user, or a wrong
// password), "error with password, <cause>", the secret's errors, "error
// generating token <cause>".
tu::Result<AuthResponse> Login(std::string_view name, std::string_view password);

}  // namespace users
