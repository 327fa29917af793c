// The policy pipeline: one policy's configuration turned into publishable
// content, and the list of its outputs with what is new (storage::BuildResult;
// the kinds are the table of app/outputs.h). Input files appear only when
// they changed; the other outputs built this run appear new or not.
//
// In order: fill the source cache and working folders, seed the default input
// files, publish the Zeek input files whose SHA-1 changed (statefile.json),
// build and publish suricata.rules, note changed Suricata configuration
// files, merge and publish intel.dat and yara_rules.yar, remove the working
// folders and prune published copies by age. Every output is compared with
// what was published last, so unchanged content is never reported new.
//
// Between the working folders and the input files, the policy's integrations
// run (integrations/dispatch.h): each enabled one that is due runs, the others
// put their cached output into the working folders; their states change in
// the policy's rows, which the caller stores also when the pipeline failed.
//
// Thread use: one policy at a time, on the run cycle's thread.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_context.h"
#include "helpers/error.h"
#include "integrations/host_data.h"
#include "storage/config_records.h"

namespace app {

// statefile.json is read and written by the integrations module.
using integrations::InputFileState;
using integrations::kInputStateFile;
using integrations::ReadInputFileState;
using integrations::WriteInputFileState;

struct PublishedInputs {
  std::vector<std::string> push_list;  // published paths of the files that changed
  std::vector<InputFileState> state;   // the new state list
  std::filesystem::path published_dir;
  std::set<std::string> present;  // names to keep in the published folder
};

// Publishes the files of working/P/input whose SHA-1 differs from their entry
// in files/P/input-files/statefile.json (or that have none), each copied to a
// temporary file beside its published name and renamed into place. A file
// that cannot be hashed or published is logged and left off the push list;
// it keeps its previous state entry and published copy, and the other files
// are still handled. The state file itself is not written here. Errors:
// "error creating directory: <cause>", "failed listing Local Input files:
// <cause>".
tu::Result<PublishedInputs> PublishWorkingInputFiles(std::string_view policy);

// The outcome of one policy: what is new, and the error that ended the
// pipeline early, if any. After an error the result still holds the outputs
// published before the failing step, so they are pushed.
struct PolicyOutcome {
  storage::BuildResult result;
  tu::Status status;
};

// Runs the whole pipeline for the policy. Errors (in `status`, wrapped):
// "creating working files: ", "process Input Files: ", "failed listing
// Published Input files: ", "failed to process Suricata rules: ", "merging
// Intel: ", "merging YARA: ", "failed to cleanup old Suricata rulesets: ",
// "failed to cleanup old Intel files: ", "failed to cleanup old YARA files: ".
// The working folders are removed also when a step fails, so nothing of this
// run is merged into the next one. An output whose working folder lacks a
// source that could not be put there (content::SourceCacheReport) is not
// built or published this run: the result has no output of its kind, the published copy
// stays, and an error says why; intel.dat is also held back when the held
// rule set would have fed it extracted indicators. A new rule set or intel
// file that the shrink guard keeps back (app/change_reports.h) is held the
// same way. Outputs rolled back since the last run (app/rollback.h) are in
// the result as new. A failure to create an
// integration's folder ends the pipeline ("failed to create Integration
// directory: ..."); the integration states changed so far stay in `policy`.
// Downloads, programs and the -d trace follow `ctx`.
PolicyOutcome ProcessPolicy(storage::PolicyCFG& policy, const RunContext& ctx);

}  // namespace app
