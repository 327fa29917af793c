// The four CrowdStrike integrations, over the Falcon API client
// (falcon_client.h). All four write into one folder per policy,
// W/P/crowdstrike (Vars.Dir):
//
//   CrowdStrike            hosts (Exposure Management) and vulnerabilities
//                          (Spotlight) as the Zeek input files hosts_filename
//                          and cve_filename, merged into the working input files
//   CrowdStrikeIndicators  crowdstrike.dat, a Zeek intel file of Falcon
//                          Intelligence indicators (five columns)
//   CrowdStrikeSuricata    crowdstrike.rules.tar.gz, the latest Suricata rule archive
//   CrowdStrikeYara        crowdstrike.yar.zip, the latest YARA rule archive
//
// Every run checks the credentials first ("missing CrowdStrike Client ID or
// Secret for policy: <policy>", no request sent) and builds a new client.
// What a failure leaves behind:
//   - hosts and vulnerabilities fail as a whole at the first error; nothing
//     is written, the pipeline merges the files of the last good run;
//   - indicators are fetched type by type; a type that fails is logged and
//     the others go on, but the intel file of the last good run is kept and
//     the run fails ("<n> indicator types failed to download"), so a passing
//     outage never empties the sensors' indicators;
//   - a rule archive replaces the kept one only when it arrived whole and
//     reads as an archive; a 304 to the kept archive's time keeps it.
//
// The pipeline's steps around these runs (unpacking the archives, the
// delete-and-download recovery of a Suricata archive that does not unpack,
// merging cached input) are the rows of integrations/dispatch.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "integrations/client.h"
#include "integrations/crowdstrike/falcon_client.h"
#include "integrations/dispatch.h"
#include "integrations/host_data.h"
#include "storage/vendor_records.h"

namespace integrations::crowdstrike {

// The archive names below Vars.FilePath.
inline constexpr std::string_view kSuricataSuffix = ".tar.gz";
inline constexpr std::string_view kYaraSuffix = ".zip";

// The Falcon client of a record's connection fields and the run's
// time-outs and retry policy. Error: "failed to build CrowdStrike Client: <cause>" (an
// unknown cloud name lists the known ones).
tu::Result<FalconClient> GetClient(const storage::CrowdStrikeConnectionFields& record,
                                   const RunSettings& settings);

// ---- Hosts and vulnerabilities ---------------------------------------------------

// "entity_type:'<value as written>'" or empty, trimmed.
std::string BuildHostFilter(const storage::CrowdStrikeConfiguration& config);
// The trimmed entity type must be managed, unmanaged, unsupported or empty.
// Error: "invalid entity_type filter: '<value>'.  Valid options are ...".
tu::Status ValidateFilter(const storage::CrowdStrikeConfiguration& config);
// The Falcon Query Language filter of states and severities, e.g.
// "status:['open','reopen','expired']"; both empty: "status:!['closed']".
std::string BuildCVEFilter(const storage::CrowdStrikeConfiguration& config);
// Every trimmed state and severity must be known (severities in lower case).
tu::Status ValidateCVEFilter(const storage::CrowdStrikeConfiguration& config);

// The hosts of the Discover combined query (1000 per page, by cursor); rows
// for each interface with a MAC of hosts that have a current local IP.
// Error: "failed to download Discover Host data: <cause>".
tu::Result<std::vector<HostData>> QueryHosts(FalconClient& client, const std::string& filter);
// The vulnerabilities of the known hosts (by aid), `limit` per page.
// Error: "failed to download CrowdStrike CVE data: <cause>".
tu::Result<std::vector<CVEdata>> QueryVulns(FalconClient& client, const std::string& filter,
                                            int64_t limit, const std::vector<HostData>& hosts);

// ---- Indicators --------------------------------------------------------------------

struct IndicatorFilters {
  std::vector<std::string> types;  // in the fixed order, those switched on
  std::string general;
  std::string hash;  // for hash_md5 and hash_sha256
};
// The filters of the indicator query; the age windows count whole days back
// from `now`'s date in UTC ("last_updated:>='YYYY-MM-DD'").
IndicatorFilters BuildIndicatorFilters(const storage::CrowdStrikeIndicators& config,
                                       std::chrono::system_clock::time_point now);
// One intel row (indicator, indicator_type, meta.source, meta.desc,
// meta.do_notice) of a Falcon indicator id ("<type>_<value>"), or an empty
// vector when the id is dropped (an https URL without indicator_type_https_url).
std::vector<std::string> ConvertIndicatorId(const storage::CrowdStrikeIndicators& config,
                                            std::string_view type, std::string_view id);

// ---- The vendor runs (dispatch rows) ---------------------------------------------

VendorResult ProcessHosts(const VendorCall& call);       // CrowdStrike
VendorResult ProcessIndicators(const VendorCall& call);  // CrowdStrikeIndicators
VendorResult ProcessSuricata(const VendorCall& call);    // CrowdStrikeSuricata
VendorResult ProcessYara(const VendorCall& call);        // CrowdStrikeYara

}  // namespace integrations::crowdstrike

namespace integrations::crowdstrike {

// ---- The pipeline's steps (dispatch rows) ------------------------------------------

// CrowdStrike when due: run; after an error merge the cached hosts file (when
// hosts_enabled) and CVE file (when cve_enabled), both tried; record, except
// after an error with cve_enabled set (state unchanged). Not due: merge both.
tu::Status HostsDue(const DispatchRow& row, const VendorCall& call);
tu::Status HostsNotDue(const DispatchRow& row, const VendorCall& call);

// CrowdStrikeSuricata when due: run; create the working suricata folder
// (failure ends the policy: "failed creating working suricata Directory:
// <cause>"); unpack the archive's ".rules" members into it, all or nothing.
// An archive that does not unpack is logged ("ungzipping <FilePath>.tar.gz,
// removing file and attempting to download again"), deleted and downloaded
// again, then unpacked; the state records the last run's outcome. Not due:
// the kept archive is unpacked the same way, then LastRun = now and
// Successful = false (so the next cycle asks the service again), or the
// recovery run's outcome when one was needed.
tu::Status SuricataDue(const DispatchRow& row, const VendorCall& call);
tu::Status SuricataNotDue(const DispatchRow& row, const VendorCall& call);

// CrowdStrikeYara when due: run; create the working YARA folder ("failed
// creating working YARA Directory: <cause>"); unpack the ".yar" members of
// the kept archive ("failed to unzip <archive> and copy to <dir> directory");
// record. Not due: unpack the kept archive; state unchanged.
tu::Status YaraDue(const DispatchRow& row, const VendorCall& call);
tu::Status YaraNotDue(const DispatchRow& row, const VendorCall& call);

}  // namespace integrations::crowdstrike
