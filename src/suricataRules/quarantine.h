// Quarantine of the rules that Suricata's test run refuses: reading which
// rules its console output names, and commenting exactly those rules out of
// a written rules file, each after a line that says why:
//
//     # quarantined: unknown rule keyword 'foo'.
//     #alert tcp any any -> any any (msg:"x"; foo; sid:1;)
//
// The reader (rule_reader.h) skips the "# quarantined:" line silently (it
// neither parses nor begins like a rule, and never ends with a backslash) and
// reads the commented rule as a disabled rule, so the file stays a valid rules
// file. The reason is Suricata's message without time stamp or prefix, so the
// same failing input gives byte-identical output run after run.
//
// Thread use: the functions are pure; a QuarantineFile is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helpers/error.h"

namespace suricataRules {

// One rule that the test output names: by its text, by its line in a file,
// or both.
struct FailedRule {
  std::string signature;       // the rule as Suricata quotes it; empty when not given
  std::optional<size_t> line;  // 1-based line in `file`, when given
  std::string file;            // the file `line` refers to; empty when not given
  std::string reason;          // why it failed, as one short line
};

// Reads the failing rules from Suricata's console output (standard output and
// error together), in the order named. Only error messages count:
// Suricata 6 ("<date> - <Error> - [ERRCODE: NAME(n)] - <message>") and
// Suricata 7 ("Error: <module>: <message>", or the long form
// "... <Error> (<function>) -- <message>"). A rule is named by
//   error parsing signature "<rule>" from file <path> at line <n>
//   Duplicate signature "<rule>"
//   ... from file <path> at line <n>        (no rule text)
// The reason of a named rule is the error message just before it that names
// no rule (such as "unknown rule keyword 'foo'."), else the naming message
// without the rule text. Error messages that name no rule and are not followed
// by one (summaries such as "Loading signatures failed.") are left out.
std::vector<FailedRule> FailedRulesIn(std::string_view output);

// A rule taken out of a rule set because the test refused it.
struct QuarantinedRule {
  uint64_t sid = 0;
  uint64_t gid = 0;
  std::string reason;
  bool operator==(const QuarantinedRule&) const = default;
};

// A rules file as written by the canonical writer, one rule per line, with
// the rules quarantined so far. The text is held in memory only while the
// caller quarantines (after a failed test), never on the normal path.
class QuarantineFile {
 public:
  // Reads the file. Error: "reading <path>: <cause>".
  static tu::Result<QuarantineFile> Read(const std::filesystem::path& path);

  // Quarantines the enabled rules that `failures` name in the file as this
  // object last wrote it (or as read, before the first Write), where that
  // file is `tested`. A failure is matched by its line when its file is
  // `tested` and that line holds the quoted rule (or no rule was quoted);
  // otherwise by the quoted rule's text, then by its gid, sid and rev. A
  // failure that matches no enabled rule is passed over. Returns how many
  // rules were quarantined now (0: nothing new could be identified).
  size_t Mark(const std::vector<FailedRule>& failures, const std::filesystem::path& tested);

  // The file with the quarantined rules commented out, each after its
  // "# quarantined: <reason>" line, and the rest unchanged.
  std::string Text();
  // The text as it was read.
  const std::string& Original() const { return original_; }

  // The quarantined rules in file order.
  std::vector<QuarantinedRule> Quarantined() const;

 private:
  explicit QuarantineFile(std::string text);
  std::optional<size_t> ByText(std::string_view signature);
  std::optional<size_t> ByKey(std::string_view signature) const;

  std::string original_;
  std::vector<std::string_view> lines_;                   // the lines of original_
  std::vector<std::string> reasons_;                      // per line; non-empty: quarantined
  std::vector<size_t> written_;                           // line of the last text -> index, or npos
  std::unordered_map<std::string_view, size_t> by_text_;  // built on first use
};

}  // namespace suricataRules
