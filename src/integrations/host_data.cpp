/*
 * Writes host and vulnerability records as Zeek input files, merges them into a policy's working
 * input files, and reads and writes the JSON list of input file hashes. Vulnerability rows first
 * go through VulnMerger, which folds the rows of one host into a single row and hands them out in
 * address order; host rows are written as given. Both kinds then pass through WriteAndMerge, which
 * checks the names, writes the integration's file and only then touches the working one. The value
 * functions and the column lists are matched by position, so a change to one needs the same change
 * in the other.
 */
#include "integrations/host_data.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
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

// "-" is Zeek's default mark for an unset field. The result points into `s`, so it is valid only
// as long as that string lives and stays unchanged.
std::string_view Dash(const std::string& s) {
  return s.empty() ? std::string_view("-") : std::string_view(s);
}

// Checks the policy and file name, resolves an empty name to the
// integration's own file, writes the file with `write`, calls `written` and
// merges the file into the policy's working input file of that name.
template <class Write, class Written>
tu::Status WriteAndMerge(const storage::IntegrationDetails& details, std::string_view name,
                         const fs::path& path, std::string_view context, Write&& write,
                         Written&& written) {
  // An empty name switches both the name and the path to those in Vars, and the `path` argument is
  // then ignored.
  const std::string_view file_name = name.empty() ? std::string_view(details.Vars.FileName) : name;
  const fs::path file_path = name.empty() ? fs::path(details.Vars.FilePath) : path;
  // Both values become parts of the target path below, so they are checked before anything is
  // written.
  TU_TRY(helpers::CheckPolicyName(details.PolicyName));
  TU_TRY(helpers::CheckPathComponent(file_name, "file name"));
  // When the write fails, `written` is not called and the working file stays as it was.
  TU_TRY_WRAP(context, write(file_path));
  written();
  const fs::path target = zeek::WorkingInputDir(details.PolicyName) / file_name;
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    // The file was just written with one value per column on every row, so
    // it is valid as it stands: it is copied without reading it back.
    TU_TRY_WRAP("checking for existing input file: coping working input file",
                helpers::CopyFile(file_path, target));
    return {};
  }
  TU_TRY_WRAP("checking for existing input file",
              zeek::CheckForExistingInput(details.PolicyName, file_path, target));
  return {};
}

// Whether the regular file at `path` holds exactly `bytes` (false when it
// cannot be read).
bool SameBytes(const fs::path& path, std::string_view bytes) {
  // Opening at the end makes tellg the file's size, so a file of another length is ruled out
  // without reading it. A failed tellg gives -1, which turns into the largest size_t and does not
  // match.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || static_cast<std::size_t>(in.tellg()) != bytes.size()) return false;
  in.seekg(0);
  std::string text(bytes.size(), '\0');
  return in.read(text.data(), static_cast<std::streamsize>(text.size())) && text == bytes;
}

// Writes an input file row by row, naming it in the error: `values` gives
// the row of one record.
template <class T, class Values>
tu::Status WriteRows(const std::vector<T>& records, const std::vector<std::string>& fields,
                     const fs::path& path, Values&& values) {
  // The first row that fails stops the writing, and its error is returned with the path added. The
  // views returned by `values` must stay valid until Row returns.
  auto st = zeek::InputWriter(
      fields,
      [&](zeek::TsvWriter& w) -> tu::Status {
        for (const T& r : records) TU_TRY(w.Row(values(r)));
        return tu::Ok();
      },
      path);
  if (!st)
    return tu::Wrap(fmt::format("failed to write Zeek data to {}", path.string()), st.error());
  return {};
}

using HostRow = std::array<std::string_view, 13>;
using CVERow = std::array<std::string_view, 9>;

// The order is that of HostColumns. The values are views into `h`, so the record must outlive the
// row.
HostRow HostValues(const HostData& h) {
  return {h.IP,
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
}

// The order is that of CVEColumns, which differs from the key order in ForKeyFields. The views
// point into `v`.
CVERow CVEValues(const CVEdata& v) {
  return {v.IP,
          Dash(v.Hostname),
          Dash(v.HostUID),
          Dash(v.CustomerID),
          Dash(v.HostCriticality),
          Dash(v.MachineDomain),
          Dash(v.OSVersion),
          Dash(v.Source),
          Dash(v.CVE_List)};
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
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

// Gives one record per host in the given order, pairing column i with value i. The loop runs over
// the columns, so HostRow needs at least as many entries; both have 13.
zeek::InputData ConvertHostData(const std::vector<HostData>& hosts) {
  zeek::InputData out;
  out.fields = HostColumns();
  out.data.reserve(hosts.size());
  for (const HostData& h : hosts) {
    const HostRow values = HostValues(h);
    zeek::Record& record = out.data.emplace_back();
    for (std::size_t i = 0; i < out.fields.size(); ++i) record.emplace(out.fields[i], values[i]);
  }
  return out;
}

// Works like ConvertHostData with 9 columns. Nothing is merged here: two rows of the same host
// give two records.
zeek::InputData ConvertCVEData(const std::vector<CVEdata>& vulns) {
  zeek::InputData out;
  out.fields = CVEColumns();
  out.data.reserve(vulns.size());
  for (const CVEdata& v : vulns) {
    const CVERow values = CVEValues(v);
    zeek::Record& record = out.data.emplace_back();
    for (std::size_t i = 0; i < out.fields.size(); ++i) record.emplace(out.fields[i], values[i]);
  }
  return out;
}

tu::Status WriteHostData(const std::vector<HostData>& hosts, const fs::path& path) {
  return WriteRows(hosts, HostColumns(), path, HostValues);
}

// Writes the rows as they come; merging and sorting are up to the caller.
tu::Status WriteCVEData(const std::vector<CVEdata>& vulns, const fs::path& path) {
  return WriteRows(vulns, CVEColumns(), path, CVEValues);
}

namespace {

// The fields that tell one host of the CVE file from another, in key order.
template <class F>
void ForKeyFields(const CVEdata& v, F&& f) {
  // HostID and CVE_List are left out, so rows that differ only in those belong to the same host.
  // SameHost lists the same fields and must change together with this one.
  for (const std::string* part : {&v.IP, &v.Hostname, &v.HostUID, &v.HostCriticality,
                                  &v.MachineDomain, &v.OSVersion, &v.Source, &v.CustomerID})
    f(*part);
}

// FNV-1a over the key fields, each followed by its length so that moving
// text from one field to the next changes the hash.
std::uint64_t KeyHash(const CVEdata& v) {
  std::uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  ForKeyFields(v, [&](const std::string& part) {
    for (char c : part) mix(static_cast<unsigned char>(c));
    // Mixes the length byte by byte, lowest first. Without it, "a" followed by "bc" and "ab"
    // followed by "c" would feed the same bytes and collide.
    for (std::size_t n = part.size(), i = 0; i < sizeof n; ++i, n >>= 8)
      mix(static_cast<unsigned char>(n));
  });
  return h;
}

// Settles whether two rows with equal hashes are really the same host. A field that is hashed but
// not compared here would let equal hosts get different hashes and stay unmerged.
bool SameHost(const CVEdata& a, const CVEdata& b) {
  return a.IP == b.IP && a.Hostname == b.Hostname && a.HostUID == b.HostUID &&
         a.HostCriticality == b.HostCriticality && a.MachineDomain == b.MachineDomain &&
         a.OSVersion == b.OSVersion && a.Source == b.Source && a.CustomerID == b.CustomerID;
}

// The sort key of an address: its 16-byte form (IPv4 as IPv4-mapped), and
// whether the text is an address at all (text that is not sorts first).
struct AddressOrder {
  bool address = false;
  std::array<unsigned char, 16> bytes{};
  bool operator<(const AddressOrder& o) const {
    if (address != o.address) return !address;
    return bytes < o.bytes;
  }
};

AddressOrder OrderOf(const std::string& ip) {
  AddressOrder o;
  if (::inet_pton(AF_INET, ip.c_str(), o.bytes.data() + 12) == 1) {
    o.bytes[10] = 0xff;
    o.bytes[11] = 0xff;
    o.address = true;
  } else if (::inet_pton(AF_INET6, ip.c_str(), o.bytes.data()) == 1) {
    o.address = true;
  } else {
    // Clears whatever the failed parses may have left, so all texts that are not addresses compare
    // equal and the stable sort keeps their arrival order.
    o.bytes = {};
  }
  return o;
}

}  // namespace

VulnMerger::VulnMerger() = default;
VulnMerger::~VulnMerger() = default;
VulnMerger::VulnMerger(VulnMerger&&) noexcept = default;
VulnMerger& VulnMerger::operator=(VulnMerger&&) noexcept = default;

// Returns the position in hosts_, or the largest size_t when there is none. Different hosts can
// share a hash, so each candidate is compared in full.
std::size_t VulnMerger::Find(const CVEdata& row, std::uint64_t hash) const {
  auto [first, last] = index_.equal_range(hash);
  for (auto it = first; it != last; ++it)
    if (SameHost(hosts_[it->second], row)) return it->second;
  return static_cast<std::size_t>(-1);
}

template <class Row>
void VulnMerger::AddRow(Row&& row) {
  // Taken before the row may be moved into hosts_, which would leave its fields unspecified.
  const std::uint64_t hash = KeyHash(row);
  if (const std::size_t i = Find(row, hash); i != static_cast<std::size_t>(-1)) {
    CVEdata& host = hosts_[i];
    // The first row's other fields stand; later rows add only their list. Lists "A" and then "B"
    // become "A,B".
    host.CVE_List += ',';
    host.CVE_List += row.CVE_List;
    return;
  }
  // The size before the append is the position the new host is about to get, so this line has to
  // come before emplace_back.
  index_.emplace(hash, static_cast<std::uint32_t>(hosts_.size()));
  CVEdata& host = hosts_.emplace_back(std::forward<Row>(row));
  // HostID is not part of the key, so the rows folded into one host may disagree on it; the merged
  // host carries none.
  host.HostID.clear();
}

void VulnMerger::Add(const CVEdata& row) {
  AddRow(row);
}

// The row is moved from only when it starts a new host; when it is folded into a known one, its
// list is copied and the row is left as it was.
void VulnMerger::Add(CVEdata&& row) {
  AddRow(std::move(row));
}

// Sorts small pairs of key and position, so each address is parsed once and no host is moved.
// Hosts with equal keys stay in the order they were added. The result covers only the hosts
// present at the time of the call.
std::vector<std::uint32_t> VulnMerger::Order() const {
  std::vector<std::pair<AddressOrder, std::uint32_t>> keyed;
  keyed.reserve(hosts_.size());
  for (std::size_t i = 0; i < hosts_.size(); ++i)
    keyed.emplace_back(OrderOf(hosts_[i].IP), static_cast<std::uint32_t>(i));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> order;
  order.reserve(keyed.size());
  for (const auto& [address, i] : keyed) order.push_back(i);
  return order;
}

std::vector<CVEdata> VulnMerger::Take() {
  std::vector<CVEdata> sorted;
  sorted.reserve(hosts_.size());
  for (const std::uint32_t i : Order()) sorted.push_back(std::move(hosts_[i]));
  // Both are cleared together, because the positions in index_ mean nothing once the hosts have
  // been moved out. The merger can then be filled again.
  hosts_.clear();
  index_.clear();
  return sorted;
}

std::vector<CVEdata> DedupVulns(const std::vector<CVEdata>& vulns) {
  VulnMerger merger;
  for (const CVEdata& v : vulns) merger.Add(v);
  return merger.Take();
}

tu::Status ProcessHostData(const storage::IntegrationDetails& details, std::string_view name,
                           const fs::path& path, const std::vector<HostData>& hosts) {
  return WriteAndMerge(
      details, name, path, "write host data",
      [&](const fs::path& p) { return WriteHostData(hosts, p); },
      [&] { helpers::Verbose("{} Hosts in list", hosts.size()); });
}

// Copies the rows it keeps, so the caller's list stays usable; the overload taking an rvalue moves
// them instead.
tu::Status ProcessCVEData(const storage::IntegrationDetails& details, std::string_view name,
                          const fs::path& path, const std::vector<CVEdata>& vulns) {
  VulnMerger hosts;
  for (const CVEdata& v : vulns) hosts.Add(v);
  return ProcessMergedCVEData(details, name, path, std::move(hosts));
}

tu::Status ProcessCVEData(const storage::IntegrationDetails& details, std::string_view name,
                          const fs::path& path, std::vector<CVEdata>&& vulns) {
  VulnMerger hosts;
  for (CVEdata& v : vulns) hosts.Add(std::move(v));
  // Drops the spent rows and asks for their memory back before the file is written, so that they
  // need not be held beside the merged hosts.
  vulns.clear();
  vulns.shrink_to_fit();
  return ProcessMergedCVEData(details, name, path, std::move(hosts));
}

tu::Status ProcessMergedCVEData(const storage::IntegrationDetails& details, std::string_view name,
                                const fs::path& path, VulnMerger&& hosts) {
  // Written in place through the order, so the hosts are never copied.
  const std::vector<std::uint32_t> order = hosts.Order();
  // The positions take the place of the records in WriteRows, and each is turned into a row only
  // when written. The views point into `hosts`, which must stay unchanged until the write is done.
  const auto write = [&](const fs::path& p) {
    return WriteRows(order, CVEColumns(), p,
                     [&](std::uint32_t i) { return CVEValues(hosts.Host(i)); });
  };
  auto st = WriteAndMerge(details, name, path, "write cve data", write,
                          [&] { helpers::Verbose("{} Hosts with CVEs", order.size()); });
  // Empties the caller's merger, on failure too. It comes after the result is held in `st`, since
  // the write above still reads the hosts.
  hosts = VulnMerger();
  return st;
}

// ---- statefile.json ------------------------------------------------------------

tu::Result<std::vector<InputFileState>> ReadInputFileState(const fs::path& path) {
  std::vector<InputFileState> state;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A state file that does not exist yet gives an empty list, not an error. errno is read right
    // after the failed open, before another call can change it.
    if (errno == ENOENT) return state;
    return tu::Failf("failed to read state file: {}: open {}: {}", path.string(), path.string(),
                     std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Catches a fault during reading. An empty file is not caught here: its text reaches the parser,
  // which rejects it, and the Unmarshal error is returned.
  if (in.bad())
    return tu::Failf("failed to read state file: {}: read {}: I/O error", path.string(),
                     path.string());
  try {
    const nlohmann::json doc = nlohmann::json::parse(text.str());
    // A file holding just null counts as an empty list.
    if (doc.is_null()) return state;
    if (!doc.is_array())
      return tu::Failf("failed to Unmarshal state file: {}: not a JSON array", path.string());
    // One entry that is not an object fails the whole read, so callers never get part of the list.
    for (const auto& item : doc) {
      if (!item.is_object())
        return tu::Failf("failed to Unmarshal state file: {}: entry is not a JSON object",
                         path.string());
      InputFileState entry;
      // A missing or null key leaves the field empty; a value that is not a string makes get
      // throw, which the handler below turns into an error.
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
      // A braced list of pairs that each begin with a string becomes a JSON object. ordered_json
      // keeps the keys as inserted, so an equal state gives equal bytes, which the comparison
      // below relies on.
      doc.push_back({{"filename", entry.Filename}, {"sha1", entry.SHA1hash}});
    }
    // An empty state gives "[]". dump throws on text that is not valid UTF-8, so such a file name
    // ends in the error below and the old file stays.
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
