// Tenable.sc: the vulnerability findings of an on-premises Tenable.sc
// server, paged through its analysis API and written as the CVE input file
// of the integration (`filename`, default cve_data.tsv), merged into the
// policy's working input file of the same name. No hosts file.
//
// Requests: POST https://<address>:<port>/rest/analysis, one page after
// another on the policy's thread, each with "x-apikey: accessKey=<access_key>;
// secretKey=<secret_key>" (hidden in -d traces), User-Agent "Integration/1.0
// " followed by the program's user agent, and the body of GetVulnPostBody.
// Pages cover [start, end) in steps of `request_limit` (0: 50000) until end
// reaches the server's response.totalRecords, or `test_limit` when that is
// above 0; a page without results ends the paging early, so a wrong total
// cannot make endless requests. Certificates are verified unless
// `ignore_tls` is set.
//
// Rows: one CVE row per result: ip, hostname = dnsName, uid = uuid,
// os_version = operatingSystem, cve_list = cve as sent, source "Tenable.SC";
// rows of one host are merged when written. The file is written also when
// no result came (header only).
//
// Failures end the run before anything is written, so the file of the last
// good run stays (the pipeline merges it instead). Errors: "query vulns:
// client resp: <cause>", "query vulns: response status: <status text>",
// "query vulns: decoding analysis answer: <cause>", "query vulns:
// finalRecord parseInt: <cause>", "process TenableSC CVE data: <cause>".
// Missing keys: "missing Tenable Access Key or Secret Key for policy:
// <policy>"; nothing is sent.
#pragma once

#include <cstdint>
#include <string>

#include "integrations/client.h"
#include "integrations/dispatch.h"

namespace storage {
struct TenableSCConfiguration;
}

namespace integrations::tenablesc {

inline constexpr int64_t kDefaultRequestLimit = 50000;

// The analysis request of the page [start, end): type "vuln", sourceType
// "cumulative", query tool "vulndetails" and the three filters severity,
// pluginType and cveID ("CVE").
std::string GetVulnPostBody(const storage::TenableSCConfiguration& cfg, int64_t start, int64_t end);

// The run registered in the dispatch table.
// Its client retries by the run's settings (RunSettings::retry).
VendorResult ProcessIntegration(const VendorCall& call);

}  // namespace integrations::tenablesc
