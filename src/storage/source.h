// A downloadable content source: a URL of Suricata rules, Zeek intel or input
// files or YARA rules, with optional token or basic authentication. Sources
// are shared between policies by URL (table `sources`, linked to policies
// through `policy_sources`) and listed under `sources` in policy documents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/record.h"

namespace storage {

struct Source {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;             // display name, used in messages
  std::string Filename;         // local file name; empty: last element of the URL's path
  std::string URL;              // download address; unique over all sources
  std::string SourceType;       // "suricata", "intel", "input" or "yara" (default "suricata")
  bool GlobalCache = false;     // downloaded once per run into the global cache
  std::string AuthType;         // "", "token" or "basic"
  std::string AuthToken;        // value of the token header (secret)
  std::string AuthTokenHeader;  // name of the token header (default "Authorization")
  std::string AuthUsername;     // user for basic authentication
  std::string AuthEncPass;      // encrypted, hex-encoded password for basic authentication (secret)
  bool IgnoreTLS = false;       // do not verify the server certificate

  static const RecordDesc& Desc();
};

// The descriptor lines of a download's authentication and TLS switch, shared
// by sources and remote configuration files (members AuthType, AuthToken,
// AuthTokenHeader, AuthUsername, AuthEncPass, IgnoreTLS).
template <class T>
std::vector<FieldDesc> DownloadAuthFields() {
  return {
      TU_FIELD(AuthType, "auth_type"),
      TU_FIELD(AuthToken, "auth_token").Secret(),
      TU_FIELD(AuthTokenHeader, "auth_token_header").Default("Authorization"),
      TU_FIELD(AuthUsername, "username"),
      TU_FIELD(AuthEncPass, "encrypted_pass").Secret(),
      TU_FIELD(IgnoreTLS, "ignore_tls"),
  };
}

}  // namespace storage
