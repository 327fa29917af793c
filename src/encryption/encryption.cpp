/*
 * Encrypts and decrypts values with AES-256-GCM and manages the hex key files behind them. Encrypt
 * and Decrypt obtain the working key from getSecret, which first creates a missing master key
 * file, and pass it to EncryptWithKey or DecryptWithKey; ReadKeyFile yields keys for those two
 * functions from other files. ResolveSecret adds hex decoding in front of Decrypt. Key files are
 * the state shared between calls and processes: WriteKeyFile builds each one under a temporary
 * name and then moves it into place. No key is cached, so a replaced master key takes effect on
 * the next call.
 */
#include "encryption/encryption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "helpers/log.h"
#include "helpers/paths.h"

namespace encryption {

namespace {

namespace fs = std::filesystem;

// These sizes fix the layout of stored values. Nonce and tag add 28 bytes, so a 10-byte password
// becomes 38 bytes, or 76 hex digits.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Wipes a key or key text when it goes out of scope.
template <typename T>
struct Wiped {
  T value{};
  // OPENSSL_cleanse is used because a plain memset just before destruction may be optimised away.
  ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

// Reports the oldest error in this thread's OpenSSL queue, then empties the queue so that a later
// failure cannot pick up a stale cause.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "cipher failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Writes fresh key text to a temporary file next to `path` and moves it into
// place; with `replace` false an existing key file is kept (another process
// got there first) and this one is dropped. True when this key was placed.
tu::Result<bool> WriteKeyFile(const fs::path& path, bool replace) {
  Wiped<std::array<unsigned char, kKeySize>> raw;
  if (RAND_bytes(raw.value.data(), static_cast<int>(raw.value.size())) != 1) {
    return tu::Failf("reading random bytes: {}", OpenSslError());
  }
  Wiped<std::string> hex;
  hex.value = HexEncode(
      std::string_view(reinterpret_cast<const char*>(raw.value.data()), raw.value.size()));

  // The temporary file must share the key file's folder, since rename and link work only within
  // one file system.
  std::string tmp = path.string() + ".XXXXXX";
  // mkstemp writes the chosen name back into tmp, so the later unlink, rename and link calls use
  // the real name.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return tu::Failf("creating {}: {}", path.string(), std::strerror(errno));
  auto fail = [&](std::string_view what) {
    // The cause is saved first because close and unlink may change errno.
    std::string cause = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return tu::Failf("{} {}: {}", what, path.string(), cause);
  };
  // The mode is set before any key text is written, so the text is never in the file under wider
  // permissions.
  if (::fchmod(fd, 0600) != 0) return fail("setting permissions of");
  size_t done = 0;
  // write may accept only part of the text, so the loop continues from `done` until all 64 digits
  // are out.
  while (done < hex.value.size()) {
    ssize_t n = ::write(fd, hex.value.data() + done, hex.value.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("writing");
    done += static_cast<size_t>(n);
  }
  // Flushing before the move keeps a crash from leaving the final name on a file whose contents
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("writing");
  // This path does not use `fail`, which would close the same descriptor a second time.
  if (::close(fd) != 0) {
    fd = -1;
    std::string cause = std::strerror(errno);
    ::unlink(tmp.c_str());
    return tu::Failf("writing {}: {}", path.string(), cause);
  }
  if (replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      std::string cause = std::strerror(errno);
      ::unlink(tmp.c_str());
      return tu::Failf("writing {}: {}", path.string(), cause);
    }
    return true;
  }
  // link() refuses to replace: the first writer's key stays.
  int rc = ::link(tmp.c_str(), path.c_str());
  // errno is kept before unlink can overwrite it. After a successful link the key file keeps its
  // contents, as unlink removes only the temporary name.
  int err = errno;
  ::unlink(tmp.c_str());
  // EEXIST means that a key file is already in place. That is a normal result, reported as false.
  if (rc != 0 && err != EEXIST)
    return tu::Failf("writing {}: {}", path.string(), std::strerror(err));
  return rc == 0;
}

// Reads the whole key file.
tu::Status ReadWholeFile(const fs::path& path, std::string& out) {
  // The contents are appended to `out`, so callers pass an empty string.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tu::Failf("open {}: {}", path.string(), std::strerror(errno));
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string cause = std::strerror(errno);
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof(buf));
      return tu::Failf("read {}: {}", path.string(), cause);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The stack buffer held key text, so it is wiped here as well as on the read error path.
  OPENSSL_cleanse(buf, sizeof(buf));
  ::close(fd);
  return {};
}

// The working key, or "error, <cause>" as Encrypt and Decrypt report it.
tu::Result<Key> CipherKey() {
  auto key = getSecret();
  // Only the text gains the prefix. The error kind is passed on, so callers can still tell the
  // cases apart.
  if (!key) return tu::Fail("error, " + key.error().What(), key.error().Kind());
  return key;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned keeps the table index in range: 0xAF gives 10 and 15, hence
  // "af", where a signed char could give a negative index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

tu::Result<std::string> HexDecode(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  // Stops before an unpaired last character, which is dealt with after the loop. "4F" becomes (4
  // << 4) | 15 = 79.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = value(hex[i]);
    int lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return tu::Failf(tu::ErrorKind::InvalidInput, "invalid hex digit at offset {}",
                       hi < 0 ? i : i + 1);
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  // "abc" is reported as odd length, but "abz" as an invalid digit at offset 2.
  if (hex.size() % 2 != 0) {
    // An invalid last character is named as such rather than as odd length.
    if (value(hex.back()) < 0) {
      return tu::Failf(tu::ErrorKind::InvalidInput, "invalid hex digit at offset {}",
                       hex.size() - 1);
    }
    return tu::Fail("odd length hex text", tu::ErrorKind::InvalidInput);
  }
  return out;
}

tu::Status GenMasterKey() {
  TU_TRY(WriteKeyFile(tu::GetPaths().MasterKeyFile(), true));
  return {};
}

tu::Result<bool> EnsureMasterKey() {
  const fs::path path = tu::GetPaths().MasterKeyFile();
  std::error_code ec;
  // If the check itself fails, exists returns false and creation is tried; WriteKeyFile still
  // refuses to replace a file.
  if (fs::exists(path, ec)) return false;
  TU_TRY(WriteKeyFile(path, false));
  // True means the file was missing at the check, even if another process then placed its key
  // first. EnsureKeyFile differs: it returns false in that case.
  return true;
}

tu::Result<Key> getSecret() {
  const fs::path path = tu::GetPaths().MasterKeyFile();
  // A failure to create it shows up as the read failure below.
  (void)EnsureMasterKey();
  Wiped<std::string> text;
  if (auto st = ReadWholeFile(path, text.value); !st) {
    helpers::LogFatal("getting master key:", st.error());
    return tu::Wrap("getting master key", st.error());
  }
  // The text is decoded without trimming, so 64 digits plus a line feed fail with an invalid digit
  // at offset 64.
  auto decoded = HexDecode(text.value);
  if (!decoded) {
    helpers::LogFatal("getting secret:", decoded.error());
    return tu::Wrap("getting secret", decoded.error());
  }
  Wiped<std::string> bytes;
  bytes.value = std::move(*decoded);
  // Extra bytes are accepted and ignored here, whereas ReadKeyFile demands exactly 32.
  if (bytes.value.size() < kKeySize) {
    tu::Error short_key(
        fmt::format("master key holds {} bytes, {} are needed", bytes.value.size(), kKeySize),
        tu::ErrorKind::InvalidInput);
    helpers::LogFatal("getting secret:", short_key);
    return tu::Wrap("getting secret", short_key);
  }
  Key key;
  std::memcpy(key.data(), bytes.value.data(), kKeySize);
  // The cast keeps the low eight bits: 0x90 doubled is 0x120, stored as 0x20. Existing encrypted
  // values can be read only while this step stays the same.
  key[31] = static_cast<unsigned char>(key[31] * 2);
  return key;
}

namespace {

// An AES-256-GCM context with the nonce size set, for encrypting or
// decrypting; the key and nonce are given later.
tu::Status SetUpGcm(CipherCtx& ctx, bool encrypt) {
  ctx.reset(EVP_CIPHER_CTX_new());
  // The cipher must be chosen before its nonce length can be set. Later init calls pass a null
  // cipher to keep this choice.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return tu::Fail("error, " + OpenSslError());
  }
  return {};
}

}  // namespace

tu::Result<std::string> EncryptWithKey(const Key& key, std::string_view plain) {
  CipherCtx ctx;
  TU_TRY(SetUpGcm(ctx, true));
  // For 5 plain bytes the result has 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at 17 to
  // 32.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // Every call needs a fresh nonce, because GCM loses its protection when a nonce repeats under
  // one key.
  if (RAND_bytes(nonce, kNonceSize) != 1) return tu::Fail("error, " + OpenSslError());
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return tu::Fail("error, " + OpenSslError());
  }
  auto* body = nonce + kNonceSize;
  int len = 0;
  // Empty input skips the update and yields just nonce and tag, 28 bytes.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return tu::Fail("error, " + OpenSslError());
  }
  int tail = 0;
  // Finalising adds no ciphertext in GCM but completes the tag, so the tag can be fetched only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return tu::Fail("error, " + OpenSslError());
  }
  return out;
}

tu::Result<std::string> DecryptWithKey(const Key& key, std::string_view encrypted) {
  CipherCtx ctx;
  TU_TRY(SetUpGcm(ctx, false));
  if (encrypted.size() < kNonceSize) return tu::Fail("malformed encrypted key");
  const tu::Error auth_failed("message authentication failed", tu::ErrorKind::InvalidInput);
  // Lengths 12 to 27 hold a nonce but no room for a whole tag, so they count as failed
  // authentication. The shortest value that can pass is 28 bytes.
  if (encrypted.size() < kNonceSize + kTagSize) return std::unexpected(auth_failed);

  const auto* data = reinterpret_cast<const unsigned char*>(encrypted.data());
  const size_t body_size = encrypted.size() - kNonceSize - kTagSize;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), data) != 1) {
    return tu::Fail("error, " + OpenSslError());
  }
  std::string out(body_size, '\0');
  int len = 0;
  if (body_size > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        data + kNonceSize, static_cast<int>(body_size)) != 1) {
    return std::unexpected(auth_failed);
  }
  unsigned char tag[kTagSize];
  std::memcpy(tag, data + kNonceSize + body_size, kTagSize);
  int tail = 0;
  // The expected tag must be set before finalising, which does the comparison. Until that
  // succeeds, `out` holds unverified text.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) !=
          1) {
    ERR_clear_error();
    // Unverified plain text is wiped and never returned.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(auth_failed);
  }
  return out;
}

tu::Result<std::string> Encrypt(std::string_view plain) {
  Wiped<Key> key;
  {
    auto k = CipherKey();
    if (!k) return std::unexpected(k.error());
    key.value = *k;
    // The key inside the result is a second copy, so it is wiped once the Wiped one is filled.
    OPENSSL_cleanse(k->data(), k->size());
  }
  return EncryptWithKey(key.value, plain);
}

// The key is fetched before the value is examined, so a key problem is reported ahead of a
// malformed value.
tu::Result<std::string> Decrypt(std::string_view encrypted) {
  Wiped<Key> key;
  {
    auto k = CipherKey();
    if (!k) return std::unexpected(k.error());
    key.value = *k;
    OPENSSL_cleanse(k->data(), k->size());
  }
  return DecryptWithKey(key.value, encrypted);
}

tu::Result<bool> EnsureKeyFile(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return false;
  return WriteKeyFile(path, false);
}

tu::Result<Key> ReadKeyFile(const fs::path& path) {
  Wiped<std::string> text;
  TU_TRY(ReadWholeFile(path, text.value));
  // Trimming a view avoids making another copy of the key text.
  std::string_view hex = text.value;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.remove_suffix(1);
  auto decoded = HexDecode(hex);
  if (!decoded) return tu::Wrap("decoding " + path.string(), decoded.error());
  Wiped<std::string> bytes;
  bytes.value = std::move(*decoded);
  if (bytes.value.size() != kKeySize) {
    return tu::Failf(tu::ErrorKind::InvalidInput, "{} holds {} key bytes, {} are needed",
                     path.string(), bytes.value.size(), kKeySize);
  }
  Key key;
  std::memcpy(key.data(), bytes.value.data(), kKeySize);
  // Byte 31 is not doubled here, unlike in getSecret, so the two readers give different keys for
  // the same file unless that byte is zero.
  return key;
}

tu::Result<std::string> ResolveSecret(std::string_view clear, std::string_view encrypted,
                                      std::string_view what) {
  // A clear value wins before the encrypted one is looked at, so bad hex beside it causes no
  // error.
  if (!clear.empty()) return std::string(clear);
  if (encrypted.empty()) return std::string();
  auto bytes = HexDecode(encrypted);
  if (!bytes) return tu::Wrap("decoding hex", bytes.error());
  auto plain = Decrypt(*bytes);
  if (!plain) return tu::Wrap(fmt::format("decrypting {}", what), plain.error());
  return plain;
}

tu::Result<std::string> ResolvePassword(std::string_view password,
                                        std::string_view encrypted_pass) {
  return ResolveSecret(password, encrypted_pass, "password");
}

}  // namespace encryption
