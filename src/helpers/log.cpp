/*
 * Formats log lines, colours configured words in them and writes them to a terminal descriptor
 * and, when one is open, to a rotating file. One LoggerState, reached through State(), holds the
 * switches as atomics, the colour map behind one mutex and terminal writes behind another. A line
 * goes from Log through ColorLog, which fetches the map with CurrentColors, then to WriteFd and
 * the file. CreateColorWords builds a new map and swaps it in whole, so a published map is not
 * modified while other threads read it.
 */
#include "helpers/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "helpers/rotating_file.h"

namespace helpers {

namespace {

// The word is kept beside its expression because BuildColorMap finds duplicates by comparing it.
// RE2 objects can be neither copied nor moved, so the pointer is what lets entries move when the
// vector grows.
struct ColorEntry {
  std::string word;
  std::string code;
  std::unique_ptr<RE2> re;
};
using ColorMap = std::vector<ColorEntry>;

struct LoggerState {
  std::atomic<bool> verbose{false};
  std::atomic<bool> debug{false};
  std::atomic<bool> debug2{false};
  std::atomic<bool> color_terminal{true};
  std::atomic<bool> color_file{false};
  std::atomic<int> out_fd{STDOUT_FILENO};
  std::atomic<int> err_fd{STDERR_FILENO};

  // Guards the pointer below, not the map behind it: readers copy the shared_ptr under the lock
  // and then use the const map without it.
  std::mutex colors_mu;
  std::shared_ptr<const ColorMap> colors;

  // Whole lines on the terminal: lines of threads that log at once (the
  // pushes to several sensors) never mix or overwrite one another.
  std::mutex term_mu;

  RotatingFile file;
};

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // never destroyed: threads may log at exit
  return *state;
}

// Builds the word-colour map from a list; the words that are not valid
// expressions are left out and listed in `bad` with the reason.
std::shared_ptr<const ColorMap> BuildColorMap(const std::vector<WordColor>& list,
                                              std::vector<std::string>* bad);

// The current map; the built-in words until CreateColorWords first runs, so
// that lines logged before the configuration is read look the same.
std::shared_ptr<const ColorMap> CurrentColors() {
  auto& s = State();
  std::lock_guard lock(s.colors_mu);
  // Passing nullptr drops the list of bad words, so nothing is logged from here. Logging would
  // come back into this function through ColorLog and block on the mutex already held.
  if (!s.colors) s.colors = BuildColorMap(DefaultWordColors(), nullptr);
  return s.colors;
}

// Set while a thread reports a failed log write, so that a failure of the
// report itself is not reported again.
thread_local bool t_reporting_failure = false;

// Loops because write may accept just part of the text; `done` marks where the next call resumes.
// An interrupted call is retried, any other error ends the loop with the rest unwritten.
tu::Status WriteFd(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tu::Fail(std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string TimeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The _r form fills our own struct; plain localtime shares one static buffer between threads.
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char may hold for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::Info:
      return "[INFO]";
    case Level::Verbose:
      return "[VERBOSE]";
    case Level::Debug:
      return "[DEBUG]";
    case Level::Warning:
      return "[WARNING]";
    case Level::Error:
      return "[ERROR]";
    case Level::Fatal:
      return "[FATAL]";
  }
  // Reached just for a value outside the enumerators, such as a cast integer.
  return "[INFO]";
}

void SetVerbose(bool on) {
  State().verbose = on;
}
bool VerboseOn() {
  return State().verbose;
}
void SetDebug(bool on) {
  State().debug = on;
}
bool DebugOn() {
  return State().debug;
}
void SetDebug2(bool on) {
  State().debug2 = on;
}
bool Debug2On() {
  return State().debug2;
}

void Log(Level level, std::string_view message) {
  auto& s = State();
  std::string plain = fmt::format("{} {} {}\n", TimeStamp(), LevelTag(level), message);
  // Both switches are read once. If they were read again at the writes, a switch turned on in
  // between could select `colored` while it is still empty.
  const bool term_color = s.color_terminal;
  const bool file_color = s.color_file;
  std::string colored;
  if (term_color || file_color) colored = ColorLog(plain);

  const bool to_err = level == Level::Error || level == Level::Fatal;
  int fd = to_err ? s.err_fd.load() : s.out_fd.load();
  tu::Status term;
  {
    // The lock ends with this block, before the failure report below calls Log again; the mutex is
    // not recursive, so holding it there would deadlock.
    std::lock_guard lock(s.term_mu);
    term = WriteFd(fd, term_color ? colored : plain);
  }
  tu::Status file;
  if (s.file.IsOpen()) file = s.file.Write(file_color ? colored : plain);

  // The report goes through both destinations again, so a failed file write still shows on a
  // working terminal. When both fail, the terminal's cause is the one given. The flag is per
  // thread, so one thread's report does not silence another's.
  if ((!term || !file) && !t_reporting_failure) {
    t_reporting_failure = true;
    const tu::Error& cause = !term ? term.error() : file.error();
    Log(Level::Error, fmt::format("writing {} log: {}", LevelTag(level), cause.What()));
    t_reporting_failure = false;
  }
}

void LogError(std::string_view context, const tu::Error& err) {
  Log(Level::Error, fmt::format("{} {}", context, err.What()));
}

void LogFatal(std::string_view context, const tu::Error& err) {
  Log(Level::Fatal, fmt::format("fatal error: {} {}", context, err.What()));
}

void LogNewLine() {
  (void)WriteFd(State().out_fd, "\n");
}

const std::vector<WordColor>& DefaultWordColors() {
  static const std::vector<WordColor> words = {
      {"info", "Bright Green"},     {"error", "Bright Red"},
      {"warning", "Bright Yellow"}, {"critical", "Bright Red"},
      {"debug", "Bright Blue"},     {"verbose", "Bright Magenta"},
      {"fatal", "Bright Magenta"},  {"notice", "Bright Yellow"},
      {"start", "Bright Green"},    {"finished", "Bright Green"},
      {"cache", "Yellow"},          {"auto-updating policies", "Bright Green"},
  };
  return words;
}

int ColorCode(std::string_view name) {
  static const std::map<std::string, int, std::less<>> table = {
      {"black", 30},        {"red", 31},
      {"green", 32},        {"yellow", 33},
      {"blue", 34},         {"magenta", 35},
      {"cyan", 36},         {"white", 37},
      {"bright black", 90}, {"bright red", 91},
      {"bright green", 92}, {"bright yellow", 93},
      {"bright blue", 94},  {"bright magenta", 95},
      {"bright cyan", 96},  {"bright white", 97},
  };
  // The table keys are lower case, so the name is lowered first: "Bright Green" becomes "bright
  // green" and gives 92.
  auto it = table.find(ToLower(name));
  // As a terminal code, 0 means reset, so a word with an unknown colour name is still matched but
  // shows in the default colour.
  return it == table.end() ? 0 : it->second;
}

namespace {

std::shared_ptr<const ColorMap> BuildColorMap(const std::vector<WordColor>& list,
                                              std::vector<std::string>* bad) {
  auto map = std::make_shared<ColorMap>();
  for (const auto& wc : list) {
    std::string code = std::to_string(ColorCode(wc.color));
    // The comparison is case-sensitive although matching is not: "Info" and "info" become two
    // entries, applied one after the other.
    auto existing = std::find_if(map->begin(), map->end(),
                                 [&](const ColorEntry& e) { return e.word == wc.word; });
    if (existing != map->end()) {
      // The entry keeps its first position, and so its turn in ColorLog; its expression is already
      // compiled from the same word.
      existing->code = std::move(code);
      continue;
    }
    // Compiled once here rather than on every line. The word is its own
    // group, so an alternation inside it stays between the brackets and
    // word boundaries.
    RE2::Options opts;
    opts.set_case_sensitive(false);
    // RE2 would otherwise print its own message for a bad pattern; the reason is returned through
    // `bad` instead.
    opts.set_log_errors(false);
    // For "info" this gives \[?\b(?:info)\b\]?, which takes in the brackets of "[INFO]" but does
    // not match inside "information".
    auto re = std::make_unique<RE2>("\\[?\\b(?:" + wc.word + ")\\b\\]?", opts);
    if (!re->ok()) {
      if (bad != nullptr) bad->push_back(fmt::format("\"{}\": {}", wc.word, re->error()));
      continue;
    }
    map->push_back(ColorEntry{wc.word, std::move(code), std::move(re)});
  }
  return map;
}

}  // namespace

void CreateColorWords(const std::vector<WordColor>& words) {
  std::vector<std::string> bad;
  // Compiled before the lock is taken, so threads that log meanwhile wait for no more than the
  // pointer swap.
  auto map = BuildColorMap(words.empty() ? DefaultWordColors() : words, &bad);
  {
    auto& s = State();
    std::lock_guard lock(s.colors_mu);
    s.colors = std::move(map);
  }
  // Runs after the lock is released, because Log takes colors_mu again through CurrentColors.
  // These warnings are already coloured with the new map.
  for (const auto& w : bad) {
    Log(Level::Warning, fmt::format("word colour {} is not a valid expression; ignored", w));
  }
}

std::string ColorLog(std::string_view line) {
  std::string out(line);
  // This copy of the pointer keeps the map alive if CreateColorWords replaces it during the loop.
  auto colors = CurrentColors();
  if (!colors) return out;
  for (const auto& entry : *colors) {
    // RE2 replaces \0 with the whole match, so the original upper or lower case is kept.
    std::string rewrite = "\x1b[" + entry.code + "m\\0\x1b[0m";
    RE2::GlobalReplace(&out, *entry.re, rewrite);
  }
  return out;
}

void ApplyLogSettings(const LogSettings& settings) {
  auto& s = State();
  s.color_terminal = settings.color_terminal_enable;
  s.color_file = settings.color_file_enable;
  RotationLimits limits;
  // A size of 0 (left unset) would let the file grow without bound.
  const int64_t mb =
      settings.max_log_size_mb > 0 ? settings.max_log_size_mb : LogSettings{}.max_log_size_mb;
  // The default of 7 gives 7 * 1024 * 1024 = 7340032 bytes.
  limits.max_size_bytes = mb * 1024 * 1024;
  limits.max_backups = settings.max_log_backups;
  limits.max_age_days = settings.max_log_age_days;
  limits.compress = settings.compress_log_backups;
  s.file.SetLimits(limits);
}

tu::Status OpenLogFile(const std::filesystem::path& path) {
  return State().file.Open(path);
}

void CloseLogFile() {
  State().file.Close();
}

void SetTerminalFds(int out_fd, int err_fd) {
  // Any negative value restores the standard descriptor, not just -1. A replaced descriptor is not
  // closed here; it stays with the caller.
  State().out_fd = out_fd < 0 ? STDOUT_FILENO : out_fd;
  State().err_fd = err_fd < 0 ? STDERR_FILENO : err_fd;
}

}  // namespace helpers
