/*
 * Turns the text of a policy document into stored rows for one policy. Update and Import share the
 * same path: CheckRawText looks at the raw text, ParseDocument builds a fresh PolicyCFG plus a
 * Presence of the keys it held, FindPolicy gives the ID, and ApplyDocument writes the result in a
 * transaction. The Presence goes along to the write helpers, because the record alone cannot tell
 * an explicit false from a key left out. Parsing has to succeed before ApplyDocument runs, and
 * CleanupSources follows once the transaction is done.
 */
#include "storage/sqliteStorage/import.h"

#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "helpers/files.h"
#include "helpers/paths.h"
#include "storage/builtin_values.h"
#include "storage/document.h"
#include "storage/document_file.h"
#include "storage/field_checks.h"
#include "storage/sqliteStorage/orm.h"
#include "storage/sqliteStorage/policy_rows.h"

namespace sqliteStorage {

using storage::PolicyCFG;
using storage::Presence;

namespace {

// Stands for "the document held none of these keys".
const Presence& NoKeys() {
  // One static object, so its address can be passed on as a key list and stays valid after the
  // call.
  static const Presence none;
  return none;
}

constexpr std::string_view kIntegrationsWarning =
    "** The Integrations table is no longer managed directly.\n"
    "  ** The 'enabled' and 'interval_hours' settings are now included in each integrations "
    "settings.\n"
    "  ** This section should be removed from your config file.\n"
    "  ** Use the 'show' CLI command with the '-file' flag to update your config file.";

constexpr std::string_view kSettingsWarning =
    "** The Settings table is no longer used.\n"
    "  ** The settings have been moved to `intel_management`, `input_management` and "
    "`suricata`.\n"
    "  ** The `settings` section should be removed from your config file.\n"
    "  ** Use the 'show' CLI command with the '-file' flag to update your config file.";

constexpr std::string_view kSpotlightWarning =
    "\n  ** The sections for 'crowdstrike_spotlight_cve' and 'crowdstrike_spotlight_hosts' have "
    "been renamed to 'crowdstrike_cve' and crowdstrike_hosts'.";

// The checks on the raw text: an integrations table is refused, outdated
// sections are warned about. Returns whether a rewrite is advised.
tu::Result<bool> CheckRawText(std::string_view text, storage::Notices& notices) {
  // The match is at the very start of a line, so an indented "integrations:" inside another
  // section does not count. This test returns at once, so a text that also has "settings:" gets
  // just the integrations warning.
  if (AnyLineStartsWith(text, "integrations:")) {
    storage::AddWarning(notices, std::string(kIntegrationsWarning));
    return tu::Fail("integrations table should not be configured directly",
                    tu::ErrorKind::InvalidInput);
  }
  bool rewrite = false;
  if (AnyLineStartsWith(text, "settings:")) {
    storage::AddWarning(notices, std::string(kSettingsWarning));
    rewrite = true;
  }
  // A plain text search, so the word in a value or a YAML comment also triggers it. The result is
  // advice and does not stop the document from being applied.
  if (text.find("spotlight") != std::string_view::npos) {
    storage::AddWarning(notices, std::string(kSpotlightWarning));
    rewrite = true;
  }
  return rewrite;
}

// Keeps the record and its key list together, since ApplyDocument needs both to decide which
// sections to write and which values to default.
struct ParsedPolicy {
  PolicyCFG policy;
  Presence present;
  bool rewrite_advised = false;
};

// Refuses file-name fields that would not be one safe path component.
tu::Status CheckFileNames(const PolicyCFG& p) {
  // Pairs the name used in the error with a pointer into `p`, so no string is copied. A new field
  // that ends up as a file name needs an entry here to be checked.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"intel_management.disable_filename", &p.ManageIntel.DisableFilename},
      {"axonius.cve_filename", &p.Axonius.CVEFilename},
      {"axonius.hosts_filename", &p.Axonius.HostsFilename},
      {"crowdstrike.hosts_filename", &p.CrowdStrike.HostsFilename},
      {"crowdstrike.cve_filename", &p.CrowdStrike.CVEFilename},
      {"tenable_sc.filename", &p.TenableSC.FileName},
      {"sentinelone.hosts_filename", &p.SentinelOne.HostsFilename},
      {"sentinelone.cve_filename", &p.SentinelOne.CVEFilename},
      {"tenable_io.filename", &p.TenableIO.FileName},
      {"package_management.manifest_file", &p.PackageManagement.ManifestFile},
      {"package_management.bundle_name", &p.PackageManagement.BundleName},
      {"ms_defender.hosts_filename", &p.MSDefender.HostsFilename},
      {"ms_defender.cve_filename", &p.MSDefender.CVEFilename},
  };
  // An empty name passes, as it may simply have been left out. TU_TRY returns at the first bad
  // name, so one error is reported at a time. Declared defaults are filled in later by
  // ApplyDocument and do not pass through here.
  for (const auto& [what, value] : fields)
    if (!value->empty()) TU_TRY(helpers::CheckNewPathComponent(*value, what));
  for (const storage::Source& s : p.Sources)
    if (!s.Filename.empty()) TU_TRY(helpers::CheckNewPathComponent(s.Filename, "sources.filename"));
  return tu::Ok();
}

// The document read into a fresh record with the keys it held, then the
// file-name check.
tu::Result<ParsedPolicy> ParseDocument(std::string_view format, std::string_view text) {
  ParsedPolicy parsed;
  // The key list is filled in the same pass as the record. Any format that IsJsonFormat does not
  // accept is reported as YAML.
  if (auto st = storage::FromDocument(format, text, parsed.policy, &parsed.present); !st) {
    const char* kind = storage::IsJsonFormat(format) ? "JSON" : "YAML";
    return tu::Wrap(fmt::format("unmarshal {} policy config", kind), st.error());
  }
  TU_TRY(storage::CheckControlCharacters(parsed.policy));
  TU_TRY(CheckFileNames(parsed.policy));
  return parsed;
}

// Applies a parsed document to the stored policy (id, name) in one
// transaction.
tu::Status ApplyDocument(Database& db, uint64_t id, const std::string& name, ParsedPolicy& parsed,
                         ApplyMode mode) {
  const bool reset = mode == ApplyMode::kReset;
  // A reference, so the IDs and defaults set below change the caller's parsed record.
  PolicyCFG& doc = parsed.policy;
  // The ID and name chosen by the caller replace whatever the record held, so the document cannot
  // redirect the writes to another policy.
  doc.ID = id;
  doc.Name = name;
  const Presence& present = parsed.present;
  const storage::RecordDesc& pd = PolicyCFG::Desc();
  // Collected by `section` while the sections are written and handed to WriteIntegrationRows after
  // the last one.
  std::vector<PendingIntegration> pending;
  const std::string plain_context = fmt::format("updating policy {}", name);
  const std::string error_context = fmt::format("error updating policy {}", name);

  // A section counts as given when the document names it with at least one
  // key, whatever the values ("enabled: false" alone is given); a section
  // left out, null or written as {} is not. Values that are not zero count
  // too (the record layer reads nothing else into the record).
  auto given = [&](std::string_view field, const void* m) {
    const Presence* keys = present.Section(field);
    return (keys != nullptr && !keys->Empty()) || !storage::IsZero(pd.Field(field)->sub(), m);
  };

  // A one-to-one section: written when given (or, for the sections that
  // reset mode clears, in reset mode).
  auto section = [&](std::string_view field, bool error_wording, bool zero_in_reset_mode,
                     std::string_view update_context = {},
                     std::string_view insert_context = {}) -> tu::Status {
    // `field` must name a section of PolicyCFG. The calls below pass names taken from the
    // descriptor itself, or the fixed "Suricata". The untyped pointer `m` together with `sd` lets
    // this one lambda serve sections of different types.
    const storage::FieldDesc* f = pd.Field(field);
    void* m = f->member(&doc);
    const storage::RecordDesc& sd = f->sub();
    // Example: with PushContent left out, merge mode returns here, while reset mode goes on with
    // an empty key list and so writes the defaults. Axonius left out returns here in both modes.
    if (!given(field, m) && !(zero_in_reset_mode && reset)) return tu::Ok();
    const Presence* keys = present.Section(f->name);
    if (keys == nullptr) keys = &NoKeys();
    // Must come before PendingIntegrationFor below, which reads `doc`: the integration row then
    // gets the defaulted values too. Keys named in the document keep their explicit false or 0.
    storage::ApplyDefaults(sd, m, keys);
    const std::string& ctx = error_wording ? error_context : plain_context;
    TU_TRY(WriteSection(db, sd, m, id, keys, update_context.empty() ? ctx : update_context,
                        insert_context.empty() ? ctx : insert_context));
    PendingIntegration entry;
    // A false result means the section has no integration row to write, and nothing is queued.
    if (PendingIntegrationFor(field, doc, entry)) pending.push_back(std::move(entry));
    return tu::Ok();
  };

  // Tests `given` itself because `section` returns Ok both when it writes and when it skips.
  // Without the test, a document with no suricata section would go on to delete the stored remote
  // files.
  auto suricata = [&]() -> tu::Status {
    if (!given("Suricata", &doc.Suricata)) return tu::Ok();
    TU_TRY(section("Suricata", false, false,
                   fmt::format("updating Suricata settings for policy {}", name),
                   fmt::format("creating Suricata settings for policy {}", name)));
    // The old rows go first and the document's rows are then inserted in list order. With three
    // stored files and one in the document, one is left.
    auto cleared = Delete(db, storage::RemoteConfFile::Desc(), {{"policy_id", id}}, true);
    if (!cleared) return tu::Wrap("clearing existing remote files", cleared.error());
    const Presence* keys = present.Section("Suricata");
    for (size_t i = 0; i < doc.Suricata.RemoteConfFiles.size(); ++i) {
      storage::RemoteConfFile& file = doc.Suricata.RemoteConfFiles[i];
      file.ID = 0;
      file.PolicyID = id;
      // The key list is found by position, so index `i` must refer to the same entry in the record
      // and in the Presence.
      const Presence* item = keys ? keys->Item("RemoteConfFiles", i) : nullptr;
      if (auto st = Insert(db, file, item ? item : &NoKeys()); !st)
        return tu::Wrap(fmt::format("updating remote file for policy {}", name), st.error());
    }
    return tu::Ok();
  };

  auto sources = [&]() -> tu::Status {
    if (present.List("Sources") == nullptr) return tu::Ok();
    // Removes this policy's links, not the source rows, because other policies may link the same
    // rows.
    if (auto st = db.Exec(R"(DELETE FROM "policy_sources" WHERE "policy_id" = ?)", {id}); !st)
      return tu::Wrap("clearing existing source index", st.error());
    for (size_t i = 0; i < doc.Sources.size(); ++i) {
      storage::Source& src = doc.Sources[i];
      const Presence* item = present.Item("Sources", i);
      if (item == nullptr) item = &NoKeys();
      src.ID = 0;
      // Needed here because the Update below gets no key list and writes `src` as it stands, also
      // over a row that already exists.
      storage::ApplyDefaults(src, item);
      // The URL identifies a source. A row that is found lends its ID to `src`; otherwise Insert
      // adds one, and the link below uses src.ID in both cases.
      auto found = First<storage::Source>(db, {{"url", src.URL}});
      if (!found) return tu::Wrap("creating source", found.error());
      if (*found) {
        src.ID = (*found)->ID;
      } else if (auto st = Insert(db, src, item); !st) {
        return tu::Wrap("creating source", st.error());
      }
      auto changed = Update(db, src, {{"url", src.URL}});
      if (!changed) return tu::Wrap(plain_context, changed.error());
      // If a document lists one URL twice, the second entry finds the row of the first, overwrites
      // its values and comes to the same link. OR IGNORE makes a link that breaks a uniqueness
      // rule a skipped row instead of an error.
      if (auto st = db.Exec(
              R"(INSERT OR IGNORE INTO "policy_sources" ("policy_id", "source_id") VALUES (?, ?))",
              {id, src.ID});
          !st)
        return tu::Wrap("creating source", st.error());
    }
    return tu::Ok();
  };

  auto sensors = [&]() -> tu::Status {
    // In reset mode a missing key goes on to the delete, and since doc.Sensors is then empty the
    // loop adds nothing back.
    if (present.List("Sensors") == nullptr && !reset) return tu::Ok();
    auto cleared = Delete(db, storage::SensorCFG::Desc(), {{"policy_id", id}}, true);
    if (!cleared) return tu::Wrap("clearing existing sensors", cleared.error());
    for (size_t i = 0; i < doc.Sensors.size(); ++i) {
      storage::SensorCFG& sensor = doc.Sensors[i];
      sensor.ID = 0;
      sensor.PolicyID = id;
      const Presence* item = present.Item("Sensors", i);
      if (auto st = Insert(db, sensor, item ? item : &NoKeys()); !st)
        return tu::Wrap(plain_context, st.error());
    }
    return tu::Ok();
  };

  // Every document section of the policy, in the record's field order (the
  // order the document shows them): one-to-one sections, Suricata with its
  // remote files, the source list and the sensor list.
  auto step = [&](const storage::FieldDesc& f) -> tu::Status {
    // Fields without a document key are not part of a document. The three named cases are tested
    // before the kind because they need more work than `section` does.
    if (f.key.empty()) return tu::Ok();
    if (f.name == "Suricata") return suricata();
    if (f.name == "Sources") return sources();
    if (f.name == "Sensors") return sensors();
    if (f.kind != storage::FieldKind::HasOne) return tu::Ok();
    // Sections whose failures read "error updating policy <name>", and the
    // sections that reset mode writes even when the document leaves them out.
    static const std::set<std::string_view> error_wording = {"ICANNTLD", "AWSS3", "Guru",
                                                             "PushContent"};
    // A section added here is overwritten with its defaults on a reset whose document does not
    // mention it.
    static const std::set<std::string_view> written_in_reset_mode = {"PushContent", "Zarvex"};
    return section(f.name, error_wording.contains(f.name), written_in_reset_mode.contains(f.name));
  };

  // TU_TRY leaves the body at the first failing step, and the returned error makes the transaction
  // fail. The integration rows come last because `pending` is complete only after the loop.
  return db.Transaction([&]() -> tu::Status {
    for (const storage::FieldDesc& f : pd.fields) TU_TRY(step(f));
    return WriteIntegrationRows(db, id, name, pending);
  });
}

// The stored policy's ID, or "skipping policy <name>, it does not exists".
tu::Result<uint64_t> FindPolicy(Database& db, std::string_view name) {
  // Two levels to test: the outer result is a failed query, the inner optional a query that found
  // no row.
  auto found = First<PolicyCFG>(db, {{"name", std::string(name)}});
  if (!found) return tu::Wrap("error finding policy", found.error());
  if (!*found)
    return tu::Failf(tu::ErrorKind::NotFound, "skipping policy {}, it does not exists", name);
  return (*found)->ID;
}

}  // namespace

bool AnyLineStartsWith(std::string_view text, std::string_view prefix) {
  size_t pos = 0;
  // `pos` equals the size when the text is empty or ends in a newline; substr is still valid there
  // and gives an empty view. Example: in "a\nsettings:" the first pass finds the newline at 1,
  // moves to 2 and matches "settings:".
  while (pos <= text.size()) {
    if (text.substr(pos).starts_with(prefix)) return true;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

std::string_view IntegrationsTableWarning() {
  return kIntegrationsWarning;
}

// The raw text is checked first, so its warnings are given even when the policy is missing. The
// policy is looked up before parsing, so an unknown name is reported ahead of a syntax error.
tu::Result<bool> Update(SqliteDBPolicy& db, std::string_view name, std::string_view format,
                        std::string_view document, storage::Notices& notices, ApplyMode mode) {
  auto rewrite = CheckRawText(document, notices);
  if (!rewrite) return std::unexpected(rewrite.error());
  auto id = FindPolicy(db.DB(), name);
  if (!id) return std::unexpected(id.error());
  auto parsed = ParseDocument(format, document);
  if (!parsed) return std::unexpected(parsed.error());
  parsed->rewrite_advised = *rewrite;
  TU_TRY_WRAP("updating policy", ApplyDocument(db.DB(), *id, std::string(name), *parsed, mode));
  TU_TRY_WRAP("cleaning up sources", db.CleanupSources());
  return parsed->rewrite_advised;
}

tu::Result<storage::ImportResult> Import(SqliteDBPolicy& db, std::string_view name,
                                         std::string_view format, std::string_view document,
                                         bool force, storage::Notices& notices, ApplyMode mode) {
  auto count = Count<PolicyCFG>(db.DB(), {{"name", std::string(name)}});
  if (!count) return tu::Wrap("counting policies", count.error());
  // Decides three things below: whether `force` is needed, which message is returned, and whether
  // a failure removes the policy again.
  const bool exists = *count > 0;
  if (exists && !force)
    return tu::Failf(tu::ErrorKind::AlreadyExists,
                     "policy {} already exists, use \"-f\" to force the import", name);

  // The document is read before anything is created, so that a document that
  // cannot be read leaves no new policy behind.
  auto rewrite = CheckRawText(document, notices);
  if (!rewrite) return tu::Wrap("updating imported policy", rewrite.error());
  auto parsed = ParseDocument(format, document);
  if (!parsed) return tu::Wrap("updating imported policy", parsed.error());

  storage::ImportResult result;
  result.message = exists ? "Successfully replaced policy" : "Successfully created policy";
  result.rewrite_advised = *rewrite;
  if (!exists) {
    // The error keeps the kind of its cause, so callers can still tell the reason apart, while the
    // text is joined without a colon.
    if (auto st = db.Add(name, true, notices); !st)
      return tu::Failf(st.error().Kind(), "creating new policy {}", st.error().What());
  }
  auto id = FindPolicy(db.DB(), name);
  if (!id) return tu::Wrap("updating imported policy", id.error());
  if (auto st = ApplyDocument(db.DB(), *id, std::string(name), *parsed, mode); !st) {
    // A policy that existed before is not removed, since the failed transaction leaves its stored
    // rows as they were. If the removal fails, that becomes a notice and the caller still gets the
    // error that started it.
    if (!exists) {
      // Undo the policy that was added for this document.
      if (auto removed = db.Remove(name); !removed)
        storage::AddError(notices, "removing policy:", removed.error());
    }
    return tu::Wrap("updating imported policy", st.error().Wrap("updating policy"));
  }
  if (auto st = db.CleanupSources(); !st)
    return tu::Wrap("updating imported policy", st.error().Wrap("cleaning up sources"));

  // Reads the policy back instead of writing the parsed record, because sections the document left
  // out are present only in the database.
  auto stored = db.Get(std::vector<std::string>{std::string(name)}, notices);
  if (!stored) return tu::Wrap("reading policies", stored.error());
  if (!stored->empty()) {
    // Always this name, whatever the configured document file name is.
    const storage::DocumentFile document(tu::GetPaths().PolicyConfigDir(name) /
                                         storage::kDefaultDocumentFile);
    if (auto st = document.Write(stored->front(), storage::YamlStyle::kStore); !st)
      storage::AddError(notices, "writing file:", st.error());
  }
  return result;
}

tu::Status UnmarshalJSON(std::string_view bytes, const storage::RecordDesc& d, void* target) {
  TU_TRY_WRAP("unmarshal JSON", storage::FromJson(bytes, d, target));
  return tu::Ok();
}

}  // namespace sqliteStorage
