// The GeoIP database updater: the global integration "Maxmind".
//
// Maxmind() reads global/GeoIP.conf (config.h), lets the global settings
// replace the account (when not 0), the licence key (when not empty) and the
// database directory (when not empty), and runs runMaxmind. It logs "Checking
// for Maxmind GeoIP Database" first and removes the lock file at the end (a
// failure to remove it is logged with " removing lock file:" and is not an
// error of the update; a lock file that another update holds stays).
//
// runMaxmind() speaks MaxMind's update protocol on the program's one HTTP
// client, for each edition in the file's order:
//   GET <base>/geoip/databases/<edition>/update?db_md5=<MD5 of the local
//   <edition>.mmdb, or 32 zeros when there is none>
// with basic authentication (account ID, licence key). 304: the local file is
// current. 200: the body is a gzip stream of the database; it is unpacked
// into a temporary file in the database directory while its MD5 is taken,
// checked against the X-Database-MD5 header, flushed to disk and only then
// renamed over <edition>.mmdb (with PreserveFileTimes the file takes the
// Last-Modified time). A body that was cut off, is not whole gzip, or fails
// its checksum never replaces the current file. Any other answer is an error
// carrying its status and body text (a wrong licence key: "401
// Unauthorized: ..."), and the current file is kept. Transfers that failed
// without such an answer (no connection, cut-off or corrupt body, checksum
// mismatch, a 5xx answer) are tried again until RetryFor has passed.
//
// The database directory is created with the set-group-id bit and 0775. The
// lock file is held (flock) while an edition is written; when another
// process holds it the update fails at once instead of waiting. A missing
// account ID or licence key fails before anything is sent, naming the
// setting. The first failing edition ends the update; earlier editions stay
// updated. The licence key and the proxy password never reach a log line or
// the -d trace.
//
// Thread use: one update at a time per database directory (the lock file
// enforces it across processes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "geoip/config.h"
#include "helpers/download.h"
#include "helpers/error.h"

namespace geoip {

// The global settings that take precedence over GeoIP.conf, and the run's
// switches.
struct MaxmindSettings {
  int64_t account_id = 0;          // 0: the file's AccountID
  std::string license_key;         // empty: the file's LicenseKey
  std::string database_directory;  // empty: the file's DatabaseDirectory
  bool debug = false;              // -d: trace the HTTP requests
  helpers::DownloadTimeouts timeouts;
  // GeoIP.conf; empty: <global folder>/GeoIP.conf.
  std::filesystem::path conf_path;
  // The first wait before a retry (see Configuration::retry_wait).
  std::chrono::milliseconds retry_wait{1000};
};

// Errors: "error loading configuration file for GeoIP: <path> \n <cause>",
// "error retrieving updates: <cause>".
tu::Status Maxmind(const MaxmindSettings& settings);

// Errors: "missing AccountID: ...", "missing LicenseKey: ...", "failed
// creating GeoIP Database Directory: <cause>", "error creating database
// writer for <edition>: <cause>", "error while getting database for
// <edition>: <cause>".
tu::Status runMaxmind(helpers::HttpClient& client, const Configuration& configuration);

// The lower-case hexadecimal MD5 of the file at `path`, or 32 zeros when
// there is no such file. Error: the read failure.
tu::Result<std::string> LocalMD5(const std::filesystem::path& path);

}  // namespace geoip
