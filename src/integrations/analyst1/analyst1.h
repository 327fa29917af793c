// Analyst1: three integrations that each read one Analyst1 "sensor" (a named
// delivery of the platform) and write it at the row's Vars.FilePath:
//
//   Analyst1Indicator  its indicators as a Zeek intel file (the intel merge
//                      takes it from the working intel folder);
//   Analyst1Suricata   its Suricata rules, one per line (the rule-set
//                      pipeline takes it from the working suricata folder);
//   Analyst1Yara       its YARA rules, one per line (the YARA merge).
//
// A run takes an OAuth bearer token (client credentials, POST
// <url>/oauth2/token), pages through the sensor's content (page 1 up to
// totalPages, or up to an empty page) on a worker thread with a progress
// bar, writes the file and revokes the token (POST <url>/oauth2/revoke). A
// 401 while paging renews the token once and asks for the same page again.
// Indicator pages are retried by the client (3 attempts); rule pages are
// asked once.
//
// Any failure ends the run unsuccessfully with nothing written: the previous
// file stays as it was (the file is replaced atomically when whole). The
// client id and secret and the tokens never reach a log line (the client's
// trace hides the Authorization header and the token exchanges' secrets).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "integrations/client.h"
#include "integrations/dispatch.h"
#include "integrations/indicator_store.h"

namespace storage {
struct Analyst1IndicatorConfiguration;
}

namespace integrations::analyst1 {

// The indicator value of a "url" indicator: the URL's host without port,
// followed by its path and query; nullopt for a URL that cannot be parsed
// (no host, white space or control characters).
std::optional<std::string> URLIndicator(std::string_view url);

// One indicator page's "results" -> intel indicators, one per source of each
// result of the types "domain", "email", "file", "httpRequest", "ip", "ipv6"
// and "url" (other types, and results without sources, give none). Fields:
// the value (URLIndicator for "url"; an unparsable URL drops the result),
// the Zeek type, OtherType = type, MetaSource = the source's title, MetaDesc
// = the description with line feeds as ", ", MetaUrl = <url>/indicators/<id>,
// MetaDoNotice from the type's notice flag, MetaRiskScore, MetaVerdict
// ("benign"/"malicious"), MetaConfidence, MetaFirstSeen/LastSeen from the
// activity range, MetaAssociated ("Actor:", "Attack Pattern:", "Malware:",
// "Target:" entries joined by "; "). A page whose fields have the wrong JSON
// types fails with "decoding indicators: <cause>".
tu::Result<std::vector<IntelIndicator>> IOCsToIntelData(
    const nlohmann::json& page, const storage::Analyst1IndicatorConfiguration& cfg);

// The vendor runs with the client's retry waits given (tests shorten them).
// Errors: "missing Analyst1 Client ID or Secret for policy: <name>",
// "missing Analyst1 Base URL for policy: <name>", "getting Analyst1 client:
// <cause>", "getting Bearer token: <cause>", "processing indicators|Suricata
// rules|YARA rules: failed to fetch ...: <cause>", "creating directory:
// <cause>", "writing indicator data to intel file: <cause>", "process
// Suricata|YARA rules: <cause>", "revoking Bearer token: <cause>".
VendorResult RunIndicators(const VendorCall& call, const RetryPolicy& retry);
VendorResult RunSuricata(const VendorCall& call, const RetryPolicy& retry);
VendorResult RunYara(const VendorCall& call, const RetryPolicy& retry);

// The dispatch rows' runs: the above with the default waits (indicator
// pages retried after 1 s and 2 s).
VendorResult ProcessIndicators(const VendorCall& call);
VendorResult ProcessSuricata(const VendorCall& call);
VendorResult ProcessYara(const VendorCall& call);

}  // namespace integrations::analyst1
