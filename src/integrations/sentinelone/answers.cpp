#include "integrations/sentinelone/answers.h"

#include <nlohmann/json.hpp>

namespace integrations::sentinelone {

namespace {

using nlohmann::json;

constexpr std::string_view kNoMAC = "00:00:00:00:00:00";

bool UsableMAC(const std::string& mac) {
  return !mac.empty() && mac != kNoMAC;
}

// The text of a member: a string as it is, a number in its JSON form,
// anything else (missing, null, objects) empty.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get_ref<const std::string&>();
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

std::vector<std::string> Texts(const json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const json& v : *it) {
    if (v.is_string())
      out.push_back(v.get_ref<const std::string&>());
    else if (v.is_number())
      out.push_back(v.dump());
  }
  return out;
}

template <class Item, class Read>
tu::Result<Page<Item>> DecodePage(std::string_view body, Read read) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return tu::Fail("decoding page: not a JSON document");
  if (!doc.is_object()) return tu::Fail("decoding page: not a JSON object");
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array())
    return tu::Fail("decoding page: \"data\" is not a list");
  Page<Item> page;
  page.data.reserve(data->size());
  for (const json& item : *data) {
    if (!item.is_object()) return tu::Fail("decoding page: an item of \"data\" is not an object");
    page.data.push_back(read(item));
  }
  if (auto pagination = doc.find("pagination");
      pagination != doc.end() && pagination->is_object()) {
    page.next_cursor = Text(*pagination, "nextCursor");
    if (auto total = pagination->find("totalItems");
        total != pagination->end() && total->is_number_integer())
      page.total_items = total->get<int64_t>();
  }
  return page;
}

std::string FirstOrDash(const std::vector<std::string>& names) {
  return names.empty() || names.front().empty() ? std::string("-") : names.front();
}

}  // namespace

tu::Result<Page<Agent>> DecodeAgents(std::string_view body) {
  return DecodePage<Agent>(body, [](const json& a) {
    Agent agent{
        Text(a, "uuid"),   Text(a, "id"),     Text(a, "domain"),      Text(a, "computerName"),
        Text(a, "osName"), Text(a, "osType"), Text(a, "machineType"), {}};
    if (auto nics = a.find("networkInterfaces"); nics != a.end() && nics->is_array()) {
      agent.networkInterfaces.reserve(nics->size());
      for (const json& nic : *nics) {
        if (!nic.is_object()) continue;
        agent.networkInterfaces.push_back({Texts(nic, "inet"), Text(nic, "physical")});
      }
    }
    return agent;
  });
}

tu::Result<Page<DiscoveredDevice>> DecodeDiscoveredDevices(std::string_view body) {
  return DecodePage<DiscoveredDevice>(body, [](const json& d) {
    return DiscoveredDevice{Text(d, "id"),          Text(d, "managedState"), Text(d, "macAddress"),
                            Text(d, "domain"),      Texts(d, "hostnames"),   Text(d, "osVersion"),
                            Texts(d, "ipAddresses")};
  });
}

tu::Result<Page<RogueDevice>> DecodeRogues(std::string_view body) {
  return DecodePage<RogueDevice>(body, [](const json& d) {
    return RogueDevice{Text(d, "id"), Text(d, "macAddress"), Texts(d, "hostnames"),
                       Text(d, "osVersion"), Text(d, "localIp")};
  });
}

tu::Result<Page<Risk>> DecodeRisks(std::string_view body) {
  return DecodePage<Risk>(body, [](const json& r) {
    return Risk{Text(r, "id"), Text(r, "cveId"), Text(r, "endpointId")};
  });
}

tu::Result<bool> DecodeNetworkDiscoveryEnabled(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tu::Fail("decoding answer: not a JSON object");
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return false;
  auto enabled = data->find("enabled");
  return enabled != data->end() && enabled->is_boolean() && enabled->get<bool>();
}

void MapAgents(const std::vector<Agent>& agents, std::vector<HostData>& hosts,
               std::vector<CVEdata>* cve_stubs) {
  for (const Agent& a : agents) {
    for (const NetworkInterface& nic : a.networkInterfaces) {
      if (nic.inet.empty() || !UsableMAC(nic.physical)) continue;
      const std::string& ip = nic.inet.front();
      hosts.push_back({.IP = ip,
                       .MAC = nic.physical,
                       .Hostname = a.computerName,
                       .HostUID = a.uuid,
                       .MachineDomain = a.domain,
                       .MachineType = a.machineType,
                       .OS_Version = a.osName,
                       .OS_Type = a.osType,
                       .Status = "Secured",
                       .Desc = "Endpoint Host Data",
                       .Source = "SentinelOne Agents"});
      if (cve_stubs != nullptr)
        cve_stubs->push_back({.IP = ip,
                              .Hostname = a.computerName,
                              .HostUID = a.uuid,
                              .HostID = a.id,
                              .MachineDomain = a.domain,
                              .OSVersion = a.osName,
                              .Source = "SentinelOne Agents"});
    }
  }
}

void MapDiscoveredDevices(const std::vector<DiscoveredDevice>& devices,
                          std::vector<HostData>& hosts) {
  for (const DiscoveredDevice& d : devices) {
    if (!UsableMAC(d.macAddress)) continue;
    for (const std::string& ip : d.ipAddresses)
      hosts.push_back({.IP = ip,
                       .MAC = d.macAddress,
                       .Hostname = FirstOrDash(d.hostnames),
                       .HostUID = d.id,
                       .MachineDomain = d.domain,
                       .OS_Version = d.osVersion,
                       .Status = d.managedState,
                       .Desc = "Endpoint Host Data",
                       .Source = "SentinelOne Network Discovery"});
  }
}

void MapRogues(const std::vector<RogueDevice>& devices, std::vector<HostData>& hosts) {
  for (const RogueDevice& d : devices) {
    if (d.localIp.empty() || !UsableMAC(d.macAddress)) continue;
    hosts.push_back({.IP = d.localIp,
                     .MAC = d.macAddress,
                     .Hostname = FirstOrDash(d.hostnames),
                     .HostUID = d.id,
                     .OS_Version = d.osVersion,
                     .Desc = "Endpoint Host Data",
                     .Source = "SentinelOne Rouges"});
  }
}

void EndpointCVEs::Add(const std::vector<Risk>& risks) {
  for (const Risk& r : risks) {
    if (r.cveId.empty()) continue;
    std::string& list = cves_[r.endpointId];
    if (!list.empty()) list += ',';
    list += r.cveId;
  }
}

std::vector<CVEdata> EndpointCVEs::Fill(std::vector<CVEdata> stubs) const {
  std::vector<CVEdata> filled;
  filled.reserve(stubs.size());
  for (CVEdata& stub : stubs) {
    auto it = cves_.find(stub.HostID);
    if (it == cves_.end()) continue;
    stub.CVE_List = it->second;
    filled.push_back(std::move(stub));
  }
  return filled;
}

}  // namespace integrations::sentinelone
