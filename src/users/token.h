// Tokens of API users: JWTs signed with HS256 under the user's own secret.
//
// A token's header is {"alg":"HS256","typ":"JWT"}; its claims are `role`
// (the user's role), `user-id` (the user's ID), `iss` "Tessarine-update" and
// `exp`, the time of issue plus 3600 seconds in whole seconds.
//
// CheckToken accepts a token only when all of these hold, and fails with the
// first that does not:
//   - three dot-separated base64url parts whose first two are JSON objects
//     ("malformed token");
//   - the header's `alg` is exactly "HS256" ("unexpected signing method:
//     <alg>": "none", other HMAC sizes and every public-key method are
//     refused);
//   - the signature is the HMAC-SHA256 of the first two parts under
//     `secret` ("signature is invalid");
//   - `exp` is present and numeric ("token has no expiry") and not before
//     `now` ("token is expired");
//   - `user-id` is a non-negative integer ("token has no user id").
// Error texts never hold the token or the secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/error.h"

namespace users {

inline constexpr std::string_view kTokenIssuer = "Tessarine-update";
inline constexpr std::chrono::seconds kTokenLifetime{3600};

struct TokenClaims {
  std::string role;
  uint64_t user_id = 0;
  std::string issuer;
  int64_t expires = 0;  // seconds since the epoch
};

// A signed token issued at `now` ("error generating token <cause>" on
// failure, also for an empty secret).
tu::Result<std::string> GenerateJWTAt(std::string_view secret, std::uint64_t user_id,
                                      std::string_view role,
                                      std::chrono::system_clock::time_point now);

// The claims of a token that passes every check above at time `now`.
tu::Result<TokenClaims> CheckToken(std::string_view token, std::string_view secret,
                                   std::chrono::system_clock::time_point now);

}  // namespace users
