// What provisioning a user needs beyond the database: a fresh signing secret
// with its public key identifier. Used by the tessarine-user tool.
#pragma once

#include <string>

#include "encryption/encryption.h"
#include "helpers/error.h"

namespace users {

struct SigningSecret {
  std::string public_key;        // 32 lower-case hex digits (16 random bytes)
  std::string encrypted_secret;  // 32 random bytes encrypted under the key
};

// A new random secret, encrypted with the user-secret key, and a new random
// public key. The clear secret is wiped before this returns.
tu::Result<SigningSecret> NewSigningSecret(const encryption::Key& user_secret_key);

// The command-line tool: tessarine-user add|remove|list|set-role|rotate-secret.
// Reads the password from the terminal without echo, or one line of
// standard input when that is not a terminal. Returns the exit status: 0
// done, 1 failed, 2 bad usage.
int UserToolMain(int argc, char** argv);

}  // namespace users
