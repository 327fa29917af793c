/*
 * Drives the loop between the rules file and the retest callback. Each round marks rules named by
 * the newest test output in an in-memory copy, writes that copy's text out and tests again. The
 * same object keeps the original text, from which the file is restored when no round passed.
 */
#include "app/ruleset_quarantine.h"

#include <fmt/format.h>

#include "helpers/files.h"
#include "helpers/log.h"

namespace app {

namespace fs = std::filesystem;
namespace sr = suricataRules;

tu::Result<QuarantineOutcome> QuarantineFailingRules(const fs::path& rules_file,
                                                     const std::string& output,
                                                     const Retest& retest, int max_rounds) {
  constexpr std::string_view kContext = "quarantining failing rules";
  auto file = sr::QuarantineFile::Read(rules_file);
  if (!file) return tu::Wrap(kContext, file.error());

  std::string latest = output;
  bool changed = false;
  for (int round = 1; round <= max_rounds; ++round) {
    const size_t marked = file->Mark(sr::FailedRulesIn(latest), rules_file);
    if (marked == 0) {
      helpers::Warning("no further failing rule could be identified in the Suricata test output");
      break;
    }
    TU_TRY_WRAP(kContext, helpers::WriteFileAtomic(rules_file, file->Text()));
    changed = true;
    helpers::Info("quarantined {} rules that failed the Suricata test, testing again ({} of {})",
                  marked, round, max_rounds);
    // Emptied so that the next Mark works from this test's output, not from rules the previous one
    // named.
    latest.clear();
    auto tested = retest(latest);
    if (tested) return QuarantineOutcome{true, file->Quarantined()};
    helpers::LogError("suricata ruleset test:", tested);
    if (round == max_rounds)
      helpers::Warning("the rule set still fails the Suricata test after {} rounds of quarantine",
                       max_rounds);
  }
  // Reached only without a passing test. If the first round marked nothing, nothing was written
  // and there is nothing to restore.
  if (changed) TU_TRY_WRAP(kContext, helpers::WriteFileAtomic(rules_file, file->Original()));
  return QuarantineOutcome{};
}

}  // namespace app
