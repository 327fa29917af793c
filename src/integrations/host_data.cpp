#include "integrations/host_data.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/files.h"
#include "helpers/log.h"
#include "zeek/input_files.h"
#include "zeek/paths.h"

namespace integrations {

namespace fs = std::filesystem;

namespace {

std::string_view Dash(const std::string& s) {
  return s.empty() ? std::string_view("-") : std::string_view(s);
}

// The 16-byte form of an address (an IPv4 address IPv4-mapped), or empty
// text for anything that is not an address.
std::string AddressKey(const std::string& ip) {
  unsigned char bytes[16] = {};
  if (::inet_pton(AF_INET, ip.c_str(), bytes + 12) == 1) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    return std::string(reinterpret_cast<const char*>(bytes), 16);
  }
  if (::inet_pton(AF_INET6, ip.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<const char*>(bytes), 16);
  }
  return {};
}

// Checks the policy and file name, resolves an empty name to the
// integration's own file, writes the file with `write`, calls `written` and
// merges the file into the policy's working input file of that name.
template <class Write, class Written>
tu::Status WriteAndMerge(const storage::IntegrationDetails& details, std::string_view name,
                         const fs::path& path, std::string_view context, Write&& write,
                         Written&& written) {
  const std::string_view file_name = name.empty() ? std::string_view(details.Vars.FileName) : name;
  const fs::path file_path = name.empty() ? fs::path(details.Vars.FilePath) : path;
  TU_TRY(helpers::CheckPolicyName(details.PolicyName));
  TU_TRY(helpers::CheckPathComponent(file_name, "file name"));
  TU_TRY_WRAP(context, write(file_path));
  written();
  TU_TRY_WRAP("checking for existing input file",
              zeek::CheckForExistingInput(details.PolicyName, file_path,
                                          zeek::WorkingInputDir(details.PolicyName) / file_name));
  return {};
}

// Whether the regular file at `path` holds exactly `bytes` (false when it
// cannot be read).
bool SameBytes(const fs::path& path, std::string_view bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || static_cast<std::size_t>(in.tellg()) != bytes.size()) return false;
  in.seekg(0);
  std::string text(bytes.size(), '\0');
  return in.read(text.data(), static_cast<std::streamsize>(text.size())) && text == bytes;
}

// Writes an input file, naming it in the error.
tu::Status WriteInputData(const zeek::InputData& data, const fs::path& path) {
  if (auto st = zeek::InputWriter(data.fields, data.data, path); !st) {
    return tu::Wrap(fmt::format("failed to write Zeek data to {}", path.string()), st.error());
  }
  return {};
}

}  // namespace

const std::vector<std::string>& HostColumns() {
  static const std::vector<std::string> columns = {
      "ip",     "mac",         "hostname",       "uid",          "cid",  "os_version", "os_type",
      "status", "criticality", "machine_domain", "machine_type", "desc", "source"};
  return columns;
}

const std::vector<std::string>& CVEColumns() {
  static const std::vector<std::string> columns = {"ip",         "hostname",    "uid",
                                                   "cid",        "criticality", "machine_domain",
                                                   "os_version", "source",      "cve_list"};
  return columns;
}

zeek::InputData ConvertHostData(const std::vector<HostData>& hosts) {
  zeek::InputData out;
  out.fields = HostColumns();
  out.data.reserve(hosts.size());
  for (const HostData& h : hosts) {
    const std::string_view values[] = {h.IP,
                                       Dash(h.MAC),
                                       Dash(h.Hostname),
                                       Dash(h.HostUID),
                                       Dash(h.CustomerID),
                                       Dash(h.OS_Version),
                                       Dash(h.OS_Type),
                                       Dash(h.Status),
                                       Dash(h.HostCriticality),
                                       Dash(h.MachineDomain),
                                       Dash(h.MachineType),
                                       Dash(h.Desc),
                                       Dash(h.Source)};
    zeek::Record& record = out.data.emplace_back();
    for (std::size_t i = 0; i < out.fields.size(); ++i) record.emplace(out.fields[i], values[i]);
  }
  return out;
}

zeek::InputData ConvertCVEData(const std::vector<CVEdata>& vulns) {
  zeek::InputData out;
  out.fields = CVEColumns();
  out.data.reserve(vulns.size());
  for (const CVEdata& v : vulns) {
    const std::string_view values[] = {v.IP,
                                       Dash(v.Hostname),
                                       Dash(v.HostUID),
                                       Dash(v.CustomerID),
                                       Dash(v.HostCriticality),
                                       Dash(v.MachineDomain),
                                       Dash(v.OSVersion),
                                       Dash(v.Source),
                                       Dash(v.CVE_List)};
    zeek::Record& record = out.data.emplace_back();
    for (std::size_t i = 0; i < out.fields.size(); ++i) record.emplace(out.fields[i], values[i]);
  }
  return out;
}

tu::Status WriteHostData(const std::vector<HostData>& hosts, const fs::path& path) {
  return WriteInputData(ConvertHostData(hosts), path);
}

tu::Status WriteCVEData(const std::vector<CVEdata>& vulns, const fs::path& path) {
  return WriteInputData(ConvertCVEData(vulns), path);
}

std::vector<CVEdata> DedupVulns(const std::vector<CVEdata>& vulns) {
  std::vector<CVEdata> hosts;
  std::unordered_map<std::string, std::size_t> index;
  std::string key;
  for (const CVEdata& v : vulns) {
    key.clear();
    for (const std::string* part : {&v.IP, &v.Hostname, &v.HostUID, &v.HostCriticality,
                                    &v.MachineDomain, &v.OSVersion, &v.Source, &v.CustomerID}) {
      key += std::to_string(part->size());
      key += ':';
      key += *part;
    }
    auto [it, added] = index.try_emplace(key, hosts.size());
    if (added) {
      CVEdata& host = hosts.emplace_back(v);
      host.HostID.clear();
    } else {
      CVEdata& host = hosts[it->second];
      host.CVE_List += ',';
      host.CVE_List += v.CVE_List;
    }
  }
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) order.emplace_back(AddressKey(hosts[i].IP), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CVEdata> sorted;
  sorted.reserve(hosts.size());
  for (const auto& [address, i] : order) sorted.push_back(std::move(hosts[i]));
  return sorted;
}

tu::Status ProcessHostData(const storage::IntegrationDetails& details, std::string_view name,
                           const fs::path& path, const std::vector<HostData>& hosts) {
  return WriteAndMerge(
      details, name, path, "write host data",
      [&](const fs::path& p) { return WriteHostData(hosts, p); },
      [&] { helpers::Verbose("{} Hosts in list", hosts.size()); });
}

tu::Status ProcessCVEData(const storage::IntegrationDetails& details, std::string_view name,
                          const fs::path& path, const std::vector<CVEdata>& vulns) {
  const std::vector<CVEdata> merged = DedupVulns(vulns);
  return WriteAndMerge(
      details, name, path, "write cve data",
      [&](const fs::path& p) { return WriteCVEData(merged, p); },
      [&] { helpers::Verbose("{} Hosts with CVEs", merged.size()); });
}

// ---- statefile.json ------------------------------------------------------------

tu::Result<std::vector<InputFileState>> ReadInputFileState(const fs::path& path) {
  std::vector<InputFileState> state;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return state;
    return tu::Failf("failed to read state file: {}: open {}: {}", path.string(), path.string(),
                     std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return tu::Failf("failed to read state file: {}: read {}: I/O error", path.string(),
                     path.string());
  try {
    const nlohmann::json doc = nlohmann::json::parse(text.str());
    if (doc.is_null()) return state;
    if (!doc.is_array())
      return tu::Failf("failed to Unmarshal state file: {}: not a JSON array", path.string());
    for (const auto& item : doc) {
      if (!item.is_object())
        return tu::Failf("failed to Unmarshal state file: {}: entry is not a JSON object",
                         path.string());
      InputFileState entry;
      if (auto it = item.find("filename"); it != item.end() && !it->is_null())
        entry.Filename = it->get<std::string>();
      if (auto it = item.find("sha1"); it != item.end() && !it->is_null())
        entry.SHA1hash = it->get<std::string>();
      state.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception& e) {
    return tu::Failf("failed to Unmarshal state file: {}: {}", path.string(), e.what());
  }
  return state;
}

tu::Status WriteInputFileState(const fs::path& path, const std::vector<InputFileState>& state) {
  std::string text;
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& entry : state) {
      doc.push_back({{"filename", entry.Filename}, {"sha1", entry.SHA1hash}});
    }
    text = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return tu::Failf("error generating state file: {}", e.what());
  }
  // Most runs change nothing: a file that already holds these bytes is not
  // written again (no temporary file, no flush to disk).
  if (SameBytes(path, text)) return {};
  TU_TRY_WRAP("failed to write file", helpers::WriteFileAtomic(path, text, 0644));
  return {};
}

}  // namespace integrations
