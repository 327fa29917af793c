/*
 * Issues and checks the HS256 tokens of API users. Issuing goes through libjwt, while checking is
 * written out here on nlohmann::json and OpenSSL's HMAC, so both sides must agree on claim names
 * and encoding. A check runs in a fixed order: split, decode, algorithm, signature, then claims,
 * so no claim is read before the signature has matched. Nothing is kept between calls.
 */
#include "users/token.h"

#include <jwt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "users/users.h"

namespace users {

namespace {

// Lets unique_ptr release the libjwt object on every way out of GenerateJWTAt.
struct JwtFree {
  void operator()(jwt_t* j) const { jwt_free(j); }
};

// Decodes unpadded base64url text; nullopt for any other character or an
// impossible length.
std::optional<std::string> DecodeBase64Url(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Four characters carry three bytes. Two or three left over still give one or two bytes, but a
  // single one holds only 6 bits.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Only the low `bits` bits of acc are still pending; older ones shift out of the unsigned
    // value. For "QUI" the values are 16, 20 and 8: after 'U' 1044 >> 4 gives 65, 'A', and after
    // 'I' the low byte of 66824 >> 2 is 66, 'B'.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::optional<nlohmann::json> DecodeObject(std::string_view part) {
  auto text = DecodeBase64Url(part);
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which is not an object either, so one
  // test covers both cases.
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  return json;
}

}  // namespace

tu::Result<std::string> GenerateJWTAt(std::string_view secret, std::uint64_t user_id,
                                      std::string_view role,
                                      std::chrono::system_clock::time_point now) {
  auto fail = [](std::string_view cause) {
    return tu::Fail("error generating token " + std::string(cause));
  };
  if (secret.empty()) return fail("empty signing secret");
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) return fail(std::strerror(errno));
  std::unique_ptr<jwt_t, JwtFree> jwt(raw);
  const std::string role_text(role);
  const std::string issuer(kTokenIssuer);
  const auto expires =
      std::chrono::duration_cast<std::chrono::seconds>((now + kTokenLifetime).time_since_epoch())
          .count();
  // The first failing step sets rc and skips the rest; libjwt returns errno values here, which
  // strerror turns into the cause.
  int rc = jwt_add_grant(jwt.get(), "role", role_text.c_str());
  if (rc == 0) rc = jwt_add_grant_int(jwt.get(), "user-id", static_cast<long>(user_id));
  if (rc == 0) rc = jwt_add_grant(jwt.get(), "iss", issuer.c_str());
  if (rc == 0) rc = jwt_add_grant_int(jwt.get(), "exp", static_cast<long>(expires));
  if (rc == 0) {
    rc =
        jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
                    static_cast<int>(secret.size()));
  }
  if (rc != 0) return fail(std::strerror(rc));
  char* encoded = jwt_encode_str(jwt.get());
  if (encoded == nullptr) return fail(std::strerror(errno));
  std::string token(encoded);
  // libjwt allocated this buffer, so it needs its own wipe and free once the text is copied.
  OPENSSL_cleanse(encoded, token.size());
  std::free(encoded);
  return token;
}

tu::Result<std::string> GenerateJWT(std::string_view secret, std::uint64_t user_id,
                                    std::string_view role) {
  return GenerateJWTAt(secret, user_id, role, std::chrono::system_clock::now());
}

tu::Result<TokenClaims> CheckToken(std::string_view token, std::string_view secret,
                                   std::chrono::system_clock::time_point now) {
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required. A missing first dot carries npos into `second`, so the same
  // test catches it.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return tu::Fail("malformed token", tu::ErrorKind::Unauthorized);
  }
  const std::string_view signed_part = token.substr(0, second);
  auto header = DecodeObject(token.substr(0, first));
  auto payload = DecodeObject(token.substr(first + 1, second - first - 1));
  auto signature = DecodeBase64Url(token.substr(second + 1));
  if (!header || !payload || !signature) {
    return tu::Fail("malformed token", tu::ErrorKind::Unauthorized);
  }

  // The method is fixed: the token's own header never chooses how it is
  // checked.
  const auto alg = header->find("alg");
  // A missing alg reads as empty text and a non-string one as its JSON text, so both fail the
  // comparison below.
  const std::string alg_text =
      alg == header->end() ? "" : (alg->is_string() ? alg->get<std::string>() : alg->dump());
  if (alg_text != "HS256") {
    return tu::Fail("unexpected signing method: " + alg_text, tu::ErrorKind::Unauthorized);
  }

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
           &mac_len) == nullptr) {
    return tu::Fail("computing the token signature failed");
  }
  // Sizes are compared first because CRYPTO_memcmp reads mac_len bytes from both buffers; its time
  // does not depend on where they differ.
  if (signature->size() != mac_len || CRYPTO_memcmp(signature->data(), mac, mac_len) != 0) {
    return tu::Fail("signature is invalid", tu::ErrorKind::Unauthorized);
  }

  TokenClaims claims;
  const auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number()) {
    return tu::Fail("token has no expiry", tu::ErrorKind::Unauthorized);
  }
  const double expires = exp->get<double>();
  const auto now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The last second still counts: exp 4600 passes at 4600 and fails at 4601.
  if (static_cast<double>(now_s) > expires) {
    return tu::Fail("token is expired", tu::ErrorKind::Unauthorized);
  }
  claims.expires = static_cast<int64_t>(expires);

  const auto id = payload->find("user-id");
  // nlohmann stores a parsed non-negative integer as unsigned, so -1, 1.0 and "1" are all refused.
  if (id == payload->end() || !id->is_number_unsigned()) {
    return tu::Fail("token has no user id", tu::ErrorKind::Unauthorized);
  }
  claims.user_id = id->get<uint64_t>();
  // Role and issuer are optional: when missing or not a string, the field stays empty and the
  // token still passes.
  if (auto role = payload->find("role"); role != payload->end() && role->is_string()) {
    claims.role = role->get<std::string>();
  }
  if (auto iss = payload->find("iss"); iss != payload->end() && iss->is_string()) {
    claims.issuer = iss->get<std::string>();
  }
  return claims;
}

}  // namespace users
