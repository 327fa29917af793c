/*
 * Stores the rows that belong to one policy by trying an update first and inserting only when the
 * update reports no changed row. WriteSection does this for a whole section through its record
 * descriptor, WriteIntegrationRows for a chosen set of integration columns. PendingIntegrationFor
 * turns a policy section into the entry that WriteIntegrationRows later takes; the integration
 * name in that entry links the two steps, and RowFor builds the folders and paths from it.
 */
#include "storage/sqliteStorage/policy_rows.h"

#include <filesystem>

#include <fmt/format.h>

#include "helpers/paths.h"
#include "storage/integration_records.h"
#include "storage/sqliteStorage/orm.h"

namespace sqliteStorage {

namespace fs = std::filesystem;
using storage::PolicyCFG;

tu::Status WriteSection(Database& db, const storage::RecordDesc& d, void* section,
                        uint64_t policy_id, const storage::Presence* present,
                        std::string_view update_context, std::string_view insert_context) {
  auto changed = Update(db, d, section, {{"policy_id", policy_id}});
  if (!changed) return tu::Wrap(update_context, changed.error());
  if (*changed > 0) return tu::Ok();
  // The caller's section object itself receives the policy id here, before Insert reads it. A
  // descriptor without a policy_id column leaves the object as it is.
  if (const storage::ColumnDesc* link = d.Column("policy_id"))
    storage::SetValue(*link->field, link->Member(section), policy_id);
  if (auto st = Insert(db, d, section, present); !st) return tu::Wrap(insert_context, st.error());
  return tu::Ok();
}

namespace {

// dir/name, or dir alone when the name is empty (as a new policy's rows have).
std::string JoinPath(const fs::path& dir, std::string_view name) {
  // Joining an empty name would add a trailing separator: "work" / "" gives "work/", not "work".
  return name.empty() ? dir.string() : (dir / name).string();
}

// The row of one pending entry: names and paths under the policy's working
// folder, from the integration table.
storage::IntegrationDetails RowFor(const PendingIntegration& p, uint64_t policy_id,
                                   std::string_view policy,
                                   const storage::IntegrationMapStruct* entry) {
  const fs::path working = tu::GetPaths().PolicyWorkingDir(policy);
  storage::IntegrationDetails row;
  row.PolicyID = policy_id;
  row.PolicyName = std::string(policy);
  row.Name = p.name;
  row.Enabled = p.enabled;
  row.IntervalHours = p.interval_hours;
  // A name that is not in the integration table gives a null entry; both folders then fall back to
  // the policy's working folder and the type stays empty.
  const fs::path dir = entry ? working / entry->Dir : working;
  const fs::path work_dir = entry ? working / entry->Type : working;
  row.Vars.Dir = dir.string();
  row.Vars.Type = entry ? entry->Type : "";
  row.Vars.FileName = p.file_name;
  row.Vars.FileName2 = p.file_name2;
  row.Vars.FilePath = JoinPath(dir, p.file_name);
  // Without a second file name the path stays empty, unlike the first path, where JoinPath would
  // give the folder.
  row.Vars.FilePath2 = p.file_name2.empty() ? "" : (dir / p.file_name2).string();
  row.Vars.WorkingDirPath = work_dir.string();
  row.Vars.WorkingFilePath = JoinPath(work_dir, p.file_name);
  row.Vars.WorkingFilePath2 = p.file_name2.empty() ? "" : (work_dir / p.file_name2).string();
  return row;
}

}  // namespace

bool PendingIntegrationFor(std::string_view field, const PolicyCFG& policy,
                           PendingIntegration& out) {
  const storage::IntegrationMapStruct* entry = storage::FindIntegrationBySection(field);
  if (entry == nullptr) return false;
  // The output is assigned only after a match, so it keeps its old contents when the function
  // returns false.
  out = PendingIntegration{entry->Name, entry->IsEnabled(policy), entry->IntervalHours(policy),
                           entry->File1(policy), entry->File2(policy)};
  if (out.file_name.empty()) out.file_name = entry->Filename;
  if (out.file_name2.empty()) out.file_name2 = entry->Filename2;
  return true;
}

tu::Status WriteIntegrationRows(Database& db, uint64_t policy_id, std::string_view policy,
                                const std::vector<PendingIntegration>& pending) {
  // The state_ columns that SaveStates writes are absent from this list, so rewriting an existing
  // row keeps the recorded outcome of its last run.
  static const std::vector<std::string> columns = {
      "policy_name",
      "enabled",
      "interval_hours",
      "vars_file_name",
      "vars_file_path",
      "vars_file_name2",
      "vars_file_path2",
      "vars_working_dir_path",
      "vars_working_file_path",
  };
  for (const PendingIntegration& p : pending) {
    storage::IntegrationDetails row =
        RowFor(p, policy_id, policy, storage::FindPolicyIntegration(p.name));
    auto changed = UpdateColumns(db, storage::IntegrationDetails::Desc(), &row, columns,
                                 {{"policy_id", policy_id}, {"name", p.name}});
    if (!changed)
      return tu::Wrap(fmt::format("error updating integration {}", p.name), changed.error());
    if (*changed > 0) continue;
    if (auto st = Insert(db, row); !st)
      return tu::Wrap(fmt::format("error adding integration to policy {}", policy), st.error());
  }
  return tu::Ok();
}

}  // namespace sqliteStorage
