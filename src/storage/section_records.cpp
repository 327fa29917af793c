// The descriptors of the records of storage/section_records.h.
#include "storage/section_records.h"

namespace storage {

// The descriptor is a function-local static: it is built on the first call, once even when threads
// race, and later calls return the same object, so callers can hold the reference. The defaults
// live here and not in the struct, whose members start false, 0 or empty: a plain ManageIntel has
// IntelFileAge 0, while the descriptor carries 24.
const RecordDesc& ManageIntel::Desc() {
  using T = ManageIntel;
  // PolicyHeader<T>() supplies the lines for PolicyID, CreatedAt and UpdatedAt, so the list below
  // starts with the section's own settings.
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

// The age is in hours and may be 0 but not negative. Its default of 24 is set apart from the equal
// one in ManageIntel, so changing one leaves the other as it is.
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

const RecordDesc& RemoteConfFile::Desc() {
  using T = RemoteConfFile;
  // A file has its own ID and links to its policy, because one policy can own several; the other
  // sections use the policy's ID as their key. The unique index covers policy_id and name
  // together: two policies may each have a file of the same name, but one policy may not have it
  // twice.
  static const RecordDesc d = StoredRecord(
      "RemoteConfFile",
      Fields({TU_FIELD(ID).AutoIncrement(), TU_FIELD(PolicyID).Link()}, RemoteFileFields<T>()), "",
      {IndexDesc{"idx_remote_conf_file", {"policy_id", "name"}, true}});
  return d;
}

const RecordDesc& Suricata::Desc() {
  using T = Suricata;
  // Lines without Default keep the struct's false, so a failing ruleset test, itself on by
  // default, neither fails the run nor quarantines rules until asked to. TU_MANY adds no column
  // here: the files are rows of RemoteConfFile found through policy_id, which must stay the column
  // name of that record's PolicyID.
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
                 TU_FIELD(QuarantineFailingRules, "quarantine_failing_rules"),
                 TU_MANY(RemoteConfFiles, "remote_conf_files", "policy_id"),
             }));
  return d;
}

const RecordDesc& Packages::Desc() {
  using T = Packages;
  // The switches have no default and start off, while both file names have one, so a policy can
  // turn the section on without naming them.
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
  // AccessKeyID has different names in documents and in the table, so Column must stay as long as
  // existing rows use access_key_id.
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

// Only Token is marked secret; the username and the IDs are ordinary values.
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

}  // namespace storage
