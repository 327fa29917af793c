// STIX/TAXII: the indicator objects of one collection of a TAXII 2.1 server,
// written as a Zeek intel file at the row's Vars.FilePath.
//
// A run finds the server's API roots (the discovery URL), the collection
// whose title is the configured collection_name (the last root that holds
// one wins; it must be readable), then pages through its indicator objects
// added in the last since_in_days days ("more"/"next"). No local store: each
// run rebuilds the file from what the server returns.
//
// Two object shapes are read: STIX 2.1 indicators, and Recorded Future's
// (a page whose first object has "sourceData"). The indicator's value comes
// from its STIX pattern through a fixed table of comparison forms
// (ParsePattern). An object whose pattern maps to no enabled form, or that is
// malformed, is skipped and counted; one summary line per run says how many.
//
// Failures: configuration, authentication, discovery and collection errors,
// any failed page (no answer, a status of 400 or above after the client's
// retries, an answer that is not TAXII JSON) end the run unsuccessfully and
// leave the previous intel file as it was: a partial download never
// replaces a whole one. The file is replaced atomically. Credentials never
// reach a log line (the client's trace hides the Authorization header).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "integrations/client.h"
#include "integrations/dispatch.h"
#include "integrations/indicator_store.h"

namespace storage {
struct STIXTAXIIConfiguration;
}

namespace integrations::stixtaxii {

// What a pattern yields: the service type name (the indicator-type table's
// key: "domain", "FileHash-MD5", "IPv4", "username", ...) and the value.
struct PatternMatch {
  std::string kind;
  std::string value;
  bool operator==(const PatternMatch&) const = default;
};

// The pattern table, tried in order: domain, MD5, SHA-256, SHA-1, file name,
// e-mail, URL, IPv4, IPv6, user name; the first kind enabled in `cfg` whose
// comparison form "[<object>:<property> = '<value>']" occurs in the pattern
// wins. The user-name row holds for any pattern containing "username"; its
// value is the account_login value, or the whole pattern when there is none.
// A pattern containing " OR " or " AND " yields nothing.
std::optional<PatternMatch> ParsePattern(std::string_view pattern,
                                         const storage::STIXTAXIIConfiguration& cfg);

// Why an object yielded no indicator.
enum class Skip { None, Unmapped, Malformed };

// One object of a page -> one indicator. `recorded_future` selects the
// Recorded Future shape. do_notice is "T" when enable_do_notice is set and
// the confidence is at least min_confidence_score_doNotice. An object that is
// not a JSON object, or whose fields have the wrong JSON types, is Malformed;
// one whose pattern maps to nothing is Unmapped.
std::optional<IntelIndicator> ConvertObject(const nlohmann::json& object, bool recorded_future,
                                            const storage::STIXTAXIIConfiguration& cfg,
                                            Skip* skipped);

// The added_after value: `now` minus `days` days in UTC as
// "2024-03-01T08:15:00.000000Z".
std::string AddedAfter(std::chrono::system_clock::time_point now, int64_t days);

// The URL of an API root's resources: an absolute root URL is used as it is;
// otherwise a leading "/taxii2/" and one trailing "/" are removed and the
// rest appended to the server URL. No trailing "/".
std::string RootURL(std::string_view server_url, std::string_view root);

// The vendor run with the client's retry waits given (tests shorten them).
// Errors, each preceded by "policy <name>: ": "collection_name is
// required", "taxii_server_url is required", "since_in_days must be greater
// than 0", "no authentication provided, either an access token or username
// and encrypted password is mandatory", "getting STIXTAXII client: <cause>",
// "finding the API root of the TAXII server: <cause>", "getting collections
// of the TAXII server: <cause>", "collection <name> not found on the TAXII
// server", "failed to download STIXTAXII Intel file: <cause>", "creating
// directory: <cause>", "error writing Intel file: <cause>". Logs "Fetched
// <n> STIX/TAXII Indicators".
VendorResult Run(const VendorCall& call, const RetryPolicy& retry);

// The dispatch row's run: Run with the default retry waits.
VendorResult ProcessIntegration(const VendorCall& call);

}  // namespace integrations::stixtaxii
