// The descriptor list of every record: field, document key, column (derived
// from the field name unless given), declared default and flags.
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
  f.push_back(Col<&T::ClientID>("ClientID", "id"));
  f.push_back(Col<&T::ClientSecret>("ClientSecret", "secret").Secret());
  f.push_back(Col<&T::MemberCID>("MemberCID", "member_cid"));
  f.push_back(Col<&T::Cloud>("Cloud", "cloud").Default("us-1"));
  f.push_back(Col<&T::HostOverride>("HostOverride", "host_override"));
  f.push_back(Col<&T::BasePathOverride>("BasePathOverride", "base_path_override"));
  f.push_back(Col<&T::Debug>("Debug", "debug"));
  return f;
}

std::vector<FieldDesc> Concat(std::vector<FieldDesc> a, std::vector<FieldDesc> b) {
  return Fields(std::move(a), std::move(b));
}
}  // namespace

// ---- Integration records ---------------------------------------------------

const RecordDesc& IntegrationState::Desc() {
  using T = IntegrationState;
  static const RecordDesc d =
      PlainRecord("IntegrationState", {
                                          Col<&T::LastRun>("LastRun"),
                                          Col<&T::Successful>("Successful"),
                                          Col<&T::Details>("Details"),
                                          Col<&T::PreviousHistorySetting>("PreviousHistorySetting"),
                                      });
  return d;
}

const RecordDesc& IntegrationVars::Desc() {
  using T = IntegrationVars;
  static const RecordDesc d =
      PlainRecord("IntegrationVars", {
                                         Col<&T::Dir>("Dir"),
                                         Col<&T::Type>("Type"),
                                         Col<&T::StateFile>("StateFile"),
                                         Col<&T::FileName>("FileName"),
                                         Col<&T::FileName2>("FileName2"),
                                         Col<&T::FilePath>("FilePath"),
                                         Col<&T::FilePath2>("FilePath2"),
                                         Col<&T::WorkingDirPath>("WorkingDirPath"),
                                         Col<&T::WorkingFilePath>("WorkingFilePath"),
                                         Col<&T::WorkingFilePath2>("WorkingFilePath2"),
                                     });
  return d;
}

const RecordDesc& IntegrationDetails::Desc() {
  using T = IntegrationDetails;
  static const RecordDesc d =
      StoredRecord("IntegrationDetails",
                   {
                       Col<&T::ID>("ID").AutoIncrement(),
                       Col<&T::PolicyID>("PolicyID").Link(),
                       Col<&T::PolicyName>("PolicyName"),
                       Col<&T::CreatedAt>("CreatedAt").Flags(kCreatedAt),
                       Col<&T::UpdatedAt>("UpdatedAt").Flags(kUpdatedAt),
                       Col<&T::Name>("Name", "name"),
                       Col<&T::Enabled>("Enabled", "enabled"),
                       Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
                       Embed<&T::State>("State", "", "state_"),
                       Embed<&T::Vars>("Vars", "", "vars_"),
                   },
                   "Integrations", {IndexDesc{"idx_integration", {"policy_id", "name"}, true}});
  return d;
}

const RecordDesc& GlobalIntegration::Desc() {
  using T = GlobalIntegration;
  static const RecordDesc d = StoredRecord(
      "GlobalIntegration", {
                               Col<&T::GlobalConfigID>("GlobalConfigID").PrimaryKey().Link(),
                               Col<&T::CreatedAt>("CreatedAt").Flags(kCreatedAt),
                               Col<&T::UpdatedAt>("UpdatedAt").Flags(kUpdatedAt),
                               Col<&T::Name>("Name", "name"),
                               Col<&T::Enabled>("Enabled", "enabled"),
                               Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
                               Embed<&T::State>("State", "", "state_"),
                               Embed<&T::Vars>("Vars", "", "vars_"),
                           });
  return d;
}

const RecordDesc& OutputFile::Desc() {
  using T = OutputFile;
  static const RecordDesc d =
      StoredRecord("OutputFile", Fields(PolicyHeader<T>(), {
                                                               Col<&T::Filename>("Filename"),
                                                               Col<&T::Path>("Path"),
                                                               Col<&T::Filetype>("Filetype"),
                                                           }));
  return d;
}

// ---- Sources ---------------------------------------------------------------------

const RecordDesc& Source::Desc() {
  using T = Source;
  static const RecordDesc d = StoredRecord(
      "Source",
      {
          Col<&T::ID>("ID").AutoIncrement(),
          Col<&T::CreatedAt>("CreatedAt").Flags(kCreatedAt),
          Col<&T::UpdatedAt>("UpdatedAt").Flags(kUpdatedAt),
          Col<&T::Name>("Name", "name"),
          Col<&T::Filename>("Filename", "filename"),
          Col<&T::URL>("URL", "url").Unique(),
          Col<&T::SourceType>("SourceType", "source_type").Default("suricata"),
          Col<&T::GlobalCache>("GlobalCache", "global_cache"),
          Col<&T::AuthType>("AuthType", "auth_type"),
          Col<&T::AuthToken>("AuthToken", "auth_token").Secret(),
          Col<&T::AuthTokenHeader>("AuthTokenHeader", "auth_token_header").Default("Authorization"),
          Col<&T::AuthUsername>("AuthUsername", "username"),
          Col<&T::AuthEncPass>("AuthEncPass", "encrypted_pass").Secret(),
          Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"),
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
                 Col<&T::IntelFileCleanUP>("IntelFileCleanUP", "intel_file_cleanup").Default(true),
                 Col<&T::IntelFileAge>("IntelFileAge", "max_intel_file_age").Default(24),
                 Col<&T::DisableFilename>("DisableFilename", "disable_filename")
                     .Default("disable.intel"),
             }));
  return d;
}

const RecordDesc& ManageInput::Desc() {
  using T = ManageInput;
  static const RecordDesc d =
      StoredRecord("ManageInput",
                   Fields(PolicyHeader<T>(),
                          {Col<&T::DefaultInput>("DefaultInput", "default_input").Default(true)}));
  return d;
}

const RecordDesc& ManageYARA::Desc() {
  using T = ManageYARA;
  static const RecordDesc d = StoredRecord(
      "ManageYARA",
      Fields(PolicyHeader<T>(),
             {
                 Col<&T::YARAFileCleanUp>("YARAFileCleanUp", "yara_file_cleanup").Default(true),
                 Col<&T::YARAFileAge>("YARAFileAge", "max_yara_file_age").Default(24),
             }));
  return d;
}

namespace {
// The fields of a remote configuration file after its owner link.
template <class T>
std::vector<FieldDesc> RemoteFileFields() {
  std::vector<FieldDesc> f;
  f.push_back(Col<&T::CreatedAt>("CreatedAt").Flags(kCreatedAt));
  f.push_back(Col<&T::UpdatedAt>("UpdatedAt").Flags(kUpdatedAt));
  f.push_back(Col<&T::Name>("Name", "name"));
  f.push_back(Col<&T::URL>("URL", "url"));
  f.push_back(Col<&T::AuthType>("AuthType", "auth_type"));
  f.push_back(Col<&T::AuthToken>("AuthToken", "auth_token").Secret());
  f.push_back(
      Col<&T::AuthTokenHeader>("AuthTokenHeader", "auth_token_header").Default("Authorization"));
  f.push_back(Col<&T::AuthUsername>("AuthUsername", "username"));
  f.push_back(Col<&T::AuthEncPass>("AuthEncPass", "encrypted_pass").Secret());
  f.push_back(Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"));
  return f;
}
}  // namespace

const RecordDesc& RemoteConfFile::Desc() {
  using T = RemoteConfFile;
  static const RecordDesc d =
      StoredRecord("RemoteConfFile",
                   Fields({Col<&T::ID>("ID").AutoIncrement(), Col<&T::PolicyID>("PolicyID").Link()},
                          RemoteFileFields<T>()),
                   "", {IndexDesc{"idx_remote_conf_file", {"policy_id", "name"}, true}});
  return d;
}

const RecordDesc& Suricata::Desc() {
  using T = Suricata;
  static const RecordDesc d = StoredRecord(
      "Suricata",
      Fields(
          PolicyHeader<T>(),
          {
              Col<&T::SuricataFileCleanUP>("SuricataFileCleanUP", "suricata_file_cleanup")
                  .Default(true),
              Col<&T::SuricataFileAge>("SuricataFileAge", "max_suricata_file_age").Default(48),
              Col<&T::TessarineDisable>("TessarineDisable", "tessarine_recommended_disable")
                  .Default(true),
              Col<&T::TessarineEnable>("TessarineEnable", "tessarine_recommended_enable")
                  .Default(true),
              Col<&T::TessarineModify>("TessarineModify", "tessarine_recommended_modify")
                  .Default(true),
              Col<&T::WriteDisabledRules>("WriteDisabledRules", "write_disabled_rules"),
              Col<&T::IPExtraction>("IPExtraction", "ip_extraction"),
              Col<&T::IPdoNotice>("IPdoNotice", "ip_do_notice"),
              Col<&T::JA3Extraction>("JA3Extraction", "ja3_extraction"),
              Col<&T::JA3doNotice>("JA3doNotice", "ja3_do_notice"),
              Col<&T::ResolveBitDependencies>("ResolveBitDependencies", "resolve_bit_dependencies"),
              Col<&T::ModifyBitDependencies>("ModifyBitDependencies", "modify_bit_dependencies"),
              Col<&T::TestRuleset>("TestRuleset", "test_ruleset").Default(true),
              Col<&T::FailOnRulesetError>("FailOnRulesetError", "fail_on_ruleset_error"),
              Many<&T::RemoteConfFiles>("RemoteConfFiles", "remote_conf_files", "policy_id"),
          }));
  return d;
}

const RecordDesc& Packages::Desc() {
  using T = Packages;
  static const RecordDesc d = StoredRecord(
      "Packages",
      Fields(PolicyHeader<T>(),
             {
                 Col<&T::Enabled>("Enabled", "enabled"),
                 Col<&T::OfflineMode>("OfflineMode", "offline_mode"),
                 Col<&T::ManifestFile>("ManifestFile", "manifest_file").Default("bundle.manifest"),
                 Col<&T::BundleName>("BundleName", "bundle_name").Default("tessarine.bundle"),
                 Col<&T::Signed>("Signed", "signed"),
             }));
  return d;
}

const RecordDesc& S3::Desc() {
  using T = S3;
  static const RecordDesc d = StoredRecord(
      "S3", Fields(PolicyHeader<T>(),
                   {
                       Col<&T::EnabledPresignedURL>("EnabledPresignedURL", "enabled_presigned_url")
                           .OmitEmpty(),
                       Col<&T::Region>("Region", "region").OmitEmpty(),
                       Col<&T::Bucket>("Bucket", "bucket").OmitEmpty(),
                       Col<&T::AccessKeyID>("AccessKeyID", "aim_access_key_id")
                           .Column("access_key_id")
                           .OmitEmpty()
                           .Secret(),
                       Col<&T::SecretKey>("SecretKey", "aim_secret_key").OmitEmpty().Secret(),
                   }));
  return d;
}

const RecordDesc& Guru::Desc() {
  using T = Guru;
  static const RecordDesc d = StoredRecord(
      "Guru",
      Fields(PolicyHeader<T>(), {
                                    Col<&T::Enabled>("Enabled", "enabled").OmitEmpty(),
                                    Col<&T::Username>("Username", "username").OmitEmpty(),
                                    Col<&T::Token>("Token", "token").OmitEmpty().Secret(),
                                    Col<&T::IntelID>("IntelID", "intel_id").OmitEmpty(),
                                    Col<&T::SuricataID>("SuricataID", "suricata_id").OmitEmpty(),
                                    Col<&T::YaraID>("YaraID", "yara_id").OmitEmpty(),
                                }));
  return d;
}

// ---- Sensors ----------------------------------------------------------------------

const RecordDesc& SensorCFG::Desc() {
  using T = SensorCFG;
  static const RecordDesc d = StoredRecord(
      "SensorCFG",
      {
          Col<&T::ID>("ID").AutoIncrement(),
          Col<&T::PolicyID>("PolicyID").Link(),
          Col<&T::CreatedAt>("CreatedAt").Flags(kCreatedAt),
          Col<&T::UpdatedAt>("UpdatedAt").Flags(kUpdatedAt),
          Col<&T::Name>("Name", "name"),
          Col<&T::Type>("Type", "type"),
          Col<&T::IP>("IP", "ip"),
          Col<&T::Username>("Username", "username"),
          Col<&T::Password>("Password", "password").Secret(),
          Col<&T::EncryptedPass>("EncryptedPass", "encrypted_pass").Secret(),
          Col<&T::Zarvex>("Zarvex", "zarvex"),
          Col<&T::Suricata>("Suricata", "suricata").Default(true),
          Col<&T::SuricataConfigs>("SuricataConfigs", "suricata_configs").Default(true),
          Col<&T::Intel>("Intel", "intel").Default(true),
          Col<&T::Input>("Input", "input").Default(true),
          Col<&T::Bundle>("Bundle", "bundle").Default(true),
          Col<&T::SignedBundle>("SignedBundle"),
          Col<&T::UID>("UID", "uid"),
          Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"),
          Col<&T::IntelPath>("IntelPath", "intel_path").Default("/etc/tessarine/intel/intel.dat"),
          Col<&T::InputPath>("InputPath", "input_path").Default("/etc/tessarine/input_files/"),
          Col<&T::SuricataPath>("SuricataPath", "suricata_path")
              .Default("/etc/tessarine/rules/suricata.rules"),
          Col<&T::SuricataConfigPath>("SuricataConfigPath", "suricata_config_path")
              .Default("/etc/tessarine/suricata/"),
          Col<&T::BundlePath>("BundlePath", "bundle_path")
              .Default("/etc/tessarine/tessarine.bundle"),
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
      "PushEnabled",
      Fields(PolicyHeader<T>(), {
                                    Col<&T::Intel>("Intel", "intel"),
                                    Col<&T::Suricata>("Suricata", "suricata"),
                                    Col<&T::SuricataConfigs>("SuricataConfigs", "suricata_configs"),
                                    Col<&T::Input>("Input", "input"),
                                    Col<&T::PackageBundle>("PackageBundle", "package_bundle"),
                                    Col<&T::YARASource>("YARASource", "yara_source"),
                                }));
  return d;
}

const RecordDesc& ZarvexCFG::Desc() {
  using T = ZarvexCFG;
  static const RecordDesc d = StoredRecord(
      "ZarvexCFG",
      Fields(PolicyHeader<T>(),
             {
                 Col<&T::IP>("IP", "ip"),
                 Col<&T::Username>("Username", "username"),
                 Col<&T::Password>("Password", "password").Secret(),
                 Col<&T::EncryptedPass>("EncryptedPass", "encrypted_pass").Secret(),
                 Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"),
                 Col<&T::SensorPolicyName>("SensorPolicyName", "sensor_policy"),
                 Col<&T::SuricataPolicyName>("SuricataPolicyName", "suricata_policy"),
                 Col<&T::IntelPolicyName>("IntelPolicyName", "intel_policy"),
                 Col<&T::YaraSourceName>("YaraSourceName"),
                 Col<&T::YaraSourceNamespace>("YaraSourceNamespace", "yara_source_namespace"),
                 Col<&T::InputFrameworkAlias>("InputFrameworkAlias"),
             }),
      "zarvex");
  return d;
}

// ---- Vendor configurations -------------------------------------------------------

const RecordDesc& AxoniusConfiguration::Desc() {
  using T = AxoniusConfiguration;
  static const RecordDesc d = StoredRecord(
      "AxoniusConfiguration",
      Fields(
          PolicyHeader<T>(),
          {
              Col<&T::CVEEnabled>("CVEEnabled", "cve_enabled"),
              Col<&T::CVEFilename>("CVEFilename", "cve_filename").Default("cve_data.tsv"),
              Col<&T::HostsEnabled>("HostsEnabled", "hosts_enabled"),
              Col<&T::HostsFilename>("HostsFilename", "hosts_filename").Default("hosts_data.tsv"),
              Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
              Col<&T::URL>("URL", "url").Default(S(kAxoniusDemoHost)),
              Col<&T::APIKey>("APIKey", "api_key").Secret(),
              Col<&T::APISecret>("APISecret", "api_secret").Secret(),
              Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(1000),
              Col<&T::Debug>("Debug", "debug"),
          }));
  return d;
}

const RecordDesc& CrowdStrikeConfiguration::Desc() {
  using T = CrowdStrikeConfiguration;
  static const RecordDesc d = StoredRecord(
      "CrowdStrikeConfiguration",
      Fields(
          PolicyHeader<T>(),
          Concat(CrowdStrikeConnection<T>(),
                 {
                     Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
                     Col<&T::HostsEnabled>("HostsEnabled", "hosts_enabled"),
                     Col<&T::HostsFilename>("HostsFilename", "hosts_filename")
                         .Default("hosts_data.tsv"),
                     Col<&T::HostEntityType>("HostEntityType", "hosts_entity_type"),
                     Col<&T::CVEEnabled>("CVEEnabled", "cve_enabled"),
                     Col<&T::CVEFilename>("CVEFilename", "cve_filename").Default("cve_data.tsv"),
                     Col<&T::CVERequestLimit>("CVERequestLimit", "cve_request_limit").Default(5000),
                     Col<&T::CVEStatus>("CVEStatus", "cve_status").Default("open,reopen,expired"),
                     Col<&T::CVESeverity>("CVESeverity", "cve_severity"),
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
                  Col<&T::Enabled>("Enabled", "enabled"),
                  Col<&T::IntervalHours>("IntervalHours", "interval_hours").Default(1),
                  Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(50000),
                  Col<&T::EnableDoNotice>("EnableDoNotice", "enable_do_notice").Default(true),
                  Col<&T::MaliciousConfidence>("MaliciousConfidence", "malicious_confidence")
                      .Default("high"),
                  Col<&T::LastUpdatedDays>("LastUpdatedDays", "last_updated_days").Default(30),
                  Col<&T::HashLastUpdatedDays>("HashLastUpdatedDays", "hash_last_updated_days")
                      .Default(3),
                  Col<&T::IndicatorTypeIPAddress>("IndicatorTypeIPAddress",
                                                  "indicator_type_ip_address")
                      .Default(true),
                  Col<&T::IndicatorTypeIPAddressBlock>("IndicatorTypeIPAddressBlock",
                                                       "indicator_type_ip_address_block")
                      .Default(true),
                  Col<&T::IndicatorTypeURL>("IndicatorTypeURL", "indicator_type_url").Default(true),
                  Col<&T::IndicatorTypeHTTPSURL>("IndicatorTypeHTTPSURL",
                                                 "indicator_type_https_url"),
                  Col<&T::IndicatorTypeEmailAddress>("IndicatorTypeEmailAddress",
                                                     "indicator_type_email_address")
                      .Default(true),
                  Col<&T::IndicatorTypeDomain>("IndicatorTypeDomain", "indicator_type_domain")
                      .Default(true),
                  Col<&T::IndicatorTypeX509Subject>("IndicatorTypeX509Subject",
                                                    "indicator_type_x509_subject")
                      .Default(true),
                  Col<&T::IndicatorTypeUsername>("IndicatorTypeUsername", "indicator_type_username")
                      .Default(true),
                  Col<&T::IndicatorTypeHashMD5>("IndicatorTypeHashMD5", "indicator_type_hash_md5")
                      .Default(true),
                  Col<&T::IndicatorTypeHashSHA256>("IndicatorTypeHashSHA256",
                                                   "indicator_type_hash_sha256")
                      .Default(true),
                  Col<&T::IndicatorTypeFileName>("IndicatorTypeFileName",
                                                 "indicator_type_file_name")
                      .Default(true),
                  Col<&T::Targets>("Targets", "targets"),
                  Col<&T::ThreatTypes>("ThreatTypes", "threat_types"),
              })),
      "crowdstrike_indicators");
  return d;
}

const RecordDesc& CrowdStrikeSuricata::Desc() {
  using T = CrowdStrikeSuricata;
  static const RecordDesc d =
      StoredRecord("CrowdStrikeSuricata",
                   Fields(PolicyHeader<T>(),
                          Concat(CrowdStrikeConnection<T>(),
                                 {
                                     Col<&T::Enabled>("Enabled", "enabled"),
                                     Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
                                 })),
                   "crowdstrike_suricata");
  return d;
}

const RecordDesc& CrowdStrikeYara::Desc() {
  using T = CrowdStrikeYara;
  static const RecordDesc d =
      StoredRecord("CrowdStrikeYara",
                   Fields(PolicyHeader<T>(),
                          Concat(CrowdStrikeConnection<T>(),
                                 {
                                     Col<&T::Enabled>("Enabled", "enabled"),
                                     Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
                                 })),
                   "crowdstrike_yara");
  return d;
}

const RecordDesc& ICANNTLD::Desc() {
  using T = ICANNTLD;
  static const RecordDesc d =
      StoredRecord("ICANNTLD",
                   Fields(PolicyHeader<T>(),
                          {
                              Col<&T::Enabled>("Enabled", "enabled").Default(true),
                              Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
                              Col<&T::URL>("URL", "url").Default(S(kPublicSuffixURL)),
                          }),
                   "icannTLD");
  return d;
}

const RecordDesc& TenableSCConfiguration::Desc() {
  using T = TenableSCConfiguration;
  static const RecordDesc d = StoredRecord(
      "TenableSCConfiguration",
      Fields(PolicyHeader<T>(),
             {
                 Col<&T::Name>("Name"),
                 Col<&T::Enabled>("Enabled", "enabled"),
                 Col<&T::Debug>("Debug", "debug"),
                 Col<&T::IntervalHours>("IntervalHours", "interval_hours").Default(24),
                 Col<&T::FileName>("FileName", "filename").Default("cve_data.tsv"),
                 Col<&T::AccessKey>("AccessKey", "access_key").Secret(),
                 Col<&T::SecretKey>("SecretKey", "secret_key").Secret(),
                 Col<&T::FilterSeverity>("FilterSeverity", "severity").Default("4,3,2,1"),
                 Col<&T::FilterType>("FilterType", "plugin_type").Default("Active,Passive,Event"),
                 Col<&T::Address>("Address", "address"),
                 Col<&T::Port>("Port", "port").Default(443),
                 Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(50000),
                 Col<&T::TestLimit>("TestLimit", "test_limit"),
                 Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"),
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
              Col<&T::Enabled>("Enabled", "enabled"),
              Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
              Col<&T::URL>("URL", "url").Default(S(kISightHost)),
              Col<&T::PublicKey>("PublicKey", "public_key").Secret(),
              Col<&T::PrivateKey>("PrivateKey", "private_key").Secret(),
              Col<&T::DownloadHistory>("DownloadHistory", "download_history").Default(90),
              Col<&T::MaxHistory>("MaxHistory", "max_history").Default(90),
              Col<&T::UseHistory>("UseHistory", "use_history").Default(90),
              Col<&T::AcceptVersion>("AcceptVersion", "accept_version").Default("2.6"),
              Col<&T::Debug>("Debug", "debug"),
              Col<&T::IndicatorTypeSenderAddress>("IndicatorTypeSenderAddress",
                                                  "indicator_type_sender_address")
                  .Default(true),
              Col<&T::DoNoticeSenderAddress>("DoNoticeSenderAddress", "do_notice_sender_address")
                  .Default(true),
              Col<&T::IndicatorTypeSourceDomain>("IndicatorTypeSourceDomain",
                                                 "indicator_type_source_domain")
                  .Default(true),
              Col<&T::DoNoticeSourceDomain>("DoNoticeSourceDomain", "do_notice_source_domain")
                  .Default(true),
              Col<&T::IndicatorTypeSourceIP>("IndicatorTypeSourceIP", "indicator_type_source_ip")
                  .Default(true),
              Col<&T::DoNoticeSourceIP>("DoNoticeSourceIP", "do_notice_source_ip").Default(true),
              Col<&T::IndicatorTypeFilename>("IndicatorTypeFilename", "indicator_type_filename")
                  .Default(true),
              Col<&T::DoNoticeFilename>("DoNoticeFilename", "do_notice_filename").Default(true),
              Col<&T::IndicatorTypeMD5>("IndicatorTypeMD5", "indicator_type_md5").Default(true),
              Col<&T::DoNoticeMD5>("DoNoticeMD5", "do_notice_md5").Default(true),
              Col<&T::IndicatorTypeSHA1>("IndicatorTypeSHA1", "indicator_type_sha1"),
              Col<&T::DoNoticeSHA1>("DoNoticeSHA1", "do_notice_sha1").Default(true),
              Col<&T::IndicatorTypeSHA256>("IndicatorTypeSHA256", "indicator_type_sha256"),
              Col<&T::DoNoticeSHA256>("DoNoticeSHA256", "do_notice_sha256"),
              Col<&T::IndicatorTypeFuzzyHash>("IndicatorTypeFuzzyHash",
                                              "indicator_type_fuzzy_hash"),
              Col<&T::DoNoticeFuzzyHash>("DoNoticeFuzzyHash", "donoticefuzzyhash")
                  .Json("do_notice_fuzzy_hash")
                  .Default(true),
              Col<&T::IndicatorTypeUserAgent>("IndicatorTypeUserAgent", "indicator_type_user_agent")
                  .Default(true),
              Col<&T::DoNoticeUserAgent>("DoNoticeUserAgent", "do_notice_user_agent").Default(true),
              Col<&T::IndicatorTypeCidr>("IndicatorTypeCidr", "indicator_type_cidr").Default(true),
              Col<&T::DoNoticeCidr>("DoNoticeCidr", "do_notice_cidr").Default(true),
              Col<&T::IndicatorTypeDomain>("IndicatorTypeDomain", "indicator_type_domain")
                  .Default(true),
              Col<&T::DoNoticeDomain>("DoNoticeDomain", "do_notice_domain").Default(true),
              Col<&T::IndicatorTypeIP>("IndicatorTypeIP", "indicator_type_ip").Default(true),
              Col<&T::DoNoticeIP>("DoNoticeIP", "do_notice_ip").Default(true),
              Col<&T::IndicatorTypeURL>("IndicatorTypeURL", "indicator_type_url").Default(true),
              Col<&T::DoNoticeURL>("DoNoticeURL", "do_notice_url").Default(true),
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
        Col<&T::Enabled>("Enabled", "enabled"),
        Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
        Col<&T::URL>("URL", "url").Default(S(kOTXURL)),
        Col<&T::APIKey>("APIKey", "api_key").Secret(),
        Col<&T::Debug>("Debug", "debug"),
        Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(10000),
        Col<&T::DownloadHistory>("DownloadHistory", "download_history").Default(90),
        Col<&T::MaxHistory>("MaxHistory", "max_history").Default(90),
        Col<&T::UseHistory>("UseHistory", "use_history").Default(90),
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
        Col<&T::Enabled>("Enabled", "enabled"),
        Col<&T::UseThreatScore>("UseThreatScore", "use_threat_score").Default(true),
        Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
        Col<&T::URL>("URL", "url").Default(S(kMandiantHost)),
        Col<&T::KeyID>("KeyID", "key_id"),
        Col<&T::KeySecret>("KeySecret", "key_secret").Secret(),
        Col<&T::DownloadHistory>("DownloadHistory", "download_history").Default(89),
        Col<&T::MaxHistory>("MaxHistory", "max_history").Default(90),
        Col<&T::UseHistory>("UseHistory", "use_history").Default(30),
        Col<&T::Debug>("Debug", "debug"),
        Col<&T::TScoreUse>("TScoreUse", "min_threat_score_use").Default(40),
        Col<&T::TScoreDownload>("TScoreDownload", "min_threat_score_download").Default(20),
        Col<&T::DNtScore>("DNtScore", "min_threat_score_doNotice")
            .Column("min_threat_score_dn")
            .Default(60),
        Col<&T::MScoreUse>("MScoreUse", "min_confidence_score_use")
            .Column("min_score_use")
            .Default(80),
        Col<&T::MScoreDownload>("MScoreDownload", "min_confidence_score_download")
            .Column("min_score_download")
            .Default(60),
        Col<&T::DNmScore>("DNmScore", "min_confidence_score_doNotice")
            .Column("min_score_dn")
            .Default(100),
        Col<&T::ExcludeOSint>("ExcludeOSint", "exclude_os_indicators")
            .Column("exclude_os_int")
            .Default(true),
        Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(1000),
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
  static const RecordDesc d = StoredRecord(
      "SentinelOneConfiguration",
      Fields(
          PolicyHeader<T>(),
          {
              Col<&T::HostsEnabled>("HostsEnabled", "hosts_enabled"),
              Col<&T::HostsFilename>("HostsFilename", "hosts_filename").Default("hosts_data.tsv"),
              Col<&T::CVEEnabled>("CVEEnabled", "cve_enabled"),
              Col<&T::CVEFilename>("CVEFilename", "cve_filename").Default("cve_data.tsv"),
              Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
              Col<&T::URL>("URL", "url"),
              Col<&T::APIKey>("APIKey", "api_key").Secret(),
              Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(1000),
              Col<&T::ClientDebug>("ClientDebug", "debug"),
          }));
  return d;
}

const RecordDesc& TenableIOConfiguration::Desc() {
  using T = TenableIOConfiguration;
  static const RecordDesc d =
      StoredRecord("TenableIOConfiguration",
                   Fields(PolicyHeader<T>(),
                          {
                              Col<&T::Name>("Name"),
                              Col<&T::Enabled>("Enabled", "enabled"),
                              Col<&T::IntervalHours>("IntervalHours", "interval_hours").Default(24),
                              Col<&T::FileName>("FileName", "filename").Default("cve_data.tsv"),
                              Col<&T::AccessKey>("AccessKey", "access_key").Secret(),
                              Col<&T::SecretKey>("SecretKey", "secret_key").Secret(),
                              Col<&T::FilterSeverity>("FilterSeverity", "severity")
                                  .Default("critical,high,medium,low"),
                              Col<&T::PluginType>("PluginType", "plugin_type"),
                              Col<&T::IncludeUnlicensed>("IncludeUnlicensed", "include_unlicensed"),
                              Col<&T::CidrRange>("CidrRange", "cidr_range"),
                              Col<&T::SinceInDays>("SinceInDays", "since_in_days").Default(30),
                              Col<&T::State>("State", "state").Default("open,reopened,fixed"),
                              Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"),
                              Col<&T::ClientDebug>("ClientDebug", "debug"),
                          }),
                   "tenableio_configuration");
  return d;
}

const RecordDesc& MSDefenderConfiguration::Desc() {
  using T = MSDefenderConfiguration;
  static const RecordDesc d = StoredRecord(
      "MSDefenderConfiguration",
      Fields(
          PolicyHeader<T>(),
          {
              Col<&T::HostsEnabled>("HostsEnabled", "hosts_enabled"),
              Col<&T::HostsFilename>("HostsFilename", "hosts_filename").Default("hosts_data.tsv"),
              Col<&T::CVEEnabled>("CVEEnabled", "cve_enabled"),
              Col<&T::CVEFilename>("CVEFilename", "cve_filename").Default("cve_data.tsv"),
              Col<&T::IntervalHours>("IntervalHours", "interval_hours").Default(2),
              Col<&T::ClientId>("ClientId", "client_id"),
              Col<&T::ClientSecret>("ClientSecret", "client_secret").Secret(),
              Col<&T::TenantId>("TenantId", "tenant_id"),
              Col<&T::BearerToken>("BearerToken").Secret(),
              Col<&T::Severity>("Severity", "severity"),
              Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(10000),
              Col<&T::Debug>("Debug", "debug"),
              Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"),
          }));
  return d;
}

const RecordDesc& STIXTAXIIConfiguration::Desc() {
  using T = STIXTAXIIConfiguration;
  static const RecordDesc d = StoredRecord(
      "STIXTAXIIConfiguration",
      Fields(
          PolicyHeader<T>(),
          {
              Col<&T::Enabled>("Enabled", "enabled"),
              Col<&T::TAXIIServerURL>("TAXIIServerURL", "taxii_server_url"),
              Col<&T::Username>("Username", "username"),
              Col<&T::EncryptedPassword>("EncryptedPassword", "encrypted_password").Secret(),
              Col<&T::AccessToken>("AccessToken", "access_token").Secret(),
              Col<&T::APIRoot>("APIRoot"),
              Col<&T::CollectionName>("CollectionName", "collection_name"),
              Col<&T::CollectionId>("CollectionId"),
              Col<&T::IntervalHours>("IntervalHours", "interval_hours").Default(24),
              Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(10000),
              Col<&T::SinceInDays>("SinceInDays", "since_in_days").Default(7),
              Col<&T::MinConfidenceScoreDoNotice>("MinConfidenceScoreDoNotice",
                                                  "min_confidence_score_doNotice")
                  .Column("min_score_doNotice")
                  .Default(90),
              Col<&T::ClientDebug>("ClientDebug", "debug"),
              Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"),
              Col<&T::IndicatorTypeIPAddress>("IndicatorTypeIPAddress", "indicator_type_ip_address")
                  .Default(true),
              Col<&T::IndicatorTypeURL>("IndicatorTypeURL", "indicator_type_url").Default(true),
              Col<&T::IndicatorTypeEmailAddress>("IndicatorTypeEmailAddress",
                                                 "indicator_type_email_address")
                  .Default(true),
              Col<&T::IndicatorTypeDomain>("IndicatorTypeDomain", "indicator_type_domain")
                  .Default(true),
              Col<&T::IndicatorTypeFileName>("IndicatorTypeFileName", "indicator_type_filename")
                  .Default(true),
              Col<&T::IndicatorTypeFileHash>("IndicatorTypeFileHash", "indicator_type_file_hash")
                  .Default(true),
              Col<&T::IndicatorTypeUserName>("IndicatorTypeUserName", "indicator_type_username")
                  .Default(true),
              Col<&T::DoNotice>("DoNotice", "enable_do_notice").Default(true),
          }));
  return d;
}

namespace {
// The fields shared by the three Analyst1 records, around their sensor id.
template <class T, auto SensorId>
std::vector<FieldDesc> Analyst1RuleFields(const char* sensor_field, const char* sensor_key) {
  return {
      Col<&T::ClientId>("ClientId", "client_id"),
      Col<&T::ClientSecret>("ClientSecret", "client_secret").Secret(),
      Col<&T::URL>("URL", "url"),
      Col<&T::Enabled>("Enabled", "enabled"),
      Col<SensorId>(sensor_field, sensor_key),
      Col<&T::Debug>("Debug", "debug"),
      Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"),
      Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(1000),
      Col<&T::IntervalHours>("IntervalHours", "interval_hours").Default(1),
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
  static const RecordDesc d = StoredRecord(
      "Analyst1IndicatorConfiguration",
      Fields(PolicyHeader<T>(),
             {
                 Col<&T::ClientId>("ClientId", "client_id"),
                 Col<&T::ClientSecret>("ClientSecret", "client_secret").Secret(),
                 Col<&T::URL>("URL", "url"),
                 Col<&T::IntervalHours>("IntervalHours", "interval_hours").Default(1),
                 Col<&T::Enabled>("Enabled", "enabled"),
                 Col<&T::IntelSensorId>("IntelSensorId", "intel_sensor_id"),
                 Col<&T::Debug>("Debug", "debug"),
                 Col<&T::IgnoreTLS>("IgnoreTLS", "ignore_tls"),
                 Col<&T::RequestLimit>("RequestLimit", "request_limit").Default(1000),
                 Col<&T::DoNoticeIPv4>("DoNoticeIPv4", "do_notice_ipv4"),
                 Col<&T::DoNoticeIPv6>("DoNoticeIPv6", "do_notice_ipv6"),
                 Col<&T::DoNoticeFile>("DoNoticeFile", "do_notice_file"),
                 Col<&T::DoNoticeEmail>("DoNoticeEmail", "do_notice_email"),
                 Col<&T::DoNoticeDomain>("DoNoticeDomain", "do_notice_domain"),
                 Col<&T::DoNoticeHttpRequest>("DoNoticeHttpRequest", "do_notice_httpRequest"),
                 Col<&T::DoNoticeURL>("DoNoticeURL", "do_notice_url"),
             }));
  return d;
}

// ---- Global configuration ----------------------------------------------------------

const RecordDesc& WebServerConfig::Desc() {
  using T = WebServerConfig;
  static const RecordDesc d =
      PlainRecord("WebServerConfig", {
                                         Col<&T::Enable>("Enable", "enable").Default(true),
                                         Col<&T::TLS>("TLS", "tls").Default(true),
                                         Col<&T::TLSCert>("TLSCert", "tls_cert"),
                                         Col<&T::TLSKey>("TLSKey", "tls_key"),
                                         Col<&T::Port>("Port", "port").Default(443),
                                     });
  return d;
}

const RecordDesc& GeoIPSettings::Desc() {
  using T = GeoIPSettings;
  static const RecordDesc d = PlainRecord(
      "GeoIPSettings", {
                           Col<&T::Enabled>("Enabled", "enabled"),
                           Col<&T::IntervalHours>("IntervalHours", "interval_hours"),
                           Col<&T::AccountID>("AccountID", "account_id"),
                           Col<&T::LicenseKey>("LicenseKey", "license_key").Secret(),
                           Col<&T::DatabaseDirectory>("DatabaseDirectory", "database_directory"),
                       });
  return d;
}

const RecordDesc& AutoUpdateConfig::Desc() {
  using T = AutoUpdateConfig;
  static const RecordDesc d = PlainRecord(
      "AutoUpdateConfig", {
                              Col<&T::Enable>("Enable", "enable"),
                              Col<&T::Filename>("Filename", "filename").Default("db-config.yaml"),
                          });
  return d;
}

const RecordDesc& Logging::Desc() {
  using T = Logging;
  static const RecordDesc d = PlainRecord(
      "Logging", {
                     Col<&T::ColorTerminalEnable>("ColorTerminalEnable", "color_terminal_enable")
                         .Default(true),
                     Col<&T::ColorLogEnable>("ColorLogEnable", "color_file_enable"),
                     Col<&T::MaxSize>("MaxSize", "max_log_size_MB").Default(7),
                     Col<&T::MaxBackups>("MaxBackups", "max_log_backups").Default(5),
                     Col<&T::MaxAge>("MaxAge", "max_log_age_days").Default(7),
                     Col<&T::Compress>("Compress", "compress_log_backups").Default(true),
                 });
  return d;
}

const RecordDesc& WordColors::Desc() {
  using T = WordColors;
  static const RecordDesc d =
      StoredRecord("WordColors", {
                                     Col<&T::ID>("ID").AutoIncrement(),
                                     Col<&T::GlobalConfigID>("GlobalConfigID").Link(),
                                     Col<&T::CreatedAt>("CreatedAt").Flags(kCreatedAt),
                                     Col<&T::UpdatedAt>("UpdatedAt").Flags(kUpdatedAt),
                                     Col<&T::Word>("Word", "word"),
                                     Col<&T::Color>("Color", "color"),
                                 });
  return d;
}

const RecordDesc& RemoteGlobalFiles::Desc() {
  using T = RemoteGlobalFiles;
  static const RecordDesc d = [] {
    std::vector<FieldDesc> f = RemoteFileFields<T>();
    for (FieldDesc& x : f)
      if (x.name == "Name") x = std::move(x).Unique().NotNull();
    return StoredRecord("RemoteGlobalFiles",
                        Fields({Col<&T::ID>("ID").AutoIncrement(),
                                Col<&T::GlobalConfigID>("GlobalConfigID").Link()},
                               std::move(f)));
  }();
  return d;
}

namespace {
template <class T>
std::vector<FieldDesc> TimeoutFields() {
  return {
      Col<&T::TransportDialerSec>("TransportDialerSec", "transport_dialer_seconds").Default(5),
      Col<&T::TLSHandshakeSec>("TLSHandshakeSec", "tls_handshake_seconds").Default(10),
      Col<&T::IdleConnSec>("IdleConnSec", "idle_conn_seconds").Default(90),
      Col<&T::ExpectContinueSec>("ExpectContinueSec", "expect_continue_seconds").Default(1),
      Col<&T::HTTPSec>("HTTPSec", "http_seconds").Default(60),
  };
}
}  // namespace

const RecordDesc& SensorTimeoutSettings::Desc() {
  using T = SensorTimeoutSettings;
  static const RecordDesc d = [] {
    std::vector<FieldDesc> f = TimeoutFields<T>();
    f.push_back(Col<&T::UploadWaitSec>("UploadWaitSec", "upload_wait_seconds").Default(60));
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
                 Col<&T::Verbose>("Verbose", "verbose"),
                 Col<&T::ExpFeatures>("ExpFeatures", "exp_features"),
                 Embed<&T::WebServer>("WebServer", "webserver", "webserver_"),
                 Col<&T::ProcessFeeds>("ProcessFeeds", "process_feeds").Default(true),
                 Col<&T::IntervalMinutes>("IntervalMinutes", "interval_minutes").Default(60),
                 Embed<&T::GeoIP>("GeoIP", "geoip", "geoip_"),
                 Many<&T::RemoteConfFiles>("RemoteConfFiles", "remote_global_conf_files",
                                           "global_config_id"),
                 Many<&T::Integrations>("Integrations", "", "global_config_id"),
                 Col<&T::ParallelPushLimit>("ParallelPushLimit", "parallel_push_limit").Default(10),
                 Embed<&T::AutoUpdatePolicies>("AutoUpdatePolicies", "auto_update_policies",
                                               "auto_update_policies_"),
                 One<&T::TimeoutSettings>("TimeoutSettings", "sensor_timeout_settings", "id"),
                 One<&T::DownloadSettings>("DownloadSettings", "download_timeout_settings", "id"),
                 Embed<&T::Logging>("Logging", "logging", "logging_"),
                 Many<&T::WordColors>("WordColors", "word_colors", "global_config_id"),
             }));
  return d;
}

const RecordDesc& NetworkConfig::Desc() {
  using T = NetworkConfig;
  static const RecordDesc d = StoredRecord(
      "NetworkConfig",
      Fields(ModelHeader<T>(),
             {
                 One<&T::TimeoutSettings>("TimeoutSettings", "sensor_timeout_settings", "id"),
                 One<&T::DownloadSettings>("DownloadSettings", "download_timeout_settings", "id"),
             }));
  return d;
}

// ---- Policies ------------------------------------------------------------------------

const RecordDesc& PolicySettings::Desc() {
  using T = PolicySettings;
  static const RecordDesc d =
      StoredRecord("PolicySettings",
                   Fields(PolicyHeader<T>(),
                          {
                              Col<&T::TestMode>("TestMode"),
                              Col<&T::IntelFileCleanUP>("IntelFileCleanUP").Default(true),
                              Col<&T::IntelFileAge>("IntelFileAge").Default(24),
                              Col<&T::SuricataFileCleanUP>("SuricataFileCleanUP").Default(true),
                              Col<&T::SuricataFileAge>("SuricataFileAge").Default(48),
                              Col<&T::DefaultInput>("DefaultInput").Default(true),
                          }));
  return d;
}

const RecordDesc& PolicyCFG::Desc() {
  using T = PolicyCFG;
  static const RecordDesc d = StoredRecord(
      "PolicyCFG",
      {
          Col<&T::ID>("ID").AutoIncrement(),
          Col<&T::CreatedAt>("CreatedAt").Flags(kCreatedAt),
          Col<&T::UpdatedAt>("UpdatedAt").Flags(kUpdatedAt),
          Col<&T::Name>("Name", "name").Unique(),
          Col<&T::Version>("Version"),
          One<&T::Settings>("Settings", "", "policy_id"),
          One<&T::ManageIntel>("ManageIntel", "intel_management", "policy_id"),
          One<&T::ManageInput>("ManageInput", "input_management", "policy_id"),
          One<&T::ManageYARA>("ManageYARA", "yara_management", "policy_id"),
          One<&T::Axonius>("Axonius", "axonius", "policy_id"),
          One<&T::CrowdStrike>("CrowdStrike", "crowdstrike", "policy_id"),
          One<&T::CrowdStrikeIndicators>("CrowdStrikeIndicators", "crowdstrike_indicators",
                                         "policy_id"),
          One<&T::CrowdStrikeSuricata>("CrowdStrikeSuricata", "crowdstrike_suricata", "policy_id"),
          One<&T::CrowdStrikeYara>("CrowdStrikeYara", "crowdstrike_yara", "policy_id"),
          One<&T::ICANNTLD>("ICANNTLD", "icann_tld", "policy_id"),
          One<&T::Suricata>("Suricata", "suricata", "policy_id"),
          One<&T::TenableSC>("TenableSC", "tenable_sc", "policy_id"),
          One<&T::FireEye>("FireEye", "fireeye", "policy_id"),
          One<&T::OTX>("OTX", "alienvault_otx", "policy_id"),
          One<&T::MandiantThreatIntel>("MandiantThreatIntel", "mandiant_threat_intel", "policy_id"),
          One<&T::SentinelOne>("SentinelOne", "sentinelone", "policy_id"),
          One<&T::TenableIO>("TenableIO", "tenable_io", "policy_id"),
          One<&T::PackageManagement>("PackageManagement", "package_management", "policy_id"),
          One<&T::AWSS3>("AWSS3", "aws_s3", "policy_id").Flags(kOmitSectionInYamlWhenEmpty),
          One<&T::Guru>("Guru", "guru", "policy_id").Flags(kOmitSectionInYamlWhenEmpty),
          One<&T::MSDefender>("MSDefender", "ms_defender", "policy_id"),
          One<&T::STIXTAXII>("STIXTAXII", "stix_taxii", "policy_id")
              .Json("stix_taxii_threat_intel"),
          One<&T::Analyst1Suricata>("Analyst1Suricata", "analyst1_suricata", "policy_id"),
          One<&T::Analyst1Yara>("Analyst1Yara", "analyst1_yara", "policy_id"),
          One<&T::Analyst1Indicator>("Analyst1Indicator", "analyst1_indicator", "policy_id"),
          Join<&T::Sources>("Sources", "sources", "policy_sources", "policy_id", "source_id"),
          Many<&T::Integrations>("Integrations", "", "policy_id"),
          Many<&T::OutputFiles>("OutputFiles", "", "policy_id"),
          One<&T::PushContent>("PushContent", "push_content", "policy_id"),
          One<&T::Zarvex>("Zarvex", "zarvex", "policy_id"),
          Many<&T::Sensors>("Sensors", "sensors", "policy_id"),
      },
      "policies");
  return d;
}

const RecordDesc& PolicySources::Desc() {
  using T = PolicySources;
  static const RecordDesc d = StoredRecord("PolicySources",
                                           {
                                               Col<&T::PolicyID>("PolicyID").PrimaryKey(),
                                               Col<&T::SourceID>("SourceID").PrimaryKey(),
                                           },
                                           "policy_sources");
  return d;
}

const RecordDesc& PolicyName::Desc() {
  using T = PolicyName;
  static const RecordDesc d = StoredRecord("PolicyName",
                                           {
                                               Col<&T::ID>("ID").AutoIncrement(),
                                               Col<&T::Name>("Name", "name"),
                                           },
                                           "policies");
  return d;
}

const RecordDesc& TestWrite::Desc() {
  using T = TestWrite;
  static const RecordDesc d =
      StoredRecord("TestWrite", {
                                    Col<&T::ID>("ID").PrimaryKey(),
                                    Col<&T::CreatedAt>("CreatedAt").Flags(kCreatedAt),
                                    Col<&T::UpdatedAt>("UpdatedAt").Flags(kUpdatedAt),
                                    Col<&T::LastOpened>("LastOpened"),
                                });
  return d;
}

const std::vector<const RecordDesc*>& ConfigTables() {
  static const std::vector<const RecordDesc*> tables = {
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
  return tables;
}

}  // namespace storage
