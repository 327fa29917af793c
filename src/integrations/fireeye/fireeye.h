// FireEye iSIGHT Threat Intelligence: indicator messages kept in the
// integration's local indicator store (Vars.Dir/fireeye.db) and written from
// it as the policy's FireEye intel file (Vars.WorkingFilePath). Every run
// warns that the integration is superseded by the Mandiant one.
//
// A run sends one request for everything published since the start of its
// window: GET view/iocs?since=<Unix seconds>, signed with HMAC-SHA256 over
// "/view/iocs?since=<n>" + accept_version + "application/json" + the Date
// header, keyed with private_key; the public key goes as X-Auth. The window
// starts now minus download_history days when download_history changed
// since the last recorded run, else at that run; never further back than
// download_history days. A 204 answer means nothing new.
//
// Failures end the run with an error before anything is stored (the store
// and the published file stay as they were): "opening local FireEye DB:
// ...", "getting FireEye client: ...", "downloading FireEye data: ..." (no
// answer; "error resp getting message details: <status>" for 400 and above;
// "no response from iSight request: <cause>" for a body that is not an
// iSIGHT answer), "converting iSight Resp to intel: ...", "writing indicators
// to db: ...". Missing keys: "missing FireEye Public or Private Key for
// policy: <policy>"; nothing is sent. Neither key reaches a log line: the
// trace hides X-Auth and X-Auth-Hash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "integrations/client.h"
#include "integrations/dispatch.h"
#include "integrations/indicator_store.h"

namespace storage {
struct ISightPartner;
}

namespace integrations::fireeye {

// The Date header: local time as "Mon Jan 02 15:04:05 -0700 2006".
std::string DateText(storage::Time t);

// The X-Auth-Hash of a request: lower-case hex HMAC-SHA256.
std::string Signature(int64_t since, std::string_view accept_version, std::string_view date,
                      std::string_view private_key);

// Converts an answer body ({"success": ..., "message": [...]}) into records,
// one per non-empty message field whose type is switched on, in the order
// ip, sourceIp, domain, sourceDomain, senderAddress, url, md5, sha1, sha256,
// userAgent, fuzzyHash, fileName (the CIDR field is never taken). Error:
// "no response from iSight request: <cause>" for a body that is not such an
// answer. `messages` receives the number of messages.
tu::Result<std::vector<IntelIndicator>> RespToIntel(std::string_view body,
                                                    const storage::ISightPartner& config,
                                                    storage::Time now, size_t& messages);

// Rebuilds the intel file at Vars.WorkingFilePath from the store: the last
// use_history days, the switched-on types, do-notice for the types marked
// so. The file is replaced whole or not at all.
tu::Status QueryFireEyeLocalDB(const VendorCall& call, SqliteDBIntel& db);

// Removes indicators published more than max_history days ago. Error:
// "deleting records from the FireEye DB: <cause>".
tu::Status DeleteFireEyeLocalDBrecords(const storage::ISightPartner& config, SqliteDBIntel& db);

// The vendor run; its client retries as call.settings.retry says. The
// private key is private_key, or when that is empty encrypted_private_key
// decrypted with the master key (a value made by `encrypt`); a key that
// cannot be decrypted fails this integration only ("reading the FireEye
// Private Key: decrypting encrypted_private_key: <cause>").
VendorResult ProcessIntegration(const VendorCall& call);

}  // namespace integrations::fireeye
