// The descriptors of the records of storage/sensor_records.h.
#include "storage/sensor_records.h"

namespace storage {

// Unlike the per-policy sections, a sensor has its own ID and only links to its policy, so the
// identity and time lines are written out here instead of coming from PolicyHeader.
const RecordDesc& SensorCFG::Desc() {
  using T = SensorCFG;
  // SignedBundle is given no key, which keeps it out of policy documents while it remains a field
  // of the record. The default paths come in two forms: IntelPath, SuricataPath and BundlePath
  // name a file, InputPath and SuricataConfigPath a directory with a trailing slash. The unique
  // index allows the same sensor name in two policies but not twice in one.
  static const RecordDesc d = StoredRecord(
      "SensorCFG",
      {
          TU_FIELD(ID).AutoIncrement(),
          TU_FIELD(PolicyID).Link(),
          TU_FIELD(CreatedAt).Flags(kCreatedAt),
          TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
          TU_FIELD(Name, "name"),
          TU_FIELD(Type, "type"),
          TU_FIELD(IP, "ip"),
          TU_FIELD(Username, "username"),
          TU_FIELD(Password, "password").Secret(),
          TU_FIELD(EncryptedPass, "encrypted_pass").Secret(),
          TU_FIELD(Zarvex, "zarvex"),
          TU_FIELD(Suricata, "suricata").Default(true),
          TU_FIELD(SuricataConfigs, "suricata_configs").Default(true),
          TU_FIELD(Intel, "intel").Default(true),
          TU_FIELD(Input, "input").Default(true),
          TU_FIELD(Bundle, "bundle").Default(true),
          TU_FIELD(SignedBundle),
          TU_FIELD(UID, "uid"),
          TU_FIELD(IgnoreTLS, "ignore_tls"),
          TU_FIELD(IntelPath, "intel_path").Default("/etc/tessarine/intel/intel.dat"),
          TU_FIELD(InputPath, "input_path").Default("/etc/tessarine/input_files/"),
          TU_FIELD(SuricataPath, "suricata_path").Default("/etc/tessarine/rules/suricata.rules"),
          TU_FIELD(SuricataConfigPath, "suricata_config_path").Default("/etc/tessarine/suricata/"),
          TU_FIELD(BundlePath, "bundle_path").Default("/etc/tessarine/tessarine.bundle"),
      },
      "sensors", {IndexDesc{"idx_sensor", {"policy_id", "name"}, true}});
  return d;
}

// Checks Type alone; address, credentials and paths are not looked at. The comparison is exact and
// case-sensitive, so "virtual" gives {true, ""}, while "Virtual" or an empty Type gives false with
// a message for the user.
std::pair<bool, std::string> SensorCFG::ValidateInv() const {
  if (Type == "physical" || Type == "virtual" || Type == "software" || Type == "micro" ||
      Type == "localhost")
    return {true, ""};
  return {false, "invalid sensor type " + Type + "' for: " + Name +
                     ", valid options are 'physical', virtual', 'micro', or 'localhost'"};
}

const RecordDesc& PushEnabled::Desc() {
  using T = PushEnabled;
  // No switch has a default, so nothing is marked for pushing until the policy says so. This is
  // the reverse of SensorCFG, where the content switches default to true.
  static const RecordDesc d = StoredRecord(
      "PushEnabled", Fields(PolicyHeader<T>(), {
                                                   TU_FIELD(Intel, "intel"),
                                                   TU_FIELD(Suricata, "suricata"),
                                                   TU_FIELD(SuricataConfigs, "suricata_configs"),
                                                   TU_FIELD(Input, "input"),
                                                   TU_FIELD(PackageBundle, "package_bundle"),
                                                   TU_FIELD(YARASource, "yara_source"),
                                               }));
  return d;
}

const RecordDesc& ZarvexCFG::Desc() {
  using T = ZarvexCFG;
  // YaraSourceName and InputFrameworkAlias have no document key because deployment fills them in;
  // giving them one would expose them in policy documents. YaraSourceNamespace does have a key and
  // is set by the user. The table name is passed explicitly, since it differs from the record's
  // name.
  static const RecordDesc d =
      StoredRecord("ZarvexCFG",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(IP, "ip"),
                              TU_FIELD(Username, "username"),
                              TU_FIELD(Password, "password").Secret(),
                              TU_FIELD(EncryptedPass, "encrypted_pass").Secret(),
                              TU_FIELD(IgnoreTLS, "ignore_tls"),
                              TU_FIELD(SensorPolicyName, "sensor_policy"),
                              TU_FIELD(SuricataPolicyName, "suricata_policy"),
                              TU_FIELD(IntelPolicyName, "intel_policy"),
                              TU_FIELD(YaraSourceName),
                              TU_FIELD(YaraSourceNamespace, "yara_source_namespace"),
                              TU_FIELD(InputFrameworkAlias),
                          }),
                   "zarvex");
  return d;
}

}  // namespace storage
