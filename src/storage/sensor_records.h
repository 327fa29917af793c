// The records of sensor delivery: the sensors of a policy, the policy-wide
// push switches, the policy's Zarvex management server, and the in-memory
// result that the policy pipeline hands to deployment.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/record.h"

namespace storage {

// One sensor of a policy (table sensors, unique over policy_id and name;
// list `sensors` of a policy document).
struct SensorCFG {
  uint64_t ID = 0;
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string Type;  // physical, virtual, software, micro, localhost (else no-op)
  std::string IP;    // host name or address, no scheme, no port
  std::string Username;
  std::string Password;       // secret; "ssh-key" selects key authentication
  std::string EncryptedPass;  // secret
  bool Zarvex = false;
  bool Suricata = false;         // default true
  bool SuricataConfigs = false;  // default true
  bool Intel = false;            // default true
  bool Input = false;            // default true
  bool Bundle = false;           // default true
  bool SignedBundle = false;     // not in documents
  std::string UID;
  bool IgnoreTLS = false;
  std::string IntelPath;           // default "/etc/tessarine/intel/intel.dat"
  std::string InputPath;           // default "/etc/tessarine/input_files/"
  std::string SuricataPath;        // default "/etc/tessarine/rules/suricata.rules"
  std::string SuricataConfigPath;  // default "/etc/tessarine/suricata/"
  std::string BundlePath;          // default "/etc/tessarine/tessarine.bundle"

  static const RecordDesc& Desc();

  // (valid, message): valid when Type is physical, virtual, software, micro
  // or localhost; otherwise a message naming the type and the sensor.
  std::pair<bool, std::string> ValidateInv() const;
};

// push_content (table push_enabled): which results of the policy are pushed.
struct PushEnabled {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool Intel = false;
  bool Suricata = false;
  bool SuricataConfigs = false;
  bool Input = false;
  bool PackageBundle = false;
  bool YARASource = false;

  static const RecordDesc& Desc();
};

// zarvex (table zarvex): the policy's Zarvex management server.
struct ZarvexCFG {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string IP;  // host name or address, optionally with ":port"
  std::string Username;
  std::string Password;       // secret
  std::string EncryptedPass;  // secret
  bool IgnoreTLS = false;
  std::string SensorPolicyName;    // key sensor_policy
  std::string SuricataPolicyName;  // key suricata_policy
  std::string IntelPolicyName;     // key intel_policy
  std::string YaraSourceName;      // set by deployment; not in documents
  std::string YaraSourceNamespace;
  std::string InputFrameworkAlias;  // set by deployment; not in documents

  static const RecordDesc& Desc();
};

// The kinds of content a policy produces. What each kind is called, where it
// is published and how it is pushed is the table in app/outputs.h.
enum class OutputKind {
  PackageBundle,           // the Zeek package bundle
  Intel,                   // intel.dat
  SuricataRules,           // suricata.rules
  SuricataYaml,            // suricata.yaml
  SuricataThreshold,       // threshold.config
  SuricataClassification,  // classification.config
  SuricataReference,       // reference.config
  YaraSource,              // yara_rules.yar
  InputFile,               // one Zeek input file (a result may hold several)
};

// One output of a policy: its kind, the local path to push it from, and
// whether it is new (differs from what was published before, or, for -f,
// exists).
struct Output {
  OutputKind kind = OutputKind::Intel;
  std::string path;
  bool is_new = false;
  bool operator==(const Output&) const = default;
};

// The outcome of processing one policy (in memory only): the policy and the
// list of its outputs. Each flag/path pair of the classic record (NewIntel
// and IntelPath, NewSuricata and SuricataPath, ..., NewPackage and
// PackagePath) is the one output of its kind here, and InputList is the
// paths of the new InputFile outputs in order. A kind that was not built
// this run has no output.
struct BuildResult {
  std::string PolicyName;
  std::vector<Output> Outputs;

  // The first output of `kind`, or nullptr when there is none.
  const Output* Find(OutputKind kind) const;
  // Whether some output of `kind` is new.
  bool IsNew(OutputKind kind) const;
  // The path of the first output of `kind` ("" when there is none).
  std::string PathOf(OutputKind kind) const;
  // The paths of the new outputs of `kind`, in order.
  std::vector<std::string> NewPaths(OutputKind kind) const;
  // Sets the output of a kind that has one file, replacing an earlier one.
  void Set(OutputKind kind, std::string path, bool is_new);
  // Appends one more output of `kind` (input files).
  void Add(OutputKind kind, std::string path, bool is_new);
};

}  // namespace storage
