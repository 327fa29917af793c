// AlienVault OTX: the indicators of the pulses the configured account
// subscribes to, kept in the integration's local indicator store
// (Vars.Dir/alienvaultotx.db) with each pulse replacing its earlier
// indicators as a whole, and written from it as the policy's OTX intel file
// (Vars.WorkingFilePath).
//
// A run downloads the pulses modified since the start of its window (GET
// api/v1/pulses/subscribed?modified_since=<RFC 3339>&limit=<request_limit>,
// then each page's `next` link), every request carrying the headers
// User-Agent and X-OTX-API-KEY. The window starts now minus download_history
// days when download_history changed since the last recorded run, else at
// that run; never further back than download_history days.
//
// A page that fails (no answer, a status of 400 or above after the client's
// retries, a body that is not a subscription page, a `next` link that leaves
// the configured service address) ends the download: it is logged with
// "failed to download OTX Pulses:", the pulses before it stay stored, the
// file is still rebuilt, and the run reports unsuccessful without an error,
// so the next run downloads the same window again. Store and client
// failures end the run with an error before any download ("opening local
// DB: ...", "getting OTX client: ..."). The pulses of a run are stored in
// one transaction (one commit per run), each pulse in a savepoint of its own.
//
// The key is api_key, or when that is empty encrypted_api_key decrypted with
// the master key (a value made by `encrypt`); a key that cannot be decrypted
// fails this integration only ("reading the AlienVault OTX API Key:
// decrypting encrypted_api_key: <cause>"). No key: "missing AlienVault OTX
// API Key for policy: <policy>"; nothing is sent. The key never reaches a
// log line (the client's trace hides the key header). The client retries as
// call.settings.retry says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "helpers/error.h"
#include "integrations/client.h"
#include "integrations/dispatch.h"
#include "integrations/indicator_store.h"

namespace storage {
struct OTXconfig;
}

namespace integrations::otx {

// One decoded subscription page: its pulses (JSON objects), `count` and
// `next`.
struct SubscriptionsDetail {
  std::vector<nlohmann::json> results;
  int64_t count = 0;
  std::string next;
};

// Error: "decoding subscription page: <cause>" for a body that is not a JSON
// object or whose "results" is not a list.
tu::Result<SubscriptionsDetail> DecodeSubscriptions(std::string_view body);

// A converted pulse.
struct OTXPulse {
  std::string ID, Name, Description, AuthorName;
  storage::Time Modified{}, Created{};
  std::vector<IntelIndicator> Indicators;
  int64_t unknown_type = 0;  // indicators left out: no Zeek intel type
  int64_t bad_url = 0;       // URL indicators left out: the value does not parse
};

// Converts one pulse: YARA, CVE and BitcoinAddress entries and the types
// switched off are left out; URL values become host, path and query; an
// empty description becomes "-" and line feeds become blanks.
OTXPulse PulseDetailToOTXPulse(const nlohmann::json& pulse, const storage::OTXconfig& config,
                               storage::Time now);

// Rebuilds the intel file at Vars.WorkingFilePath from the store: the last
// use_history days, the enabled types, do-notice for the types marked so.
// The file is replaced whole or not at all.
tu::Status QueryOTXLocalDB(const VendorCall& call, SqliteDBIntel& db);

// Removes indicators whose pulse was modified more than max_history days
// ago. Error: "deleting records from the OTX DB: <cause>".
tu::Status DeleteOTXLocalDBrecords(const storage::OTXconfig& config, SqliteDBIntel& db);

VendorResult ProcessIntegration(const VendorCall& call);

}  // namespace integrations::otx
