// Row writers shared by the import of policy documents (import.h) and the
// upgrade of older databases (migrate.h): one policy section written over its
// row or inserted, and the per-policy integration rows that follow the
// integration sections.
//
// Each function runs its statements on the given handle; the caller decides
// whether they run inside a transaction. Failures come back as errors with the
// context the caller passes in; nothing is logged here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "storage/config_records.h"
#include "storage/record.h"
#include "storage/sqliteStorage/sqlite.h"

namespace sqliteStorage {

// Writes one per-policy section: every column of the row whose policy_id is
// `policy_id` is overwritten with the section's values (zero values
// included); when no row was changed, the section is inserted with that
// policy_id under the insertion rule, where `present` says which keys were
// given explicitly (a null `present` lets every zero field take its
// default). Only the section's own columns are written, never its lists.
// Errors: "<update_context>: <cause>" for the overwrite,
// "<insert_context>: <cause>" for the insertion.
tu::Status WriteSection(Database& db, const storage::RecordDesc& section_desc, void* section,
                        uint64_t policy_id, const storage::Presence* present,
                        std::string_view update_context, std::string_view insert_context);

template <class T>
tu::Status WriteSection(Database& db, T& section, uint64_t policy_id,
                        const storage::Presence* present, std::string_view update_context,
                        std::string_view insert_context) {
  return WriteSection(db, T::Desc(), &section, policy_id, present, update_context, insert_context);
}

// One integration whose section a document (or an upgrade) wrote: the values
// its `Integrations` row takes.
struct PendingIntegration {
  std::string name;
  bool enabled = false;
  int64_t interval_hours = 0;
  std::string file_name;   // the table's first file name when the section names none
  std::string file_name2;  // the table's second file name when the section names none
};

// The pending entry for the section of `policy` held by the PolicyCFG field
// `field` ("Axonius", "CrowdStrike", "FireEye", ...); false when that section
// is no integration section.
bool PendingIntegrationFor(std::string_view field, const storage::PolicyCFG& policy,
                           PendingIntegration& out);

// Writes each entry, in order, to the policy's `Integrations` rows: the row
// with that policy_id and name gets exactly policy_name, enabled,
// interval_hours and the file names and paths (vars_file_name,
// vars_file_path, vars_file_name2, vars_file_path2, vars_working_dir_path,
// vars_working_file_path); when there is no such row a full row is inserted
// with the paths built from the integration table under the policy's working
// folder. Errors: "error updating integration <name>: <cause>", "error
// adding integration to policy <policy>: <cause>".
tu::Status WriteIntegrationRows(Database& db, uint64_t policy_id, std::string_view policy,
                                const std::vector<PendingIntegration>& pending);

}  // namespace sqliteStorage
