/*
 * Turns GeoIP.conf text into a Configuration and supplies the directory and lock file defaults.
 * ReadConfiguration loads the file and passes its text to ParseConfiguration, which goes through
 * it line by line and stops at the first bad setting. Defaults are filled in after the last line,
 * because they depend on which settings were present. ParseDuration serves the RetryFor setting
 * and can also be called by itself.
 */
#include "geoip/config.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "helpers/parse.h"

namespace geoip {
namespace {

// Also removes the carriage return that getline leaves on lines ending in CR LF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Unquote(std::string_view v) {
  // Needs two characters, so a lone quote stays as it is. Only the outer pair goes, and blanks
  // inside the quotes are kept.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::vector<std::string> Words(std::string_view v) {
  std::vector<std::string> out;
  std::istringstream in{std::string(v)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

std::string Configuration::BaseURL() const {
  if (host.find("://") != std::string::npos) return host;
  return "https://" + host;
}

tu::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const std::string_view t = Trim(text);
  auto invalid = [&] { return tu::Failf(tu::ErrorKind::InvalidInput, "invalid duration {}", t); };
  // Zero is the one number accepted without a unit; "90" is refused.
  if (t == "0") return std::chrono::milliseconds(0);
  if (t.empty()) return invalid();
  std::chrono::milliseconds total{0};
  size_t i = 0;
  // Each round takes one number and its unit: "1h30m" adds 3,600,000 and 1,800,000 for 5,400,000
  // ms. Units may repeat or come in any order, but a blank or sign between parts is refused.
  while (i < t.size()) {
    size_t digits = i;
    while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
    // At most nine digits are allowed, which keeps stoll from throwing on overflow.
    if (digits == i || digits - i > 9) return invalid();
    const int64_t n = std::stoll(std::string(t.substr(i, digits - i)));
    // All letters are taken together, so "5ms" is read as milliseconds and not as minutes followed
    // by a stray "s".
    size_t unit_end = digits;
    while (unit_end < t.size() && std::isalpha(static_cast<unsigned char>(t[unit_end]))) ++unit_end;
    const std::string_view unit = t.substr(digits, unit_end - digits);
    if (unit == "h")
      total += std::chrono::hours(n);
    else if (unit == "m")
      total += std::chrono::minutes(n);
    else if (unit == "s")
      total += std::chrono::seconds(n);
    else if (unit == "ms")
      total += std::chrono::milliseconds(n);
    else
      return invalid();
    i = unit_end;
  }
  return total;
}

tu::Result<Configuration> ParseConfiguration(std::string_view text,
                                             const std::filesystem::path& default_directory,
                                             const std::filesystem::path& directory_override) {
  Configuration c;
  int line_number = 0;
  // Captures line_number by reference, so each message names the line being read at that moment.
  auto fail = [&](std::string_view reason) {
    return tu::Failf(tu::ErrorKind::InvalidInput, "line {}: {}", line_number, reason);
  };
  std::istringstream in{std::string(text)};
  for (std::string raw; std::getline(in, raw);) {
    ++line_number;
    std::string_view line = raw;
    // A comment may follow a setting on the same line. What remains is trimmed, so a line with
    // only a comment counts as blank.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    size_t split = 0;
    while (split < line.size() && !std::isspace(static_cast<unsigned char>(line[split]))) ++split;
    const std::string_view key = line.substr(0, split);
    // A key with nothing after it gets an empty value, which each setting below judges for itself.
    // When a key is repeated, the last line wins.
    const std::string value = Unquote(Trim(line.substr(split)));

    if (key == "AccountID" || key == "UserId") {
      auto n = helpers::ParseInt(value);
      // Zero passes here, but runMaxmind treats it as a missing account.
      if (!n || *n < 0)
        return fail(fmt::format("{} must be a whole number, not \"{}\"", key, value));
      c.account_id = *n;
    } else if (key == "LicenseKey") {
      c.license_key = value;
    } else if (key == "EditionIDs" || key == "ProductIds") {
      c.edition_ids = Words(value);
    } else if (key == "DatabaseDirectory") {
      c.database_directory = value;
    } else if (key == "Host") {
      if (value.empty()) return fail("Host needs a value");
      c.host = value;
    } else if (key == "Proxy") {
      c.proxy = value;
    } else if (key == "ProxyUserPassword") {
      c.proxy_user_password = value;
    } else if (key == "PreserveFileTimes") {
      if (value != "0" && value != "1") return fail("PreserveFileTimes must be 0 or 1");
      c.preserve_file_times = value == "1";
    } else if (key == "LockFile") {
      c.lock_file = value;
    } else if (key == "RetryFor") {
      auto d = ParseDuration(value);
      if (!d) return fail(d.error().What());
      // Fractions of a second are dropped: "1500ms" becomes 1 second.
      c.retry_for = std::chrono::duration_cast<std::chrono::seconds>(*d);
    } else {
      return fail(fmt::format("unknown setting {}", key));
    }
  }
  // The order matters: the override beats the file, the default fills what is still empty, and
  // only then can the lock file be placed in the final directory.
  if (!directory_override.empty()) c.database_directory = directory_override;
  if (c.database_directory.empty()) c.database_directory = default_directory;
  if (c.lock_file.empty()) c.lock_file = c.database_directory / kLockFileName;
  return c;
}

tu::Result<Configuration> ReadConfiguration(const std::filesystem::path& path,
                                            const std::filesystem::path& default_directory,
                                            const std::filesystem::path& directory_override) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tu::Failf(tu::ErrorKind::Io, "cannot open {}", path.string());
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is no error: it gives empty text and so a configuration of defaults.
  if (in.bad()) return tu::Failf(tu::ErrorKind::Io, "cannot read {}", path.string());
  return ParseConfiguration(text.str(), default_directory, directory_override);
}

}  // namespace geoip
