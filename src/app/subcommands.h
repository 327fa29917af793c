// The configuration subcommands: add, import, remove, show, update, encrypt,
// migrate and rollback (app/rollback.h), and UpdatePolicyFile, the loader of one policy document
// that the automatic policy reload shares.
//
// Each subcommand parses its own options from the arguments after its word
// (one or two dashes, "-opt=value" or "-opt value"; see app/options.h): an
// unknown option prints "flag provided but not defined: -x" and "Usage of
// <word>:" with the options to standard error and gives status 2; -h or
// -help prints that list and gives status 0. Messages go through the logger,
// with secrets never in them; `show` writes its rendering to standard output
// only (or to the file asked for), never into the log file. A subcommand
// gives status 0 when it did its job and 1 when it could not: missing
// options or names, a refused name, a policy that does not exist, a failed
// read, store, write or encryption. Unknown setting keys and values that do
// not convert are only logged (status 0).
//
// Thread use: the main thread only.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/run_context.h"
#include "helpers/error.h"
#include "storage/manage_policy.h"

namespace app {

// The eight subcommand words.
bool IsSubcommand(std::string_view word);

// Runs the subcommand `word` with the arguments that follow it, on the open
// configuration database, with the context built at start-up (the document
// file name of the loaded global configuration). `invocation` (argv[0])
// appears in usage lines. Returns the exit status.
int RunSubcommand(std::string_view word, std::span<const std::string> args,
                  std::string_view invocation, storage::ManagePolicy& db, const RunContext& ctx);

// Reads the policy document at `path` (its format from the file's extension)
// and applies it to the existing policy `name`; logs the store's notices and
// "Successfully updated policy <name>". Returns whether the document used an
// outdated section. `mode` kReset applies the document as a reset to the
// default document (storage::ApplyMode). Errors: "updatePolicyFile: <cause>",
// "updating policy: <path>: <cause>".
tu::Result<bool> UpdatePolicyFile(storage::ManagePolicy& db, std::string_view name,
                                  const std::filesystem::path& path,
                                  storage::ApplyMode mode = storage::ApplyMode::kMerge);

}  // namespace app
