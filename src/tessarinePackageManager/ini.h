// A small INI reader shared by the bundle manifest and the Zeek package index.
//
// Format: "[section]" lines open a section; "key = value" lines (the first
// "=" is the only delimiter, blanks around key and value are trimmed) add a
// key to the current section; lines beginning with "#" or ";" and blank lines
// are ignored. A line that begins with a blank or tab and follows a key
// continues that key's value (the index writes lists that way); the parts are
// joined with a line feed. Any other line cannot be parsed: it is skipped with
// a warning naming its line number and text. Sections and keys keep file
// order; a repeated key keeps its last value at its first position.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/error.h"

namespace tessarinePackageManager {

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;  // file order

  // The value of `key`, or nothing.
  std::optional<std::string_view> Get(std::string_view key) const;
};

struct IniFile {
  std::vector<IniSection> sections;  // file order

  // The first section named `name`, or nullptr.
  const IniSection* Find(std::string_view name) const;
};

// Parses INI text; `origin` names the text in warnings.
IniFile ParseINI(std::string_view text, std::string_view origin);

// Reads and parses a file. Error: "loading INI file: ..." when it cannot be
// read (the failure is also logged with that text).
tu::Result<IniFile> LoadINIfile(const std::filesystem::path& path);

}  // namespace tessarinePackageManager
