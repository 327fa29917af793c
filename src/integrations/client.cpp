/*
 * Maps the callers' settings to the options of one helpers::HttpClient; the only error it returns
 * is a base URL that cannot be normalised.
 */
#include "integrations/client.h"

#include <string>

namespace integrations {

tu::Result<helpers::HttpClient> GetClient(bool debug, bool ignore_tls, std::string_view base_url,
                                          const helpers::DownloadTimeouts& timeouts,
                                          const RetryPolicy& retry) {
  helpers::ClientOptions options;
  options.debug = debug;
  options.verify_tls = !ignore_tls;
  options.timeouts = timeouts;
  options.retries = retry.retries;
  options.retry_wait_min = retry.first_wait;
  options.retry_wait_max = retry.max_wait;
  // An empty base_url skips the parsing and leaves the option at its default, which is not an
  // error.
  if (!base_url.empty()) {
    auto normalized = helpers::NormalizeBaseURL(base_url);
    if (!normalized) return std::unexpected(normalized.error());
    options.base_url = std::move(*normalized);
  }
  return helpers::HttpClient(std::move(options));
}

}  // namespace integrations
