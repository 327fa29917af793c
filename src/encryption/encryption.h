// Encryption of stored passwords with the installation's master key.
//
// The master key file (tu::GetPaths().MasterKeyFile(), normally
// /var/tessarine-update/.tessarine-update) holds exactly 64 lower-case hex
// digits, no line end: 32 random bytes. The working key is those 32 bytes
// with the last one (index 31) multiplied by two modulo 256; every stored
// value depends on that, so it must not change. An encrypted value is a
// 12-byte random nonce followed by the AES-256-GCM ciphertext and its 16-byte
// tag (no additional data); documents hold it as hex text.
//
// Failures come back as errors; nothing here ends the program. Key problems
// are also logged at fatal level ("getting master key:", "getting secret:").
// No key, plain text or password ever reaches a log line.
//
// Thread safety: every function may be called from any thread and from
// several processes at once; the key file is created once, never replaced by
// a concurrent first use.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "helpers/error.h"

namespace encryption {

// A raw AES-256 key.
using Key = std::array<unsigned char, 32>;

// Encrypts `plain` (any bytes) under the master key, creating the key file on
// first use. Fails with "error, <cause>" when the key cannot be had or the
// cipher fails.
tu::Result<std::string> Encrypt(std::string_view plain);

// Decrypts a value made by Encrypt. Fails with "error, <cause>" for key
// problems, "malformed encrypted key" for a value shorter than the nonce, and
// "message authentication failed" (no added context) for a value that was
// changed, cut, or made under another key.
tu::Result<std::string> Decrypt(std::string_view encrypted);

// Creates the master key file from 32 fresh random bytes, replacing any file
// already there (every value encrypted under the old key is then lost). The
// file is written owner-only (0600) and atomically: a temporary file in the
// same folder renamed into place, never half-written. The folder must exist.
tu::Status GenMasterKey();

// Creates the master key file when it is missing (never replacing one that
// is there, also when another process creates it first). Returns true when
// the file was missing: every value encrypted before is then unreadable.
tu::Result<bool> EnsureMasterKey();

// The working key: reads the master key file (creating it when missing),
// decodes it, refuses fewer than 32 bytes, uses the first 32 and doubles byte
// 31. Failures are logged at fatal level and returned.
tu::Result<std::array<unsigned char, 32>> getSecret();

// Key files other than the master key (such as the users' secret key) hold
// 64 hex digits (either case; a trailing line end is allowed): the 32 bytes
// of the key itself, used as they are.
//
// Creates the key file `path` from 32 fresh random bytes when it is missing.
// It is written owner-only (0600) to a temporary file in the same folder and
// linked into place: never half-written, and never replacing a file that is
// there (also when another process creates it first). Returns true when this
// call created it. The folder must exist.
tu::Result<bool> EnsureKeyFile(const std::filesystem::path& path);

// Reads and decodes a key file. Fails when it cannot be read ("open <path>:
// <cause>"), is not hex text, or does not hold exactly 32 bytes. Nothing is
// logged and the key text never appears in an error.
tu::Result<Key> ReadKeyFile(const std::filesystem::path& path);

// Encrypt and Decrypt under the given key instead of the master key: the
// same layout (nonce, ciphertext, tag) and the same errors.
tu::Result<std::string> EncryptWithKey(const Key& key, std::string_view plain);
tu::Result<std::string> DecryptWithKey(const Key& key, std::string_view encrypted);

// The password rule shared by every client: a non-empty clear `password`
// wins; otherwise a non-empty `encrypted_pass` is hex-decoded ("decoding hex:
// <cause>") and decrypted ("decrypting password: <cause>"); otherwise "".
tu::Result<std::string> ResolvePassword(std::string_view password, std::string_view encrypted_pass);

// The same rule for any secret with an `encrypted_*` form (vendor keys and
// client secrets): a non-empty `clear` value wins; otherwise a non-empty
// `encrypted` value is hex-decoded ("decoding hex: <cause>") and decrypted
// ("decrypting <what>: <cause>"); otherwise "".
tu::Result<std::string> ResolveSecret(std::string_view clear, std::string_view encrypted,
                                      std::string_view what);

// Lower-case hex text of the bytes.
std::string HexEncode(std::string_view bytes);
// The bytes of hex text (either case). Fails on an odd length or a character
// that is not a hex digit; the message names the offset, not the character.
tu::Result<std::string> HexDecode(std::string_view hex);

}  // namespace encryption
