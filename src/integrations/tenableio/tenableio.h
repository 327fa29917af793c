// Tenable.io: the vulnerability findings of the Tenable.io cloud service,
// read through its vulnerability export API and written as the CVE input
// file of the integration (`filename`, default cve_data.tsv), merged into the
// policy's working input file of the same name. No hosts file.
//
// Requests, one after another, relative to the cloud
// API base (kBaseURL, or the value of the environment variable
// TESSARINE_UPDATE_TENABLEIO_URL when it is set, for private mirrors and
// tests), each with "X-ApiKeys: accessKey=<access_key>; secretKey=<secret_key>"
// (hidden in -d traces):
//   POST /vulns/export                      start an export (body below)
//   GET  /vulns/export/<id>/status          poll until FINISHED
//   GET  /vulns/export/<id>/chunks/<n>      each available chunk, in order
// An export is started anew on every run. The chunks are downloaded by a
// worker thread one chunk ahead of the one being read, so at most two chunk
// bodies are in memory; an answer of 300 or above to a chunk request fails
// the run. Polling waits `poll_wait` (10 s)
// between status requests and gives up after `max_polls` (360: one hour);
// a status of ERROR or CANCELLED ends it at once. Answers of 400 or above
// (but 401) and 429 waits are retried by the client's rule with the run's
// retry settings (RunSettings::retry), whose Retry-After wait is capped.
//
// Rows: one CVE row per finding that carries a `plugin.cve` list (also an
// empty one): ip = asset.ipv4, hostname = asset.hostname, uid = asset.uuid,
// machine_domain = asset.fqdn, os_version = the first operating system ("-"
// when none), cve_list = the CVE ids joined by ",", source "Tenable.IO";
// rows of one host are merged as each chunk is read (VulnMerger), so the run
// holds one row per host, never the whole export.
//
// Failures end the run before anything is written, so the file of the last
// good run stays (the pipeline merges it instead). An export that finishes
// with every chunk empty writes nothing and succeeds. Errors, wrapped in
// this order: "initiating export for TenableIO: <cause>", "query vulns:
// getting export status for TenableIO: <cause>", "query vulns: exporting
// chunks for TenableIO: <cause>", "process TenableIO CVE data: <cause>".
// Missing keys: "missing TenableIO Access Key or Secret Key for policy:
// <policy>"; nothing is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "integrations/client.h"
#include "integrations/dispatch.h"
#include "integrations/host_data.h"

namespace storage {
struct TenableIOConfiguration;
}

namespace integrations::tenableio {

inline constexpr std::string_view kBaseURL = "https://cloud.tenable.com";
inline constexpr std::string_view kBaseURLVariable = "TESSARINE_UPDATE_TENABLEIO_URL";
inline constexpr int64_t kAssetsPerChunk = 5000;

struct Options {
  std::string base_url;  // empty: kBaseURL or the environment variable
  std::chrono::milliseconds poll_wait{10000};
  int max_polls = 360;
  int progress_fd = 2;  // where the "Fetching CVEs" bar is drawn (a terminal only)
};

// The export request body: num_assets, include_unlicensed and the filters
// (cidr_range and plugin_type as texts, also when empty; since = `now` minus
// since_in_days days in Unix seconds; severity and state split at ",").
// Errors: "invalid number of days: <n>" for a negative since_in_days.
tu::Result<std::string> GetVulnPostBodyForTenableIO(const storage::TenableIOConfiguration& cfg,
                                                    std::chrono::system_clock::time_point now);

// Reads one export chunk (a JSON array of findings) as it is parsed, without
// building a document, and calls `row` with the row of each finding that has
// one, in order (the row is reused: copy what is kept). Error: the parser's
// message for a body that is not valid JSON, "an export chunk is not a JSON
// array"; after a parser error the rows before it have been passed.
tu::Status ParseChunk(std::string_view body, const std::function<void(const CVEdata&)>& row);

// The run registered in the dispatch table.
VendorResult ProcessIntegration(const VendorCall& call);
VendorResult ProcessIntegration(const VendorCall& call, const Options& options);

}  // namespace integrations::tenableio
