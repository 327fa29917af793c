// The built-in integration tables and the records that keep, per policy and
// per integration, whether it is enabled, how often it runs, the outcome of
// its last run and the paths derived from the table; and the same for the
// global integrations of the global configuration.
//
// The tables are fixed and built once; they may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "storage/record.h"

namespace storage {

struct PolicyCFG;

// One integration of a policy, and the one place it is declared: everything
// else (the rows of a new policy, the rows written when a document is
// applied, the tables created for its section) is derived from this table.
// The global table uses only the name, defaults and folders.
struct IntegrationMapStruct {
  std::string Name;       // integration name
  bool Enabled = false;   // default of the per-policy Enabled flag for a new policy
  int64_t Interval = 0;   // default run interval in hours for a new policy
  std::string Type;       // kind of output, also the working sub-directory merged from
  std::string Dir;        // the integration's own directory under the policy's working tree
  std::string Filename;   // first output file name
  std::string Filename2;  // second output file name, empty when there is one file
  // The policy section that configures it (PolicyCFG's member, as the member
  // accessor of its field descriptor; its document key and record follow from
  // PolicyCFG::Desc()). Null for global integrations.
  void* (*Section)(void* policy) = nullptr;
  // Read from that section: whether it is enabled, its interval in hours, and
  // the two output file names it configures (empty: the table's).
  bool (*IsEnabled)(const PolicyCFG&) = nullptr;
  int64_t (*IntervalHours)(const PolicyCFG&) = nullptr;
  std::string (*File1)(const PolicyCFG&) = nullptr;
  std::string (*File2)(const PolicyCFG&) = nullptr;
  // What a run does is not stored here: the row of the same name in the
  // dispatch table of integrations/dispatch.cpp names the vendor's run and
  // the pipeline's steps around it.
};

// The 18 per-policy integrations, in the table's iteration order.
const std::vector<IntegrationMapStruct>& PolicyIntegrationTable();
// The global integrations (one: "Maxmind").
const std::vector<IntegrationMapStruct>& GlobalIntegrationTable();
// The entry of the per-policy table with that name, or nullptr.
const IntegrationMapStruct* FindPolicyIntegration(std::string_view name);
// The entry configured by the PolicyCFG section field of that name (e.g.
// "OTX"), or nullptr.
const IntegrationMapStruct* FindIntegrationBySection(std::string_view field);
// The field descriptor of the entry's section in PolicyCFG::Desc().
const FieldDesc& IntegrationSection(const IntegrationMapStruct& entry);

// Outcome of the last recorded run (embedded, columns prefixed "state_").
struct IntegrationState {
  Time LastRun{};                      // when the last recorded run finished (UTC)
  bool Successful = false;             // the flag that run returned
  std::string Details;                 // short reason or scoring mode, else empty
  int64_t PreviousHistorySetting = 0;  // the vendor's download_history at that run

  static const RecordDesc& Desc();
};

// Paths derived from the integration table and the vendor record (embedded,
// columns prefixed "vars_").
struct IntegrationVars {
  std::string Dir;        // W/P/<table Dir>
  std::string Type;       // table Type
  std::string StateFile;  // not filled by any operation
  std::string FileName;
  std::string FileName2;
  std::string FilePath;          // Dir/FileName
  std::string FilePath2;         // Dir/FileName2
  std::string WorkingDirPath;    // W/P/<Type>
  std::string WorkingFilePath;   // WorkingDirPath/FileName
  std::string WorkingFilePath2;  // WorkingDirPath/FileName2

  static const RecordDesc& Desc();
};

// What a policy's and a global integration row share: the integration's name,
// whether and how often it runs, its last run and its paths.
struct IntegrationRunFields {
  std::string Name;
  bool Enabled = false;
  int64_t IntervalHours = 0;
  IntegrationState State;
  IntegrationVars Vars;
};

// One row per policy and integration (table `Integrations`, unique over
// policy_id and name). Never part of a policy document.
struct IntegrationDetails : IntegrationRunFields {
  uint64_t ID = 0;
  uint64_t PolicyID = 0;
  std::string PolicyName;
  Time CreatedAt{};
  Time UpdatedAt{};

  static const RecordDesc& Desc();
};

// One row per global integration (table `global_integration`).
struct GlobalIntegration : IntegrationRunFields {
  uint64_t GlobalConfigID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};

  static const RecordDesc& Desc();
};

// Table `output_file`: created, loaded with its policy and deleted with it.
struct OutputFile {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Filename;
  std::string Path;
  std::string Filetype;

  static const RecordDesc& Desc();
};

// The IntegrationDetails of a new policy for one table entry: the entry's
// name, enabled flag and interval, and Vars with Dir, Type, FileName,
// FilePath, WorkingDirPath and WorkingFilePath under the policy's working
// directory (the second file name and its paths stay empty).
IntegrationDetails NewIntegrationDetails(const IntegrationMapStruct& entry,
                                         std::string_view policy);

}  // namespace storage
