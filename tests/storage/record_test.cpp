/*
 * Checks the rules that records follow around storage: which fields receive declared defaults,
 * when a sensor type is valid, when a record counts as zero, and how descriptors name columns. For
 * the defaults, FromYaml fills a record and notes in a Presence which keys the document held;
 * ApplyDefaults then needs that same Presence to tell a written false or 0 from a missing key.
 * Without it a zero value is taken as missing.
 */
#include "storage/record.h"

#include <gtest/gtest.h>

#include "storage/config_records.h"
#include "storage/document.h"

namespace {

using storage::Presence;
using storage::SensorCFG;

// The insertion rule fills a declared default only where the document left
// the key out: an explicit false or 0 an operator wrote stays.
TEST(InsertionRule, DefaultsOnlyForAbsentKeys) {
  SensorCFG sensor;
  Presence present;
  ASSERT_TRUE(storage::FromYaml("name: s1\nintel: false\nsuricata: false\nignore_tls: false\n",
                                sensor, &present));
  storage::ApplyDefaults(sensor, &present);
  EXPECT_FALSE(sensor.Intel);
  EXPECT_FALSE(sensor.Suricata);
  EXPECT_FALSE(sensor.IgnoreTLS);
  EXPECT_TRUE(sensor.Input);            // absent: default true
  EXPECT_TRUE(sensor.Bundle);           // absent: default true
  EXPECT_TRUE(sensor.SuricataConfigs);  // absent: default true
  EXPECT_EQ(sensor.IntelPath, "/etc/tessarine/intel/intel.dat");
}

// Intel and Suricata are still false when the defaults are applied and become true, while the path
// already set is not zero and so survives.
TEST(InsertionRule, WithoutDocumentEveryZeroFieldTakesItsDefault) {
  SensorCFG sensor;
  sensor.Name = "s1";
  sensor.IntelPath = "/custom/intel.dat";
  storage::ApplyDefaults(sensor);
  EXPECT_TRUE(sensor.Intel);
  EXPECT_TRUE(sensor.Suricata);
  EXPECT_FALSE(sensor.IgnoreTLS);  // no declared default
  EXPECT_EQ(sensor.IntelPath, "/custom/intel.dat");
  EXPECT_EQ(sensor.BundlePath, "/etc/tessarine/tessarine.bundle");

  // Embedded sections follow: the first global record's compression is off in
  // memory and stored on.
  storage::GlobalConfig global;
  // Differs from the default of 443, so an overwrite of a port already set would show.
  global.WebServer.Port = 8443;
  storage::ApplyDefaults(global);
  EXPECT_TRUE(global.Logging.Compress);
  EXPECT_EQ(global.Logging.MaxSize, 7);
  EXPECT_EQ(global.WebServer.Port, 8443);
  EXPECT_TRUE(global.WebServer.TLS);
}

// Presence reaches into nested sections: max_log_size_MB was written as 0 and stays 0, while the
// backup count in the same section was left out and becomes 5.
TEST(InsertionRule, ExplicitZeroInsideEmbeddedSectionIsKept) {
  storage::GlobalConfig global;
  Presence present;
  ASSERT_TRUE(storage::FromYaml("logging:\n  compress_log_backups: false\n  max_log_size_MB: 0\n",
                                global, &present));
  storage::ApplyDefaults(global, &present);
  EXPECT_FALSE(global.Logging.Compress);
  EXPECT_EQ(global.Logging.MaxSize, 0);
  EXPECT_EQ(global.Logging.MaxBackups, 5);
  EXPECT_TRUE(global.ProcessFeeds);
}

TEST(InsertionRule, PortZeroTakesTheColumnDefault) {
  storage::GlobalConfig global;
  storage::ApplyDefaults(global);
  EXPECT_EQ(global.WebServer.Port, 443);
  EXPECT_TRUE(global.WebServer.Enable);
  EXPECT_EQ(global.AutoUpdatePolicies.Filename, "db-config.yaml");
  EXPECT_FALSE(global.AutoUpdatePolicies.Enable);
}

TEST(SensorRecord, ValidateInv) {
  const struct {
    const char* type;
    bool valid;
  } cases[] = {{"physical", true},  {"virtual", true},   {"software", true}, {"micro", true},
               {"localhost", true}, {"Physical", false}, {"", false},        {"zarvex", false}};
  for (const auto& c : cases) {
    SensorCFG s;
    s.Name = "s1";
    s.Type = c.type;
    auto [valid, message] = s.ValidateInv();
    EXPECT_EQ(valid, c.valid) << c.type;
    // A message must be there exactly when the type is refused.
    EXPECT_EQ(message.empty(), c.valid) << c.type;
  }
  SensorCFG bad;
  bad.Name = "edge";
  bad.Type = "Physical";
  EXPECT_EQ(bad.ValidateInv().second,
            "invalid sensor type Physical' for: edge, valid options are 'physical', virtual', "
            "'micro', or 'localhost'");
}

TEST(RecordZero, SectionsAndLists) {
  storage::Suricata s;
  EXPECT_TRUE(storage::IsZero(s));
  s.PolicyID = 7;  // header fields do not count
  EXPECT_TRUE(storage::IsZero(s));
  // The item itself is empty; the length of the list alone makes the section non-zero.
  s.RemoteConfFiles.emplace_back();
  EXPECT_FALSE(storage::IsZero(s));

  storage::PushEnabled push;
  push.YARASource = true;
  EXPECT_FALSE(storage::IsZero(push));
}

TEST(RecordDescriptors, ColumnsOfEmbeddedSectionsCarryTheirPrefix) {
  // A column is the section's prefix plus the name of the field in the record: Logging.MaxSize is
  // logging_max_size, although documents spell it max_log_size_MB.
  const storage::RecordDesc& d = storage::GlobalConfig::Desc();
  for (const char* column : {"webserver_tls_cert", "geoip_license_key", "logging_color_log_enable",
                             "auto_update_policies_filename", "logging_max_size"})
    EXPECT_NE(d.Column(column), nullptr) << column;
  EXPECT_EQ(d.Column("remote_conf_files"), nullptr);  // lists are tables of their own
  // Asserted because the next line reads through the pointer.
  ASSERT_NE(d.primary, nullptr);
  EXPECT_EQ(d.primary->name, "id");
  EXPECT_TRUE(d.soft_delete);
}

}  // namespace
