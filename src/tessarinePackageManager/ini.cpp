/*
 * Reads INI text line by line into ordered sections and looks values up by linear search, so the
 * first section of a given name wins. LoadINIfile reads the whole file into memory and hands it to
 * ParseINI, which never fails: it warns about lines it cannot use and goes on. The views and
 * pointers returned by Get and Find point into the IniFile, so it must outlive them and stay
 * unmodified.
 */
#include "tessarinePackageManager/ini.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "helpers/log.h"

namespace tessarinePackageManager {

namespace {

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string_view> IniSection::Get(std::string_view key) const {
  for (const auto& [k, v] : keys)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

const IniSection* IniFile::Find(std::string_view name) const {
  for (const auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

IniFile ParseINI(std::string_view text, std::string_view origin) {
  IniFile file;
  std::string* last_value = nullptr;  // the value a continuation line extends
  size_t line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    const std::string_view line = Trim(raw);
    if (line.empty()) continue;  // a blank line does not end a continued value
    if (line.front() == '#' || line.front() == ';') continue;
    // Blanks are judged on the raw line, since Trim has removed them from the other. After a key,
    // even an indented "[x]" or "a = b" is therefore value text, while an indented "#" line was
    // already skipped above.
    if ((raw.front() == ' ' || raw.front() == '\t') && last_value != nullptr) {
      // No line feed goes before the first part: "k =" followed by indented "a" and "b" gives
      // "a\nb".
      if (!last_value->empty()) last_value->push_back('\n');
      last_value->append(line);
      continue;
    }
    last_value = nullptr;
    // "[]" has size 2, so it falls through and is reported as unparsable.
    if (line.front() == '[' && line.back() == ']' && line.size() > 2) {
      file.sections.push_back({std::string(Trim(line.substr(1, line.size() - 2))), {}});
      continue;
    }
    const auto eq = line.find('=');
    const std::string_view key = eq == std::string_view::npos ? "" : Trim(line.substr(0, eq));
    if (key.empty() || file.sections.empty()) {
      helpers::Warning("{}: skipping line {} that cannot be parsed: {}", origin, line_no, line);
      continue;
    }
    auto& keys = file.sections.back().keys;
    const std::string value(Trim(line.substr(eq + 1)));
    auto it =
        std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; });
    if (it == keys.end()) {
      keys.emplace_back(std::string(key), value);
      // Taken after the insertion, because growing the vector moves the strings of earlier keys.
      last_value = &keys.back().second;
    } else {
      it->second = value;
      last_value = &it->second;
    }
  }
  return file;
}

tu::Result<IniFile> LoadINIfile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // An empty file is no error: only the output stream notes that nothing was copied, and the
  // result has no sections.
  if (!in || in.bad()) {
    tu::Error err(fmt::format("loading INI file: cannot read {}", path.string()),
                  tu::ErrorKind::Io);
    helpers::LogError("loading INI file", tu::Error(fmt::format("cannot read {}", path.string())));
    return std::unexpected(err);
  }
  return ParseINI(text.str(), path.string());
}

}  // namespace tessarinePackageManager
