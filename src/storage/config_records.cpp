// The descriptors of the records of storage/config_records.h.
#include "storage/config_records.h"

#include <algorithm>
#include <string>

#include "storage/builtin_values.h"

namespace storage {

namespace {
// A string_view does not convert to std::string implicitly, so shared constants are copied into an
// owned string here before they are used as defaults.
std::string S(std::string_view v) {
  return std::string(v);
}
}  // namespace

// ---- Global configuration ----------------------------------------------------------

const RecordDesc& WebServerConfig::Desc() {
  using T = WebServerConfig;
  // The descriptor is a function-local static: it is built once, on the first call, and keeps one
  // address afterwards. ConfigTables compares descriptors by address, so Desc methods must go on
  // returning a reference to the same object. The field macros receive a bare member name and find
  // the record type through the alias T, which therefore has to keep that name.
  static const RecordDesc d =
      PlainRecord("WebServerConfig", {
                                         TU_FIELD(Enable, "enable").Default(true),
                                         TU_FIELD(TLS, "tls").Default(true),
                                         TU_FIELD(TLSCert, "tls_cert"),
                                         TU_FIELD(TLSKey, "tls_key"),
                                         TU_FIELD(Port, "port").Default(443).New(8443),
                                     });
  return d;
}

const RecordDesc& GeoIPSettings::Desc() {
  using T = GeoIPSettings;
  // This is a plain record with no ID or table entry of its own; GlobalConfig embeds it under the
  // prefix geoip_.
  static const RecordDesc d =
      PlainRecord("GeoIPSettings", {
                                       TU_FIELD(Enabled, "enabled"),
                                       TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
                                       TU_FIELD(AccountID, "account_id"),
                                       TU_FIELD(LicenseKey, "license_key").Secret(),
                                       TU_FIELD(DatabaseDirectory, "database_directory"),
                                   });
  return d;
}

const RecordDesc& AutoUpdateConfig::Desc() {
  using T = AutoUpdateConfig;
  // The file name comes from the shared constant, so a change of the built-in document name
  // reaches this default without an edit here.
  static const RecordDesc d = PlainRecord(
      "AutoUpdateConfig", {
                              TU_FIELD(Enable, "enable").New(true),
                              TU_FIELD(Filename, "filename").Default(S(kDefaultDocumentFile)),
                          });
  return d;
}

const RecordDesc& Logging::Desc() {
  using T = Logging;
  // The member ColorLogEnable goes by the key color_file_enable. Keys are separate from member
  // names, so renaming a member leaves the key alone, while changing a key alters what a document
  // must contain.
  static const RecordDesc d = PlainRecord(
      "Logging", {
                     TU_FIELD(ColorTerminalEnable, "color_terminal_enable").Default(true),
                     TU_FIELD(ColorLogEnable, "color_file_enable"),
                     TU_FIELD(MaxSize, "max_log_size_MB").NonNegative().Default(7),
                     TU_FIELD(MaxBackups, "max_log_backups").NonNegative().Default(5),
                     TU_FIELD(MaxAge, "max_log_age_days").NonNegative().Default(7),
                     TU_FIELD(Compress, "compress_log_backups").Default(true),
                 });
  return d;
}

const RecordDesc& WordColors::Desc() {
  using T = WordColors;
  // GlobalConfigID is the link back to the owning GlobalConfig, whose WordColors relation names
  // global_config_id; the two have to stay in step. The ID and time fields are listed by hand
  // because this record does not use ModelHeader.
  static const RecordDesc d = StoredRecord("WordColors", {
                                                             TU_FIELD(ID).AutoIncrement(),
                                                             TU_FIELD(GlobalConfigID).Link(),
                                                             TU_FIELD(CreatedAt).Flags(kCreatedAt),
                                                             TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                                                             TU_FIELD(Word, "word"),
                                                             TU_FIELD(Color, "color"),
                                                         });
  return d;
}

const RecordDesc& RemoteGlobalFiles::Desc() {
  using T = RemoteGlobalFiles;
  // The lambda is called on the spot, so the field list can be altered before it is frozen in the
  // const descriptor. It runs once, as part of initialising the static.
  static const RecordDesc d = [] {
    // This is a local list, so the changes below affect this record and not other users of
    // RemoteFileFields.
    std::vector<FieldDesc> f = RemoteFileFields<T>();
    // The field is picked by its descriptor name, "Name". If that member were renamed, the loop
    // would match nothing and the record would lose both constraints without a compile error. The
    // marked descriptor is assigned back so that the list holds the changed version.
    for (FieldDesc& x : f)
      if (x.name == "Name") x = std::move(x).Unique().NotNull();
    return StoredRecord(
        "RemoteGlobalFiles",
        Fields({TU_FIELD(ID).AutoIncrement(), TU_FIELD(GlobalConfigID).Link()}, std::move(f)));
  }();
  return d;
}

namespace {
// Sensor and download timeouts are separate record types with the same five members, so the list
// is a template over the record. The parameter must be called T because the field macros use that
// name, and a record lacking one of the members does not compile.
template <class T>
std::vector<FieldDesc> TimeoutFields() {
  return {
      TU_FIELD(TransportDialerSec, "transport_dialer_seconds").NonNegative().Default(5),
      TU_FIELD(TLSHandshakeSec, "tls_handshake_seconds").NonNegative().Default(10),
      TU_FIELD(IdleConnSec, "idle_conn_seconds").NonNegative().Default(90),
      TU_FIELD(ExpectContinueSec, "expect_continue_seconds").NonNegative().Default(1),
      TU_FIELD(HTTPSec, "http_seconds").NonNegative().Default(60),
  };
}
}  // namespace

const RecordDesc& SensorTimeoutSettings::Desc() {
  using T = SensorTimeoutSettings;
  // Extends the common timeout list by one field. TimeoutFields returns a fresh vector on each
  // call, so the addition does not show up in DownloadTimeoutSettings.
  static const RecordDesc d = [] {
    std::vector<FieldDesc> f = TimeoutFields<T>();
    // The client's Wait counts status polls with upload_wait_seconds: a value of 60 allows up to
    // 60 polls, and 0 still gives one.
    f.push_back(TU_FIELD(UploadWaitSec, "upload_wait_seconds").NonNegative().Default(60));
    return StoredRecord("SensorTimeoutSettings", Fields(ModelHeader<T>(), std::move(f)));
  }();
  return d;
}

const RecordDesc& DownloadTimeoutSettings::Desc() {
  using T = DownloadTimeoutSettings;
  // Holds the five common timeouts without an upload wait, so a change in TimeoutFields alters
  // this record and SensorTimeoutSettings together.
  static const RecordDesc d =
      StoredRecord("DownloadTimeoutSettings", Fields(ModelHeader<T>(), TimeoutFields<T>()));
  return d;
}

const RecordDesc& GlobalConfig::Desc() {
  using T = GlobalConfig;
  // Three kinds of relation meet here. Embedded records carry a prefix that keeps like-named
  // fields apart, since WebServer and AutoUpdatePolicies both have an Enable. The one-to-many
  // relations name global_config_id, which the child records must provide, as WordColors and
  // RemoteGlobalFiles do with GlobalConfigID. The two timeout records add no such owner field and
  // are tied through id instead.
  static const RecordDesc d = StoredRecord(
      "GlobalConfig",
      Fields(ModelHeader<T>(),
             {
                 TU_FIELD(Verbose, "verbose"),
                 TU_FIELD(ExpFeatures, "exp_features"),
                 TU_EMBED(WebServer, "webserver", "webserver_"),
                 TU_FIELD(ProcessFeeds, "process_feeds").Default(true),
                 TU_FIELD(IntervalMinutes, "interval_minutes").NonNegative().Default(60),
                 TU_EMBED(GeoIP, "geoip", "geoip_"),
                 TU_MANY(RemoteConfFiles, "remote_global_conf_files", "global_config_id"),
                 TU_MANY(Integrations, "", "global_config_id"),
                 TU_FIELD(ParallelPushLimit, "parallel_push_limit").Default(10),
                 TU_FIELD(ShrinkGuard, "shrink_guard").Default(false),
                 TU_EMBED(AutoUpdatePolicies, "auto_update_policies", "auto_update_policies_"),
                 TU_ONE(TimeoutSettings, "sensor_timeout_settings", "id"),
                 TU_ONE(DownloadSettings, "download_timeout_settings", "id"),
                 TU_EMBED(Logging, "logging", "logging_"),
                 TU_MANY(WordColors, "word_colors", "global_config_id"),
             }));
  return d;
}

const RecordDesc& NetworkConfig::Desc() {
  using T = NetworkConfig;
  // Repeats the two timeout relations of GlobalConfig with the same keys and the same id link, so
  // a change to either relation has to be made in both descriptors.
  static const RecordDesc d = StoredRecord(
      "NetworkConfig",
      Fields(ModelHeader<T>(), {
                                   TU_ONE(TimeoutSettings, "sensor_timeout_settings", "id"),
                                   TU_ONE(DownloadSettings, "download_timeout_settings", "id"),
                               }));
  return d;
}

// ---- Policies ------------------------------------------------------------------------

const RecordDesc& PolicySettings::Desc() {
  using T = PolicySettings;
  // Starts from PolicyHeader rather than ModelHeader, as this record belongs to a policy and
  // PolicyCFG reaches it through policy_id. The fields are given without document keys.
  static const RecordDesc d = StoredRecord(
      "PolicySettings",
      Fields(PolicyHeader<T>(), {
                                    TU_FIELD(TestMode),
                                    TU_FIELD(IntelFileCleanUP).Default(true),
                                    TU_FIELD(IntelFileAge).NonNegative().Default(24),
                                    TU_FIELD(SuricataFileCleanUP).Default(true),
                                    TU_FIELD(SuricataFileAge).NonNegative().Default(48),
                                    TU_FIELD(DefaultInput).Default(true),
                                }));
  return d;
}

const RecordDesc& PolicyCFG::Desc() {
  using T = PolicyCFG;
  // Policy sections hang off this record by policy_id, so a new section record needs that link as
  // well as a line here. Sources is the exception: it goes through the table policy_sources, and
  // the names given to TU_JOIN must agree with the PolicySources descriptor. STIXTAXII has a JSON
  // name that differs from its key, so both names matter to readers of the data. The table name is
  // stated outright because PolicyName uses the same table.
  static const RecordDesc d =
      StoredRecord("PolicyCFG",
                   {
                       TU_FIELD(ID).AutoIncrement(),
                       TU_FIELD(CreatedAt).Flags(kCreatedAt),
                       TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                       TU_FIELD(Name, "name").Unique(),
                       TU_FIELD(Version),
                       TU_ONE(Settings, "", "policy_id"),
                       TU_ONE(ManageIntel, "intel_management", "policy_id"),
                       TU_ONE(ManageInput, "input_management", "policy_id"),
                       TU_ONE(ManageYARA, "yara_management", "policy_id"),
                       TU_ONE(Axonius, "axonius", "policy_id"),
                       TU_ONE(CrowdStrike, "crowdstrike", "policy_id"),
                       TU_ONE(CrowdStrikeIndicators, "crowdstrike_indicators", "policy_id"),
                       TU_ONE(CrowdStrikeSuricata, "crowdstrike_suricata", "policy_id"),
                       TU_ONE(CrowdStrikeYara, "crowdstrike_yara", "policy_id"),
                       TU_ONE(ICANNTLD, "icann_tld", "policy_id"),
                       TU_ONE(Suricata, "suricata", "policy_id"),
                       TU_ONE(TenableSC, "tenable_sc", "policy_id"),
                       TU_ONE(FireEye, "fireeye", "policy_id"),
                       TU_ONE(OTX, "alienvault_otx", "policy_id"),
                       TU_ONE(MandiantThreatIntel, "mandiant_threat_intel", "policy_id"),
                       TU_ONE(SentinelOne, "sentinelone", "policy_id"),
                       TU_ONE(TenableIO, "tenable_io", "policy_id"),
                       TU_ONE(PackageManagement, "package_management", "policy_id"),
                       TU_ONE(AWSS3, "aws_s3", "policy_id").Flags(kOmitSectionInYamlWhenEmpty),
                       TU_ONE(Guru, "guru", "policy_id").Flags(kOmitSectionInYamlWhenEmpty),
                       TU_ONE(MSDefender, "ms_defender", "policy_id"),
                       TU_ONE(STIXTAXII, "stix_taxii", "policy_id").Json("stix_taxii_threat_intel"),
                       TU_ONE(Analyst1Suricata, "analyst1_suricata", "policy_id"),
                       TU_ONE(Analyst1Yara, "analyst1_yara", "policy_id"),
                       TU_ONE(Analyst1Indicator, "analyst1_indicator", "policy_id"),
                       TU_JOIN(Sources, "sources", "policy_sources", "policy_id", "source_id"),
                       TU_MANY(Integrations, "", "policy_id"),
                       TU_MANY(OutputFiles, "", "policy_id"),
                       TU_ONE(PushContent, "push_content", "policy_id"),
                       TU_ONE(Zarvex, "zarvex", "policy_id"),
                       TU_MANY(Sensors, "sensors", "policy_id"),
                   },
                   "policies");
  return d;
}

const RecordDesc& PolicySources::Desc() {
  using T = PolicySources;
  // Both fields form the key together, so a policy can have many sources and a source many
  // policies, while a given pair is stored once: (1, 2) and (1, 3) can stand side by side, a
  // second (1, 2) cannot.
  static const RecordDesc d = StoredRecord("PolicySources",
                                           {
                                               TU_FIELD(PolicyID).PrimaryKey(),
                                               TU_FIELD(SourceID).PrimaryKey(),
                                           },
                                           "policy_sources");
  return d;
}

const RecordDesc& PolicyName::Desc() {
  using T = PolicyName;
  // A narrow view of the policies table that gives ID and name without the sections PolicyCFG
  // relates to. Name must keep matching the column PolicyCFG declares. ConfigTables leaves this
  // descriptor out, since PolicyCFG already stands for the table.
  static const RecordDesc d = StoredRecord("PolicyName",
                                           {
                                               TU_FIELD(ID).AutoIncrement(),
                                               TU_FIELD(Name, "name"),
                                           },
                                           "policies");
  return d;
}

const RecordDesc& TestWrite::Desc() {
  using T = TestWrite;
  // Unlike the ID of WordColors or PolicyCFG, this one is marked as the primary key without
  // AutoIncrement.
  static const RecordDesc d = StoredRecord("TestWrite", {
                                                            TU_FIELD(ID).PrimaryKey(),
                                                            TU_FIELD(CreatedAt).Flags(kCreatedAt),
                                                            TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                                                            TU_FIELD(LastOpened),
                                                        });
  return d;
}

// The list is built on the first call and then kept, so an integration has to be in
// PolicyIntegrationTable before that call to get its table. The pointers refer to static
// descriptors and are not owned by the vector.
const std::vector<const RecordDesc*>& ConfigTables() {
  // The creation order of the tables that exist since the first schema (it is
  // the order the database lists them in); the section table of any
  // integration registered later follows.
  static const std::vector<const RecordDesc*> tables = [] {
    // WebServerConfig, GeoIPSettings, AutoUpdateConfig and Logging are absent because GlobalConfig
    // embeds them and they have no table of their own. A new stored record that is not an
    // integration section must be added here by hand.
    std::vector<const RecordDesc*> t = {
        &TestWrite::Desc(),
        &GlobalConfig::Desc(),
        &WordColors::Desc(),
        &ManageInput::Desc(),
        &ManageIntel::Desc(),
        &SensorTimeoutSettings::Desc(),
        &DownloadTimeoutSettings::Desc(),
        &NetworkConfig::Desc(),
        &RemoteGlobalFiles::Desc(),
        &GlobalIntegration::Desc(),
        &PolicyCFG::Desc(),
        &PolicySources::Desc(),
        &PolicySettings::Desc(),
        &AxoniusConfiguration::Desc(),
        &CrowdStrikeConfiguration::Desc(),
        &CrowdStrikeIndicators::Desc(),
        &CrowdStrikeSuricata::Desc(),
        &CrowdStrikeYara::Desc(),
        &ICANNTLD::Desc(),
        &Suricata::Desc(),
        &RemoteConfFile::Desc(),
        &TenableSCConfiguration::Desc(),
        &ISightPartner::Desc(),
        &Packages::Desc(),
        &S3::Desc(),
        &Guru::Desc(),
        &PushEnabled::Desc(),
        &IntegrationDetails::Desc(),
        &OutputFile::Desc(),
        &Source::Desc(),
        &SensorCFG::Desc(),
        &ZarvexCFG::Desc(),
        &OTXconfig::Desc(),
        &MSDefenderConfiguration::Desc(),
        &MandiantThreatIntel::Desc(),
        &SentinelOneConfiguration::Desc(),
        &TenableIOConfiguration::Desc(),
        &STIXTAXIIConfiguration::Desc(),
        &ManageYARA::Desc(),
        &Analyst1SuricataConfiguration::Desc(),
        &Analyst1YaraConfiguration::Desc(),
        &Analyst1IndicatorConfiguration::Desc(),
    };
    for (const IntegrationMapStruct& e : PolicyIntegrationTable()) {
      const RecordDesc* section = &IntegrationSection(e).sub();
      // Comparing addresses is enough because a record's Desc returns the same object each time.
      // Sections already named above are skipped, and two integrations sharing one section add it
      // once, so no table is listed twice; new ones follow in the order of the integration table.
      if (std::find(t.begin(), t.end(), section) == t.end()) t.push_back(section);
    }
    return t;
  }();
  return tables;
}

}  // namespace storage
