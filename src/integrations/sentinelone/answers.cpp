/*
 * Decodes SentinelOne JSON answers into typed pages and maps their items to host and CVE rows.
 * Each page decoder runs the same streaming PageReader with a Fields type that picks the values to
 * keep for its item. The Map functions then append rows to the caller's lists, leaving out devices
 * without a usable MAC address. CVE rows need two passes: MapAgents makes stubs carrying the agent
 * id, EndpointCVEs::Add collects the risks by endpoint id, and Fill joins the two, so all risk
 * pages must be added before Fill runs.
 */
#include "integrations/sentinelone/answers.h"

#include <nlohmann/json.hpp>

namespace integrations::sentinelone {

namespace {

using nlohmann::json;

constexpr std::string_view kNoMAC = "00:00:00:00:00:00";

// The all-zero address counts as no address, so the mappers treat it like an empty one.
bool UsableMAC(const std::string& mac) {
  return !mac.empty() && mac != kNoMAC;
}

// Where a value sits in a page, by the keys of the containers above it:
//   root object / "data" list / item object / (list / object / list) ...
// The page is read as a stream (no document tree), filling the items
// directly; an Item's Fields say what to keep:
//   Field(item, key, text)                      a value of the item
//   ListValue(item, list, text)                 a value in a list of the item
//   ListObject(item, list)                      an object in a list of the item starts
//   ListObjectField(item, list, key, text)      a value of that object
//   ListObjectListValue(item, list, key, text)  a value in a list of that object
// Numbers and booleans are kept as their JSON text; null as nothing.
struct NoNested {
  // These templates take any item type and do nothing. A Fields type that derives from NoNested
  // writes only the handlers it needs, and its own static function hides the one here; the choice
  // is made at compile time.
  template <class Item>
  static void ListValue(Item&, std::string_view, std::string_view) {}
  template <class Item>
  static void ListObject(Item&, std::string_view) {}
  template <class Item>
  static void ListObjectField(Item&, std::string_view, std::string_view, std::string_view) {}
  template <class Item>
  static void ListObjectListValue(Item&, std::string_view, std::string_view, std::string_view) {}
};

// Keeps one frame for each open container, and depth_ is the number of open ones, so
// frames_[depth_ - 1] is the innermost. A handler that returns false stops the parse, with the
// reason in error_. Values outside "data" and "pagination" are read and ignored.
template <class Item, class Fields>
class PageReader final : public nlohmann::json_sax<json> {
 public:
  explicit PageReader(Page<Item>& page) : page_(page) {}

  bool null() override { return Value(std::string_view(), true); }
  bool boolean(bool v) override { return Value(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override {
    // The total is stored as a number here, because Value sees only text and keeps nothing but the
    // cursor from "pagination".
    if (InPagination() && frames_[1].key == "totalItems") page_.total_items = v;
    return Value(Number(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (InPagination() && frames_[1].key == "totalItems")
      page_.total_items = static_cast<int64_t>(v);
    return Value(Number(v));
  }
  // Passes on the number as written in the document, so no digits change through a conversion to
  // double and back.
  bool number_float(number_float_t, const string_t& text) override { return Value(text); }
  bool string(string_t& v) override { return Value(v); }
  bool binary(binary_t&) override { return Value(std::string_view()); }

  bool key(string_t& k) override {
    // The parser reports a key only inside an object, so at least one frame is open. The key stays
    // in place while its value is read, which is how nested values find the names above them.
    frames_[depth_ - 1].key.assign(k);
    return true;
  }
  bool start_object(std::size_t) override { return Open(false); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    error_ = "not a JSON document";
    return false;
  }

  // The recorded reason goes first, since it is more exact than the parser's plain false. A
  // well-formed object with no "data" key at all fails on the last check; an empty list passes.
  tu::Status Finish(bool parsed) {
    if (!error_.empty()) return tu::Fail("decoding page: " + error_);
    if (!parsed) return tu::Fail("decoding page: not a JSON document");
    if (!data_seen_) return tu::Fail("decoding page: \"data\" is not a list");
    return {};
  }

 private:
  struct Frame {
    bool array = false;
    std::string key;  // objects: the key of the value being read
  };

  template <class N>
  std::string_view Number(N v) {
    // The returned view points into number_ and holds only until the next number, so handlers must
    // copy the text, as assign and emplace_back do.
    number_ = std::to_string(v);
    return number_;
  }
  // The key under which the container at `level` sits in its parent object.
  std::string_view Key(std::size_t level) const { return frames_[level - 1].key; }
  // True only directly inside the object; a value nested deeper in "pagination" has a greater
  // depth and is ignored.
  bool InPagination() const { return depth_ == 2 && !frames_[1].array && Key(1) == "pagination"; }
  // Stays true at any depth below the list, because the root frame's key changes only when the
  // parser is back in the root object.
  bool InData() const { return depth_ >= 2 && frames_[1].array && Key(1) == "data"; }
  bool Fail(const char* why) {
    error_ = why;
    return false;
  }

  // Runs before the new container is counted, so depth_ still describes its parent: 0 is the root
  // itself, 1 a member of the root, 2 an entry of "data".
  bool Open(bool array) {
    if (depth_ == 0 && array) return Fail("not a JSON object");
    if (depth_ == 1 && Key(1) == "data") {
      if (!array) return Fail("\"data\" is not a list");
      data_seen_ = true;
    }
    if (depth_ == 2 && frames_[1].array && Key(1) == "data") {
      if (array) return Fail("an item of \"data\" is not an object");
      // The item is added when its object opens, so later values can be written straight into
      // data.back().
      page_.data.emplace_back();
    }
    // Tells the item about a new list object before any of its values arrive; AgentFields relies
    // on this to have an interface to fill.
    if (depth_ == 4 && InData() && !array && frames_[3].array)
      Fields::ListObject(page_.data.back(), Key(3));
    // Frames are reused after Close, which only lowers depth_. The old array flag and key must
    // therefore be reset, or a sibling container would inherit them.
    if (frames_.size() <= depth_) frames_.emplace_back();
    frames_[depth_].array = array;
    frames_[depth_].key.clear();
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  // Handles each scalar by its depth. The shape checks come before the null check, so a null in
  // place of "data" or of one of its items is an error, while a null inside an item is skipped.
  bool Value(std::string_view text, bool null = false) {
    if (depth_ == 0) return Fail("not a JSON object");
    if (depth_ == 1) {
      if (Key(1) == "data") return Fail("\"data\" is not a list");
      return true;
    }
    if (InPagination()) {
      // A null cursor leaves next_cursor untouched instead of storing text for it.
      if (frames_[1].key == "nextCursor" && !null) page_.next_cursor.assign(text);
      return true;
    }
    if (!InData()) return true;
    if (depth_ == 2) return Fail("an item of \"data\" is not an object");
    if (null) return true;
    Item& item = page_.data.back();
    // frames: 0 root, 1 data, 2 item, 3 item list, 4 object, 5 object list
    if (depth_ == 3) {
      Fields::Field(item, frames_[2].key, text);
    } else if (depth_ == 4 && frames_[3].array) {
      Fields::ListValue(item, Key(3), text);
    } else if (depth_ == 5 && frames_[3].array && !frames_[4].array) {
      Fields::ListObjectField(item, Key(3), frames_[4].key, text);
    } else if (depth_ == 6 && frames_[3].array && !frames_[4].array && frames_[5].array) {
      Fields::ListObjectListValue(item, Key(3), Key(5), text);
    }
    return true;
  }

  Page<Item>& page_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  bool data_seen_ = false;
  std::string number_;
  std::string error_;
};

template <class Item, class Fields>
tu::Result<Page<Item>> DecodePage(std::string_view body) {
  Page<Item> page;
  PageReader<Item, Fields> reader(page);
  // False for a syntax error as well as for a handler that stopped the parse; Finish tells them
  // apart. A page filled halfway is then discarded.
  const bool parsed = json::sax_parse(body, &reader);
  if (auto finished = reader.Finish(parsed); !finished) return std::unexpected(finished.error());
  return page;
}

struct AgentFields {
  static void Field(Agent& a, std::string_view key, std::string_view v) {
    if (key == "uuid")
      a.uuid.assign(v);
    else if (key == "id")
      a.id.assign(v);
    else if (key == "domain")
      a.domain.assign(v);
    else if (key == "computerName")
      a.computerName.assign(v);
    else if (key == "osName")
      a.osName.assign(v);
    else if (key == "osType")
      a.osType.assign(v);
    else if (key == "machineType")
      a.machineType.assign(v);
  }
  static void ListValue(Agent&, std::string_view, std::string_view) {}
  // Only "networkInterfaces" gets an entry. The two handlers below test the same list name before
  // they use back(), so the vector is never empty there.
  static void ListObject(Agent& a, std::string_view list) {
    if (list == "networkInterfaces") a.networkInterfaces.emplace_back();
  }
  static void ListObjectField(Agent& a, std::string_view list, std::string_view key,
                              std::string_view v) {
    if (list == "networkInterfaces" && key == "physical")
      a.networkInterfaces.back().physical.assign(v);
  }
  static void ListObjectListValue(Agent& a, std::string_view list, std::string_view key,
                                  std::string_view v) {
    if (list == "networkInterfaces" && key == "inet")
      a.networkInterfaces.back().inet.emplace_back(v);
  }
};

struct DiscoveredDeviceFields : NoNested {
  static void Field(DiscoveredDevice& d, std::string_view key, std::string_view v) {
    if (key == "id")
      d.id.assign(v);
    else if (key == "managedState")
      d.managedState.assign(v);
    else if (key == "macAddress")
      d.macAddress.assign(v);
    else if (key == "domain")
      d.domain.assign(v);
    else if (key == "osVersion")
      d.osVersion.assign(v);
  }
  static void ListValue(DiscoveredDevice& d, std::string_view list, std::string_view v) {
    if (list == "hostnames")
      d.hostnames.emplace_back(v);
    else if (list == "ipAddresses")
      d.ipAddresses.emplace_back(v);
  }
};

struct RogueFields : NoNested {
  static void Field(RogueDevice& d, std::string_view key, std::string_view v) {
    if (key == "id")
      d.id.assign(v);
    else if (key == "macAddress")
      d.macAddress.assign(v);
    else if (key == "osVersion")
      d.osVersion.assign(v);
    else if (key == "localIp")
      d.localIp.assign(v);
  }
  static void ListValue(RogueDevice& d, std::string_view list, std::string_view v) {
    if (list == "hostnames") d.hostnames.emplace_back(v);
  }
};

struct RiskFields : NoNested {
  static void Field(Risk& r, std::string_view key, std::string_view v) {
    if (key == "id")
      r.id.assign(v);
    else if (key == "cveId")
      r.cveId.assign(v);
    else if (key == "endpointId")
      r.endpointId.assign(v);
  }
};

// Looks at the first name only: an empty first entry gives "-" even when a later one is filled.
std::string FirstOrDash(const std::vector<std::string>& names) {
  return names.empty() || names.front().empty() ? std::string("-") : names.front();
}

}  // namespace

tu::Result<Page<Agent>> DecodeAgents(std::string_view body) {
  return DecodePage<Agent, AgentFields>(body);
}

tu::Result<Page<DiscoveredDevice>> DecodeDiscoveredDevices(std::string_view body) {
  return DecodePage<DiscoveredDevice, DiscoveredDeviceFields>(body);
}

tu::Result<Page<RogueDevice>> DecodeRogues(std::string_view body) {
  return DecodePage<RogueDevice, RogueFields>(body);
}

tu::Result<Page<Risk>> DecodeRisks(std::string_view body) {
  return DecodePage<Risk, RiskFields>(body);
}

// Only a body that is not a JSON object is an error. A missing "data" or "enabled", or an
// "enabled" that is not a boolean, such as the string "true", reads as off.
tu::Result<bool> DecodeNetworkDiscoveryEnabled(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return tu::Fail("decoding answer: not a JSON object");
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return false;
  auto enabled = data->find("enabled");
  return enabled != data->end() && enabled->is_boolean() && enabled->get<bool>();
}

// Adds one host per usable interface, so an agent with two of them gives two rows with the same
// HostUID. cve_stubs may be null when no CVE rows are wanted.
void MapAgents(const std::vector<Agent>& agents, std::vector<HostData>& hosts,
               std::vector<CVEdata>* cve_stubs) {
  for (const Agent& a : agents) {
    for (const NetworkInterface& nic : a.networkInterfaces) {
      if (nic.inet.empty() || !UsableMAC(nic.physical)) continue;
      // Only the first address of an interface is used; the check above makes sure there is one.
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
      // HostID holds the agent's id, not its uuid, because Fill looks it up among the endpoint ids
      // of the risks.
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

// Adds one host per address, all sharing the device's MAC and id; a device with no addresses adds
// nothing.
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

// A rogue has a single address, so it gives at most one row, and fields not named here keep their
// defaults.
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
    // Skipped before the map is touched, since operator[] would create an empty list and Fill
    // would then keep a stub without CVEs.
    if (r.cveId.empty()) continue;
    std::string& list = cves_[r.endpointId];
    // The comma goes in only between entries, also across calls: two risks on one page and a third
    // on the next give "a,b,c". Repeated ids are not merged.
    if (!list.empty()) list += ',';
    list += r.cveId;
  }
}

// Keeps the order of the stubs and drops those whose host has no recorded CVE.
std::vector<CVEdata> EndpointCVEs::Fill(std::vector<CVEdata> stubs) const {
  std::vector<CVEdata> filled;
  filled.reserve(stubs.size());
  for (CVEdata& stub : stubs) {
    auto it = cves_.find(stub.HostID);
    if (it == cves_.end()) continue;
    // Copied, not moved, because several stubs can share one HostID when an agent has more than
    // one usable interface.
    stub.CVE_List = it->second;
    filled.push_back(std::move(stub));
  }
  return filled;
}

}  // namespace integrations::sentinelone
