/*
 * Builds a signed S3 link purely from strings and hashes. PresignURL checks its inputs, has
 * TargetOf choose scheme, host and encoded path, then hashes a canonical request and signs that
 * hash with a key derived for one day, region and service. The same Target and the same query list
 * feed both the signed text and the final link, so a change to one reaches the other. A failure at
 * any step returns early as an error result, and PresignURL adds the prefix.
 */
#include "aws/presign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "helpers/download.h"

namespace aws {
namespace sigv4 {
namespace {

// Writes the high half of each byte first, so 0x0f becomes "0f" and the output is exactly twice
// the input length.
std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

// Returns the raw 32 bytes, not hexadecimal, because SigningKey feeds them back in as the next
// key. They may include zero bytes, so the string is built with an explicit size.
tu::Result<std::string> Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size) == nullptr)
    return tu::Fail("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::string UriEncode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a negative char would be invalid for isalnum and would index
  // kDigits out of range. Byte 0xC3 gives digits 12 and 3, written "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    }
  }
  return out;
}

tu::Result<std::string> Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr) != 1)
    return tu::Fail("SHA-256 failed");
  return Hex(out, size);
}

tu::Result<std::string> SigningKey(std::string_view secret_key, std::string_view date,
                                   std::string_view region, std::string_view service) {
  auto k = Hmac("AWS4" + std::string(secret_key), date);
  if (!k) return k;
  for (std::string_view part : {region, service, std::string_view("aws4_request")}) {
    // Each raw result keys the next step, so the order of the parts is fixed; another order gives
    // a different key and a signature the service rejects.
    k = Hmac(*k, part);
    if (!k) return k;
  }
  return k;
}

tu::Result<std::string> HmacHex(std::string_view key, std::string_view data) {
  auto mac = Hmac(key, data);
  if (!mac) return mac;
  return Hex(reinterpret_cast<const unsigned char*>(mac->data()), mac->size());
}

}  // namespace sigv4

namespace {

// A bucket name that can be the first label of AWS's host name: 3 to 63
// lower-case letters, digits and hyphens, starting and ending with a letter
// or digit. Others (dots, capitals, underscores) are addressed path style.
bool VirtualHostable(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // front() and back() need a non-empty name, which the length check above ensures.
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  return std::all_of(bucket.begin(), bucket.end(), [&](char c) { return alnum(c) || c == '-'; });
}

struct Target {
  std::string scheme;  // "https"
  std::string host;    // the Host header: host[:port], default ports left out
  std::string path;    // the encoded path, which is also the canonical URI
};

tu::Result<Target> TargetOf(std::string_view bucket, std::string_view region, std::string_view key,
                            std::string_view endpoint) {
  // Slashes stay as path separators while the rest is encoded: "a b/c.txt" becomes "a%20b/c.txt".
  // The path is signed in this form and must not be encoded again.
  const std::string encoded_key = sigv4::UriEncode(key, true);
  if (endpoint.empty()) {
    if (VirtualHostable(bucket))
      return Target{"https", fmt::format("{}.s3.{}.amazonaws.com", bucket, region),
                    "/" + encoded_key};
    return Target{"https", fmt::format("s3.{}.amazonaws.com", region),
                  fmt::format("/{}/{}", sigv4::UriEncode(bucket, false), encoded_key)};
  }
  auto base = helpers::NormalizeBaseURL(endpoint);
  if (!base) return std::unexpected(base.error());
  const size_t sep = base->find("://");
  Target t;
  t.scheme = base->substr(0, sep);
  t.host = base->substr(sep + 3);
  // User information would otherwise become part of the host, and so of both the signed header and
  // the link.
  if (t.host.find('@') != std::string::npos)
    return tu::Fail("the endpoint must not carry user information");
  // HTTP clients leave the default port out of the Host header, and the host is signed, so keeping
  // it would break the signature. With https, "host:443" becomes "host", while "host:9000" stays
  // as it is.
  const std::string default_port = t.scheme == "https" ? ":443" : ":80";
  if (t.host.ends_with(default_port)) t.host.resize(t.host.size() - default_port.size());
  t.path = fmt::format("/{}/{}", sigv4::UriEncode(bucket, false), encoded_key);
  return t;
}

// Formats in UTC, dropping fractions of a second. The result must fit in 32 bytes with its
// terminator; the stamp used below takes 16 characters.
std::string UtcStamp(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), format, &tm);
  return buf;
}

}  // namespace

tu::Result<std::string> PresignURL(std::string_view bucket, std::string_view region,
                                   std::string_view key, std::string_view access_key_id,
                                   std::string_view secret_key, const PresignOptions& options) {
  auto session_error = [](std::string_view cause) { return tu::Failf("aws session: {}", cause); };
  if (region.empty()) return session_error("no region given");
  if (bucket.empty()) return session_error("no bucket given");
  if (access_key_id.empty() || secret_key.empty())
    return session_error("static credentials need an access key ID and a secret key");
  auto target = TargetOf(bucket, region, key, options.endpoint);
  if (!target) return session_error(target.error().What());

  // The clock is read once, so the full stamp and the date in the scope agree even when signing
  // happens around midnight.
  const auto now = options.clock->Now();
  const std::string amz_date = UtcStamp(now, "%Y%m%dT%H%M%SZ");
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, region);

  // The query parameters, sorted by their encoded names as the canonical
  // request requires; the link carries them in the same order.
  std::vector<std::pair<std::string, std::string>> query = {
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"},
      {"X-Amz-Credential", fmt::format("{}/{}", access_key_id, scope)},
      {"X-Amz-Date", amz_date},
      {"X-Amz-Expires", std::to_string(kPresignExpirySeconds)},
      {"X-Amz-SignedHeaders", "host"},
      {"x-amz-checksum-mode", "ENABLED"},
      {"x-id", "GetObject"},
  };
  // Captures the list by reference because it runs twice: first without the signature for the
  // canonical request, then with it for the link. Encoding turns the slashes of the credential
  // into "%2F".
  auto canonical_query = [&query] {
    std::string q;
    for (const auto& [k, v] : query) {
      if (!q.empty()) q += '&';
      q += sigv4::UriEncode(k, false) + "=" + sigv4::UriEncode(v, false);
    }
    return q;
  };
  // Byte order puts capitals first, so "X-Amz-SignedHeaders" precedes "x-amz-checksum-mode". The
  // list above is already in order; sorting keeps the rule when a parameter is added.
  std::sort(query.begin(), query.end());

  // The fields are method, path, query, headers, signed header names and payload hash. The header
  // block ends with its own newline, hence the blank line after the host; losing it changes the
  // hash.
  const std::string canonical_request =
      fmt::format("GET\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", target->path, canonical_query(),
                  target->host);
  auto request_hash = sigv4::Sha256Hex(canonical_request);
  if (!request_hash) return tu::Wrap("failed to sign request", request_hash.error());
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, *request_hash);
  // Date, region and service must equal those in the scope, since the service derives its key from
  // the scope.
  auto signing_key = sigv4::SigningKey(secret_key, date, region, "s3");
  if (!signing_key) return tu::Wrap("failed to sign request", signing_key.error());
  auto signature = sigv4::HmacHex(*signing_key, string_to_sign);
  if (!signature) return tu::Wrap("failed to sign request", signature.error());

  // Added only now, as a signature cannot cover itself. The second sort places it between
  // "X-Amz-Expires" and "X-Amz-SignedHeaders".
  query.emplace_back("X-Amz-Signature", *signature);
  std::sort(query.begin(), query.end());
  return fmt::format("{}://{}{}?{}", target->scheme, target->host, target->path, canonical_query());
}

}  // namespace aws
