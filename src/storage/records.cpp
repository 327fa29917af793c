// The descriptor list of every record: field, document key, column (derived
// from the field name unless given), declared default and flags.
#include <algorithm>
#include <string>

#include "storage/builtin_values.h"
#include "storage/config_records.h"

namespace storage {

namespace {
std::string S(std::string_view v) {
  return std::string(v);
}

// The connection fields shared by the four CrowdStrike records.
template <class T>
std::vector<FieldDesc> CrowdStrikeConnection() {
  std::vector<FieldDesc> f;
  f.push_back(TU_FIELD(ClientID, "id"));
  f.push_back(TU_FIELD(ClientSecret, "secret").Secret());
  f.push_back(TU_FIELD(MemberCID, "member_cid"));
  f.push_back(TU_FIELD(Cloud, "cloud").Default("us-1"));
  f.push_back(TU_FIELD(HostOverride, "host_override"));
  f.push_back(TU_FIELD(BasePathOverride, "base_path_override"));
  f.push_back(TU_FIELD(Debug, "debug"));
  return f;
}

std::vector<FieldDesc> Concat(std::vector<FieldDesc> a, std::vector<FieldDesc> b) {
  return Fields(std::move(a), std::move(b));
}
}  // namespace

// ---- Integration records ---------------------------------------------------

const RecordDesc& IntegrationState::Desc() {
  using T = IntegrationState;
  static const RecordDesc d = PlainRecord("IntegrationState", {
                                                                  TU_FIELD(LastRun),
                                                                  TU_FIELD(Successful),
                                                                  TU_FIELD(Details),
                                                                  TU_FIELD(PreviousHistorySetting),
                                                              });
  return d;
}

const RecordDesc& IntegrationVars::Desc() {
  using T = IntegrationVars;
  static const RecordDesc d = PlainRecord("IntegrationVars", {
                                                                 TU_FIELD(Dir),
                                                                 TU_FIELD(Type),
                                                                 TU_FIELD(StateFile),
                                                                 TU_FIELD(FileName),
                                                                 TU_FIELD(FileName2),
                                                                 TU_FIELD(FilePath),
                                                                 TU_FIELD(FilePath2),
                                                                 TU_FIELD(WorkingDirPath),
                                                                 TU_FIELD(WorkingFilePath),
                                                                 TU_FIELD(WorkingFilePath2),
                                                             });
  return d;
}

const RecordDesc& IntegrationDetails::Desc() {
  using T = IntegrationDetails;
  static const RecordDesc d =
      StoredRecord("IntegrationDetails",
                   {
                       TU_FIELD(ID).AutoIncrement(),
                       TU_FIELD(PolicyID).Link(),
                       TU_FIELD(PolicyName),
                       TU_FIELD(CreatedAt).Flags(kCreatedAt),
                       TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                       TU_FIELD(Name, "name"),
                       TU_FIELD(Enabled, "enabled"),
                       TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
                       TU_EMBED(State, "", "state_"),
                       TU_EMBED(Vars, "", "vars_"),
                   },
                   "Integrations", {IndexDesc{"idx_integration", {"policy_id", "name"}, true}});
  return d;
}

const RecordDesc& GlobalIntegration::Desc() {
  using T = GlobalIntegration;
  static const RecordDesc d =
      StoredRecord("GlobalIntegration", {
                                            TU_FIELD(GlobalConfigID).PrimaryKey().Link(),
                                            TU_FIELD(CreatedAt).Flags(kCreatedAt),
                                            TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                                            TU_FIELD(Name, "name"),
                                            TU_FIELD(Enabled, "enabled"),
                                            TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
                                            TU_EMBED(State, "", "state_"),
                                            TU_EMBED(Vars, "", "vars_"),
                                        });
  return d;
}

const RecordDesc& OutputFile::Desc() {
  using T = OutputFile;
  static const RecordDesc d =
      StoredRecord("OutputFile", Fields(PolicyHeader<T>(), {
                                                               TU_FIELD(Filename),
                                                               TU_FIELD(Path),
                                                               TU_FIELD(Filetype),
                                                           }));
  return d;
}

// ---- Sources ---------------------------------------------------------------------

const RecordDesc& Source::Desc() {
  using T = Source;
  static const RecordDesc d =
      StoredRecord("Source",
                   {
                       TU_FIELD(ID).AutoIncrement(),
                       TU_FIELD(CreatedAt).Flags(kCreatedAt),
                       TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                       TU_FIELD(Name, "name"),
                       TU_FIELD(Filename, "filename"),
                       TU_FIELD(URL, "url").Unique(),
                       TU_FIELD(SourceType, "source_type").Default("suricata"),
                       TU_FIELD(GlobalCache, "global_cache"),
                       TU_FIELD(AuthType, "auth_type"),
                       TU_FIELD(AuthToken, "auth_token").Secret(),
                       TU_FIELD(AuthTokenHeader, "auth_token_header").Default("Authorization"),
                       TU_FIELD(AuthUsername, "username"),
                       TU_FIELD(AuthEncPass, "encrypted_pass").Secret(),
                       TU_FIELD(IgnoreTLS, "ignore_tls"),
                   },
                   "sources");
  return d;
}

// ---- Content sections ------------------------------------------------------------

const RecordDesc& ManageIntel::Desc() {
  using T = ManageIntel;
  static const RecordDesc d = StoredRecord(
      "ManageIntel",
      Fields(PolicyHeader<T>(),
             {
                 TU_FIELD(IntelFileCleanUP, "intel_file_cleanup").Default(true),
                 TU_FIELD(IntelFileAge, "max_intel_file_age").NonNegative().Default(24),
                 TU_FIELD(DisableFilename, "disable_filename").Default("disable.intel"),
             }));
  return d;
}

const RecordDesc& ManageInput::Desc() {
  using T = ManageInput;
  static const RecordDesc d = StoredRecord(
      "ManageInput",
      Fields(PolicyHeader<T>(), {TU_FIELD(DefaultInput, "default_input").Default(true)}));
  return d;
}

const RecordDesc& ManageYARA::Desc() {
  using T = ManageYARA;
  static const RecordDesc d = StoredRecord(
      "ManageYARA", Fields(PolicyHeader<T>(),
                           {
                               TU_FIELD(YARAFileCleanUp, "yara_file_cleanup").Default(true),
                               TU_FIELD(YARAFileAge, "max_yara_file_age").NonNegative().Default(24),
                           }));
  return d;
}

namespace {
// The fields of a remote configuration file after its owner link.
template <class T>
std::vector<FieldDesc> RemoteFileFields() {
  std::vector<FieldDesc> f;
  f.push_back(TU_FIELD(CreatedAt).Flags(kCreatedAt));
  f.push_back(TU_FIELD(UpdatedAt).Flags(kUpdatedAt));
  f.push_back(TU_FIELD(Name, "name"));
  f.push_back(TU_FIELD(URL, "url"));
  f.push_back(TU_FIELD(AuthType, "auth_type"));
  f.push_back(TU_FIELD(AuthToken, "auth_token").Secret());
  f.push_back(TU_FIELD(AuthTokenHeader, "auth_token_header").Default("Authorization"));
  f.push_back(TU_FIELD(AuthUsername, "username"));
  f.push_back(TU_FIELD(AuthEncPass, "encrypted_pass").Secret());
  f.push_back(TU_FIELD(IgnoreTLS, "ignore_tls"));
  return f;
}
}  // namespace

const RecordDesc& RemoteConfFile::Desc() {
  using T = RemoteConfFile;
  static const RecordDesc d = StoredRecord(
      "RemoteConfFile",
      Fields({TU_FIELD(ID).AutoIncrement(), TU_FIELD(PolicyID).Link()}, RemoteFileFields<T>()), "",
      {IndexDesc{"idx_remote_conf_file", {"policy_id", "name"}, true}});
  return d;
}

const RecordDesc& Suricata::Desc() {
  using T = Suricata;
  static const RecordDesc d = StoredRecord(
      "Suricata",
      Fields(PolicyHeader<T>(),
             {
                 TU_FIELD(SuricataFileCleanUP, "suricata_file_cleanup").Default(true),
                 TU_FIELD(SuricataFileAge, "max_suricata_file_age").NonNegative().Default(48),
                 TU_FIELD(TessarineDisable, "tessarine_recommended_disable").Default(true),
                 TU_FIELD(TessarineEnable, "tessarine_recommended_enable").Default(true),
                 TU_FIELD(TessarineModify, "tessarine_recommended_modify").Default(true),
                 TU_FIELD(WriteDisabledRules, "write_disabled_rules"),
                 TU_FIELD(IPExtraction, "ip_extraction"),
                 TU_FIELD(IPdoNotice, "ip_do_notice"),
                 TU_FIELD(JA3Extraction, "ja3_extraction"),
                 TU_FIELD(JA3doNotice, "ja3_do_notice"),
                 TU_FIELD(ResolveBitDependencies, "resolve_bit_dependencies"),
                 TU_FIELD(ModifyBitDependencies, "modify_bit_dependencies"),
                 TU_FIELD(TestRuleset, "test_ruleset").Default(true),
                 TU_FIELD(FailOnRulesetError, "fail_on_ruleset_error"),
                 TU_MANY(RemoteConfFiles, "remote_conf_files", "policy_id"),
             }));
  return d;
}

const RecordDesc& Packages::Desc() {
  using T = Packages;
  static const RecordDesc d = StoredRecord(
      "Packages", Fields(PolicyHeader<T>(),
                         {
                             TU_FIELD(Enabled, "enabled"),
                             TU_FIELD(OfflineMode, "offline_mode"),
                             TU_FIELD(ManifestFile, "manifest_file").Default("bundle.manifest"),
                             TU_FIELD(BundleName, "bundle_name").Default("tessarine.bundle"),
                             TU_FIELD(Signed, "signed"),
                         }));
  return d;
}

const RecordDesc& S3::Desc() {
  using T = S3;
  static const RecordDesc d = StoredRecord(
      "S3", Fields(PolicyHeader<T>(),
                   {
                       TU_FIELD(EnabledPresignedURL, "enabled_presigned_url").OmitEmpty(),
                       TU_FIELD(Region, "region").OmitEmpty(),
                       TU_FIELD(Bucket, "bucket").OmitEmpty(),
                       TU_FIELD(AccessKeyID, "aim_access_key_id")
                           .Column("access_key_id")
                           .OmitEmpty()
                           .Secret(),
                       TU_FIELD(SecretKey, "aim_secret_key").OmitEmpty().Secret(),
                   }));
  return d;
}

const RecordDesc& Guru::Desc() {
  using T = Guru;
  static const RecordDesc d = StoredRecord(
      "Guru", Fields(PolicyHeader<T>(), {
                                            TU_FIELD(Enabled, "enabled").OmitEmpty(),
                                            TU_FIELD(Username, "username").OmitEmpty(),
                                            TU_FIELD(Token, "token").OmitEmpty().Secret(),
                                            TU_FIELD(IntelID, "intel_id").OmitEmpty(),
                                            TU_FIELD(SuricataID, "suricata_id").OmitEmpty(),
                                            TU_FIELD(YaraID, "yara_id").OmitEmpty(),
                                        }));
  return d;
}

// ---- Sensors ----------------------------------------------------------------------

const RecordDesc& SensorCFG::Desc() {
  using T = SensorCFG;
  static const RecordDesc d = StoredRecord(
      "SensorCFG",
      {
          TU_FIELD(ID).AutoIncrement(),
          TU_FIELD(PolicyID).Link(),
          TU_FIELD(CreatedAt).Flags(kCreatedAt),
          TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
          TU_FIELD(Name, "name"),
          TU_FIELD(Type, "type"),
          TU_FIELD(IP, "ip"),
          TU_FIELD(Username, "username"),
          TU_FIELD(Password, "password").Secret(),
          TU_FIELD(EncryptedPass, "encrypted_pass").Secret(),
          TU_FIELD(Zarvex, "zarvex"),
          TU_FIELD(Suricata, "suricata").Default(true),
          TU_FIELD(SuricataConfigs, "suricata_configs").Default(true),
          TU_FIELD(Intel, "intel").Default(true),
          TU_FIELD(Input, "input").Default(true),
          TU_FIELD(Bundle, "bundle").Default(true),
          TU_FIELD(SignedBundle),
          TU_FIELD(UID, "uid"),
          TU_FIELD(IgnoreTLS, "ignore_tls"),
          TU_FIELD(IntelPath, "intel_path").Default("/etc/tessarine/intel/intel.dat"),
          TU_FIELD(InputPath, "input_path").Default("/etc/tessarine/input_files/"),
          TU_FIELD(SuricataPath, "suricata_path").Default("/etc/tessarine/rules/suricata.rules"),
          TU_FIELD(SuricataConfigPath, "suricata_config_path").Default("/etc/tessarine/suricata/"),
          TU_FIELD(BundlePath, "bundle_path").Default("/etc/tessarine/tessarine.bundle"),
      },
      "sensors", {IndexDesc{"idx_sensor", {"policy_id", "name"}, true}});
  return d;
}

std::pair<bool, std::string> SensorCFG::ValidateInv() const {
  if (Type == "physical" || Type == "virtual" || Type == "software" || Type == "micro" ||
      Type == "localhost")
    return {true, ""};
  return {false, "invalid sensor type " + Type + "' for: " + Name +
                     ", valid options are 'physical', virtual', 'micro', or 'localhost'"};
}

const RecordDesc& PushEnabled::Desc() {
  using T = PushEnabled;
  static const RecordDesc d = StoredRecord(
      "PushEnabled", Fields(PolicyHeader<T>(), {
                                                   TU_FIELD(Intel, "intel"),
                                                   TU_FIELD(Suricata, "suricata"),
                                                   TU_FIELD(SuricataConfigs, "suricata_configs"),
                                                   TU_FIELD(Input, "input"),
                                                   TU_FIELD(PackageBundle, "package_bundle"),
                                                   TU_FIELD(YARASource, "yara_source"),
                                               }));
  return d;
}

const RecordDesc& ZarvexCFG::Desc() {
  using T = ZarvexCFG;
  static const RecordDesc d =
      StoredRecord("ZarvexCFG",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(IP, "ip"),
                              TU_FIELD(Username, "username"),
                              TU_FIELD(Password, "password").Secret(),
                              TU_FIELD(EncryptedPass, "encrypted_pass").Secret(),
                              TU_FIELD(IgnoreTLS, "ignore_tls"),
                              TU_FIELD(SensorPolicyName, "sensor_policy"),
                              TU_FIELD(SuricataPolicyName, "suricata_policy"),
                              TU_FIELD(IntelPolicyName, "intel_policy"),
                              TU_FIELD(YaraSourceName),
                              TU_FIELD(YaraSourceNamespace, "yara_source_namespace"),
                              TU_FIELD(InputFrameworkAlias),
                          }),
                   "zarvex");
  return d;
}

// ---- Vendor configurations -------------------------------------------------------

const RecordDesc& AxoniusConfiguration::Desc() {
  using T = AxoniusConfiguration;
  static const RecordDesc d =
      StoredRecord("AxoniusConfiguration",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(CVEEnabled, "cve_enabled"),
                              TU_FIELD(CVEFilename, "cve_filename").Default("cve_data.tsv"),
                              TU_FIELD(HostsEnabled, "hosts_enabled"),
                              TU_FIELD(HostsFilename, "hosts_filename").Default("hosts_data.tsv"),
                              TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
                              TU_FIELD(URL, "url").Default(S(kAxoniusDemoHost)),
                              TU_FIELD(APIKey, "api_key").Secret(),
                              TU_FIELD(APISecret, "api_secret").Secret(),
                              TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(1000),
                              TU_FIELD(Debug, "debug"),
                          }));
  return d;
}

const RecordDesc& CrowdStrikeConfiguration::Desc() {
  using T = CrowdStrikeConfiguration;
  static const RecordDesc d = StoredRecord(
      "CrowdStrikeConfiguration",
      Fields(PolicyHeader<T>(),
             Concat(CrowdStrikeConnection<T>(),
                    {
                        TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
                        TU_FIELD(HostsEnabled, "hosts_enabled"),
                        TU_FIELD(HostsFilename, "hosts_filename").Default("hosts_data.tsv"),
                        TU_FIELD(HostEntityType, "hosts_entity_type"),
                        TU_FIELD(CVEEnabled, "cve_enabled"),
                        TU_FIELD(CVEFilename, "cve_filename").Default("cve_data.tsv"),
                        TU_FIELD(CVERequestLimit, "cve_request_limit").NonNegative().Default(5000),
                        TU_FIELD(CVEStatus, "cve_status").Default("open,reopen,expired"),
                        TU_FIELD(CVESeverity, "cve_severity"),
                    })),
      "crowdstrike");
  return d;
}

const RecordDesc& CrowdStrikeIndicators::Desc() {
  using T = CrowdStrikeIndicators;
  static const RecordDesc d = StoredRecord(
      "CrowdStrikeIndicators",
      Fields(
          PolicyHeader<T>(),
          Concat(
              CrowdStrikeConnection<T>(),
              {
                  TU_FIELD(Enabled, "enabled"),
                  TU_FIELD(IntervalHours, "interval_hours").NonNegative().Default(1),
                  TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(50000),
                  TU_FIELD(EnableDoNotice, "enable_do_notice").Default(true),
                  TU_FIELD(MaliciousConfidence, "malicious_confidence").Default("high"),
                  TU_FIELD(LastUpdatedDays, "last_updated_days").NonNegative().Default(30),
                  TU_FIELD(HashLastUpdatedDays, "hash_last_updated_days").NonNegative().Default(3),
                  TU_FIELD(IndicatorTypeIPAddress, "indicator_type_ip_address").Default(true),
                  TU_FIELD(IndicatorTypeIPAddressBlock, "indicator_type_ip_address_block")
                      .Default(true),
                  TU_FIELD(IndicatorTypeURL, "indicator_type_url").Default(true),
                  TU_FIELD(IndicatorTypeHTTPSURL, "indicator_type_https_url"),
                  TU_FIELD(IndicatorTypeEmailAddress, "indicator_type_email_address").Default(true),
                  TU_FIELD(IndicatorTypeDomain, "indicator_type_domain").Default(true),
                  TU_FIELD(IndicatorTypeX509Subject, "indicator_type_x509_subject").Default(true),
                  TU_FIELD(IndicatorTypeUsername, "indicator_type_username").Default(true),
                  TU_FIELD(IndicatorTypeHashMD5, "indicator_type_hash_md5").Default(true),
                  TU_FIELD(IndicatorTypeHashSHA256, "indicator_type_hash_sha256").Default(true),
                  TU_FIELD(IndicatorTypeFileName, "indicator_type_file_name").Default(true),
                  TU_FIELD(Targets, "targets"),
                  TU_FIELD(ThreatTypes, "threat_types"),
              })),
      "crowdstrike_indicators");
  return d;
}

namespace {
// The two CrowdStrike rule feeds (Suricata and YARA rules) share one shape.
template <class T>
RecordDesc CrowdStrikeRuleFeed(std::string name, std::string table) {
  return StoredRecord(
      std::move(name),
      Fields(PolicyHeader<T>(), Concat(CrowdStrikeConnection<T>(),
                                       {
                                           TU_FIELD(Enabled, "enabled"),
                                           TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
                                       })),
      std::move(table));
}
}  // namespace

const RecordDesc& CrowdStrikeSuricata::Desc() {
  static const RecordDesc d =
      CrowdStrikeRuleFeed<CrowdStrikeSuricata>("CrowdStrikeSuricata", "crowdstrike_suricata");
  return d;
}

const RecordDesc& CrowdStrikeYara::Desc() {
  static const RecordDesc d =
      CrowdStrikeRuleFeed<CrowdStrikeYara>("CrowdStrikeYara", "crowdstrike_yara");
  return d;
}

const RecordDesc& ICANNTLD::Desc() {
  using T = ICANNTLD;
  static const RecordDesc d =
      StoredRecord("ICANNTLD",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(Enabled, "enabled").Default(true),
                              TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
                              TU_FIELD(URL, "url").Default(S(kPublicSuffixURL)),
                          }),
                   "icannTLD");
  return d;
}

const RecordDesc& TenableSCConfiguration::Desc() {
  using T = TenableSCConfiguration;
  static const RecordDesc d =
      StoredRecord("TenableSCConfiguration",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(Name),
                              TU_FIELD(Enabled, "enabled"),
                              TU_FIELD(Debug, "debug"),
                              TU_FIELD(IntervalHours, "interval_hours").NonNegative().Default(24),
                              TU_FIELD(FileName, "filename").Default("cve_data.tsv"),
                              TU_FIELD(AccessKey, "access_key").Secret(),
                              TU_FIELD(SecretKey, "secret_key").Secret(),
                              TU_FIELD(FilterSeverity, "severity").Default("4,3,2,1"),
                              TU_FIELD(FilterType, "plugin_type").Default("Active,Passive,Event"),
                              TU_FIELD(Address, "address"),
                              TU_FIELD(Port, "port").Default(443),
                              TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(50000),
                              TU_FIELD(TestLimit, "test_limit").NonNegative(),
                              TU_FIELD(IgnoreTLS, "ignore_tls"),
                          }),
                   "tenablesc_configuration");
  return d;
}

const RecordDesc& ISightPartner::Desc() {
  using T = ISightPartner;
  static const RecordDesc d = StoredRecord(
      "ISightPartner",
      Fields(
          PolicyHeader<T>(),
          {
              TU_FIELD(Enabled, "enabled"),
              TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
              TU_FIELD(URL, "url").Default(S(kISightHost)),
              TU_FIELD(PublicKey, "public_key").Secret(),
              TU_FIELD(PrivateKey, "private_key").Secret(),
              TU_FIELD(DownloadHistory, "download_history").NonNegative().Default(90),
              TU_FIELD(MaxHistory, "max_history").NonNegative().Default(90),
              TU_FIELD(UseHistory, "use_history").NonNegative().Default(90),
              TU_FIELD(AcceptVersion, "accept_version").Default("2.6"),
              TU_FIELD(Debug, "debug"),
              TU_FIELD(IndicatorTypeSenderAddress, "indicator_type_sender_address").Default(true),
              TU_FIELD(DoNoticeSenderAddress, "do_notice_sender_address").Default(true),
              TU_FIELD(IndicatorTypeSourceDomain, "indicator_type_source_domain").Default(true),
              TU_FIELD(DoNoticeSourceDomain, "do_notice_source_domain").Default(true),
              TU_FIELD(IndicatorTypeSourceIP, "indicator_type_source_ip").Default(true),
              TU_FIELD(DoNoticeSourceIP, "do_notice_source_ip").Default(true),
              TU_FIELD(IndicatorTypeFilename, "indicator_type_filename").Default(true),
              TU_FIELD(DoNoticeFilename, "do_notice_filename").Default(true),
              TU_FIELD(IndicatorTypeMD5, "indicator_type_md5").Default(true),
              TU_FIELD(DoNoticeMD5, "do_notice_md5").Default(true),
              TU_FIELD(IndicatorTypeSHA1, "indicator_type_sha1"),
              TU_FIELD(DoNoticeSHA1, "do_notice_sha1").Default(true),
              TU_FIELD(IndicatorTypeSHA256, "indicator_type_sha256"),
              TU_FIELD(DoNoticeSHA256, "do_notice_sha256"),
              TU_FIELD(IndicatorTypeFuzzyHash, "indicator_type_fuzzy_hash"),
              TU_FIELD(DoNoticeFuzzyHash, "donoticefuzzyhash")
                  .Json("do_notice_fuzzy_hash")
                  .Default(true),
              TU_FIELD(IndicatorTypeUserAgent, "indicator_type_user_agent").Default(true),
              TU_FIELD(DoNoticeUserAgent, "do_notice_user_agent").Default(true),
              TU_FIELD(IndicatorTypeCidr, "indicator_type_cidr").Default(true),
              TU_FIELD(DoNoticeCidr, "do_notice_cidr").Default(true),
              TU_FIELD(IndicatorTypeDomain, "indicator_type_domain").Default(true),
              TU_FIELD(DoNoticeDomain, "do_notice_domain").Default(true),
              TU_FIELD(IndicatorTypeIP, "indicator_type_ip").Default(true),
              TU_FIELD(DoNoticeIP, "do_notice_ip").Default(true),
              TU_FIELD(IndicatorTypeURL, "indicator_type_url").Default(true),
              TU_FIELD(DoNoticeURL, "do_notice_url").Default(true),
          }),
      "isight_partner");
  return d;
}

namespace {
// An indicator-type switch and its do-notice switch, keys derived from `kind`.
template <auto I, auto N>
void Pair(std::vector<FieldDesc>& f, const char* field_suffix, const char* kind, bool type_on) {
  std::string type_key = std::string("indicator_type_") + kind;
  std::string notice_key = std::string("do_notice_") + kind;
  FieldDesc t = Col<I>(std::string("IndicatorType") + field_suffix, type_key);
  if (type_on) t = std::move(t).Default(true);
  f.push_back(std::move(t));
  f.push_back(Col<N>(std::string("DoNotice") + field_suffix, notice_key));
}
}  // namespace

const RecordDesc& OTXconfig::Desc() {
  using T = OTXconfig;
  static const RecordDesc d = [] {
    std::vector<FieldDesc> f = {
        TU_FIELD(Enabled, "enabled"),
        TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
        TU_FIELD(URL, "url").Default(S(kOTXURL)),
        TU_FIELD(APIKey, "api_key").Secret(),
        TU_FIELD(Debug, "debug"),
        TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(10000),
        TU_FIELD(DownloadHistory, "download_history").NonNegative().Default(90),
        TU_FIELD(MaxHistory, "max_history").NonNegative().Default(90),
        TU_FIELD(UseHistory, "use_history").NonNegative().Default(90),
    };
    Pair<&T::IndicatorTypeURL, &T::DoNoticeURL>(f, "URL", "url", true);
    Pair<&T::IndicatorTypeHostname, &T::DoNoticeHostname>(f, "Hostname", "hostname", true);
    Pair<&T::IndicatorTypeDomain, &T::DoNoticeDomain>(f, "Domain", "domain", true);
    Pair<&T::IndicatorTypeIPv4, &T::DoNoticeIPv4>(f, "IPv4", "ipv4", true);
    Pair<&T::IndicatorTypeMD5, &T::DoNoticeMD5>(f, "MD5", "md5", true);
    Pair<&T::IndicatorTypeSHA1, &T::DoNoticeSHA1>(f, "SHA1", "sha1", false);
    Pair<&T::IndicatorTypeSHA256, &T::DoNoticeSHA256>(f, "SHA256", "sha256", false);
    Pair<&T::IndicatorTypeIMPHASH, &T::DoNoticeIMPHASH>(f, "IMPHASH", "imphash", false);
    Pair<&T::IndicatorTypeSSLCert, &T::DoNoticeSSLCert>(f, "SSLCert", "sslcert", true);
    Pair<&T::IndicatorTypeEmail, &T::DoNoticeEmail>(f, "Email", "email", false);
    return StoredRecord("OTXconfig", Fields(PolicyHeader<T>(), std::move(f)), "alien_vault_otx");
  }();
  return d;
}

const RecordDesc& MandiantThreatIntel::Desc() {
  using T = MandiantThreatIntel;
  static const RecordDesc d = [] {
    std::vector<FieldDesc> f = {
        TU_FIELD(Enabled, "enabled"),
        TU_FIELD(UseThreatScore, "use_threat_score").Default(true),
        TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
        TU_FIELD(URL, "url").Default(S(kMandiantHost)),
        TU_FIELD(KeyID, "key_id"),
        TU_FIELD(KeySecret, "key_secret").Secret(),
        TU_FIELD(DownloadHistory, "download_history").NonNegative().Default(89),
        TU_FIELD(MaxHistory, "max_history").NonNegative().Default(90),
        TU_FIELD(UseHistory, "use_history").NonNegative().Default(30),
        TU_FIELD(Debug, "debug"),
        TU_FIELD(TScoreUse, "min_threat_score_use").Default(40),
        TU_FIELD(TScoreDownload, "min_threat_score_download").Default(20),
        TU_FIELD(DNtScore, "min_threat_score_doNotice").Column("min_threat_score_dn").Default(60),
        TU_FIELD(MScoreUse, "min_confidence_score_use").Column("min_score_use").Default(80),
        TU_FIELD(MScoreDownload, "min_confidence_score_download")
            .Column("min_score_download")
            .Default(60),
        TU_FIELD(DNmScore, "min_confidence_score_doNotice").Column("min_score_dn").Default(100),
        TU_FIELD(ExcludeOSint, "exclude_os_indicators").Column("exclude_os_int").Default(true),
        TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(1000),
    };
    Pair<&T::IndicatorTypeURL, &T::DoNoticeURL>(f, "URL", "url", true);
    Pair<&T::IndicatorTypeFQDN, &T::DoNoticeFQDN>(f, "FQDN", "fqdn", true);
    Pair<&T::IndicatorTypeIPv4, &T::DoNoticeIPv4>(f, "IPv4", "ipv4", true);
    Pair<&T::IndicatorTypeMD5, &T::DoNoticeMD5>(f, "MD5", "md5", true);
    Pair<&T::IndicatorTypeSHA1, &T::DoNoticeSHA1>(f, "SHA1", "sha1", false);
    Pair<&T::IndicatorTypeSHA256, &T::DoNoticeSHA256>(f, "SHA256", "sha256", false);
    return StoredRecord("MandiantThreatIntel", Fields(PolicyHeader<T>(), std::move(f)));
  }();
  return d;
}

const RecordDesc& SentinelOneConfiguration::Desc() {
  using T = SentinelOneConfiguration;
  static const RecordDesc d =
      StoredRecord("SentinelOneConfiguration",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(HostsEnabled, "hosts_enabled"),
                              TU_FIELD(HostsFilename, "hosts_filename").Default("hosts_data.tsv"),
                              TU_FIELD(CVEEnabled, "cve_enabled"),
                              TU_FIELD(CVEFilename, "cve_filename").Default("cve_data.tsv"),
                              TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
                              TU_FIELD(URL, "url"),
                              TU_FIELD(APIKey, "api_key").Secret(),
                              TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(1000),
                              TU_FIELD(ClientDebug, "debug"),
                          }));
  return d;
}

const RecordDesc& TenableIOConfiguration::Desc() {
  using T = TenableIOConfiguration;
  static const RecordDesc d = StoredRecord(
      "TenableIOConfiguration",
      Fields(PolicyHeader<T>(),
             {
                 TU_FIELD(Name),
                 TU_FIELD(Enabled, "enabled"),
                 TU_FIELD(IntervalHours, "interval_hours").NonNegative().Default(24),
                 TU_FIELD(FileName, "filename").Default("cve_data.tsv"),
                 TU_FIELD(AccessKey, "access_key").Secret(),
                 TU_FIELD(SecretKey, "secret_key").Secret(),
                 TU_FIELD(FilterSeverity, "severity").Default("critical,high,medium,low"),
                 TU_FIELD(PluginType, "plugin_type"),
                 TU_FIELD(IncludeUnlicensed, "include_unlicensed"),
                 TU_FIELD(CidrRange, "cidr_range"),
                 TU_FIELD(SinceInDays, "since_in_days").NonNegative().Default(30),
                 TU_FIELD(State, "state").Default("open,reopened,fixed"),
                 TU_FIELD(IgnoreTLS, "ignore_tls"),
                 TU_FIELD(ClientDebug, "debug"),
             }),
      "tenableio_configuration");
  return d;
}

const RecordDesc& MSDefenderConfiguration::Desc() {
  using T = MSDefenderConfiguration;
  static const RecordDesc d =
      StoredRecord("MSDefenderConfiguration",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(HostsEnabled, "hosts_enabled"),
                              TU_FIELD(HostsFilename, "hosts_filename").Default("hosts_data.tsv"),
                              TU_FIELD(CVEEnabled, "cve_enabled"),
                              TU_FIELD(CVEFilename, "cve_filename").Default("cve_data.tsv"),
                              TU_FIELD(IntervalHours, "interval_hours").NonNegative().Default(2),
                              TU_FIELD(ClientId, "client_id"),
                              TU_FIELD(ClientSecret, "client_secret").Secret(),
                              TU_FIELD(TenantId, "tenant_id"),
                              TU_FIELD(BearerToken).Secret(),
                              TU_FIELD(Severity, "severity"),
                              TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(10000),
                              TU_FIELD(Debug, "debug"),
                              TU_FIELD(IgnoreTLS, "ignore_tls"),
                          }));
  return d;
}

const RecordDesc& STIXTAXIIConfiguration::Desc() {
  using T = STIXTAXIIConfiguration;
  static const RecordDesc d = StoredRecord(
      "STIXTAXIIConfiguration",
      Fields(PolicyHeader<T>(),
             {
                 TU_FIELD(Enabled, "enabled"),
                 TU_FIELD(TAXIIServerURL, "taxii_server_url"),
                 TU_FIELD(Username, "username"),
                 TU_FIELD(EncryptedPassword, "encrypted_password").Secret(),
                 TU_FIELD(AccessToken, "access_token").Secret(),
                 TU_FIELD(APIRoot),
                 TU_FIELD(CollectionName, "collection_name"),
                 TU_FIELD(CollectionId),
                 TU_FIELD(IntervalHours, "interval_hours").NonNegative().Default(24),
                 TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(10000),
                 TU_FIELD(SinceInDays, "since_in_days").NonNegative().Default(7),
                 TU_FIELD(MinConfidenceScoreDoNotice, "min_confidence_score_doNotice")
                     .Column("min_score_doNotice")
                     .Default(90),
                 TU_FIELD(ClientDebug, "debug"),
                 TU_FIELD(IgnoreTLS, "ignore_tls"),
                 TU_FIELD(IndicatorTypeIPAddress, "indicator_type_ip_address").Default(true),
                 TU_FIELD(IndicatorTypeURL, "indicator_type_url").Default(true),
                 TU_FIELD(IndicatorTypeEmailAddress, "indicator_type_email_address").Default(true),
                 TU_FIELD(IndicatorTypeDomain, "indicator_type_domain").Default(true),
                 TU_FIELD(IndicatorTypeFileName, "indicator_type_filename").Default(true),
                 TU_FIELD(IndicatorTypeFileHash, "indicator_type_file_hash").Default(true),
                 TU_FIELD(IndicatorTypeUserName, "indicator_type_username").Default(true),
                 TU_FIELD(DoNotice, "enable_do_notice").Default(true),
             }));
  return d;
}

namespace {
// The fields shared by the three Analyst1 records, around their sensor id.
template <class T, auto SensorId>
std::vector<FieldDesc> Analyst1RuleFields(const char* sensor_field, const char* sensor_key) {
  return {
      TU_FIELD(ClientId, "client_id"),
      TU_FIELD(ClientSecret, "client_secret").Secret(),
      TU_FIELD(URL, "url"),
      TU_FIELD(Enabled, "enabled"),
      Col<SensorId>(sensor_field, sensor_key),
      TU_FIELD(Debug, "debug"),
      TU_FIELD(IgnoreTLS, "ignore_tls"),
      TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(1000),
      TU_FIELD(IntervalHours, "interval_hours").NonNegative().Default(1),
  };
}
}  // namespace

const RecordDesc& Analyst1SuricataConfiguration::Desc() {
  using T = Analyst1SuricataConfiguration;
  static const RecordDesc d =
      StoredRecord("Analyst1SuricataConfiguration",
                   Fields(PolicyHeader<T>(), Analyst1RuleFields<T, &T::SuricataSensorId>(
                                                 "SuricataSensorId", "suricata_sensor_id")));
  return d;
}

const RecordDesc& Analyst1YaraConfiguration::Desc() {
  using T = Analyst1YaraConfiguration;
  static const RecordDesc d = StoredRecord(
      "Analyst1YaraConfiguration",
      Fields(PolicyHeader<T>(),
             Analyst1RuleFields<T, &T::YaraSensorId>("YaraSensorId", "yara_sensor_id")));
  return d;
}

const RecordDesc& Analyst1IndicatorConfiguration::Desc() {
  using T = Analyst1IndicatorConfiguration;
  static const RecordDesc d =
      StoredRecord("Analyst1IndicatorConfiguration",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(ClientId, "client_id"),
                              TU_FIELD(ClientSecret, "client_secret").Secret(),
                              TU_FIELD(URL, "url"),
                              TU_FIELD(IntervalHours, "interval_hours").NonNegative().Default(1),
                              TU_FIELD(Enabled, "enabled"),
                              TU_FIELD(IntelSensorId, "intel_sensor_id"),
                              TU_FIELD(Debug, "debug"),
                              TU_FIELD(IgnoreTLS, "ignore_tls"),
                              TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(1000),
                              TU_FIELD(DoNoticeIPv4, "do_notice_ipv4"),
                              TU_FIELD(DoNoticeIPv6, "do_notice_ipv6"),
                              TU_FIELD(DoNoticeFile, "do_notice_file"),
                              TU_FIELD(DoNoticeEmail, "do_notice_email"),
                              TU_FIELD(DoNoticeDomain, "do_notice_domain"),
                              TU_FIELD(DoNoticeHttpRequest, "do_notice_httpRequest"),
                              TU_FIELD(DoNoticeURL, "do_notice_url"),
                          }));
  return d;
}

// ---- Global configuration ----------------------------------------------------------

const RecordDesc& WebServerConfig::Desc() {
  using T = WebServerConfig;
  static const RecordDesc d =
      PlainRecord("WebServerConfig", {
                                         TU_FIELD(Enable, "enable").Default(true),
                                         TU_FIELD(TLS, "tls").Default(true),
                                         TU_FIELD(TLSCert, "tls_cert"),
                                         TU_FIELD(TLSKey, "tls_key"),
                                         TU_FIELD(Port, "port").Default(443),
                                     });
  return d;
}

const RecordDesc& GeoIPSettings::Desc() {
  using T = GeoIPSettings;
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
  static const RecordDesc d =
      PlainRecord("AutoUpdateConfig", {
                                          TU_FIELD(Enable, "enable"),
                                          TU_FIELD(Filename, "filename").Default("db-config.yaml"),
                                      });
  return d;
}

const RecordDesc& Logging::Desc() {
  using T = Logging;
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
  static const RecordDesc d = [] {
    std::vector<FieldDesc> f = RemoteFileFields<T>();
    for (FieldDesc& x : f)
      if (x.name == "Name") x = std::move(x).Unique().NotNull();
    return StoredRecord(
        "RemoteGlobalFiles",
        Fields({TU_FIELD(ID).AutoIncrement(), TU_FIELD(GlobalConfigID).Link()}, std::move(f)));
  }();
  return d;
}

namespace {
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
  static const RecordDesc d = [] {
    std::vector<FieldDesc> f = TimeoutFields<T>();
    f.push_back(TU_FIELD(UploadWaitSec, "upload_wait_seconds").NonNegative().Default(60));
    return StoredRecord("SensorTimeoutSettings", Fields(ModelHeader<T>(), std::move(f)));
  }();
  return d;
}

const RecordDesc& DownloadTimeoutSettings::Desc() {
  using T = DownloadTimeoutSettings;
  static const RecordDesc d =
      StoredRecord("DownloadTimeoutSettings", Fields(ModelHeader<T>(), TimeoutFields<T>()));
  return d;
}

const RecordDesc& GlobalConfig::Desc() {
  using T = GlobalConfig;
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
  static const RecordDesc d = StoredRecord("TestWrite", {
                                                            TU_FIELD(ID).PrimaryKey(),
                                                            TU_FIELD(CreatedAt).Flags(kCreatedAt),
                                                            TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
                                                            TU_FIELD(LastOpened),
                                                        });
  return d;
}

const std::vector<const RecordDesc*>& ConfigTables() {
  // The creation order of the tables that exist since the first schema (it is
  // the order the database lists them in); the section table of any
  // integration registered later follows.
  static const std::vector<const RecordDesc*> tables = [] {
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
      if (std::find(t.begin(), t.end(), section) == t.end()) t.push_back(section);
    }
    return t;
  }();
  return tables;
}

}  // namespace storage
