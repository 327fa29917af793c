// The SentinelOne console's answers (REST API 2.1) as this program reads
// them, and how they become host and vulnerability rows.
//
// Decoding keeps only the fields named here; every other field of an answer
// is ignored. Identifiers may come as JSON strings or numbers (both are kept
// as text); a field that is missing or null reads as empty. A body that is
// not JSON, or whose "data" is not a list of objects, is an error: a
// truncated or garbled page never passes as a short one.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helpers/error.h"
#include "integrations/host_data.h"

namespace integrations::sentinelone {

struct NetworkInterface {
  std::vector<std::string> inet;  // addresses
  std::string physical;           // MAC address
};

struct Agent {
  std::string uuid;
  std::string id;
  std::string domain;
  std::string computerName;
  std::string osName;
  std::string osType;
  std::string machineType;
  std::vector<NetworkInterface> networkInterfaces;
};

// A Network Discovery (Ranger) device.
struct DiscoveredDevice {
  std::string id;
  std::string managedState;
  std::string macAddress;
  std::string domain;
  std::vector<std::string> hostnames;
  std::string osVersion;
  std::vector<std::string> ipAddresses;
};

struct RogueDevice {
  std::string id;
  std::string macAddress;
  std::vector<std::string> hostnames;
  std::string osVersion;
  std::string localIp;
};

// An application-management risk: one CVE on one endpoint (agent id).
struct Risk {
  std::string id;
  std::string cveId;
  std::string endpointId;
};

// One page of a list request: its items and "pagination". An empty
// `next_cursor` means there are no more pages.
template <class Item>
struct Page {
  std::vector<Item> data;
  std::string next_cursor;
  int64_t total_items = 0;
};

// Errors: "decoding page: <cause>".
tu::Result<Page<Agent>> DecodeAgents(std::string_view body);
tu::Result<Page<DiscoveredDevice>> DecodeDiscoveredDevices(std::string_view body);
tu::Result<Page<RogueDevice>> DecodeRogues(std::string_view body);
tu::Result<Page<Risk>> DecodeRisks(std::string_view body);

// The Network Discovery settings' "data.enabled"; false when missing.
// Error: "decoding answer: <cause>".
tu::Result<bool> DecodeNetworkDiscoveryEnabled(std::string_view body);

// Appends one host row per agent interface that has an address and a MAC
// other than "" and "00:00:00:00:00:00" (address: the first of "inet"); with
// `cve_stubs`, also one CVE stub per such row (HostID = the agent's id, no
// CVE yet). An agent without such an interface yields nothing.
void MapAgents(const std::vector<Agent>& agents, std::vector<HostData>& hosts,
               std::vector<CVEdata>* cve_stubs);

// Appends one host row per address of each device with a MAC other than ""
// and "00:00:00:00:00:00"; host name: the first of "hostnames", or "-".
void MapDiscoveredDevices(const std::vector<DiscoveredDevice>& devices,
                          std::vector<HostData>& hosts);

// Appends one host row per device with a local address and a MAC other than
// "" and "00:00:00:00:00:00".
void MapRogues(const std::vector<RogueDevice>& devices, std::vector<HostData>& hosts);

// The CVEs reported per endpoint, in arrival order (repeats kept).
class EndpointCVEs {
 public:
  void Add(const std::vector<Risk>& risks);
  // The stubs whose HostID has CVEs, in stub order, each with CVE_List = its
  // endpoint's CVEs joined by ","; stubs without CVEs are dropped. Risks of
  // endpoints without a stub are ignored.
  std::vector<CVEdata> Fill(std::vector<CVEdata> stubs) const;

 private:
  std::unordered_map<std::string, std::string> cves_;  // endpoint id -> "CVE-1,CVE-2"
};

}  // namespace integrations::sentinelone
