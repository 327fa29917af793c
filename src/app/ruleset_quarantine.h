// Quarantine instead of withholding: when the Suricata test refuses a new
// rule set, the rules its output names are commented out (with the reason,
// see suricataRules/quarantine.h) and the set is tested again, for a few
// rounds, so that one broken rule does not hold back the whole rule set.
//
// Thread use: one call per policy at a time, on the run cycle's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/quarantine.h"

namespace app {

// Re-tests after a round of quarantine; at most this many rounds.
inline constexpr int kQuarantineRounds = 3;

// Runs the Suricata test on the rules file again; `output` receives what it
// wrote (standard output and error).
using Retest = std::function<tu::Status(std::string& output)>;

struct QuarantineOutcome {
  bool passed = false;  // the rules file now holds a set that passed the test
  std::vector<suricataRules::QuarantinedRule> rules;  // what was taken out, when passed
};

// `rules_file` failed its test with `output`. Each round quarantines the
// rules that the latest output names and are not quarantined yet, rewrites
// `rules_file` whole (through a temporary file renamed into place) and calls
// `retest`. It stops when a test passes, when no new failing rule can be
// identified, or after `max_rounds` re-tests. Unless a test passed, the file
// is put back as it was (byte for byte) and the result says not passed, so
// the caller goes on as for any failed test. Each round is logged.
// Errors (the file may then hold a quarantined set that did not pass):
// "quarantining failing rules: <cause>" for reading or writing the file.
tu::Result<QuarantineOutcome> QuarantineFailingRules(const std::filesystem::path& rules_file,
                                                     const std::string& output,
                                                     const Retest& retest,
                                                     int max_rounds = kQuarantineRounds);

}  // namespace app
