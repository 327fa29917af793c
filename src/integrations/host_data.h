// Host and vulnerability input data: what the asset and vulnerability
// integrations find, written as the Zeek input files hosts_data.tsv and
// cve_data.tsv (or the names a vendor configures) and merged into the
// policy's working input file of the same name; and statefile.json, the
// record of which published input files were pushed last, by content hash.
//
// Several integrations of one policy may write the same file name: each
// merges its rows into working/P/input/<name> in the order the integrations
// run (earlier rows first, equal rows once; zeek::CheckForExistingInput).
//
// Thread use: all functions are reentrant; the merge into the working input
// folder must not run for one policy from two threads at once.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helpers/error.h"
#include "storage/integration_records.h"
#include "zeek/input_data.h"

namespace integrations {

// One host address. Columns of the hosts file in brackets.
struct HostData {
  std::string IP;               // [ip] IPv4 or IPv6 text
  std::string MAC;              // [mac]
  std::string Hostname;         // [hostname]
  std::string HostUID;          // [uid] the vendor's host id
  std::string MachineDomain;    // [machine_domain]
  std::string MachineType;      // [machine_type]
  std::string OS_Version;       // [os_version]
  std::string OS_Type;          // [os_type]
  std::string HostCriticality;  // [criticality]
  std::string Status;           // [status]
  std::string CustomerID;       // [cid]
  std::string Desc;             // [desc] the vendor feature that produced the row
  std::string Source;           // [source] vendor name

  bool operator==(const HostData&) const = default;
};

// One host and vulnerability (one host after DedupVulns). Columns of the CVE
// file in brackets.
struct CVEdata {
  std::string IP;               // [ip]
  std::string Hostname;         // [hostname]
  std::string HostUID;          // [uid]
  std::string HostID;           // a second vendor id for joining; not written, not a merge key
  std::string HostCriticality;  // [criticality]
  std::string MachineDomain;    // [machine_domain]
  std::string OSVersion;        // [os_version]
  std::string CVE_List;    // [cve_list] one CVE id; after merging, the host's ids joined by ","
  std::string Source;      // [source]
  std::string CustomerID;  // [cid]

  bool operator==(const CVEdata&) const = default;
};

// Columns of the two files, in order (13 and 9 names).
const std::vector<std::string>& HostColumns();
const std::vector<std::string>& CVEColumns();

// One row per record, in list order, keyed by the columns above; an empty
// field is written as "-", except ip, which is written as it is.
zeek::InputData ConvertHostData(const std::vector<HostData>& hosts);
zeek::InputData ConvertCVEData(const std::vector<CVEdata>& vulns);

// Write one file with zeek::InputWriter (parent folder created, file
// replaced). An empty list writes the header alone. Error: "failed to write
// Zeek data to <path>: <cause>".
tu::Status WriteHostData(const std::vector<HostData>& hosts, const std::filesystem::path& path);
tu::Status WriteCVEData(const std::vector<CVEdata>& vulns, const std::filesystem::path& path);

// Merges the rows of each host: rows equal in IP, Hostname, HostUID,
// HostCriticality, MachineDomain, OSVersion, Source and CustomerID become one
// row whose CVE_List is theirs joined by "," in input order (repeats kept)
// and whose HostID is empty. Hosts are ordered by address (16-byte form, an
// IPv4 address as its IPv4-mapped IPv6 form; text that is not an address
// first); hosts of equal address keep the order of their first row, so equal
// input gives equal files.
std::vector<CVEdata> DedupVulns(const std::vector<CVEdata>& vulns);

// DedupVulns one row at a time: rows are merged into their host as they are
// added, so a download never holds more than one row per host. Take() gives
// the hosts in DedupVulns' order; equal input gives equal output either way.
class VulnMerger {
 public:
  VulnMerger();
  ~VulnMerger();
  VulnMerger(VulnMerger&&) noexcept;
  VulnMerger& operator=(VulnMerger&&) noexcept;

  // Copies the row when it starts a host (HostID cleared), else appends ","
  // and its CVE_List to the host's list.
  void Add(const CVEdata& row);
  void Add(CVEdata&& row);
  std::size_t HostCount() const { return hosts_.size(); }
  // The positions of the merged hosts in DedupVulns' order (by address), for
  // Host(); the hosts themselves are not moved.
  std::vector<std::uint32_t> Order() const;
  const CVEdata& Host(std::size_t i) const { return hosts_[i]; }
  // The merged hosts ordered by address; the merger is left empty.
  std::vector<CVEdata> Take();

 private:
  // The host of `row`, or npos; `hash` is the hash of its key fields.
  std::size_t Find(const CVEdata& row, std::uint64_t hash) const;
  template <class Row>
  void AddRow(Row&& row);

  // A deque: growing never copies the hosts held so far, so the merge never
  // needs room for them twice.
  std::deque<CVEdata> hosts_;
  // Hash of a host's key fields -> its index in hosts_ (several when hashes
  // collide); the fields themselves are held once, in hosts_.
  std::unordered_multimap<std::uint64_t, std::uint32_t> index_;
};

// Writes the hosts file at `path` and merges it into
// working/P/input/<name> (P: details.PolicyName). An empty `name` means the
// integration's own Vars.FileName and Vars.FilePath. Logs "<n> Hosts in
// list" in verbose mode. Errors: "write host data: failed to write Zeek data to
// <path>: <cause>", "checking for existing input file: <cause>"; a name
// or policy that is not one safe path component is refused before anything
// is written.
tu::Status ProcessHostData(const storage::IntegrationDetails& details, std::string_view name,
                           const std::filesystem::path& path, const std::vector<HostData>& hosts);

// The same for vulnerabilities, merged per host by DedupVulns first; logs
// "<n> Hosts with CVEs" in verbose mode; "write cve data: <cause>" in place
// of "write host data".
tu::Status ProcessCVEData(const storage::IntegrationDetails& details, std::string_view name,
                          const std::filesystem::path& path, const std::vector<CVEdata>& vulns);
// The same for rows taken over from the caller: their texts are moved into
// the merged hosts, not copied.
tu::Status ProcessCVEData(const storage::IntegrationDetails& details, std::string_view name,
                          const std::filesystem::path& path, std::vector<CVEdata>&& vulns);
// The same for rows already merged while they were downloaded.
tu::Status ProcessMergedCVEData(const storage::IntegrationDetails& details, std::string_view name,
                                const std::filesystem::path& path, VulnMerger&& hosts);

// ---- statefile.json ------------------------------------------------------------

// One entry of statefile.json: a published input file and the lower-case
// hexadecimal SHA-1 of its content.
struct InputFileState {
  std::string Filename;  // key "filename"
  std::string SHA1hash;  // key "sha1"
  bool operator==(const InputFileState&) const = default;
};

inline constexpr std::string_view kInputStateFile = "statefile.json";

// The entries of a state file. A missing file gives an empty list. Errors:
// "failed to read state file: <path>: <cause>", "failed to Unmarshal state
// file: <path>: <cause>".
tu::Result<std::vector<InputFileState>> ReadInputFileState(const std::filesystem::path& path);

// Writes the entries as a JSON array indented by two blanks (0644), through
// a temporary file renamed into place; a file that already holds the same
// bytes is left alone. Errors: "error generating state file: <cause>",
// "failed to write file: <cause>".
tu::Status WriteInputFileState(const std::filesystem::path& path,
                               const std::vector<InputFileState>& state);

}  // namespace integrations
