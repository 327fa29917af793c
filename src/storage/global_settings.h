// Process-wide settings taken from the global configuration at start-up and
// at every reload: the logger's switches and word colours, and the document
// file name.
//
// Start-up use (after OpenSqliteDB and GetGlobal):
//   helpers::ApplyLogSettings(storage::ToLogSettings(global));
//   storage::CreateColorWords(global);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helpers/log.h"
#include "storage/config_records.h"

namespace storage {

// The logging section as the logger's settings.
helpers::LogSettings ToLogSettings(const GlobalConfig& global);
// The configured word colours in order (empty: the logger uses its built-in
// list).
std::vector<helpers::WordColor> ToWordColors(const GlobalConfig& global);
// The global record's own operation: rebuilds the logger's colour table from
// its word colours (the built-in list when it has none).
void CreateColorWords(const GlobalConfig& global);
// auto_update_policies.filename, or "db-config.yaml" when it is blank after
// trimming white space.
std::string DocumentFileName(const GlobalConfig& global);
// Whether a document of this file name is one the program writes itself:
// JSON or YAML by its extension (db-config.yaml). Any other name (policy.conf)
// is the operator's hand-written file, whose comments and layout a rewrite
// would lose: an existing one is never rewritten.
bool IsProgramWrittenDocument(std::string_view file_name);

}  // namespace storage
