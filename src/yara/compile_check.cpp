#include "yara/compile_check.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/process.h"

namespace yara {

namespace fs = std::filesystem;

namespace {

// Compiling the largest merged sets takes seconds; this bounds a hung run.
constexpr std::chrono::seconds kCompileLimit{120};

struct CompileError {
  std::size_t line = 0;  // 0 when the compiler named no line of the file
  std::string message;
};

// Compiles `file` with yarac. An empty list means it compiles. Fails when
// yarac cannot be run, is killed by the time limit, or fails without saying
// why.
tu::Result<std::vector<CompileError>> Compile(const fs::path& file,
                                              const tu::ProcessRunner& runner) {
  tu::ProcessOptions options;
  options.timeout = kCompileLimit;
  const std::string path = file.string();
  auto run = runner.Run({"yarac", path, "/dev/null"}, options);
  if (!run) return std::unexpected(run.error());
  if (run->timed_out) {
    return tu::Failf("yarac did not finish within {} seconds", kCompileLimit.count());
  }
  std::vector<CompileError> errors;
  if (run->exit_status == 0) return errors;

  // Lines look like: error: rule "r" in <path>(54): undefined identifier "x"
  //              or: error: <path>(1): unknown module "m"
  const std::string marker = path + "(";
  std::string_view text = run->error_output;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.starts_with("error: ")) continue;
    CompileError err;
    err.message = std::string(line.substr(7));
    std::size_t at = line.find(marker);
    if (at != std::string_view::npos) {
      std::string_view rest = line.substr(at + marker.size());
      std::size_t close = rest.find("): ");
      if (close != std::string_view::npos) {
        std::size_t n = 0;
        bool digits = close > 0;
        for (char c : rest.substr(0, close)) {
          if (c < '0' || c > '9') digits = false;
          n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (digits) {
          err.line = n;
          err.message = std::string(rest.substr(close + 3));
        }
      }
    }
    errors.push_back(std::move(err));
  }
  if (errors.empty()) {
    return tu::Failf("yarac exited with status {}: {}", run->exit_status, run->error_output);
  }
  return errors;
}

// First line of every part in the merged text of `kept` (1-based), plus one
// past the end.
std::vector<std::size_t> PartStarts(const std::vector<YaraPart>& parts,
                                    const std::vector<std::size_t>& kept) {
  std::vector<std::size_t> starts{1};
  for (std::size_t index : kept) {
    const std::string& c = parts[index].content;
    starts.push_back(starts.back() +
                     static_cast<std::size_t>(std::count(c.begin(), c.end(), '\n')) + 1);
  }
  return starts;
}

std::string JoinKept(const std::vector<YaraPart>& parts, const std::vector<std::size_t>& kept,
                     std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.append(parts[kept[i]].content);
    text.push_back('\n');
  }
  return text;
}

tu::Result<std::vector<CompileError>> CompileText(const std::string& text, const fs::path& scratch,
                                                  const tu::ProcessRunner& runner) {
  if (auto st = helpers::WriteByte(scratch, text); !st) return std::unexpected(st.error());
  return Compile(scratch, runner);
}

}  // namespace

std::string JoinParts(const std::vector<YaraPart>& parts) {
  std::vector<std::size_t> all(parts.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return JoinKept(parts, all, all.size());
}

tu::Status DropUncompilableParts(std::vector<YaraPart>& parts, const fs::path& scratch,
                                 const tu::ProcessRunner& runner) {
  std::vector<std::size_t> kept(parts.size());
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = i;

  auto check = [&]() -> tu::Status {
    while (true) {
      auto errors = CompileText(JoinKept(parts, kept, kept.size()), scratch, runner);
      if (!errors) return std::unexpected(errors.error());
      if (errors->empty()) return tu::Ok();

      // Positions in `kept` of the parts that hold an error line, with the
      // first message of each.
      std::vector<std::size_t> starts = PartStarts(parts, kept);
      std::vector<std::pair<std::size_t, std::string>> culprits;
      for (const CompileError& err : *errors) {
        if (err.line == 0 || err.line >= starts.back()) continue;
        auto it = std::upper_bound(starts.begin(), starts.end(), err.line);
        std::size_t pos = static_cast<std::size_t>(it - starts.begin()) - 1;
        bool known = std::any_of(culprits.begin(), culprits.end(),
                                 [&](const auto& c) { return c.first == pos; });
        if (!known) {
          culprits.emplace_back(
              pos, fmt::format("line {}: {}", err.line - starts[pos] + 1, err.message));
        }
      }
      if (culprits.empty() && kept.empty()) {
        return tu::Failf("yarac rejects an empty file: {}", errors->front().message);
      }
      if (culprits.empty()) {
        // The compiler named no line of the text (an error found at its end):
        // the culprit is the first part whose prefix of the text fails.
        std::size_t lo = 0, hi = kept.size() - 1;
        while (lo < hi) {
          std::size_t mid = lo + (hi - lo) / 2;
          auto prefix = CompileText(JoinKept(parts, kept, mid + 1), scratch, runner);
          if (!prefix) return std::unexpected(prefix.error());
          if (prefix->empty()) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        culprits.emplace_back(lo, errors->front().message);
      }
      std::sort(culprits.begin(), culprits.end());
      for (const auto& [pos, message] : culprits) {
        helpers::LogError(
            fmt::format("YARA file {} does not compile, leaving it out:", parts[kept[pos]].name),
            tu::Error(message));
      }
      for (auto it = culprits.rbegin(); it != culprits.rend(); ++it) {
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(it->first));
      }
    }
  };

  auto checked = check();
  std::error_code ec;
  fs::remove(scratch, ec);
  if (!checked) return checked;

  std::vector<YaraPart> remaining;
  remaining.reserve(kept.size());
  for (std::size_t index : kept) remaining.push_back(std::move(parts[index]));
  parts = std::move(remaining);
  return tu::Ok();
}

}  // namespace yara
