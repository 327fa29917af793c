// The descriptors of the records of storage/vendor_records.h.
#include "storage/vendor_records.h"

#include <string>
#include <vector>

#include "storage/builtin_values.h"

namespace storage {

namespace {
// Turns the built-in string constants into owned strings for Default and New. std::string has no
// implicit conversion from string_view, so these constants need this step, while literals such as
// "us-1" are passed directly.
std::string S(std::string_view v) {
  return std::string(v);
}

// The connection fields shared by the four CrowdStrike records.
template <class T>
std::vector<FieldDesc> CrowdStrikeConnection() {
  // T is named nowhere in this body except through TU_FIELD, which relies on an alias or template
  // parameter of exactly that name being in scope. That is why the Desc functions that use the
  // macro directly declare `using T` first. Renaming T here breaks the macro, not just this
  // function.
  std::vector<FieldDesc> f;
  // The document keys of the first two fields are short, "id" and "secret", and differ from the
  // member names ClientID and ClientSecret. A policy document has to use the keys, so renaming a
  // member is harmless to documents but renaming a key is not.
  f.push_back(TU_FIELD(ClientID, "id"));
  // ClientSecret is the one field of this list marked Secret; the client id and member_cid beside
  // it are handled as ordinary values. A credential added here needs the mark itself, since
  // nothing derives it from the name.
  f.push_back(TU_FIELD(ClientSecret, "secret").Secret());
  f.push_back(TU_FIELD(MemberCID, "member_cid"));
  f.push_back(TU_FIELD(Cloud, "cloud").Default("us-1"));
  f.push_back(TU_FIELD(HostOverride, "host_override"));
  f.push_back(TU_FIELD(BasePathOverride, "base_path_override"));
  f.push_back(TU_FIELD(Debug, "debug"));
  return f;
}
}  // namespace

// ---- Vendor configurations -------------------------------------------------------

const RecordDesc& AxoniusConfiguration::Desc() {
  using T = AxoniusConfiguration;
  // A function-local static is built on the first call, and the language makes that initialisation
  // happen once even when several threads arrive together. It also lets another static initialiser
  // call Desc() without depending on the order in which source files are initialised. No table
  // name is passed, so it has to come from the record name: the header gives axonius_configuration
  // for "AxoniusConfiguration". Renaming the string therefore touches the table too.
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
  // The reference points at the static, so callers may keep it for the rest of the run and compare
  // or share it without copying the field list.
  return d;
}

// This record has no single enabled flag; hosts_enabled and cve_enabled switch its two halves
// separately, and neither has a default, so both stay false unless set. The host and CVE file
// names default to the same strings as in the Axonius, SentinelOne and MS Defender records, but
// each literal is separate, so changing one leaves the others as they are.
const RecordDesc& CrowdStrikeConfiguration::Desc() {
  using T = CrowdStrikeConfiguration;
  // Fields takes two lists at a time here, so the inner call joins the connection fields to this
  // record's own and the outer call puts the policy header in front. The resulting order is
  // header, connection, own fields, as the header file describes it. The table is named explicitly
  // because it is plain "crowdstrike", which does not follow from the record name.
  static const RecordDesc d = StoredRecord(
      "CrowdStrikeConfiguration",
      Fields(PolicyHeader<T>(),
             Fields(CrowdStrikeConnection<T>(),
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

// The defaults live in this descriptor and not in the struct, whose members start at zero, false
// or empty. A CrowdStrikeIndicators created directly in C++ thus has RequestLimit 0 and
// EnableDoNotice false, while the descriptor carries 50000 and true. Code that fills such a record
// by hand must not expect the descriptor's values to be there already.
const RecordDesc& CrowdStrikeIndicators::Desc() {
  using T = CrowdStrikeIndicators;
  // Of the indicator-type switches, indicator_type_https_url is the one without a default, so it
  // stays false unless set while its neighbours carry true. The two look-back windows differ as
  // well: 30 days for last_updated_days but 3 for hash_last_updated_days. Targets and threat_types
  // have no default and start empty.
  static const RecordDesc d = StoredRecord(
      "CrowdStrikeIndicators",
      Fields(
          PolicyHeader<T>(),
          Fields(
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
  // The descriptor is returned by value and no static is kept here; each Desc() below stores its
  // own copy for its own record type. The interval uses New(1) where CrowdStrikeIndicators uses
  // Default(1). The two are separate settings, and the header accordingly lists no default for
  // interval_hours in the rule feeds, so they should not be swapped as if they meant the same. A
  // field added here reaches both feeds and needs a member in CrowdStrikeRuleFeedFields or its
  // base.
  return StoredRecord(
      std::move(name),
      Fields(PolicyHeader<T>(),
             Fields(CrowdStrikeConnection<T>(),
                    {
                        TU_FIELD(Enabled, "enabled"),
                        TU_FIELD(IntervalHours, "interval_hours").NonNegative().New(1),
                    })),
      std::move(table));
}
}  // namespace

const RecordDesc& CrowdStrikeSuricata::Desc() {
  // The template argument selects the record type whose members the fields refer to, while the two
  // strings name the record and its table. The compiler does not check that the three belong
  // together, so a copied line with one of them left unchanged still builds.
  static const RecordDesc d =
      CrowdStrikeRuleFeed<CrowdStrikeSuricata>("CrowdStrikeSuricata", "crowdstrike_suricata");
  return d;
}

const RecordDesc& CrowdStrikeYara::Desc() {
  // Same shape as the Suricata feed but a separate static, so the two descriptors are distinct
  // objects with their own table names even though their fields match.
  static const RecordDesc d =
      CrowdStrikeRuleFeed<CrowdStrikeYara>("CrowdStrikeYara", "crowdstrike_yara");
  return d;
}

// This is one of the few records here whose enabled flag defaults to true, so a document that
// leaves the key out gets the feature switched on. It carries no credentials, which is why no
// field is marked Secret.
const RecordDesc& ICANNTLD::Desc() {
  using T = ICANNTLD;
  // The interval has New(24) and no Default, while url has a Default taken from the built-in
  // constant. The table name "icannTLD" is in mixed case and has to keep that spelling, since it
  // names the stored table.
  static const RecordDesc d =
      StoredRecord("ICANNTLD",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(Enabled, "enabled").Default(true),
                              TU_FIELD(IntervalHours, "interval_hours").NonNegative().New(24),
                              TU_FIELD(URL, "url").Default(S(kPublicSuffixURL)),
                          }),
                   "icannTLD");
  return d;
}

const RecordDesc& TenableSCConfiguration::Desc() {
  using T = TenableSCConfiguration;
  // Name is given without a key, which keeps it a stored column that does not appear in documents,
  // as the header notes; adding a key would expose it there. Port defaults to 443, the standard
  // HTTPS port, and unlike the limits and the interval it has no NonNegative. The severity filter
  // is a comma-separated list of numbers here, whereas TenableIOConfiguration uses words for the
  // same key, so the two defaults cannot be exchanged.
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

// The type and notice switches are written out one by one instead of going through the Pair helper
// used further down. Pair gives a notice switch no default and has no way to set a separate JSON
// key, and this record needs both.
const RecordDesc& ISightPartner::Desc() {
  using T = ISightPartner;
  // The two switches of a kind do not always share a default: for SHA1 the type switch has none
  // while the notice switch is true, for SHA256 neither has one, and for the fuzzy hash just the
  // notice switch is true. DoNoticeFuzzyHash also has two spellings, donoticefuzzyhash in YAML and
  // do_notice_fuzzy_hash in JSON, and existing documents depend on both. Public, private and
  // encrypted private key are all marked Secret.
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
              TU_FIELD(EncryptedPrivateKey, "encrypted_private_key").Secret(),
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
  // Both keys come from `kind` and both field names from `field_suffix`. With "IPv4" and "ipv4"
  // the results are IndicatorTypeIPv4 with key indicator_type_ipv4, and DoNoticeIPv4 with key
  // do_notice_ipv4.
  std::string type_key = std::string("indicator_type_") + kind;
  std::string notice_key = std::string("do_notice_") + kind;
  // The member to read and write comes from the template argument and the name from the string,
  // and nothing ties them together. Passing the MD5 member with the "SHA1" suffix would compile
  // and store the value under the wrong name, so every call has to repeat the same kind four
  // times.
  FieldDesc t = Col<I>(std::string("IndicatorType") + field_suffix, type_key);
  // With type_on false the field is left without a default, not given an explicit false; the
  // struct's own false then remains. The modifier's result is assigned back so that the default
  // ends up in the descriptor that is pushed next.
  if (type_on) t = std::move(t).Default(true);
  f.push_back(std::move(t));
  // The notice switch receives no default whatever type_on says. Turning a type on by default thus
  // does not turn on notices for it. It is appended right after its type switch, so the order of
  // the Pair calls fixes the order of the fields.
  f.push_back(Col<N>(std::string("DoNotice") + field_suffix, notice_key));
}
}  // namespace

const RecordDesc& OTXconfig::Desc() {
  using T = OTXconfig;
  // Pair appends to a vector, which cannot be done inside a single braced list, so the descriptor
  // is built in a lambda that is called on the spot. The static still guarantees that this work
  // runs once. The lambda captures nothing, because T is a type alias and the member pointers are
  // compile-time constants.
  static const RecordDesc d = [] {
    // The api key and its encrypted form are separate fields, each with its own key and its own
    // Secret mark. The interval has no default and so stays 0 unless set, in contrast to the
    // request limit of 10000 and the three history lengths of 90.
    std::vector<FieldDesc> f = {
        TU_FIELD(Enabled, "enabled"),
        TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
        TU_FIELD(URL, "url").Default(S(kOTXURL)),
        TU_FIELD(APIKey, "api_key").Secret(),
        TU_FIELD(EncryptedAPIKey, "encrypted_api_key").Secret(),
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
    // The last argument is false for SHA1, SHA256, IMPHASH and Email, so those types have to be
    // switched on in the document; the other kinds are on by default.
    Pair<&T::IndicatorTypeSHA1, &T::DoNoticeSHA1>(f, "SHA1", "sha1", false);
    Pair<&T::IndicatorTypeSHA256, &T::DoNoticeSHA256>(f, "SHA256", "sha256", false);
    Pair<&T::IndicatorTypeIMPHASH, &T::DoNoticeIMPHASH>(f, "IMPHASH", "imphash", false);
    Pair<&T::IndicatorTypeSSLCert, &T::DoNoticeSSLCert>(f, "SSLCert", "sslcert", true);
    Pair<&T::IndicatorTypeEmail, &T::DoNoticeEmail>(f, "Email", "email", false);
    // The list is moved because it is not used again after this point. The table name is passed
    // explicitly, as "alien_vault_otx" cannot be derived from "OTXconfig".
    return StoredRecord("OTXconfig", Fields(PolicyHeader<T>(), std::move(f)), "alien_vault_otx");
  }();
  return d;
}

const RecordDesc& MandiantThreatIntel::Desc() {
  using T = MandiantThreatIntel;
  static const RecordDesc d = [] {
    // Several scores have a document key and a column that differ: min_confidence_score_use is
    // stored as min_score_use, and min_threat_score_doNotice as min_threat_score_dn. Changing the
    // key affects documents, changing Column affects stored data. The default minimums rise from
    // download to use to notice, 20, 40 and 60 for the threat score and 60, 80 and 100 for the
    // confidence score, so a threat score of 50 reaches the first two minimums but not the third.
    // The url field has both a Default and a New, taken from two different constants.
    std::vector<FieldDesc> f = {
        TU_FIELD(Enabled, "enabled"),
        TU_FIELD(UseThreatScore, "use_threat_score").Default(true),
        TU_FIELD(IntervalHours, "interval_hours").NonNegative(),
        TU_FIELD(URL, "url").Default(S(kMandiantHost)).New(S(kMandiantURL)),
        TU_FIELD(KeyID, "key_id"),
        TU_FIELD(KeySecret, "key_secret").Secret(),
        TU_FIELD(EncryptedKeySecret, "encrypted_key_secret").Secret(),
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
    // The same helper as for OTX, with SHA1 and SHA256 again off by default. FQDN takes the place
    // of the hostname and domain kinds, so the key is indicator_type_fqdn.
    Pair<&T::IndicatorTypeURL, &T::DoNoticeURL>(f, "URL", "url", true);
    Pair<&T::IndicatorTypeFQDN, &T::DoNoticeFQDN>(f, "FQDN", "fqdn", true);
    Pair<&T::IndicatorTypeIPv4, &T::DoNoticeIPv4>(f, "IPv4", "ipv4", true);
    Pair<&T::IndicatorTypeMD5, &T::DoNoticeMD5>(f, "MD5", "md5", true);
    Pair<&T::IndicatorTypeSHA1, &T::DoNoticeSHA1>(f, "SHA1", "sha1", false);
    Pair<&T::IndicatorTypeSHA256, &T::DoNoticeSHA256>(f, "SHA256", "sha256", false);
    // Unlike the OTX record, no table name is given; the header's mandiant_threat_intel follows
    // from the record name.
    return StoredRecord("MandiantThreatIntel", Fields(PolicyHeader<T>(), std::move(f)));
  }();
  return d;
}

const RecordDesc& SentinelOneConfiguration::Desc() {
  using T = SentinelOneConfiguration;
  // The interval is set with New(2), while MSDefenderConfiguration sets the same number with
  // Default(2), so an absent value is not described the same way in both. The member ClientDebug
  // uses the key "debug", which keeps documents uniform with records whose member is called Debug.
  // The url has no built-in default and stays empty until configured.
  static const RecordDesc d =
      StoredRecord("SentinelOneConfiguration",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(HostsEnabled, "hosts_enabled"),
                              TU_FIELD(HostsFilename, "hosts_filename").Default("hosts_data.tsv"),
                              TU_FIELD(CVEEnabled, "cve_enabled"),
                              TU_FIELD(CVEFilename, "cve_filename").Default("cve_data.tsv"),
                              TU_FIELD(IntervalHours, "interval_hours").NonNegative().New(2),
                              TU_FIELD(URL, "url"),
                              TU_FIELD(APIKey, "api_key").Secret(),
                              TU_FIELD(EncryptedAPIKey, "encrypted_api_key").Secret(),
                              TU_FIELD(RequestLimit, "request_limit").NonNegative().Default(1000),
                              TU_FIELD(ClientDebug, "debug"),
                          }));
  return d;
}

const RecordDesc& TenableIOConfiguration::Desc() {
  using T = TenableIOConfiguration;
  // The record resembles TenableSCConfiguration, but its filters are its own: plugin_type has no
  // default here, and severity and state are lists of words. since_in_days defaults to 30. The
  // table is named explicitly because "tenableio_configuration" joins words that the record name
  // would split.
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
  // BearerToken has no key, so it is a column that stays out of documents, and it is marked Secret
  // all the same. The client secret has a key and a Secret mark; client_id and tenant_id are
  // ordinary values.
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
  // APIRoot and CollectionId have no key and so stay out of documents; the header describes them
  // as found at run time. The notice score's key is min_confidence_score_doNotice, as in the
  // Mandiant record, but its column is min_score_doNotice instead of min_score_dn. The file name
  // switch uses indicator_type_filename, where CrowdStrikeIndicators writes
  // indicator_type_file_name, so keys cannot be copied between the two sections. A single switch,
  // enable_do_notice, covers notices instead of one per type.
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
  // The sensor id is the one member that differs between the callers, so it arrives as a template
  // argument together with its name and key. It sits between enabled and debug in this list
  // although the structs declare it after the shared fields: the order of the descriptor is set
  // here and not by the struct layout.
  return {
      TU_FIELD(ClientId, "client_id"),
      TU_FIELD(ClientSecret, "client_secret").Secret(),
      TU_FIELD(EncryptedClientSecret, "encrypted_client_secret").Secret(),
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
  // The member pointer, the field name and the key must all name the same sensor id; the compiler
  // checks just that the member exists in T. No table name is passed, so the table follows from
  // the record name.
  static const RecordDesc d =
      StoredRecord("Analyst1SuricataConfiguration",
                   Fields(PolicyHeader<T>(), Analyst1RuleFields<T, &T::SuricataSensorId>(
                                                 "SuricataSensorId", "suricata_sensor_id")));
  return d;
}

const RecordDesc& Analyst1YaraConfiguration::Desc() {
  using T = Analyst1YaraConfiguration;
  // Apart from the sensor id and the record name this matches the Suricata record, so a change to
  // the shared list alters both descriptors.
  static const RecordDesc d = StoredRecord(
      "Analyst1YaraConfiguration",
      Fields(PolicyHeader<T>(),
             Analyst1RuleFields<T, &T::YaraSensorId>("YaraSensorId", "yara_sensor_id")));
  return d;
}

const RecordDesc& Analyst1IndicatorConfiguration::Desc() {
  using T = Analyst1IndicatorConfiguration;
  // The fields are listed in full instead of through Analyst1RuleFields, because the order differs
  // (interval_hours directly follows url) and the notice switches come at the end. A change to the
  // shared list therefore has to be repeated here if it should apply to indicators as well. The
  // notice switches have no default and stay false unless set, and do_notice_httpRequest keeps its
  // mixed-case spelling as a document key.
  static const RecordDesc d =
      StoredRecord("Analyst1IndicatorConfiguration",
                   Fields(PolicyHeader<T>(),
                          {
                              TU_FIELD(ClientId, "client_id"),
                              TU_FIELD(ClientSecret, "client_secret").Secret(),
                              TU_FIELD(EncryptedClientSecret, "encrypted_client_secret").Secret(),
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

}  // namespace storage
