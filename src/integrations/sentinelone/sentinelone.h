// SentinelOne: hosts and, per agent host, the CVEs that the console's
// Application Management reports, read over its REST API (2.1) and written
// as the two Zeek input files of the integration (hosts_filename and
// cve_filename in the integration's folder), each merged into the policy's
// working input file of the same name.
//
// Hosts are the console's agents followed by its Network Discovery (Ranger)
// devices when Network Discovery is enabled for the account, otherwise its
// rogue devices. CVE rows exist only for agent hosts with at least one
// reported risk.
//
// Requests (GET, relative to the scheme, host and port of `url`, each with
// "Authorization: Bearer <api_key>"):
//   /web/api/v2.1/agents                       limit, cursor
//   /web/api/v2.1/ranger/table-view            limit, managedStates, cursor
//   /web/api/v2.1/rogues/table-view            limit, cursor
//   /web/api/v2.1/application-management/risks limit, cursor
//   /web/api/v2.1/ranger/settings
// The page size is `request_limit` (0: 1000); pages are followed by
// "pagination.nextCursor" until it is empty. Failed requests and answers of
// 400 or above are retried by the client's rule (never a 401).
//
// Failures: every download, page and decoding error fails the whole run
// before anything is written, so the files of the last good run stay as
// they were (the pipeline merges them instead). Errors, wrapped in this
// order: "querying SentinelOne Agents: failed to download Host data: getting
// Hosts details from Agents: <cause>" (Network Discovery, Rouges and
// application risks alike), "checking if network discovery is enabled:
// <cause>", "processing host data: <cause>", "process CVE data: <cause>".
// Missing credentials: "missing SentinelOne URL for policy: <policy>",
// "missing SentinelOne API Key for policy: <policy>"; nothing is sent.
//
// Thread use: the policy's thread; one page download (worker thread) at a
// time.
#pragma once

#include "integrations/client.h"
#include "integrations/dispatch.h"

namespace integrations::sentinelone {

// The run registered in the dispatch table; the client retries as
// call.settings.retry says. The API key is api_key, or when that is empty
// encrypted_api_key decrypted with the master key (a value made by
// `encrypt`); a key that cannot be decrypted fails this integration only
// ("reading the SentinelOne API Key: decrypting encrypted_api_key: <cause>").
VendorResult ProcessIntegration(const VendorCall& call);

// The same with the progress bar drawn on `progress_fd` (-1: none).
VendorResult ProcessIntegration(const VendorCall& call, int progress_fd);

}  // namespace integrations::sentinelone
