#include "storage/integration_records.h"

#include "helpers/paths.h"

namespace storage {

const std::vector<IntegrationMapStruct>& PolicyIntegrationTable() {
  static const std::vector<IntegrationMapStruct> table = {
      {"Axonius", false, 12, "input", "axonius", "cve_data.tsv", "hosts_data.tsv"},
      {"FireEye", false, 0, "intel", "fireeye", "fireeye.dat", ""},
      {"CrowdStrikeIndicators", false, 1, "intel", "crowdstrike", "crowdstrike.dat", ""},
      {"CrowdStrikeSuricata", false, 0, "suricata", "crowdstrike", "crowdstrike.rules", ""},
      {"CrowdStrikeYara", false, 0, "yara", "crowdstrike", "crowdstrike.yar", ""},
      {"CrowdStrike", false, 24, "input", "crowdstrike", "hosts_data.tsv", "cve_data.tsv"},
      {"TenableSC", false, 24, "input", "tenable", "cve_data.tsv", ""},
      {"PackageManagement", false, 0, "bundle", "bundle", "tessarine.bundle", ""},
      {"ICANNTLD", true, 0, "input", "icannTLD", "", ""},
      {"AlienVaultOTX", false, 0, "intel", "otx", "otx.dat", ""},
      {"MandiantThreatIntel", false, 0, "intel", "mandiant", "mandiant.dat", ""},
      {"SentinelOne", false, 2, "input", "sentinelone", "hosts_data.tsv", "cve_data.tsv"},
      {"TenableIO", false, 24, "input", "tenableio", "cve_data.tsv", ""},
      {"MSDefender", false, 2, "input", "msDefender", "hosts_data.tsv", "cve_data.tsv"},
      {"STIXTAXII", false, 24, "intel", "stix-taxii", "intel.dat", ""},
      {"Analyst1Suricata", false, 1, "suricata", "analyst1Suricata", "analyst1.rules", ""},
      {"Analyst1Yara", false, 24, "yara", "analyst1Yara", "analyst1.yar", ""},
      {"Analyst1Indicator", false, 24, "intel", "analyst1Indicator", "analyst1.dat", ""},
  };
  return table;
}

const std::vector<IntegrationMapStruct>& GlobalIntegrationTable() {
  static const std::vector<IntegrationMapStruct> table = {
      {"Maxmind", false, 0, "geoip", "geoip", "", ""},
  };
  return table;
}

const IntegrationMapStruct* FindPolicyIntegration(std::string_view name) {
  for (const IntegrationMapStruct& e : PolicyIntegrationTable())
    if (e.Name == name) return &e;
  return nullptr;
}

namespace {
// dir/name, or dir alone when name is empty.
std::string JoinPath(const std::filesystem::path& dir, std::string_view name) {
  return name.empty() ? dir.string() : (dir / name).string();
}
}  // namespace

IntegrationDetails NewIntegrationDetails(const IntegrationMapStruct& entry,
                                         std::string_view policy) {
  const auto working = tu::GetPaths().PolicyWorkingDir(policy);
  IntegrationDetails d;
  d.Name = entry.Name;
  d.PolicyName = std::string(policy);
  d.Enabled = entry.Enabled;
  d.IntervalHours = entry.Interval;
  d.Vars.Dir = (working / entry.Dir).string();
  d.Vars.Type = entry.Type;
  d.Vars.FileName = entry.Filename;
  d.Vars.FilePath = JoinPath(working / entry.Dir, entry.Filename);
  d.Vars.WorkingDirPath = (working / entry.Type).string();
  d.Vars.WorkingFilePath = JoinPath(working / entry.Type, entry.Filename);
  return d;
}

}  // namespace storage
