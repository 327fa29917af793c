// bcrypt password hashes through libxcrypt ("$2b$" hashes; "$2a$" and "$2y$"
// hashes made elsewhere are checked as well). No password or hash text ever
// appears in an error.
#pragma once

#include <string>
#include <string_view>

#include "helpers/error.h"

namespace users {

// The cost of new hashes (2^12 rounds).
inline constexpr unsigned long kBcryptCost = 12;

// A new "$2b$" hash of `password` with a fresh random salt.
tu::Result<std::string> HashPassword(std::string_view password, unsigned long cost = kBcryptCost);

// Compares `password` with `hash` in constant time. A mismatch fails with the
// kind Unauthorized ("password does not match"); a hash that is not a bcrypt
// hash, or a failure of the library, with another kind.
tu::Status CheckPassword(std::string_view password, std::string_view hash);

// Spends the time of one check at the default cost, for a login whose user
// does not exist: the answer then takes as long as for a wrong password.
void SpendCheckTime(std::string_view password);

}  // namespace users
