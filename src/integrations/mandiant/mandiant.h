// Mandiant Threat Intelligence (API v4): indicators of compromise kept in the
// integration's local indicator store (Vars.Dir/mandiantthreatintel.db) and
// written from it as the policy's Mandiant intel file (Vars.WorkingFilePath)
// with the policy's current score thresholds and type choices.
//
// A run opens the store, takes a bearer token (POST /token, basic
// authentication with key_id and key_secret, client-credentials grant), and
// downloads the indicators changed since the start of its window in pages
// (GET /v4/indicator; later pages send only the previous page's `next`).
// The window starts now minus download_history days on a full download
// (first run, last run unsuccessful, download_history changed, or threat-
// score mode after a run that used M-Scores), else at the last run.
//
// A page that fails (no answer, a status of 400 or above after the client's
// retries, a body that is not an indicator page) ends the download: it is
// logged with "failed to download indicators:", the pages before it stay
// stored, the file is still rebuilt, and the run reports unsuccessful
// without an error, so the next run downloads the whole window again.
// Store, client and token failures end the run with an error before any
// download ("opening local DB: ...", "getting Mandiant client: ...",
// "getting Mandiant login token: ..."). The pages of a run are stored in one
// transaction (one commit per run), each page in a savepoint of its own.
//
// The key secret is key_secret, or when that is empty encrypted_key_secret
// decrypted with the master key (a value made by `encrypt`); a secret that
// cannot be decrypted fails this integration only ("reading the Mandiant Key
// Secret: decrypting encrypted_key_secret: <cause>"). Missing credentials:
// "missing Mandiant Key ID or Secret for policy: <policy>"; nothing is sent.
//
// The key secret and the token never reach a log line: the client's trace
// hides the Authorization header and the token answer's access_token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "integrations/client.h"
#include "integrations/dispatch.h"
#include "integrations/indicator_store.h"
#include "integrations/json_stream.h"

namespace storage {
struct MandiantThreatIntel;
}

namespace integrations::mandiant {

// What a converted page left out.
struct Skipped {
  int64_t unknown_type = 0;  // no Zeek intel type for the indicator's type
  int64_t bad_url = 0;       // a url value that does not parse as a URL
};

// One decoded indicator page: its indicators (the JSON objects of the
// answer's "indicators", which live in `doc`) and `next`.
struct IOCs {
  JsonDoc doc;
  std::vector<JsonValue> indicators;
  std::string next;
};

// Decodes a page answer. Error: "decoding indicator page: <cause>" for a
// body that is not a JSON object or whose "indicators" is not a list.
tu::Result<IOCs> DecodeIOCs(std::string_view body);

// Converts a page into records as the header above describes: per source
// group (sources grouped by source_name, categories merged), one record per
// enabled associated hash, or else one for the indicator itself (url values
// reduced to host, path and query). Types without a Zeek intel type are
// counted in `skipped` and left out.
std::vector<IntelIndicator> IOCsToIntelData(const IOCs& page,
                                            const storage::MandiantThreatIntel& config,
                                            storage::Time now, Skipped& skipped);

// Whether the next download must fetch the whole window.
bool FullDownload(const storage::IntegrationState& state,
                  const storage::MandiantThreatIntel& config);

// The first page's query parameters for a window starting at `start`.
std::vector<std::pair<std::string, std::string>> FirstPageQuery(
    const storage::MandiantThreatIntel& config, storage::Time start);

// Rebuilds the intel file at Vars.WorkingFilePath from the store: the last
// use_history days, the enabled types, the minimum score and do-notice
// threshold of the scoring mode. The file is replaced whole or not at all.
tu::Status QueryMandiantLocalDB(const VendorCall& call, SqliteDBIntel& db);

// Removes stored indicators last updated more than max_history days ago and
// logs "Removed <n> records older than <days> days from the Mandiant DB".
// Error: "deleting records from the Mandiant DB: <cause>".
tu::Status DeleteMandiantLocalDBrecords(const storage::MandiantThreatIntel& config,
                                        SqliteDBIntel& db);

// The vendor run; its client retries as call.settings.retry says.
VendorResult ProcessIntegration(const VendorCall& call);

}  // namespace integrations::mandiant
