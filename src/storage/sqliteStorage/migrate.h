// The upgrade of a configuration database written by an older release
// (the `migrate` subcommand).
//
// Older releases kept per-integration switches and intervals in the
// `Integrations` rows, file clean-up settings in `policy_settings`, the
// CrowdStrike settings in three tables of their own (crowdstrike_configuration,
// crowdstrike_hosts, crowdstrike_cve), and had no row at all for some
// sections. OpenSqliteDB already adds the missing tables and columns; Fix
// moves the values into their current places.
//
// Fix first copies the "Maxmind" global integration's enabled flag and
// interval into geoip.enabled and geoip.interval_hours. Then, for each policy,
// it reads the release that last wrote it (Version, "major.minor..."; empty
// counts as 0.0). For major version 1 it applies every step whose bound is
// greater than the minor number:
//   minor < 4   enabled/interval_hours of the FireEye, TenableSC,
//               AlienVaultOTX, CrowdStrikeSuricata, CrowdStrikeIndicators and
//               ICANNTLD rows into their sections (an empty ICANNTLD url
//               becomes the public suffix list), PackageManagement's enabled;
//   minor < 8   policy_settings clean-up settings into intel_management,
//               input_management and suricata;
//   minor < 9   an axonius row;
//   minor < 12  mandiant_threat_intel, sentinelone and tenable_io rows, the
//               old CrowdStrike tables into crowdstrike (and the connection
//               settings into crowdstrike_suricata and crowdstrike_indicators),
//               and the CrowdStrike integration row;
//   minor < 13  an ms_defender row;
//   minor < 14  stix_taxii, yara_management, analyst1_suricata,
//               crowdstrike_yara, analyst1_yara and analyst1_indicator rows.
// Values copied from old places are stored as they were (an old false stays
// false); sections that had no row are created with their declared defaults.
// Each policy is then stamped with the current version and, when policy
// documents are in use (auto_update_policies.enable and a ".yaml" or ".json"
// document file name), its document is rewritten.
//
// A policy whose version does not read as numbers is skipped (a notice). A
// failed step ends Fix: policies before it stay upgraded, the failing one
// keeps its old version and is upgraded again by the next Fix. Fix is
// idempotent for policies at the current version.
//
// Thread use: as the database handle (one thread at a time).
#pragma once

#include <cstdint>
#include <string>

#include "helpers/error.h"
#include "storage/notice.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"

namespace sqliteStorage {

// The combined settings of the three old CrowdStrike tables of one policy.
// A table or row that does not exist reads as zero values (its `has_` flag
// false).
struct OldCrowdStrikeConfig {
  bool has_config = false;
  std::string client_id, client_secret, member_cid, cloud, host_override, base_path_override;
  bool debug = false;

  bool has_hosts = false;
  std::string hosts_file_name;
  int64_t hosts_interval_hours = 0;
  std::string hosts_entity_type;
  bool hosts_enabled = false;

  bool has_cve = false;
  std::string cve_file_name;
  int64_t cve_request_limit = 0;
  std::string cve_severity;
  std::string cve_status;
  int64_t cve_interval_hours = 0;
  bool cve_enabled = false;
};

// Reads, in this order, the crowdstrike_cve, crowdstrike_hosts and
// crowdstrike_configuration rows of the policy. Errors: "error fetching
// crowdstrike cve config: ...", "error fetching crowdstrike hosts config:
// ...", "error fetching crowdstrike config: ...".
tu::Result<OldCrowdStrikeConfig> getOldCrowdStrikeConfig(Database& db, uint64_t policy_id);

// Errors: "getting Global config: ...", "updating global config: ...",
// "listing policies: ...", "get policy configs: ...", "updating policy
// <name>: ..." (the first step, which runs outside a transaction),
// "migrating policy: ..." (a failed transaction), "updating policy version
// for <name>: ...".
// The lines of the upgrade ("Upgrading policy <name> to the current format",
// a version that does not read, a document not written) are notices.
tu::Status Fix(SqliteDBPolicy& db, storage::Notices& notices);

}  // namespace sqliteStorage
