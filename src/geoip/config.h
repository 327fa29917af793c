// GeoIP.conf: the MaxMind update settings, in MaxMind's own format. One
// setting per line, "Key value"; "#" starts a comment; blank lines are
// ignored; a value in double quotes loses them (LicenseKey "" is empty).
//
// Keys read: AccountID (integer; the older UserId too), LicenseKey,
// EditionIDs (space-separated; the older ProductIds too), DatabaseDirectory,
// Host, Proxy, ProxyUserPassword, PreserveFileTimes (0 or 1), LockFile and
// RetryFor (a duration such as "5m", "30s", "1h30m"). Any other key is
// refused with its line number, so a misspelt setting does not go unnoticed.
//
// Thread use: plain functions over values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace geoip {

// MaxMind's update server, used when the file names no Host.
inline constexpr std::string_view kDefaultHost = "updates.maxmind.com";
// The lock file's name in the database directory when LockFile is not set.
inline constexpr std::string_view kLockFileName = ".geoipupdate.lock";

struct Configuration {
  int64_t account_id = 0;
  std::string license_key;  // secret: never logged
  std::vector<std::string> edition_ids;
  std::filesystem::path database_directory;
  // The update server: "host[:port]" (https) or a URL with its scheme.
  std::string host = std::string(kDefaultHost);
  std::string proxy;                // "host:port" or a URL; empty: the environment's
  std::string proxy_user_password;  // "user:password"; secret
  bool preserve_file_times = false;
  std::filesystem::path lock_file;  // default <database_directory>/.geoipupdate.lock
  // How long failed transfers of one edition are tried again.
  std::chrono::seconds retry_for{std::chrono::minutes(5)};
  // The first wait before a retry; doubled per retry up to 30 seconds, never
  // past retry_for. Not a file setting: tests shorten it.
  std::chrono::milliseconds retry_wait{1000};

  // The server's base URL: `host` when it has a scheme, else https://<host>.
  std::string BaseURL() const;
};

// Parses the text of a GeoIP.conf. `default_directory` is the database
// directory when the file names none; a non-empty `directory_override`
// replaces the file's. Error (InvalidInput): "line <n>: <reason>".
tu::Result<Configuration> ParseConfiguration(std::string_view text,
                                             const std::filesystem::path& default_directory,
                                             const std::filesystem::path& directory_override);

// Reads and parses the file at `path` as above. Errors: the read failure, or
// ParseConfiguration's.
tu::Result<Configuration> ReadConfiguration(const std::filesystem::path& path,
                                            const std::filesystem::path& default_directory,
                                            const std::filesystem::path& directory_override);

// A duration in the form "1h30m", "5m", "45s", "0" (units h, m, s, ms).
// Error: "invalid duration <text>".
tu::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace geoip
