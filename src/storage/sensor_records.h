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

// The outcome of processing one policy (in memory only).
struct BuildResult {
  std::string PolicyName;
  bool NewIntel = false;
  std::string IntelPath;
  bool NewSuricata = false;
  std::string SuricataPath;
  bool NewSuricataYaml = false;
  std::string SuricataYamlPath;
  bool NewSuricataThreshold = false;
  std::string SuricataThresholdPath;
  bool NewSuricataClassification = false;
  std::string SuricataClassificationPath;
  bool NewSuricataReference = false;
  std::string SuricataReferencePath;
  bool NewYaraSource = false;
  std::string YaraSourcePath;
  bool NewPackage = false;
  std::string PackagePath;
  std::vector<std::string> InputList;
};

}  // namespace storage
