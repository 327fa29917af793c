/*
 * Holds two complete YAML documents as compile-time text and hands out views of them; nothing is
 * parsed, built or allocated here. The policy text is laid out as YamlStyle::kStore writes it, two
 * spaces a level with list dashes in the column of their key, while the global text uses four
 * spaces with the dashes indented too. The texts carry values that a newly built struct does not:
 * ProcessFeeds starts as false in GlobalConfig and process_feeds is true here. The compiler checks
 * neither keys nor values, so a mistake shows at the earliest when the text is read.
 */
#include "storage/default_documents.h"

namespace storage {

namespace {

// The host names of the vendor services are those of storage/builtin_values.h.
constexpr std::string_view kPolicy = R"yaml(intel_management:
  intel_file_cleanup: true
  max_intel_file_age: 24
  disable_filename: disable.intel
input_management:
  default_input: true
yara_management:
  yara_file_cleanup: true
  max_yara_file_age: 24
axonius:
  cve_enabled: false
  cve_filename: cve_data.tsv
  hosts_enabled: false
  hosts_filename: hosts_data.tsv
  interval_hours: 0
  url: demo.axonius.com
  api_key: ""
  api_secret: ""
  request_limit: 1000
  debug: false
crowdstrike:
  id: ""
  secret: ""
  member_cid: ""
  cloud: us-1
  host_override: ""
  base_path_override: ""
  debug: false
  interval_hours: 0
  hosts_enabled: false
  hosts_filename: hosts_data.tsv
  hosts_entity_type: ""
  cve_enabled: false
  cve_filename: cve_data.tsv
  cve_request_limit: 5000
  cve_status: open,reopen,expired
  cve_severity: ""
crowdstrike_indicators:
  id: ""
  secret: ""
  member_cid: ""
  cloud: us-1
  host_override: ""
  base_path_override: ""
  debug: false
  enabled: false
  interval_hours: 1
  request_limit: 50000
  enable_do_notice: true
  malicious_confidence: high
  last_updated_days: 30
  hash_last_updated_days: 3
  indicator_type_ip_address: true
  indicator_type_ip_address_block: true
  indicator_type_url: true
  indicator_type_https_url: false
  indicator_type_email_address: true
  indicator_type_domain: true
  indicator_type_x509_subject: true
  indicator_type_username: true
  indicator_type_hash_md5: true
  indicator_type_hash_sha256: true
  indicator_type_file_name: true
  targets: ""
  threat_types: ""
crowdstrike_suricata:
  id: ""
  secret: ""
  member_cid: ""
  cloud: us-1
  host_override: ""
  base_path_override: ""
  debug: false
  enabled: false
  interval_hours: 1
crowdstrike_yara:
  id: ""
  secret: ""
  member_cid: ""
  cloud: us-1
  host_override: ""
  base_path_override: ""
  debug: false
  enabled: false
  interval_hours: 1
icann_tld:
  enabled: true
  interval_hours: 24
  url: https://publicsuffix.org/list/effective_tld_names.dat
suricata:
  suricata_file_cleanup: true
  max_suricata_file_age: 48
  tessarine_recommended_disable: true
  tessarine_recommended_enable: true
  tessarine_recommended_modify: true
  write_disabled_rules: false
  ip_extraction: false
  ip_do_notice: false
  ja3_extraction: false
  ja3_do_notice: false
  resolve_bit_dependencies: false
  modify_bit_dependencies: false
  test_ruleset: true
  fail_on_ruleset_error: false
  quarantine_failing_rules: false
  remote_conf_files: []
tenable_sc:
  enabled: false
  interval_hours: 24
  filename: cve_data.tsv
  access_key: ""
  secret_key: ""
  severity: 4,3,2,1
  plugin_type: Active,Passive,Event
  address: ""
  port: 443
  request_limit: 50000
  test_limit: 0
  ignore_tls: false
fireeye:
  enabled: false
  interval_hours: 0
  url: api.isightpartners.com
  public_key: ""
  private_key: ""
  encrypted_private_key: ""
  download_history: 90
  max_history: 90
  use_history: 90
  accept_version: "2.6"
  debug: false
  indicator_type_sender_address: true
  do_notice_sender_address: true
  indicator_type_source_domain: true
  do_notice_source_domain: true
  indicator_type_source_ip: true
  do_notice_source_ip: true
  indicator_type_filename: true
  do_notice_filename: true
  indicator_type_md5: true
  do_notice_md5: true
  indicator_type_sha1: false
  do_notice_sha1: true
  indicator_type_sha256: false
  do_notice_sha256: false
  indicator_type_fuzzy_hash: false
  donoticefuzzyhash: true
  indicator_type_user_agent: true
  do_notice_user_agent: true
  indicator_type_cidr: true
  do_notice_cidr: true
  indicator_type_domain: true
  do_notice_domain: true
  indicator_type_ip: true
  do_notice_ip: true
  indicator_type_url: true
  do_notice_url: true
alienvault_otx:
  enabled: false
  interval_hours: 0
  url: https://otx.alienvault.com
  api_key: ""
  encrypted_api_key: ""
  debug: false
  request_limit: 10000
  download_history: 90
  max_history: 90
  use_history: 90
  indicator_type_url: true
  do_notice_url: false
  indicator_type_hostname: true
  do_notice_hostname: false
  indicator_type_domain: true
  do_notice_domain: false
  indicator_type_ipv4: true
  do_notice_ipv4: false
  indicator_type_md5: true
  do_notice_md5: false
  indicator_type_sha1: false
  do_notice_sha1: false
  indicator_type_sha256: false
  do_notice_sha256: false
  indicator_type_imphash: false
  do_notice_imphash: false
  indicator_type_sslcert: true
  do_notice_sslcert: false
  indicator_type_email: false
  do_notice_email: false
mandiant_threat_intel:
  enabled: false
  use_threat_score: true
  interval_hours: 0
  url: https://api.intelligence.mandiant.com
  key_id: ""
  key_secret: ""
  encrypted_key_secret: ""
  download_history: 89
  max_history: 90
  use_history: 30
  debug: false
  min_threat_score_use: 40
  min_threat_score_download: 20
  min_threat_score_doNotice: 60
  min_confidence_score_use: 80
  min_confidence_score_download: 60
  min_confidence_score_doNotice: 100
  exclude_os_indicators: true
  request_limit: 1000
  indicator_type_url: true
  do_notice_url: false
  indicator_type_fqdn: true
  do_notice_fqdn: false
  indicator_type_ipv4: true
  do_notice_ipv4: false
  indicator_type_md5: true
  do_notice_md5: false
  indicator_type_sha1: false
  do_notice_sha1: false
  indicator_type_sha256: false
  do_notice_sha256: false
sentinelone:
  hosts_enabled: false
  hosts_filename: hosts_data.tsv
  cve_enabled: false
  cve_filename: cve_data.tsv
  interval_hours: 2
  url: ""
  api_key: ""
  encrypted_api_key: ""
  request_limit: 1000
  debug: false
tenable_io:
  enabled: false
  interval_hours: 24
  filename: cve_data.tsv
  access_key: ""
  secret_key: ""
  severity: critical,high,medium,low
  plugin_type: ""
  include_unlicensed: false
  cidr_range: ""
  since_in_days: 30
  state: open,reopened,fixed
  ignore_tls: false
  debug: false
package_management:
  enabled: false
  offline_mode: false
  manifest_file: bundle.manifest
  bundle_name: tessarine.bundle
  signed: false
ms_defender:
  hosts_enabled: false
  hosts_filename: hosts_data.tsv
  cve_enabled: false
  cve_filename: cve_data.tsv
  interval_hours: 2
  client_id: ""
  client_secret: ""
  tenant_id: ""
  severity: ""
  request_limit: 10000
  debug: false
  ignore_tls: false
stix_taxii:
  enabled: false
  taxii_server_url: ""
  username: ""
  encrypted_password: ""
  access_token: ""
  collection_name: ""
  interval_hours: 24
  request_limit: 10000
  since_in_days: 7
  min_confidence_score_doNotice: 90
  debug: false
  ignore_tls: false
  indicator_type_ip_address: true
  indicator_type_url: true
  indicator_type_email_address: true
  indicator_type_domain: true
  indicator_type_filename: true
  indicator_type_file_hash: true
  indicator_type_username: true
  enable_do_notice: true
analyst1_suricata:
  client_id: ""
  client_secret: ""
  encrypted_client_secret: ""
  url: ""
  enabled: false
  suricata_sensor_id: 0
  debug: false
  ignore_tls: false
  request_limit: 1000
  interval_hours: 1
analyst1_yara:
  client_id: ""
  client_secret: ""
  encrypted_client_secret: ""
  url: ""
  enabled: false
  yara_sensor_id: 0
  debug: false
  ignore_tls: false
  request_limit: 1000
  interval_hours: 1
analyst1_indicator:
  client_id: ""
  client_secret: ""
  encrypted_client_secret: ""
  url: ""
  interval_hours: 1
  enabled: false
  intel_sensor_id: 0
  debug: false
  ignore_tls: false
  request_limit: 1000
  do_notice_ipv4: false
  do_notice_ipv6: false
  do_notice_file: false
  do_notice_email: false
  do_notice_domain: false
  do_notice_httpRequest: false
  do_notice_url: false
sources:
- name: ET/Open
  filename: ""
  url: https://rules.emergingthreats.net/open/suricata-6.0/emerging.rules.tar.gz
  source_type: suricata
  global_cache: false
  auth_type: ""
  auth_token: ""
  auth_token_header: Authorization
  username: ""
  encrypted_pass: ""
  ignore_tls: false
- name: Tessarine
  filename: ""
  url: https://rules.tessarine.com/rules/tessarine.rules
  source_type: suricata
  global_cache: true
  auth_type: ""
  auth_token: ""
  auth_token_header: Authorization
  username: ""
  encrypted_pass: ""
  ignore_tls: false
push_content:
  intel: false
  suricata: false
  suricata_configs: false
  input: false
  package_bundle: false
  yara_source: false
zarvex:
  ip: ""
  username: ""
  password: ""
  encrypted_pass: ""
  ignore_tls: false
  sensor_policy: ""
  suricata_policy: ""
  intel_policy: ""
  yara_source_namespace: ""
sensors: []
)yaml";

// List items follow the four-space layout: the dash stands at column 4 and the second key of the
// same item at column 6, as in word_colors, where color lines up with word. Moving color by a
// single space would stop the item from being one mapping. The line remote_global_conf_files: []
// has an effect of its own: the list reader in storage/document.cpp clears the record's list as
// soon as it meets the key, so reading this text over a filled record drops its remote files,
// while leaving the key out would keep them.
constexpr std::string_view kGlobal = R"yaml(verbose: false
exp_features: false
webserver:
    enable: true
    tls: true
    tls_cert: /etc/tessarine-update/global/cert.crt
    tls_key: /etc/tessarine-update/global/cert.key
    port: 8443
process_feeds: true
interval_minutes: 60
geoip:
    enabled: false
    interval_hours: 168
    account_id: 0
    license_key: ""
    database_directory: /var/tessarine-update/files/all/geoip
remote_global_conf_files: []
parallel_push_limit: 10
shrink_guard: false
auto_update_policies:
    enable: true
    filename: db-config.yaml
sensor_timeout_settings:
    transport_dialer_seconds: 5
    tls_handshake_seconds: 10
    idle_conn_seconds: 90
    expect_continue_seconds: 1
    http_seconds: 60
    upload_wait_seconds: 60
download_timeout_settings:
    transport_dialer_seconds: 5
    tls_handshake_seconds: 10
    idle_conn_seconds: 90
    expect_continue_seconds: 1
    http_seconds: 60
logging:
    color_terminal_enable: true
    color_file_enable: false
    max_log_size_MB: 7
    max_log_backups: 5
    max_log_age_days: 7
    compress_log_backups: true
word_colors:
    - word: info
      color: Bright Green
    - word: error
      color: Bright Red
    - word: warning
      color: Bright Yellow
    - word: critical
      color: Bright Red
    - word: debug
      color: Bright Blue
    - word: verbose
      color: Bright Magenta
    - word: fatal
      color: Bright Magenta
    - word: notice
      color: Bright Yellow
    - word: start
      color: Bright Green
    - word: finished
      color: Bright Green
    - word: cache
      color: Yellow
    - word: auto-updating policies
      color: Bright Green
)yaml";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers may keep it
// without copying. The text has no top-level name key, so the policy's name has to come from
// elsewhere. It also has no section for AWSS3 or Guru, which are left out of YAML when empty. The
// reader in storage/document.cpp touches just the members whose keys it meets, so loading this
// text over a filled PolicyCFG would leave those two sections and the name as they were; full
// defaults need a newly built record.
std::string_view DefaultPolicyDocument() {
  // The raw literal starts right after its opening parenthesis, so the first character is the i of
  // intel_management and not a line feed; the last is the line feed after sensors: []. Inside it
  // quotes and backslashes stand for themselves, and the one sequence the text must not contain is
  // the closing delimiter. Quoting follows the rule of YamlScalar: accept_version is written as
  // "2.6" because digits with one dot look like a number, while severity: 4,3,2,1 stays plain
  // because a comma cannot be part of one.
  return kPolicy;
}
// Gives the text for the single GlobalConfig row, with the same lifetime as the policy document.
// The two time-out sections differ by one key: upload_wait_seconds stands in
// sensor_timeout_settings alone, since DownloadTimeoutSettings has no member for it. The reader
// skips unknown keys without an error, so a misspelled key here would go unnoticed and leave its
// member at the value it had before reading.
std::string_view DefaultGlobalDocument() {
  // Lists are replaced as a whole when read, not merged item by item. The twelve word_colors
  // entries therefore become the record's complete list, and a colour added earlier for another
  // word is gone after this text is read over the same record. Single values such as
  // interval_minutes: 60 replace just their own member.
  return kGlobal;
}

}  // namespace storage
