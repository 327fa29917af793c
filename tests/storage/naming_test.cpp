/*
 * Pins the names under which records and fields are stored in the configuration database. One test
 * runs the conversion from a code name to lower-case words joined by underscores over sample
 * names; the other reads the table name from each record descriptor and compares the whole list. A
 * changed result would point the program at tables or columns that an existing database does not
 * have, so treat the expected strings as part of the stored format.
 */
#include "storage/naming.h"

#include <gtest/gtest.h>

#include "storage/config_records.h"

namespace {

// A run of capitals stays one word, but its last capital starts the next word when a lower-case
// letter follows: HTTPSec splits into HTTP and Sec and gives http_sec. That rule alone would cut
// IPdoNotice into I, Pdo and Notice; with IP first rewritten as an initialism the result is
// ipdo_notice. A digit stays with the letters before it, and a capitalised word after it is split
// off, as in JA3Extraction, which gives ja3_extraction.
TEST(StorageNaming, RecordAndFieldNames) {
  const struct {
    const char* name;
    const char* stored;
  } cases[] = {
      // Examples of the naming rule itself.
      {"STIXTAXIIConfiguration", "stixtaxii_configuration"},
      {"Analyst1SuricataConfiguration", "analyst1_suricata_configuration"},
      {"JA3doNotice", "ja3do_notice"},
      {"HTTPSec", "http_sec"},
      {"TLSHandshakeSec", "tls_handshake_sec"},
      {"IntelFileCleanUP", "intel_file_clean_up"},
      // Initialisms are rewritten before splitting: "IP" keeps "do" with it.
      {"IPdoNotice", "ipdo_notice"},
      {"IndicatorTypeIPAddress", "indicator_type_ip_address"},
      {"AccessKeyID", "access_key_id"},
      {"EnabledPresignedURL", "enabled_presigned_url"},
      {"GlobalConfigID", "global_config_id"},
      // Runs of capitals, digits, single letters, existing underscores.
      {"ManageYARA", "manage_yara"},
      {"MSDefenderConfiguration", "ms_defender_configuration"},
      {"YARAFileCleanUp", "yara_file_clean_up"},
      {"JA3Extraction", "ja3_extraction"},
      {"FileName2", "file_name2"},
      {"S3", "s3"},
      {"ID", "id"},
      {"Already_Snake", "already_snake"},
      {"AuthEncPass", "auth_enc_pass"},
      {"UploadWaitSec", "upload_wait_sec"},
      {"TestWrite", "test_write"},
      {"WordColors", "word_colors"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::ToStorageName(c.name), c.stored) << c.name;
}

// The tables of the configuration database, in creation order, as the
// records name them (derived or given).
TEST(StorageNaming, TableSetInOrder) {
  // Names such as icannTLD and Integrations keep their capitals, which the converted samples above
  // do not, so they must be matched exactly as the records give them.
  const std::vector<std::string> expected = {"test_write",
                                             "global_config",
                                             "word_colors",
                                             "manage_input",
                                             "manage_intel",
                                             "sensor_timeout_settings",
                                             "download_timeout_settings",
                                             "network_config",
                                             "remote_global_files",
                                             "global_integration",
                                             "policies",
                                             "policy_sources",
                                             "policy_settings",
                                             "axonius_configuration",
                                             "crowdstrike",
                                             "crowdstrike_indicators",
                                             "crowdstrike_suricata",
                                             "crowdstrike_yara",
                                             "icannTLD",
                                             "suricata",
                                             "remote_conf_file",
                                             "tenablesc_configuration",
                                             "isight_partner",
                                             "packages",
                                             "s3",
                                             "guru",
                                             "push_enabled",
                                             "Integrations",
                                             "output_file",
                                             "sources",
                                             "sensors",
                                             "zarvex",
                                             "alien_vault_otx",
                                             "ms_defender_configuration",
                                             "mandiant_threat_intel",
                                             "sentinel_one_configuration",
                                             "tenableio_configuration",
                                             "stixtaxii_configuration",
                                             "manage_yara",
                                             "analyst1_suricata_configuration",
                                             "analyst1_yara_configuration",
                                             "analyst1_indicator_configuration"};
  std::vector<std::string> actual;
  for (const storage::RecordDesc* d : storage::ConfigTables()) actual.push_back(d->table);
  // Vector equality also fails on a missing, extra or moved table, so a new record needs its entry
  // here at the position where ConfigTables returns it.
  EXPECT_EQ(actual, expected);
}

}  // namespace
