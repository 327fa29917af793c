// Axonius: the devices of an Axonius asset inventory, with their network
// interfaces, names, domain, operating system and software CVEs, written as
// the CVE file (`cve_filename`, the row's first file) and the hosts file
// (`hosts_filename`, its second) of the integration, each merged into the
// policy's working input file of the same name.
//
// Requests, relative to `url` (a host with optional scheme and port;
// certificates always verified), each with the headers "Accept:
// application/json", "api-key" and "api-secret" (hidden in -d traces):
//   GET  /api/dashboard/discovery   the last discovery cycle; only when its
//                                   has_succeeded is true are devices read
//   POST /api/devices               device pages by offset and `request_limit`
//                                   (below 1: 1000) until meta.page.number
//                                   reaches meta.page.totalPages
// The device pages are fetched on a worker thread (PagedDownload).
//
// Rows, per device whose network-interface count in complex_correlation_meta
// is above 0, and per interface with a MAC address and at least one address
// (the first is used): with `hosts_enabled` one host row (ip, mac
// normalised, hostname, uid = internal_axon_id, machine_domain with line
// feeds as ", ", os_version, source "Axonius"); with `cve_enabled` one CVE
// row per CVE id of the device. Domain, host name and operating system are
// the text itself or the first text of a list.
//
// A discovery cycle still running ends the run with kStillInProcess, which
// the pipeline records as a wait, not a failure. Any failed device page
// fails the whole run before anything is written, so the files of the last
// good run stay (the pipeline merges them instead). Errors: "getting
// Axonius discovery status: <cause>", "querying Axonius: failed to download
// devices: <cause>", "process CVE data: <cause>", "process host data:
// <cause>". Missing credentials: "missing Axonius API Key or Secret for
// policy: <policy>"; nothing is sent.
#pragma once

#include <string_view>

#include "integrations/client.h"
#include "integrations/dispatch.h"

namespace integrations::axonius {

inline constexpr std::string_view kStillInProcess = "skipping: Axonius Discovery still in process";

struct Options {
  int progress_fd = 2;
};

// The run registered in the dispatch table.
VendorResult ProcessIntegration(const VendorCall& call);
VendorResult ProcessIntegration(const VendorCall& call, const Options& options);

}  // namespace integrations::axonius
