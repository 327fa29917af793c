// The per-policy configuration records of the outside services (one row per
// policy, primary key the policy's ID, one section of the policy document).
// Each carries an enabled flag (or hosts_enabled/cve_enabled), interval_hours,
// a debug switch and credentials. HTTP client handles are held by the
// integrations themselves and are never stored here.
#pragma once

#include <cstdint>
#include <string>

#include "storage/record.h"

namespace storage {

// axonius (table axonius_configuration).
struct AxoniusConfiguration {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool CVEEnabled = false;
  std::string CVEFilename;  // default "cve_data.tsv"
  bool HostsEnabled = false;
  std::string HostsFilename;  // default "hosts_data.tsv"
  int64_t IntervalHours = 0;
  std::string URL;           // default: the vendor's demonstration server
  std::string APIKey;        // secret
  std::string APISecret;     // secret
  int64_t RequestLimit = 0;  // default 1000
  bool Debug = false;

  static const RecordDesc& Desc();
};

// The connection fields shared by the four CrowdStrike records, in order:
// ClientID (id), ClientSecret (secret), MemberCID, Cloud (default "us-1"),
// HostOverride, BasePathOverride, Debug (after the policy row header).
struct CrowdStrikeConnectionFields {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string ClientID;
  std::string ClientSecret;
  std::string MemberCID;
  std::string Cloud;
  std::string HostOverride;
  std::string BasePathOverride;
  bool Debug = false;
};

// crowdstrike (table crowdstrike).
struct CrowdStrikeConfiguration : CrowdStrikeConnectionFields {
  int64_t IntervalHours = 0;
  bool HostsEnabled = false;
  std::string HostsFilename;   // default "hosts_data.tsv"
  std::string HostEntityType;  // key hosts_entity_type
  bool CVEEnabled = false;
  std::string CVEFilename;      // default "cve_data.tsv"
  int64_t CVERequestLimit = 0;  // default 5000
  std::string CVEStatus;        // default "open,reopen,expired"
  std::string CVESeverity;

  static const RecordDesc& Desc();
};

// crowdstrike_indicators (table crowdstrike_indicators).
struct CrowdStrikeIndicators : CrowdStrikeConnectionFields {
  bool Enabled = false;
  int64_t IntervalHours = 0;                 // default 1
  int64_t RequestLimit = 0;                  // default 50000
  bool EnableDoNotice = false;               // default true
  std::string MaliciousConfidence;           // default "high"
  int64_t LastUpdatedDays = 0;               // default 30
  int64_t HashLastUpdatedDays = 0;           // default 3
  bool IndicatorTypeIPAddress = false;       // default true
  bool IndicatorTypeIPAddressBlock = false;  // default true
  bool IndicatorTypeURL = false;             // default true
  bool IndicatorTypeHTTPSURL = false;
  bool IndicatorTypeEmailAddress = false;  // default true
  bool IndicatorTypeDomain = false;        // default true
  bool IndicatorTypeX509Subject = false;   // default true
  bool IndicatorTypeUsername = false;      // default true
  bool IndicatorTypeHashMD5 = false;       // default true
  bool IndicatorTypeHashSHA256 = false;    // default true
  bool IndicatorTypeFileName = false;      // default true
  std::string Targets;
  std::string ThreatTypes;

  static const RecordDesc& Desc();
};

// The shape of the two CrowdStrike rule feeds below.
struct CrowdStrikeRuleFeedFields : CrowdStrikeConnectionFields {
  bool Enabled = false;
  int64_t IntervalHours = 0;
};

// crowdstrike_suricata (table crowdstrike_suricata).
struct CrowdStrikeSuricata : CrowdStrikeRuleFeedFields {
  static const RecordDesc& Desc();
};

// crowdstrike_yara (table crowdstrike_yara).
struct CrowdStrikeYara : CrowdStrikeRuleFeedFields {
  static const RecordDesc& Desc();
};

// icann_tld (table icannTLD).
struct ICANNTLD {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool Enabled = false;  // default true
  int64_t IntervalHours = 0;
  std::string URL;  // default: the public suffix list's data file

  static const RecordDesc& Desc();
};

// tenable_sc (table tenablesc_configuration).
struct TenableSCConfiguration {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;  // stored, not in documents
  bool Enabled = false;
  bool Debug = false;
  int64_t IntervalHours = 0;   // default 24
  std::string FileName;        // key filename, default "cve_data.tsv"
  std::string AccessKey;       // secret
  std::string SecretKey;       // secret
  std::string FilterSeverity;  // key severity, default "4,3,2,1"
  std::string FilterType;      // key plugin_type, default "Active,Passive,Event"
  std::string Address;
  int64_t Port = 0;          // default 443
  int64_t RequestLimit = 0;  // default 50000
  int64_t TestLimit = 0;
  bool IgnoreTLS = false;

  static const RecordDesc& Desc();
};

// fireeye (table isight_partner).
struct ISightPartner {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool Enabled = false;
  int64_t IntervalHours = 0;
  std::string URL;                  // default: the iSIGHT API host name
  std::string PublicKey;            // secret
  std::string PrivateKey;           // secret
  std::string EncryptedPrivateKey;  // secret; PrivateKey encrypted by `encrypt`
  int64_t DownloadHistory = 0;      // default 90
  int64_t MaxHistory = 0;           // default 90
  int64_t UseHistory = 0;           // default 90
  std::string AcceptVersion;        // default "2.6"
  bool Debug = false;
  bool IndicatorTypeSenderAddress = false;  // default true
  bool DoNoticeSenderAddress = false;       // default true
  bool IndicatorTypeSourceDomain = false;   // default true
  bool DoNoticeSourceDomain = false;        // default true
  bool IndicatorTypeSourceIP = false;       // default true
  bool DoNoticeSourceIP = false;            // default true
  bool IndicatorTypeFilename = false;       // default true
  bool DoNoticeFilename = false;            // default true
  bool IndicatorTypeMD5 = false;            // default true
  bool DoNoticeMD5 = false;                 // default true
  bool IndicatorTypeSHA1 = false;
  bool DoNoticeSHA1 = false;  // default true
  bool IndicatorTypeSHA256 = false;
  bool DoNoticeSHA256 = false;
  bool IndicatorTypeFuzzyHash = false;
  bool DoNoticeFuzzyHash =
      false;  // YAML donoticefuzzyhash, JSON do_notice_fuzzy_hash; default true
  bool IndicatorTypeUserAgent = false;  // default true
  bool DoNoticeUserAgent = false;       // default true
  bool IndicatorTypeCidr = false;       // default true
  bool DoNoticeCidr = false;            // default true
  bool IndicatorTypeDomain = false;     // default true
  bool DoNoticeDomain = false;          // default true
  bool IndicatorTypeIP = false;         // default true
  bool DoNoticeIP = false;              // default true
  bool IndicatorTypeURL = false;        // default true
  bool DoNoticeURL = false;             // default true

  static const RecordDesc& Desc();
};

// alienvault_otx (table alien_vault_otx).
struct OTXconfig {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool Enabled = false;
  int64_t IntervalHours = 0;
  std::string URL;              // default: the OTX service's HTTPS address
  std::string APIKey;           // secret
  std::string EncryptedAPIKey;  // secret; APIKey encrypted by `encrypt`
  bool Debug = false;
  int64_t RequestLimit = 0;       // default 10000
  int64_t DownloadHistory = 0;    // default 90
  int64_t MaxHistory = 0;         // default 90
  int64_t UseHistory = 0;         // default 90
  bool IndicatorTypeURL = false;  // default true
  bool DoNoticeURL = false;
  bool IndicatorTypeHostname = false;  // default true
  bool DoNoticeHostname = false;
  bool IndicatorTypeDomain = false;  // default true
  bool DoNoticeDomain = false;
  bool IndicatorTypeIPv4 = false;  // default true
  bool DoNoticeIPv4 = false;
  bool IndicatorTypeMD5 = false;  // default true
  bool DoNoticeMD5 = false;
  bool IndicatorTypeSHA1 = false;
  bool DoNoticeSHA1 = false;
  bool IndicatorTypeSHA256 = false;
  bool DoNoticeSHA256 = false;
  bool IndicatorTypeIMPHASH = false;
  bool DoNoticeIMPHASH = false;
  bool IndicatorTypeSSLCert = false;  // default true
  bool DoNoticeSSLCert = false;
  bool IndicatorTypeEmail = false;
  bool DoNoticeEmail = false;

  static const RecordDesc& Desc();
};

// mandiant_threat_intel (table mandiant_threat_intel).
struct MandiantThreatIntel {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool Enabled = false;
  bool UseThreatScore = false;  // default true
  int64_t IntervalHours = 0;
  std::string URL;  // default: the service's public API host name
  std::string KeyID;
  std::string KeySecret;           // secret
  std::string EncryptedKeySecret;  // secret; KeySecret encrypted by `encrypt`
  int64_t DownloadHistory = 0;     // default 89
  int64_t MaxHistory = 0;          // default 90
  int64_t UseHistory = 0;          // default 30
  bool Debug = false;
  int64_t TScoreUse = 0;          // min_threat_score_use, default 40
  int64_t TScoreDownload = 0;     // min_threat_score_download, default 20
  int64_t DNtScore = 0;           // min_threat_score_doNotice, default 60
  int64_t MScoreUse = 0;          // min_confidence_score_use, default 80
  int64_t MScoreDownload = 0;     // min_confidence_score_download, default 60
  int64_t DNmScore = 0;           // min_confidence_score_doNotice, default 100
  bool ExcludeOSint = false;      // exclude_os_indicators, default true
  int64_t RequestLimit = 0;       // default 1000
  bool IndicatorTypeURL = false;  // default true
  bool DoNoticeURL = false;
  bool IndicatorTypeFQDN = false;  // default true
  bool DoNoticeFQDN = false;
  bool IndicatorTypeIPv4 = false;  // default true
  bool DoNoticeIPv4 = false;
  bool IndicatorTypeMD5 = false;  // default true
  bool DoNoticeMD5 = false;
  bool IndicatorTypeSHA1 = false;
  bool DoNoticeSHA1 = false;
  bool IndicatorTypeSHA256 = false;
  bool DoNoticeSHA256 = false;

  static const RecordDesc& Desc();
};

// sentinelone (table sentinel_one_configuration).
struct SentinelOneConfiguration {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool HostsEnabled = false;
  std::string HostsFilename;  // default "hosts_data.tsv"
  bool CVEEnabled = false;
  std::string CVEFilename;  // default "cve_data.tsv"
  int64_t IntervalHours = 0;
  std::string URL;
  std::string APIKey;           // secret
  std::string EncryptedAPIKey;  // secret; APIKey encrypted by `encrypt`
  int64_t RequestLimit = 0;     // default 1000
  bool ClientDebug = false;     // key debug

  static const RecordDesc& Desc();
};

// tenable_io (table tenableio_configuration).
struct TenableIOConfiguration {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;  // stored, not in documents
  bool Enabled = false;
  int64_t IntervalHours = 0;   // default 24
  std::string FileName;        // key filename, default "cve_data.tsv"
  std::string AccessKey;       // secret
  std::string SecretKey;       // secret
  std::string FilterSeverity;  // key severity, default "critical,high,medium,low"
  std::string PluginType;
  bool IncludeUnlicensed = false;
  std::string CidrRange;
  int64_t SinceInDays = 0;  // default 30
  std::string State;        // default "open,reopened,fixed"
  bool IgnoreTLS = false;
  bool ClientDebug = false;  // key debug

  static const RecordDesc& Desc();
};

// ms_defender (table ms_defender_configuration).
struct MSDefenderConfiguration {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool HostsEnabled = false;
  std::string HostsFilename;  // default "hosts_data.tsv"
  bool CVEEnabled = false;
  std::string CVEFilename;    // default "cve_data.tsv"
  int64_t IntervalHours = 0;  // default 2
  std::string ClientId;
  std::string ClientSecret;  // secret
  std::string TenantId;
  std::string BearerToken;  // stored column, always empty; not in documents
  std::string Severity;
  int64_t RequestLimit = 0;  // default 10000
  bool Debug = false;
  bool IgnoreTLS = false;

  static const RecordDesc& Desc();
};

// stix_taxii in YAML, stix_taxii_threat_intel in JSON (table
// stixtaxii_configuration).
struct STIXTAXIIConfiguration {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool Enabled = false;
  std::string TAXIIServerURL;
  std::string Username;
  std::string EncryptedPassword;  // secret
  std::string AccessToken;        // secret
  std::string APIRoot;            // found at run time; not in documents
  std::string CollectionName;
  std::string CollectionId;                // found at run time; not in documents
  int64_t IntervalHours = 0;               // default 24
  int64_t RequestLimit = 0;                // default 10000
  int64_t SinceInDays = 0;                 // default 7
  int64_t MinConfidenceScoreDoNotice = 0;  // default 90
  bool ClientDebug = false;                // key debug
  bool IgnoreTLS = false;
  bool IndicatorTypeIPAddress = false;     // default true
  bool IndicatorTypeURL = false;           // default true
  bool IndicatorTypeEmailAddress = false;  // default true
  bool IndicatorTypeDomain = false;        // default true
  bool IndicatorTypeFileName = false;      // default true
  bool IndicatorTypeFileHash = false;      // default true
  bool IndicatorTypeUserName = false;      // default true
  bool DoNotice = false;                   // key enable_do_notice, default true

  static const RecordDesc& Desc();
};

// The fields the Analyst1 rule feeds share besides their sensor id.
struct Analyst1RuleFeedFields {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string ClientId;
  std::string ClientSecret;           // secret
  std::string EncryptedClientSecret;  // secret; ClientSecret encrypted by `encrypt`
  std::string URL;
  bool Enabled = false;
  bool Debug = false;
  bool IgnoreTLS = false;
  int64_t RequestLimit = 0;   // default 1000
  int64_t IntervalHours = 0;  // default 1
};

// analyst1_suricata (table analyst1_suricata_configuration).
struct Analyst1SuricataConfiguration : Analyst1RuleFeedFields {
  int64_t SuricataSensorId = 0;

  static const RecordDesc& Desc();
};

// analyst1_yara (table analyst1_yara_configuration).
struct Analyst1YaraConfiguration : Analyst1RuleFeedFields {
  int64_t YaraSensorId = 0;

  static const RecordDesc& Desc();
};

// analyst1_indicator (table analyst1_indicator_configuration).
struct Analyst1IndicatorConfiguration {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string ClientId;
  std::string ClientSecret;           // secret
  std::string EncryptedClientSecret;  // secret; ClientSecret encrypted by `encrypt`
  std::string URL;
  int64_t IntervalHours = 0;  // default 1
  bool Enabled = false;
  int64_t IntelSensorId = 0;
  bool Debug = false;
  bool IgnoreTLS = false;
  int64_t RequestLimit = 0;  // default 1000
  bool DoNoticeIPv4 = false;
  bool DoNoticeIPv6 = false;
  bool DoNoticeFile = false;
  bool DoNoticeEmail = false;
  bool DoNoticeDomain = false;
  bool DoNoticeHttpRequest = false;
  bool DoNoticeURL = false;

  static const RecordDesc& Desc();
};

}  // namespace storage
