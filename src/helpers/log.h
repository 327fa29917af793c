// The process-wide logger. Every line carries the local time, a level tag and
// the message; it is written whole, in one write, to the terminal (standard
// output, or standard error for ERROR and FATAL) and to the rotating log
// file. Configured words are coloured with terminal colour codes.
//
// A failed write to either destination is reported as an ERROR line
// "writing [INFO] log: <cause>" (the tag of the line that failed); a failure
// while writing that report is not reported again. Logging never ends the
// program.
//
// Thread safety: every function here may be called from any thread. The
// colour map and settings may be replaced while other threads log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "helpers/error.h"

namespace helpers {

enum class Level { Info, Verbose, Debug, Warning, Error, Fatal };

// "[INFO]", "[VERBOSE]", ...
std::string_view LevelTag(Level level);

// Writes one line at the given level (no gating).
void Log(Level level, std::string_view message);

// Process-wide switches, set at start-up.
void SetVerbose(bool on);
bool VerboseOn();
void SetDebug(bool on);
bool DebugOn();
void SetDebug2(bool on);  // -D: every SQL statement is logged
bool Debug2On();

template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
// Verbose and Debug lines are dropped unless their switch is on.
template <typename... Args>
void Verbose(fmt::format_string<Args...> f, Args&&... args) {
  if (VerboseOn()) Log(Level::Verbose, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Debug(fmt::format_string<Args...> f, Args&&... args) {
  if (DebugOn()) Log(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warning(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  Log(Level::Fatal, fmt::format(f, std::forward<Args>(args)...));
}

// An ERROR line "<context> <cause>" (an empty context gives a message that
// starts with one space). The overloads for results write nothing for a
// success.
void LogError(std::string_view context, const tu::Error& err);
// A FATAL line "fatal error: <context> <cause>". It does not end the program.
void LogFatal(std::string_view context, const tu::Error& err);

template <typename T>
void LogError(std::string_view context, const std::expected<T, tu::Error>& result) {
  if (!result) LogError(context, result.error());
}
template <typename T>
void LogFatal(std::string_view context, const std::expected<T, tu::Error>& result) {
  if (!result) LogFatal(context, result.error());
}

// An empty line on standard output; the log file receives nothing.
void LogNewLine();

// One configured word colour: a word (a regular-expression fragment, matched
// case-insensitively between word boundaries) and a colour name.
struct WordColor {
  std::string word;
  std::string color;
};

// The twelve built-in word colours, used when the configuration has none.
const std::vector<WordColor>& DefaultWordColors();

// Terminal colour code of a colour name ("Bright Green" -> 92); 0 when the
// name is not in the colour table.
int ColorCode(std::string_view name);

// Rebuilds the word-colour map from the given list (the built-in list when it
// is empty). Each word is compiled once, here: the pattern is an optional
// "[", a word boundary, the word as an expression of its own (not escaped),
// a word boundary and an optional "]", matched without regard to case. A
// later entry for the same word replaces an earlier one's colour; a word that
// is not a valid expression is skipped with one warning line. Until the
// first call the map holds the built-in words.
void CreateColorWords(const std::vector<WordColor>& words);

// The line with every match of every configured word wrapped in its colour
// code and the reset code ("\x1b[92m[INFO]\x1b[0m"); each word works on the
// result of the previous one.
std::string ColorLog(std::string_view line);

// The logging section of the global configuration.
struct LogSettings {
  bool color_terminal_enable = true;
  bool color_file_enable = false;
  int64_t max_log_size_mb = 7;
  int64_t max_log_backups = 5;
  int64_t max_log_age_days = 7;
  bool compress_log_backups = true;
};

// Copies the colouring switches and the rotation limits (a size of 0 or less
// means the default 7 MB); the caller runs CreateColorWords with the word
// colours of the same configuration.
void ApplyLogSettings(const LogSettings& settings);

// Opens (creating its folder when missing) the rotating log file. Until this
// is called, lines go to the terminal only. Fails when the folder or file
// cannot be created; logging then stays on the terminal.
tu::Status OpenLogFile(const std::filesystem::path& path);
// Stops writing to the log file (tests).
void CloseLogFile();

// Redirects the terminal copies (tests). -1 restores standard output/error.
void SetTerminalFds(int out_fd, int err_fd);

}  // namespace helpers
