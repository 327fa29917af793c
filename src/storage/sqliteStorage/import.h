// Policy documents into the configuration database: Import creates or
// replaces a policy from a YAML or JSON document, Update applies a document
// to an existing policy.
//
// How a document is applied:
//   - A section (intel_management, crowdstrike, suricata, ...) replaces the
//     stored section when the document names it with at least one key, even
//     when every value it gives is false or 0 (`icann_tld: {enabled:
//     false}` switches the integration off). A section left out, null or
//     written as {} leaves the stored one alone. Keys a present section
//     leaves out take their declared defaults; an explicit false or 0 is
//     stored as written.
//   - A list (sources, sensors, suricata.remote_conf_files) is rebuilt when
//     its key is in the document, even as an empty list; a present suricata
//     section always rebuilds its remote file list.
//   - Sources are shared by URL: a listed source updates the one row with
//     that URL, for every policy that links it.
//   - Each written integration section also updates (or creates) the
//     policy's row of that integration in `Integrations`.
//   - In reset mode (ApplyMode::kReset: update -policy ... -default) the
//     push_content and zarvex sections are written even when the document
//     leaves them out, and a document without `sensors` removes every
//     sensor of the policy.
//   - File-name fields that become path components (filename,
//     hosts_filename, cve_filename, disable_filename, manifest_file,
//     bundle_name, a source's filename) must each be one safe path
//     component of at most helpers::kMaxStoredNameBytes bytes, and no name,
//     URL, file name or path in the document may hold a control character
//     (storage/field_checks.h); a document with any other value is refused
//     before anything is written.
// The whole document is applied in one transaction: when any step fails
// nothing of it is stored. A document that cannot be read (syntax error, a
// value of the wrong type) fails before anything is written, with the line
// and key in the error.
//
// Thread use: as the database handle (one thread at a time). The mode is a
// parameter of each call; nothing is shared between calls.
#pragma once

#include <string>
#include <string_view>

#include "helpers/error.h"
#include "storage/notice.h"
#include "storage/record.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"

namespace sqliteStorage {

// How a document is applied (storage::ApplyMode, declared with the store
// interface): kReset when the command line resets a policy to the default
// policy document (see above), kMerge otherwise.
using storage::ApplyMode;

// Creates the policy `name` (without the built-in sources) or, with `force`,
// replaces the existing one, from the document; then writes the stored policy
// as YAML to configs/<name>/db-config.yaml (a failure there is a notice).
// `format` "JSON" or "json" reads JSON, anything else YAML. Errors:
// "counting policies: ...", "policy <name> already exists, use \"-f\" to
// force the import" (nothing written), "creating new policy <cause>",
// "updating imported policy: <cause>". A new policy whose document fails is
// not left behind.
tu::Result<storage::ImportResult> Import(SqliteDBPolicy& db, std::string_view name,
                                         std::string_view format, std::string_view document,
                                         bool force, storage::Notices& notices,
                                         ApplyMode mode = ApplyMode::kMerge);

// Applies the document to the existing policy `name`. Returns whether the
// document used an outdated section (a line starting "settings:", or
// "spotlight" anywhere), which callers may offer to rewrite; each is a
// warning notice, and so is the explanation of a refused "integrations:"
// table. Errors: "integrations table should not be configured
// directly" (a line starting "integrations:"), "error finding policy: ...",
// "skipping policy <name>, it does not exists", "unmarshal JSON policy
// config: ...", "unmarshal YAML policy config: ...", "updating policy: ...",
// "cleaning up sources: ..." (the document stays applied).
tu::Result<bool> Update(SqliteDBPolicy& db, std::string_view name, std::string_view format,
                        std::string_view document, storage::Notices& notices,
                        ApplyMode mode = ApplyMode::kMerge);

// Fills a record from the first JSON value of the text; keys the record does
// not know are ignored, later text is not read, and an empty text leaves the
// record unchanged. Error: "unmarshal JSON: <cause>".
tu::Status UnmarshalJSON(std::string_view bytes, const storage::RecordDesc& d, void* target);

// Shared with the global document (update.h): whether a line of the text
// starts with `prefix`, and the four-line explanation given when a document
// still holds an "integrations:" table.
bool AnyLineStartsWith(std::string_view text, std::string_view prefix);
std::string_view IntegrationsTableWarning();

}  // namespace sqliteStorage
