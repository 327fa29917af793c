/*
 * Makes and checks bcrypt hashes with the system's crypt functions. HashPassword generates a
 * salted setting and hashes with it; CheckPassword hashes again using the stored hash as the
 * setting and compares the results. Both work in a heap-allocated CryptArea that is wiped when it
 * goes out of scope.
 */
#include "users/password.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

namespace users {

namespace {

// Keeps crypt_rn from being run with another scheme, such as a "$6$" hash, that it would also
// accept.
bool IsBcrypt(std::string_view hash) {
  return hash.starts_with("$2b$") || hash.starts_with("$2a$") || hash.starts_with("$2y$");
}

// crypt_rn's working area, wiped after use (it holds the password's state).
struct CryptArea {
  crypt_data data{};
  ~CryptArea() { OPENSSL_cleanse(&data, sizeof(data)); }
};

// A bcrypt hash of the word "unused" at the default cost, for SpendCheckTime.
constexpr const char* kTimingHash = "$2b$12$seCgdc.RWzXqSpz6jrWdEuFh7q7WNIDb0H.cvWJWa2nPnU3FAoxLC";

}  // namespace

tu::Result<std::string> HashPassword(std::string_view password, unsigned long cost) {
  // crypt_rn reads a C string, so "ab\0cd" would be hashed as just "ab".
  if (password.find('\0') != std::string_view::npos) {
    return tu::Fail("a password cannot hold a NUL character", tu::ErrorKind::InvalidInput);
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null salt source makes the library draw random bytes from the system.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof(setting)) == nullptr) {
    return tu::Failf("making a bcrypt salt: {}", std::strerror(errno));
  }
  auto area = std::make_unique<CryptArea>();
  const std::string phrase(password);
  const char* hash = crypt_rn(phrase.c_str(), setting, &area->data, sizeof(area->data));
  // The library may report failure by a string starting with "*" instead of null.
  if (hash == nullptr || hash[0] == '*')
    return tu::Failf("hashing the password: {}", std::strerror(errno));
  return std::string(hash);
}

tu::Status CheckPassword(std::string_view password, std::string_view hash) {
  if (!IsBcrypt(hash)) return tu::Fail("the stored password hash is not a bcrypt hash");
  if (password.find('\0') != std::string_view::npos) {
    return tu::Fail("password does not match", tu::ErrorKind::Unauthorized);
  }
  auto area = std::make_unique<CryptArea>();
  const std::string phrase(password);
  const std::string setting(hash);
  // The prefix, cost and salt are read from the start of the stored hash, so old hashes keep their
  // own cost.
  const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), &area->data, sizeof(area->data));
  if (computed == nullptr || computed[0] == '*') {
    return tu::Fail("the stored password hash is malformed");
  }
  const size_t len = std::strlen(computed);
  // Equal lengths are required first, so the comparison stays inside both buffers.
  if (len != hash.size() || CRYPTO_memcmp(computed, hash.data(), len) != 0) {
    return tu::Fail("password does not match", tu::ErrorKind::Unauthorized);
  }
  return {};
}

// The work comes from the "12" written inside kTimingHash; a change of kBcryptCost needs a new
// hash there too.
void SpendCheckTime(std::string_view password) {
  (void)CheckPassword(password, kTimingHash);
}

}  // namespace users
