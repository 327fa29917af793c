// The per-policy content sections of a policy: intel, input and YARA
// management, the Suricata settings with their remote configuration files,
// package bundles, and the presigned-link and knowledge-base settings. Each is
// one row per policy (primary key the policy's ID) and one section of the
// policy document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/record.h"
#include "storage/source.h"

namespace storage {

// intel_management (table manage_intel).
struct ManageIntel {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool IntelFileCleanUP = false;  // intel_file_cleanup, default true
  int64_t IntelFileAge = 0;       // max_intel_file_age (hours), default 24
  std::string DisableFilename;    // disable_filename, default "disable.intel"

  static const RecordDesc& Desc();
};

// input_management (table manage_input).
struct ManageInput {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool DefaultInput = false;  // default_input, default true

  static const RecordDesc& Desc();
};

// yara_management (table manage_yara).
struct ManageYARA {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool YARAFileCleanUp = false;  // yara_file_cleanup, default true
  int64_t YARAFileAge = 0;       // max_yara_file_age (hours), default 24

  static const RecordDesc& Desc();
};

// A remote configuration file: where it is downloaded from and how to
// authenticate. The fields RemoteConfFile (per policy) and RemoteGlobalFiles
// (global) share after their row identity.
struct RemoteFile {
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string URL;
  std::string AuthType;
  std::string AuthToken;        // secret
  std::string AuthTokenHeader;  // default "Authorization"
  std::string AuthUsername;     // key "username"
  std::string AuthEncPass;      // key "encrypted_pass", secret
  bool IgnoreTLS = false;
};

// One remote configuration file of a policy's suricata section (table
// remote_conf_file, unique over policy_id and name).
struct RemoteConfFile : RemoteFile {
  uint64_t ID = 0;
  uint64_t PolicyID = 0;

  static const RecordDesc& Desc();
};

// suricata (table suricata).
struct Suricata {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool SuricataFileCleanUP = false;  // default true
  int64_t SuricataFileAge = 0;       // default 48
  bool TessarineDisable = false;     // tessarine_recommended_disable, default true
  bool TessarineEnable = false;      // default true
  bool TessarineModify = false;      // default true
  bool WriteDisabledRules = false;
  bool IPExtraction = false;
  bool IPdoNotice = false;
  bool JA3Extraction = false;
  bool JA3doNotice = false;
  bool ResolveBitDependencies = false;
  bool ModifyBitDependencies = false;
  bool TestRuleset = false;  // default true
  bool FailOnRulesetError = false;
  bool QuarantineFailingRules = false;  // comment out the rules the test refuses, test again
  std::vector<RemoteConfFile> RemoteConfFiles;  // remote_conf_files, linked by policy_id

  static const RecordDesc& Desc();
};

// package_management (table packages).
struct Packages {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool Enabled = false;
  bool OfflineMode = false;
  std::string ManifestFile;  // default "bundle.manifest"
  std::string BundleName;    // default "tessarine.bundle"
  bool Signed = false;

  static const RecordDesc& Desc();
};

// aws_s3 (table s3). Every key is left out of written documents when empty.
struct S3 {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool EnabledPresignedURL = false;
  std::string Region;
  std::string Bucket;
  std::string AccessKeyID;  // key aim_access_key_id, secret
  std::string SecretKey;    // key aim_secret_key, secret

  static const RecordDesc& Desc();
};

// guru (table guru). Every key is left out of written documents when empty.
struct Guru {
  uint64_t PolicyID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool Enabled = false;
  std::string Username;
  std::string Token;  // secret
  std::string IntelID;
  std::string SuricataID;
  std::string YaraID;

  static const RecordDesc& Desc();
};

// The descriptor lines of RemoteFile, after a row's identity and owner link.
template <class T>
std::vector<FieldDesc> RemoteFileFields() {
  return Fields(
      {
          TU_FIELD(CreatedAt).Flags(kCreatedAt),
          TU_FIELD(UpdatedAt).Flags(kUpdatedAt),
          TU_FIELD(Name, "name"),
          TU_FIELD(URL, "url"),
      },
      DownloadAuthFields<T>());
}

}  // namespace storage
