// Microsoft Defender for Endpoint: the machine list becomes the hosts file
// (`hosts_filename`) and the per-machine vulnerability list the CVE file
// (`cve_filename`) of the integration, each merged into the policy's
// working input file of the same name.
//
// Login: an OAuth2 client-credentials exchange, POST
// <login address>/<tenant_id>/oauth2/v2.0/token with the form grant_type
// "client_credentials", scope "<API address>/.default", client_id and
// client_secret; the access token becomes the client's bearer token (neither
// the secret nor the token ever reaches a log line or a -d trace).
// Requests (GET, relative to the API address, Content-Type
// "application/json", the bearer token), paged by `request_limit` (0: 10000)
// with $top and $skip until a page comes back empty:
//   /api/machines
//   /api/vulnerabilities/machinesVulnerabilities   ($filter from `severity`)
// The pages are fetched on a worker thread (PagedDownload), machines first.
// A 401 answer gets a new token and the same page once more; a 429 answer
// waits the Retry-After seconds it names and asks for the same page again,
// at most `max_rate_waits` times per page and never longer than
// `max_retry_after` per wait, then the run fails.
//
// The addresses are the service's fixed public ones (kAPIAddress,
// kLoginAddress), or the values of the environment variables
// TESSARINE_UPDATE_MSDEFENDER_API_URL and TESSARINE_UPDATE_MSDEFENDER_LOGIN_URL
// when set (private mirrors and tests).
//
// Rows: per machine and per address entry with a MAC address, one host row:
// ip, mac as sent, uid = machine id, hostname = computerDnsName, os_version
// = "<osPlatform> <osProcessor>", status = onboardingStatus, desc "Endpoint
// Machine Data", source "MS Defender". Per host row whose machine has
// vulnerabilities, one CVE row with the machine's CVE ids in arrival order.
// With no machine at all, neither file is written.
//
// Failures: everything is fetched before anything is written, so a failed
// run leaves both files of the last good run as they were (the pipeline
// merges them instead). Errors: "getting bearer token: <cause>", "getting
// machine details: failed to download Machine data: <cause>", "getting
// machine vulnerabilities: failed to download Vulnerabilities data:
// <cause>", "processing host data: <cause>", "processing vulnerabilities
// data: <cause>". Missing credentials: "missing MS Defender Client ID or
// Secret for policy: <policy>"; nothing is sent.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "integrations/client.h"
#include "integrations/dispatch.h"

namespace integrations::msdefender {

inline constexpr std::string_view kAPIAddress = "https://api.securitycenter.microsoft.com";
inline constexpr std::string_view kLoginAddress = "https://login.microsoftonline.com";
inline constexpr std::string_view kAPIVariable = "TESSARINE_UPDATE_MSDEFENDER_API_URL";
inline constexpr std::string_view kLoginVariable = "TESSARINE_UPDATE_MSDEFENDER_LOGIN_URL";

struct Options {
  std::string api_url;    // empty: kAPIAddress or its environment variable
  std::string login_url;  // empty: kLoginAddress or its environment variable
  int max_rate_waits = 10;
  std::chrono::seconds max_retry_after{300};
  // How a Retry-After wait is spent (tests record it instead of sleeping).
  std::function<void(std::chrono::seconds)> sleep;
  int progress_fd = 2;
};

// The $filter of the vulnerability request for a `severity` setting:
// "Critical, High" -> "severity+eq+'Critical'+or+severity+eq+'High'"; empty
// for an empty setting.
std::string SeverityFilter(std::string_view severity);

// The run registered in the dispatch table.
VendorResult ProcessIntegration(const VendorCall& call);
VendorResult ProcessIntegration(const VendorCall& call, const Options& options);

}  // namespace integrations::msdefender
