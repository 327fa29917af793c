// Process-wide settings taken from the global configuration at start-up and
// at every reload: the logger's switches and word colours, and the document
// file name.
//
// Start-up use (after OpenSqliteDB and GetGlobal):
//   helpers::ApplyLogSettings(storage::ToLogSettings(global));
//   helpers::CreateColorWords(storage::ToWordColors(global));
#pragma once

#include <string>
#include <vector>

#include "helpers/log.h"
#include "storage/config_records.h"

namespace storage {

// The logging section as the logger's settings.
helpers::LogSettings ToLogSettings(const GlobalConfig& global);
// The configured word colours in order (empty: the logger uses its built-in
// list).
std::vector<helpers::WordColor> ToWordColors(const GlobalConfig& global);
// auto_update_policies.filename, or "db-config.yaml" when it is blank after
// trimming white space.
std::string DocumentFileName(const GlobalConfig& global);

}  // namespace storage
