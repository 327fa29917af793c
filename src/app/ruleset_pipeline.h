// The rule-set step of a policy run: from the rules files gathered in
// working/P/suricata to one tested, canonical suricata.rules, published in
// files/P/suricata-rulesets only when it differs from the last published one.
//
// The rule engine (suricataRules) only sees paths, rule lists and switches;
// this file knows the policy's folders, its filter files and its remote
// configuration files.
//
// The merged rules file stays in the working folder until the new rule set
// is written: it is read once into an index (suricataRules/rule_index.h),
// every filter, modify and extraction step is applied to each rule as it is
// read, and the rules' canonical lines go to an unnamed temporary file that
// the writer copies from, so the rule text is never held in memory as a
// whole (the bits step reads the few rules it needs back from the merged
// file). The log reads as if each step had been
// applied to the whole sorted list in turn.
//
// Publishing never exposes a partial file: the new rule set is written whole
// (write, flush and close checked) in the working folder, the time-stamped
// copy and then suricata.rules are each written to a temporary file beside
// their final name and renamed into place. A failure leaves the previously
// published rule set as it was.
//
// External programs (the `suricata` test run, the local reload through
// `killall`) are started with an argument vector, never through a shell.
//
// Thread use: one call per policy at a time, on the run cycle's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_context.h"
#include "content/source_cache.h"
#include "helpers/error.h"
#include "helpers/process.h"
#include "storage/section_records.h"
#include "suricataRules/quarantine.h"

namespace app {

// A filter file handed to AppendSuricataLocal. Only disable files (enable
// false) are consulted, for their Filename/group lines.
struct FilterFileRef {
  std::filesystem::path path;
  bool enable = false;
};

// Merges the ".rules" files directly inside `rules_dir` (not its
// sub-folders), in name order, into `output_dir`/suricata.rules.tmp, leaving
// out the files that a Filename/group line of a disable file names. A line
// feed is added after a file whose last byte is not one, so two files never
// fuse their edge lines. A file that cannot be read is logged ("failed to
// append file: <name>\n Error:<cause>") and left out whole. Returns the
// merged file, or nullopt when no rules file was merged (a missing
// `rules_dir` lists as empty). Errors: "error creating directory: <cause>",
// "failed list suricata files: <cause>", "error removing previous
// suricata.rules.tmp file, <cause>", and a failure to create the merged file.
// With `parts`, each file merged is listed with the byte offset where its
// part of the merged file ends, in merge order.
struct MergedPart {
  std::string name;
  uint64_t end = 0;
};
tu::Result<std::optional<std::filesystem::path>> AppendSuricataLocal(
    const std::filesystem::path& rules_dir, const std::filesystem::path& output_dir,
    const std::vector<FilterFileRef>& filters, std::vector<MergedPart>* parts = nullptr);

// Configuration files handed to the Suricata test run; an empty path is left
// out (the release build of Suricata then uses its own default).
struct SuricataTestConfig {
  std::filesystem::path yaml;
  std::filesystem::path classification;
  std::filesystem::path reference;
  std::filesystem::path threshold;
};

// Tests `rules_file` with Suricata's test mode. The release build at
// <root>/opt/tessarine/bin/suricata takes precedence over a `suricata` on the
// search path; with neither, a warning is logged and the test passes. The
// program's standard output is logged at INFO, its standard error goes to
// this process's standard error. Error: "ruleset failed Suricata test:
// <cause>" for a start failure or a non-zero exit status. Suricata runs
// through `runner`. When `output` is given it receives what the program wrote
// (standard output, then standard error), from which failing rules are read.
tu::Status TestSuricataRuleset(const SuricataTestConfig& config,
                               const std::filesystem::path& rules_file,
                               const std::filesystem::path& log_dir,
                               const tu::ProcessRunner& runner = tu::SystemProcessRunner(),
                               std::string* output = nullptr);

// Downloads each remote configuration file in full into `dir` (created 0770
// when missing) under the last element of its URL's path, replacing the
// previous copy only once the whole file arrived. Authentication by
// AuthType: "token", "basic" (hex-decoded, decrypted AuthEncPass), "" (none);
// any other value downloads nothing. Every failure is logged and the next
// file follows. The client traces and times out as `options` says.
void DownloadRemoteConfFiles(const std::vector<storage::RemoteConfFile>& files,
                             const std::filesystem::path& dir,
                             const content::SourceCacheOptions& options = {});

struct RulesetResult {
  bool changed = false;        // a new suricata.rules was published
  std::filesystem::path path;  // the published suricata.rules when changed, else empty
  // The rules commented out of this run's rule set because the Suricata test
  // refused them (QuarantineFailingRules setting), in file order; also filled
  // when the rule set equals the published one.
  std::vector<suricataRules::QuarantinedRule> quarantined;
  bool held = false;  // the shrink guard kept the published rule set
};

// The whole step for one policy (see the file comment). Errors, after which
// nothing new is published: "error appending files: <cause>", "parsing and
// deduping rules: <cause>", "error: <cause>" (writing the rule set; "error:
// error reading back rule: <cause>" when a rule can no longer be read
// back), "error reading temp ruleset: <cause>", "error reading previous ruleset: <cause>",
// "failed to remove working ruleset: <cause>", "failed to make timestamp copy
// of the new Suricata ruleset: <cause>", "failed to move new Suricata
// ruleset: <cause>". A failed test with FailOnRulesetError set is no error:
// the result is (false, empty) and the previous rule set stays published.
// A new rule set is compared with the published one first: its change
// report is logged and written beside it (app/change_reports.h); when it has
// fewer than half the published rules and `ctx.settings.shrink_guard` is on,
// it is not published and the result is (false, empty, held).
// With QuarantineFailingRules set, a failed test first goes through the
// rounds of app/ruleset_quarantine.h: when they end in a passing test, the
// rule set without the quarantined rules counts as tested and is published
// with a warning listing them; otherwise the failed test is handled as above
// on the rule set as it was written.
// Downloads, the Suricata test and the reload follow `ctx`.
tu::Result<RulesetResult> ProcessSuricataRules(const storage::Suricata& settings,
                                               std::string_view policy, const RunContext& ctx = {});

// <root>/opt/tessarine/bin/suricata: the release build of Suricata, whose
// presence also asks for a reload of the local Suricata after publishing.
std::filesystem::path ReleaseSuricataPath();

}  // namespace app
