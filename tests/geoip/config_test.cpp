// Reading GeoIP.conf in MaxMind's format.
#include "geoip/config.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(GeoIPConf, ReadsEverySettingWithCommentsAndQuotes) {
  const char* text =
      "# MaxMind settings\n"
      "AccountID 12345   # the account\n"
      "LicenseKey \"abc123\"\n"
      "EditionIDs GeoLite2-Country  GeoLite2-City GeoLite2-ASN\n"
      "\n"
      "DatabaseDirectory /srv/geoip\n"
      "Host http://127.0.0.1:8080\n"
      "Proxy 10.0.0.1:3128\n"
      "ProxyUserPassword user:pass\n"
      "PreserveFileTimes 1\n"
      "LockFile /run/geoip.lock\n"
      "RetryFor 1h30m\n";
  auto c = geoip::ParseConfiguration(text, "/default", "");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->account_id, 12345);
  EXPECT_EQ(c->license_key, "abc123");
  EXPECT_EQ(c->edition_ids,
            (std::vector<std::string>{"GeoLite2-Country", "GeoLite2-City", "GeoLite2-ASN"}));
  EXPECT_EQ(c->database_directory, "/srv/geoip");
  EXPECT_EQ(c->BaseURL(), "http://127.0.0.1:8080");
  EXPECT_EQ(c->proxy, "10.0.0.1:3128");
  EXPECT_EQ(c->proxy_user_password, "user:pass");
  EXPECT_TRUE(c->preserve_file_times);
  EXPECT_EQ(c->lock_file, "/run/geoip.lock");
  EXPECT_EQ(c->retry_for, 90min);
}

TEST(GeoIPConf, DefaultsAndTheDirectoryOverride) {
  struct Case {
    const char* name;
    const char* text;
    const char* override_dir;
    const char* directory;
    const char* lock;
  };
  const Case cases[] = {
      {"nothing set", "AccountID 0\nLicenseKey \"\"\n", "", "/default",
       "/default/.geoipupdate.lock"},
      {"file's directory", "DatabaseDirectory /file\n", "", "/file", "/file/.geoipupdate.lock"},
      {"global setting wins", "DatabaseDirectory /file\n", "/global", "/global",
       "/global/.geoipupdate.lock"},
      {"lock file kept", "LockFile /l.lock\n", "/global", "/global", "/l.lock"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = geoip::ParseConfiguration(k.text, "/default", k.override_dir);
    ASSERT_TRUE(c) << c.error().What();
    EXPECT_EQ(c->database_directory, k.directory);
    EXPECT_EQ(c->lock_file, k.lock);
    EXPECT_EQ(c->license_key, "");
    EXPECT_EQ(c->BaseURL(), "https://updates.maxmind.com");
    EXPECT_EQ(c->retry_for, 5min);
    EXPECT_FALSE(c->preserve_file_times);
  }
}

TEST(GeoIPConf, RefusesBadLinesNamingThem) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"AccountID 1\nLicenceKey abc\n", "line 2: unknown setting LicenceKey"},
      {"AccountID twelve\n", "line 1: AccountID must be a whole number"},
      {"# c\nPreserveFileTimes yes\n", "line 2: PreserveFileTimes must be 0 or 1"},
      {"RetryFor 5 minutes\n", "line 1: invalid duration"},
      {"Host\n", "line 1: Host needs a value"},
  };
  for (const Case& c : cases) {
    auto parsed = geoip::ParseConfiguration(c.text, "/d", "");
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_TRUE(parsed.error().What().starts_with(c.error)) << parsed.error().What();
  }
}

TEST(GeoIPConf, Durations) {
  struct Case {
    const char* text;
    std::chrono::milliseconds value;
  };
  const Case good[] = {{"0", 0ms}, {"5m", 5min}, {"45s", 45s}, {"1h30m", 90min}, {"250ms", 250ms}};
  for (const Case& c : good) {
    auto d = geoip::ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.value) << c.text;
  }
  for (const char* bad : {"", "m", "5", "5d", "-5m", "1.5h"})
    EXPECT_FALSE(geoip::ParseDuration(bad)) << bad;
}

}  // namespace
