// The two configuration record trees: one GlobalConfig for the whole
// installation and one PolicyCFG per policy, with their sub-records, plus the
// small records of the database itself (NetworkConfig, PolicySettings,
// PolicySources, PolicyName, TestWrite). Each is a plain struct with its
// descriptor (storage/record.h); the same records are database rows and
// document sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/integration_records.h"
#include "storage/record.h"
#include "storage/section_records.h"
#include "storage/sensor_records.h"
#include "storage/source.h"
#include "storage/vendor_records.h"

namespace storage {

// webserver (embedded in global_config, prefix webserver_).
struct WebServerConfig {
  bool Enable = false;  // default true
  bool TLS = false;     // default true
  std::string TLSCert;  // path of the PEM certificate
  std::string TLSKey;   // path of the PEM private key
  int64_t Port = 0;     // default 443

  static const RecordDesc& Desc();
};

// geoip (embedded, prefix geoip_).
struct GeoIPSettings {
  bool Enabled = false;
  int64_t IntervalHours = 0;
  int64_t AccountID = 0;
  std::string LicenseKey;  // secret
  std::string DatabaseDirectory;

  static const RecordDesc& Desc();
};

// auto_update_policies (embedded, prefix auto_update_policies_).
struct AutoUpdateConfig {
  bool Enable = false;
  std::string Filename;  // default "db-config.yaml": the document file name

  static const RecordDesc& Desc();
};

// logging (embedded, prefix logging_).
struct Logging {
  bool ColorTerminalEnable = false;  // color_terminal_enable, default true
  bool ColorLogEnable = false;       // color_file_enable
  int64_t MaxSize = 0;               // max_log_size_MB, default 7
  int64_t MaxBackups = 0;            // max_log_backups, default 5
  int64_t MaxAge = 0;                // max_log_age_days, default 7
  bool Compress = false;             // compress_log_backups, default true

  static const RecordDesc& Desc();
};

// One word colour (table word_colors).
struct WordColors {
  uint64_t ID = 0;
  uint64_t GlobalConfigID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Word;
  std::string Color;

  static const RecordDesc& Desc();
};

// One remote global configuration file (table remote_global_files, name
// unique and not null).
struct RemoteGlobalFiles : RemoteFile {
  uint64_t ID = 0;
  uint64_t GlobalConfigID = 0;

  static const RecordDesc& Desc();
};

// Time-outs in whole seconds (tables sensor_timeout_settings and
// download_timeout_settings; row ID 1 belongs to the global and network
// records). Only the sensor table has UploadWaitSec.
struct HttpTimeouts {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
  int64_t TransportDialerSec = 0;  // transport_dialer_seconds, default 5
  int64_t TLSHandshakeSec = 0;     // tls_handshake_seconds, default 10
  int64_t IdleConnSec = 0;         // idle_conn_seconds, default 90
  int64_t ExpectContinueSec = 0;   // expect_continue_seconds, default 1
  int64_t HTTPSec = 0;             // http_seconds, default 60
};

struct SensorTimeoutSettings : HttpTimeouts {
  int64_t UploadWaitSec = 0;  // upload_wait_seconds, default 60

  static const RecordDesc& Desc();
};

struct DownloadTimeoutSettings : HttpTimeouts {
  static const RecordDesc& Desc();
};

// The global configuration (table global_config, exactly one row, ID 1).
struct GlobalConfig {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
  bool Verbose = false;
  bool ExpFeatures = false;
  WebServerConfig WebServer;
  bool ProcessFeeds = false;    // default true
  int64_t IntervalMinutes = 0;  // default 60
  GeoIPSettings GeoIP;
  std::vector<RemoteGlobalFiles> RemoteConfFiles;  // remote_global_conf_files
  std::vector<GlobalIntegration> Integrations;     // not in documents
  int64_t ParallelPushLimit = 0;                   // default 10
  // Keep the published rule set or intel file when a new one has fewer than
  // half its entries (app/change_reports.h).
  bool ShrinkGuard = false;  // shrink_guard, default false
  AutoUpdateConfig AutoUpdatePolicies;
  SensorTimeoutSettings TimeoutSettings;     // sensor_timeout_settings, row ID = ID
  DownloadTimeoutSettings DownloadSettings;  // download_timeout_settings, row ID = ID
  storage::Logging Logging;
  std::vector<storage::WordColors> WordColors;

  static const RecordDesc& Desc();
};

// The light-weight way to read only the time-outs (table network_config,
// exactly one row, ID 1).
struct NetworkConfig {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;
  SensorTimeoutSettings TimeoutSettings;
  DownloadTimeoutSettings DownloadSettings;

  static const RecordDesc& Desc();
};

// Former home of settings now in intel_management, input_management and
// suricata (table policy_settings); kept for upgrades, not in documents.
struct PolicySettings {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool TestMode = false;
  bool IntelFileCleanUP = false;     // default true
  int64_t IntelFileAge = 0;          // default 24
  bool SuricataFileCleanUP = false;  // default true
  int64_t SuricataFileAge = 0;       // default 48
  bool DefaultInput = false;         // default true

  static const RecordDesc& Desc();
};

// A policy (table policies, name unique).
struct PolicyCFG {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string Version;      // program version that last wrote the policy; not in documents
  PolicySettings Settings;  // not in documents
  storage::ManageIntel ManageIntel;
  storage::ManageInput ManageInput;
  storage::ManageYARA ManageYARA;
  AxoniusConfiguration Axonius;
  CrowdStrikeConfiguration CrowdStrike;
  storage::CrowdStrikeIndicators CrowdStrikeIndicators;
  storage::CrowdStrikeSuricata CrowdStrikeSuricata;
  storage::CrowdStrikeYara CrowdStrikeYara;
  storage::ICANNTLD ICANNTLD;
  storage::Suricata Suricata;
  TenableSCConfiguration TenableSC;
  ISightPartner FireEye;
  OTXconfig OTX;
  storage::MandiantThreatIntel MandiantThreatIntel;
  SentinelOneConfiguration SentinelOne;
  TenableIOConfiguration TenableIO;
  Packages PackageManagement;
  S3 AWSS3;            // left out of YAML when empty
  storage::Guru Guru;  // left out of YAML when empty
  MSDefenderConfiguration MSDefender;
  STIXTAXIIConfiguration STIXTAXII;  // YAML stix_taxii, JSON stix_taxii_threat_intel
  Analyst1SuricataConfiguration Analyst1Suricata;
  Analyst1YaraConfiguration Analyst1Yara;
  Analyst1IndicatorConfiguration Analyst1Indicator;
  std::vector<Source> Sources;                   // through policy_sources
  std::vector<IntegrationDetails> Integrations;  // not in documents
  std::vector<OutputFile> OutputFiles;           // not in documents
  PushEnabled PushContent;
  ZarvexCFG Zarvex;
  std::vector<SensorCFG> Sensors;

  static const RecordDesc& Desc();
};

// A row of the join table policy_sources.
struct PolicySources {
  uint64_t PolicyID = 0;
  uint64_t SourceID = 0;

  static const RecordDesc& Desc();
};

// A reading view of policies, for listing.
struct PolicyName {
  uint64_t ID = 0;
  std::string Name;

  static const RecordDesc& Desc();
};

// Row 1 is rewritten at every open to prove the database is writable.
struct TestWrite {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  Time LastOpened{};

  static const RecordDesc& Desc();
};

// The descriptors of every table of the configuration database, in the order
// the tables are created (policy_sources right after policies); the section
// tables of integrations added to the integration table after the first
// schema follow.
const std::vector<const RecordDesc*>& ConfigTables();

}  // namespace storage
