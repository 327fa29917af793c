/*
 * Translates the logging section and word colours of the global record into the logger's types,
 * and settles which document file name applies.
 */
#include "storage/global_settings.h"

#include "storage/builtin_values.h"
#include "storage/document_file.h"

namespace storage {

helpers::LogSettings ToLogSettings(const GlobalConfig& global) {
  helpers::LogSettings s;
  s.color_terminal_enable = global.Logging.ColorTerminalEnable;
  s.color_file_enable = global.Logging.ColorLogEnable;
  s.max_log_size_mb = global.Logging.MaxSize;
  s.max_log_backups = global.Logging.MaxBackups;
  s.max_log_age_days = global.Logging.MaxAge;
  s.compress_log_backups = global.Logging.Compress;
  return s;
}

std::vector<helpers::WordColor> ToWordColors(const GlobalConfig& global) {
  std::vector<helpers::WordColor> words;
  words.reserve(global.WordColors.size());
  for (const WordColors& w : global.WordColors) words.push_back({w.Word, w.Color});
  return words;
}

void CreateColorWords(const GlobalConfig& global) {
  helpers::CreateColorWords(ToWordColors(global));
}

std::string DocumentFileName(const GlobalConfig& global) {
  const std::string& name = global.AutoUpdatePolicies.Filename;
  // An empty name gives npos too, so it also takes the default. The test only detects blank names
  // and trims nothing: " a.yaml" is returned with its leading space.
  if (name.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
    return std::string(kDefaultDocumentFile);
  return name;
}

bool IsProgramWrittenDocument(std::string_view file_name) {
  return DocumentFile(std::string(file_name)).ProgramWritten();
}

}  // namespace storage
