// The run status: after every run (-o, each run of the service loop, -f and
// -b) two files under the var folder tell operators and monitoring what the
// run did, each written whole through a temporary file renamed into place:
//
//   status.json            per policy: the last run's start, duration,
//                          result and mode; counts of the published content;
//                          the integrations' last runs; per sensor and
//                          content kind the last push, its result, the last
//                          error, failures so far, and per file the SHA-256
//                          delivered, when, and whether the sensor's copy was
//                          read back; and whether the sensor holds the
//                          policy's current version of that kind.
//   tessarine_update.prom  the same in the Prometheus text format, for the
//                          node_exporter textfile collector.
//
// History is kept across runs: the previous status file is read and updated,
// so a policy not run keeps its entry, and a sensor not pushed this time
// keeps its last success, its delivered digests and its failure count.
// Sensors no longer listed in a policy are dropped from it; sensors managed
// by the policy's Zarvex server (pushed to through the server, marked
// "zarvex_managed") stay, since the server names only those connected.
//
// A status that cannot be written never changes a run's result: the caller
// logs one warning per run (WriteRunStatusOrWarn).
//
// Thread use: a RunStatus is filled on the run cycle's thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/error.h"
#include "pushContent/sensor.h"
#include "storage/config_records.h"

namespace app {

using WallTime = std::chrono::system_clock::time_point;

// One sensor and content kind after a run's pushes: an entry of the
// deployment summary.
struct PushRecord {
  std::string sensor;
  std::string kind;     // the kind's label (app/outputs.h): "intel", "input files", ...
  std::string summary;  // "pushed", "FAILED: <reason>" or "skipped (<why>)"
  enum class Outcome { Pushed, Failed, Skipped } outcome = Outcome::Pushed;
  // The files this entry delivered (base name and delivery); with several
  // files, those that went through even when another failed.
  std::vector<std::pair<std::string, pushContent::Delivery>> files;
  WallTime time{};
  // A sensor of the policy's Zarvex server, pushed to through the server
  // rather than listed in the policy.
  bool managed = false;
};

// One policy in one run.
struct PolicyRunRecord {
  storage::PolicyCFG policy;  // as the run used it (sensors, switches, integration states)
  WallTime start{};
  std::chrono::duration<double> duration{};
  std::string error;  // the pipeline's error; empty when it succeeded or did not run
  std::vector<std::string> deploy_errors;  // failed steps of deployment (RunStatus::Failed)
  std::vector<PushRecord> pushes;
};

// What one run did, policy by policy.
class RunStatus {
 public:
  // `mode` names the kind of run: "run" (-o and the service loop), "force
  // push" (-f) or "force build" (-b).
  explicit RunStatus(std::string mode) : mode_(std::move(mode)) {}

  const std::string& Mode() const { return mode_; }

  // Starts the record of a policy; later calls for the same name go to it.
  void Begin(const storage::PolicyCFG& policy, WallTime start);
  // The policy as the pipeline left it (integration states) and its error.
  void Processed(const storage::PolicyCFG& policy, const tu::Status& pipeline);
  // A failed step of the policy's deployment besides its pushes (the
  // Zarvex server's part); it makes the run's result "failed".
  void Failed(const std::string& policy, std::string error);
  // Appends deployment summary entries of the policy.
  void Pushes(const std::string& policy, std::vector<PushRecord> pushes);
  // Ends the record at `end`.
  void End(const std::string& policy, WallTime end);

  const std::vector<PolicyRunRecord>& Policies() const { return policies_; }

 private:
  PolicyRunRecord* Find(const std::string& policy);

  std::string mode_;
  std::vector<PolicyRunRecord> policies_;
};

// The two files in `dir` (tu::Paths::VarDir() in the program).
std::filesystem::path StatusFile(const std::filesystem::path& dir);
std::filesystem::path MetricsFile(const std::filesystem::path& dir);

// Merges `run` into the previous status text (empty or unreadable: a fresh
// status) at time `now` and returns the new status as JSON text. Reads the
// policies' published files (content counts, current versions) under
// tu::GetPaths().
std::string MergeRunStatus(std::string_view previous, const RunStatus& run, WallTime now);

// The Prometheus text format of a status (JSON text as MergeRunStatus
// writes it). Error: the status is not such a JSON document.
tu::Result<std::string> RenderMetrics(std::string_view status);

// The status for people, as `show -status` prints it, ending with the
// sensors that do not hold their policy's current version. Error: the
// status is not such a JSON document.
tu::Result<std::string> RenderStatusText(std::string_view status);

// Reads the previous status in `dir`, merges `run` and writes both files.
// Error: "writing run status <file>: <cause>" for the first file that
// failed (the other is then not written either when it comes second).
tu::Status WriteRunStatus(const std::filesystem::path& dir, const RunStatus& run, WallTime now);

// WriteRunStatus into tu::GetPaths().VarDir() at the present time; a failure
// is logged as one warning.
void WriteRunStatusOrWarn(const RunStatus& run);

}  // namespace app
