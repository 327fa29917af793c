/*
 * Checks that a policy or global configuration is refused when a name, URL, file name or path in
 * it holds a control character, and that the refusal names the field. The policy cases start from
 * one clean fixture, change at most one field and compare the error with the expected text. Each
 * case gets its own copy, so no change carries over to the next. The last test covers which
 * document keys count as names or locations.
 */
#include "storage/field_checks.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "storage/config_records.h"

namespace {

using storage::CheckControlCharacters;
using storage::PolicyCFG;

// A policy with a source, a remote configuration file and a sensor, all
// clean.
PolicyCFG CleanPolicy() {
  PolicyCFG p;
  p.Name = "p";
  storage::Source s;
  s.Name = "ET Open";
  // Holds %0A as three printable characters, not a raw line feed, so the clean case also shows
  // that percent-encoding is accepted.
  s.URL = "https://rules.example/et.tar.gz?key=a%0Ab";
  s.Filename = "et.tar.gz";
  // Two entries, so that a case can damage sources[1] and show that the reported index is right.
  p.Sources = {s, s};
  storage::RemoteConfFile f;
  f.Name = "threshold";
  f.URL = "https://c.example/threshold.config";
  p.Suricata.RemoteConfFiles = {f};
  storage::SensorCFG sensor;
  sensor.Name = "s1";
  sensor.IntelPath = "/etc/tessarine/intel/intel.dat";
  p.Sensors = {sensor};
  return p;
}

TEST(CheckControlCharacters, RefusesNamesUrlsFileNamesAndPathsWithControlCharacters) {
  struct Case {
    const char* what;
    std::function<void(PolicyCFG&)> change;
    std::string error;  // empty: accepted
  };
  // The NUL name is built with an explicit length of 3, because a string made from a plain literal
  // would end at the NUL and hold only "a".
  const Case cases[] = {
      {"clean", [](PolicyCFG&) {}, ""},
      {"line feed in a source URL",
       [](PolicyCFG& p) { p.Sources[1].URL = "https://a.example/x\n[ERROR] forged"; },
       "invalid sources[1].url \"https://a.example/x\\x0a[ERROR] forged\": control characters are "
       "not allowed"},
      {"NUL in a source name", [](PolicyCFG& p) { p.Sources[0].Name = std::string("a\0b", 3); },
       "invalid sources[0].name \"a\\x00b\": control characters are not allowed"},
      {"escape in a remote file URL",
       [](PolicyCFG& p) { p.Suricata.RemoteConfFiles[0].URL = "https://c.example/\x1b[2J"; },
       "invalid suricata.remote_conf_files[0].url \"https://c.example/\\x1b[2J\""},
      {"tab in a file-name field",
       [](PolicyCFG& p) { p.PackageManagement.BundleName = "b\t.bundle"; },
       "invalid package_management.bundle_name"},
      {"delete character in a sensor path",
       [](PolicyCFG& p) { p.Sensors[0].IntelPath = "/etc/x\x7f"; },
       "invalid sensors[0].intel_path \"/etc/x\\x7f\""},
      {"carriage return in a service URL",
       [](PolicyCFG& p) { p.STIXTAXII.TAXIIServerURL = "https://t.example\r"; },
       "invalid stix_taxii.taxii_server_url"},
      // Secrets are not names: any byte may be part of a password.
      {"control character in a password", [](PolicyCFG& p) { p.Sensors[0].Password = "a\tb\n"; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PolicyCFG p = CleanPolicy();
    c.change(p);
    auto checked = CheckControlCharacters(p);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not reached
      // for an accepted policy.
      EXPECT_TRUE(checked.has_value()) << checked.error().What();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().Kind(), tu::ErrorKind::InvalidInput);
    // A substring search, so a case may give just the start of the message.
    EXPECT_NE(checked.error().What().find(c.error), std::string::npos) << checked.error().What();
  }
}

TEST(CheckControlCharacters, CoversTheGlobalRemoteFiles) {
  storage::GlobalConfig g;
  storage::RemoteGlobalFiles f;
  f.Name = "classification\n";
  g.RemoteConfFiles = {f};
  auto checked = CheckControlCharacters(g);
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().What().find("invalid remote_global_conf_files[0].name"),
            std::string::npos)
      << checked.error().What();
}

// "profile" and "username" end in the letters of "file" and "name" but do not match, nor does
// "do_notice_file_url_x", where both words stand before the end.
TEST(IsNameOrLocationKey, WholeWordsOnly) {
  for (const char* key : {"name", "url", "filename", "hosts_filename", "bundle_name",
                          "taxii_server_url", "manifest_file", "intel_path", "database_directory"})
    EXPECT_TRUE(storage::IsNameOrLocationKey(key)) << key;
  for (const char* key : {"username", "password", "auth_token", "do_notice_file_url_x", "profile"})
    EXPECT_FALSE(storage::IsNameOrLocationKey(key)) << key;
}

}  // namespace
