// Presigned download links for objects in an Amazon S3 bucket, signed with
// AWS Signature Version 4 in the query string (no network access needed).
//
// A link is a GET of the object, valid for 7 days (X-Amz-Expires=604800)
// from the signing time, with the payload unsigned and only the Host header
// signed; its query carries the same parameters as the AWS SDK's presigned
// GetObject links. The address is AWS's for the region: virtual-hosted
// (https://<bucket>.s3.<region>.amazonaws.com/<key>) for bucket names that
// are valid host labels, path style (https://s3.<region>.amazonaws.com/
// <bucket>/<key>) for others (names with dots or capitals). With an
// `endpoint` (a private S3 service or a test stand-in) the link is path
// style on that endpoint.
//
// The secret key is used only to derive the signing key; it never appears in
// the link, an error text or a log line.
//
// Thread use: no shared state; call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "helpers/clock.h"
#include "helpers/error.h"

namespace aws {

// How long a link stays valid, in seconds (7 days).
inline constexpr int kPresignExpirySeconds = 604800;

struct PresignOptions {
  // "scheme://host[:port]" of an S3-compatible service; empty: AWS's
  // endpoint for the region.
  std::string endpoint;
  // The signing time comes from this clock (tests fix it).
  const helpers::Clock* clock = &helpers::SystemClock();
};

// The presigned GET link of `key` in `bucket`. Errors: "aws session: <cause>"
// when the region, bucket, access key identifier or secret key is empty or
// the endpoint is not a URL; "failed to sign request: <cause>" when hashing
// fails.
tu::Result<std::string> PresignURL(std::string_view bucket, std::string_view region,
                                   std::string_view key, std::string_view access_key_id,
                                   std::string_view secret_key, const PresignOptions& options = {});

// The parts of Signature Version 4, exposed for their tests.
namespace sigv4 {

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (and "/" when
// `keep_slash`), upper-case hexadecimal.
std::string UriEncode(std::string_view text, bool keep_slash);
// Lower-case hexadecimal SHA-256 of `data`.
tu::Result<std::string> Sha256Hex(std::string_view data);
// The signing key: HMAC chain "AWS4"+secret -> date -> region -> service ->
// "aws4_request". `date` is YYYYMMDD.
tu::Result<std::string> SigningKey(std::string_view secret_key, std::string_view date,
                                   std::string_view region, std::string_view service);
// Lower-case hexadecimal HMAC-SHA256 of `data` with `key`.
tu::Result<std::string> HmacHex(std::string_view key, std::string_view data);

}  // namespace sigv4

}  // namespace aws
