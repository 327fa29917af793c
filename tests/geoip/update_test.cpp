// The database update against a local stand-in of MaxMind's update service.
#include "geoip/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "helpers/process.h"
#include "support/capture_log.h"
#include "support/maxmind_stand_in.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr long kAccount = 424242;
constexpr char kKey[] = "lic-9b1e77";

using Fault = tutest::MaxmindStandIn::Fault;

class MaxmindUpdate : public ::testing::Test {
 protected:
  MaxmindUpdate() : maxmind_(kAccount, kKey) {
    maxmind_.SetDatabase("GeoLite2-Country", "country database v2");
    maxmind_.SetDatabase("GeoLite2-City", "city database v7");
  }

  // A GeoIP.conf with the account and key of the global settings left to
  // the caller, the stand-in as Host and `extra` lines.
  tu::Status Update(const std::string& extra, int64_t account = kAccount, std::string key = kKey) {
    tutest::WriteFile(conf_, "AccountID 0\nLicenseKey \"\"\nDatabaseDirectory " + dir_.string() +
                                 "\nHost " + maxmind_.Url() + "\n" + extra);
    geoip::MaxmindSettings s;
    s.account_id = account;
    s.license_key = std::move(key);
    s.conf_path = conf_;
    s.debug = true;
    s.retry_wait = std::chrono::milliseconds(10);
    return geoip::Maxmind(s);
  }

  // Names in the database directory other than the databases.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() != ".mmdb") out.push_back(e.path().filename().string());
    return out;
  }

  tutest::MaxmindStandIn maxmind_;
  tutest::TempDir tmp_;
  fs::path conf_ = tmp_ / "GeoIP.conf";
  fs::path dir_ = tmp_ / "files/all/geoip";
};

TEST_F(MaxmindUpdate, WritesEachEditionInOrderThenAsksWithItsChecksum) {
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  auto first = Update("EditionIDs GeoLite2-Country GeoLite2-City\n");
  ASSERT_TRUE(first) << first.error().What();

  EXPECT_EQ(tutest::ReadFile(dir_ / "GeoLite2-Country.mmdb"), "country database v2");
  EXPECT_EQ(tutest::ReadFile(dir_ / "GeoLite2-City.mmdb"), "city database v7");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_ISGID);
  EXPECT_TRUE(Leftovers().empty());  // no lock file, no temporary file
  EXPECT_TRUE(log.Contains("Checking for Maxmind GeoIP Database")) << log.Text();

  auto second = Update("EditionIDs GeoLite2-Country GeoLite2-City\n");
  ASSERT_TRUE(second) << second.error().What();
  const auto requests = maxmind_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string zeros(32, '0');
  EXPECT_EQ(requests[0].edition, "GeoLite2-Country");
  EXPECT_EQ(requests[0].db_md5, zeros);
  EXPECT_EQ(requests[1].edition, "GeoLite2-City");
  EXPECT_EQ(requests[1].db_md5, zeros);
  EXPECT_EQ(requests[2].db_md5, tutest::Md5Hex("country database v2"));
  EXPECT_EQ(requests[3].db_md5, tutest::Md5Hex("city database v7"));

  // The global account and key replaced the file's 0 and "": the stand-in
  // accepted them. The key never reaches the log, not even the -d trace.
  EXPECT_FALSE(log.Contains(kKey)) << log.Text();
}

TEST_F(MaxmindUpdate, ADatabaseNotReceivedWholeNeverReplacesTheCurrentOne) {
  struct Case {
    const char* name;
    Fault fault;
    const char* error;
  };
  const Case cases[] = {
      {"gzip body cut short", Fault::TruncatedGzip, "ended early"},
      {"connection dropped", Fault::DroppedConnection, "GET"},
      {"checksum mismatch", Fault::WrongChecksum, "checksum mismatch"},
  };
  fs::create_directories(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tutest::WriteFile(dir_ / "GeoLite2-City.mmdb", "the current database");
    maxmind_.SetFault(c.fault);
    auto updated = Update("EditionIDs GeoLite2-City\nRetryFor 0\n");
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().What().find(
                  "error retrieving updates: error while getting database for GeoLite2-City: "),
              std::string::npos)
        << updated.error().What();
    EXPECT_NE(updated.error().What().find(c.error), std::string::npos) << updated.error().What();
    EXPECT_EQ(tutest::ReadFile(dir_ / "GeoLite2-City.mmdb"), "the current database");
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(MaxmindUpdate, FailedTransfersAreTriedAgainWithinRetryFor) {
  maxmind_.SetFault(Fault::TruncatedGzip, 2);
  auto updated = Update("EditionIDs GeoLite2-City\nRetryFor 30s\n");
  ASSERT_TRUE(updated) << updated.error().What();
  EXPECT_EQ(maxmind_.Requests().size(), 3u);
  EXPECT_EQ(tutest::ReadFile(dir_ / "GeoLite2-City.mmdb"), "city database v7");
}

TEST_F(MaxmindUpdate, AnswersOfTheServiceEndTheUpdateWithTheirText) {
  struct Case {
    const char* name;
    const char* editions;
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"wrong licence key", "GeoLite2-Country GeoLite2-City", "wrong-key",
       "error while getting database for GeoLite2-Country: unexpected answer 401 Unauthorized: "
       "Invalid account ID or license key"},
      {"unknown edition first", "GeoLite2-Nowhere GeoLite2-City", kKey,
       "error while getting database for GeoLite2-Nowhere: unexpected answer 404 Not Found: "
       "Database edition not found"},
  };
  fs::create_directories(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = maxmind_.Requests().size();
    tutest::WriteFile(dir_ / "GeoLite2-City.mmdb", "the current database");
    auto updated = Update(std::string("EditionIDs ") + c.editions + "\n", kAccount, c.key);
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().What().find(c.error), std::string::npos) << updated.error().What();
    EXPECT_EQ(updated.error().What().find(c.key), std::string::npos);
    // Not retried, and the first failure ends the update.
    EXPECT_EQ(maxmind_.Requests().size(), before + 1);
    EXPECT_EQ(tutest::ReadFile(dir_ / "GeoLite2-City.mmdb"), "the current database");
  }
}

TEST_F(MaxmindUpdate, MissingCredentialsFailBeforeAnythingIsSent) {
  struct Case {
    int64_t account;
    const char* key;
    const char* error;
  };
  const Case cases[] = {
      {0, kKey, "error retrieving updates: missing AccountID: set geoip.account_id"},
      {kAccount, "", "error retrieving updates: missing LicenseKey: set geoip.license_key"},
  };
  for (const Case& c : cases) {
    auto updated = Update("EditionIDs GeoLite2-City\n", c.account, c.key);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().What().starts_with(c.error)) << updated.error().What();
  }
  EXPECT_TRUE(maxmind_.Requests().empty());
}

TEST_F(MaxmindUpdate, PreserveFileTimesTakesLastModified) {
  auto updated = Update("EditionIDs GeoLite2-City\nPreserveFileTimes 1\n");
  ASSERT_TRUE(updated) << updated.error().What();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "GeoLite2-City.mmdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, tutest::MaxmindStandIn::kLastModifiedEpoch);
}

TEST_F(MaxmindUpdate, ALockHeldElsewhereStopsTheUpdate) {
  fs::create_directories(dir_);
  const fs::path lock = tmp_ / "held.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto updated = Update("EditionIDs GeoLite2-City\nLockFile " + lock.string() + "\n");
  ::close(fd);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().What().find("error creating database writer for GeoLite2-City: "),
            std::string::npos)
      << updated.error().What();
  EXPECT_TRUE(maxmind_.Requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "GeoLite2-City.mmdb"));
  EXPECT_TRUE(fs::exists(lock));  // the holder's lock file is left alone
}

// The Proxy of GeoIP.conf carries the requests, with its credentials.
TEST_F(MaxmindUpdate, ProxyOfTheFileCarriesTheRequests) {
  tutest::WriteFile(conf_,
                    "EditionIDs GeoLite2-City\nHost http://updates.example.invalid\n"
                    "Proxy " +
                        maxmind_.Url() +
                        "\nProxyUserPassword squid:pr0xy-pass\n"
                        "DatabaseDirectory " +
                        dir_.string() + "\n");
  geoip::MaxmindSettings s;
  s.account_id = kAccount;
  s.license_key = kKey;
  s.conf_path = conf_;
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  s.debug = true;
  auto updated = geoip::Maxmind(s);
  ASSERT_TRUE(updated) << updated.error().What();
  const auto requests = maxmind_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].through_proxy);
  // base64 of "squid:pr0xy-pass"
  EXPECT_EQ(requests[0].proxy_authorization, "Basic c3F1aWQ6cHIweHktcGFzcw==");
  EXPECT_EQ(tutest::ReadFile(dir_ / "GeoLite2-City.mmdb"), "city database v7");
  EXPECT_FALSE(log.Contains("pr0xy-pass")) << log.Text();
}

// A real MaxMind-format database, served and written, still answers lookups.
TEST_F(MaxmindUpdate, RealDatabaseReadableWithMmdblookup) {
  const fs::path source = fs::path(TU_SOURCE_DIR) /
                          "tests/support/maxmind/node_modules/@ip-location-db/"
                          "geo-whois-asn-country-mmdb/geo-whois-asn-country-ipv4.mmdb";
  if (!fs::exists(source))
    GTEST_SKIP() << "the MaxMind-format test database is missing (tests/support/maxmind): run "
                    "scripts/install-deps.sh";
  if (::access("/usr/bin/mmdblookup", X_OK) != 0)
    GTEST_SKIP() << "mmdblookup (Debian mmdb-bin) is not installed";
  const std::string bytes = tutest::ReadFile(source);
  maxmind_.SetDatabase("GeoLite2-Country", bytes);
  auto updated = Update("EditionIDs GeoLite2-Country\n");
  ASSERT_TRUE(updated) << updated.error().What();
  const fs::path written = dir_ / "GeoLite2-Country.mmdb";
  EXPECT_EQ(tutest::ReadFile(written), bytes);

  auto lookup = [](const fs::path& file) {
    tu::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    auto run = tu::RunProcess(
        {"/usr/bin/mmdblookup", "--file", file.string(), "--ip", "8.8.8.8", "country_code"},
        options);
    EXPECT_TRUE(run) << run.error().What();
    return run ? *run : tu::ProcessResult{};
  };
  const auto from_written = lookup(written);
  EXPECT_EQ(from_written.exit_status, 0) << from_written.error_output;
  EXPECT_NE(from_written.output.find("<utf8_string>"), std::string::npos) << from_written.output;
  EXPECT_EQ(from_written.output, lookup(source).output);
}

}  // namespace
