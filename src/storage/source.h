// A downloadable content source: a URL of Suricata rules, Zeek intel or input
// files or YARA rules, with optional token or basic authentication. Sources
// are shared between policies by URL (table `sources`, linked to policies
// through `policy_sources`) and listed under `sources` in policy documents.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace storage
