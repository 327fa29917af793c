// Appliance sensors against a local HTTPS stand-in of their API: the upload
// (path, query, multipart form, credentials, agent), the answers 200, 202
// with status polls, errors, and a slow answer.
#include "pushContent/applianceSensor/appliance_sensor.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encryption/encryption.h"
#include "helpers/download.h"
#include "helpers/paths.h"
#include "support/appliance_stand_in.h"
#include "support/capture_log.h"
#include "support/http_server.h"
#include "support/private_root.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using pushContent::PushSettings;
using pushContent::Sensor;
using tutest::ApplianceStandIn;

namespace {

// Each test gets its own private root and server, so a test may stop the server without harming
// the others. The server's answers, uploads and poll counts are looked up by user name, and Cfg()
// uses the sensor's name as that user; this keeps several sensors within one test apart.
class ApplianceSensorTest : public ::testing::Test {
 protected:
  void SetUp() override { api_.Start(); }

  // The password is derived from the name, so credentials mixed up between two sensors would show
  // in the recorded upload.
  storage::SensorCFG Cfg(const std::string& name) const {
    storage::SensorCFG cfg;
    cfg.Name = name;
    cfg.Type = "physical";
    cfg.IP = api_.Host();
    cfg.Username = name;
    cfg.Password = "pw-" + name;
    cfg.IgnoreTLS = true;
    return cfg;
  }

  // Waits are cut to milliseconds so that retries and polls cost almost no time. Two retries mean
  // at most three attempts for a request; tests override single fields on the returned copy.
  PushSettings Fast() const {
    PushSettings s;
    s.upload_wait_seconds = 10;
    s.poll_interval = std::chrono::milliseconds(1);
    s.http_retries = 2;
    s.retry_wait_min = std::chrono::milliseconds(1);
    s.retry_wait_max = std::chrono::milliseconds(2);
    return s;
  }

  // The last part of the returned path matters: it becomes the file name in the form, and for
  // input and Suricata configuration files also the end of the URL path.
  std::string File(const std::string& name, const std::string& content) {
    tutest::WriteFile(root_ / "out" / name, content);
    return (root_ / "out" / name).string();
  }

  tutest::PrivateRoot root_;
  ApplianceStandIn api_;
};

TEST_F(ApplianceSensorTest, EachOperationUploadsToItsPathWithItsFormAndCredentials) {
  struct Case {
    const char* name;
    std::string file;
    std::function<tu::Status(Sensor&, const std::string&)> push;
    std::string path;
    std::multimap<std::string, std::string> query;
    std::string field;
  };
  // PushSuricata appears twice because the file name picks the path: suricata.rules goes to the
  // rule set, another name such as threshold.config goes to the upload path with its name
  // appended.
  const Case cases[] = {
      {"intel",
       "intel.dat",
       [](Sensor& s, const std::string& p) { return s.PushIntel(p); },
       "/api/bro/intel",
       {{"dry-run", "false"}},
       "file"},
      {"input",
       "nets.tsv",
       [](Sensor& s, const std::string& p) { return s.PushInput(p); },
       "/api/bro/input/nets.tsv",
       {},
       "file"},
      {"bundle",
       "tessarine.bundle",
       [](Sensor& s, const std::string& p) { return s.PushPackage(p); },
       "/api/bro/packages/bundle",
       {{"dry-run", "false"}, {"signed", "true"}},
       "bundle"},
      {"rule set",
       "suricata.rules",
       [](Sensor& s, const std::string& p) { return s.PushSuricata(p); },
       "/api/suricata/ruleset",
       {},
       "file"},
      {"configuration file",
       "threshold.config",
       [](Sensor& s, const std::string& p) { return s.PushSuricata(p); },
       "/api/upload/suricata/threshold.config",
       {},
       "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::SensorCFG cfg = Cfg(c.name);
    // Switched on for every case, although only the bundle's expected query has "signed"; the
    // exact query comparison below thus shows that the flag does not leak into the other uploads.
    cfg.SignedBundle = true;
    // The control bytes and the newline check that the form carries the file byte for byte, and
    // the case name makes each content different.
    const std::string content = std::string("content of ") + c.name + "\n\x01\x02";
    auto sensor = pushContent::NewSensor(cfg, Fast());
    tutest::CaptureLog log;
    ASSERT_TRUE(c.push(*sensor, File(c.file, content)));
    EXPECT_TRUE(log.Contains("Upload " + (root_ / "out" / c.file).string() + " to " + c.name));

    auto uploads = api_.UploadsOf(c.name);
    // Must be fatal, as uploads[0] does not exist in an empty list. Exactly one also rules out a
    // repeated delivery.
    ASSERT_EQ(uploads.size(), 1u);
    const auto& u = uploads[0];
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.password, std::string("pw-") + c.name);
    EXPECT_TRUE(u.content_type.starts_with("multipart/form-data; boundary=")) << u.content_type;
    EXPECT_EQ(u.user_agent, "(Tessarine Inc.; Tessarine-update; Build/1.16.1)");
    ASSERT_EQ(u.parts.size(), 1u);
    EXPECT_EQ(u.parts[0].name, c.field);
    EXPECT_EQ(u.parts[0].filename, c.file);
    EXPECT_EQ(u.parts[0].content, content);
  }
  // YARA goes nowhere on an appliance.
  auto sensor = pushContent::NewSensor(Cfg("yara"), Fast());
  // The push reports success rather than an error, so a caller can push every kind of file to
  // every sensor.
  EXPECT_TRUE(sensor->PushYARA(File("yara_rules.yar", "rule x {condition: true}")));
  EXPECT_TRUE(api_.UploadsOf("yara").empty());
}

TEST_F(ApplianceSensorTest, AnswersDecideTheOutcome) {
  struct Case {
    const char* user;
    ApplianceStandIn::Behaviour answer;
    int64_t upload_wait_seconds;
    bool ok;
    std::string logged;      // a line the push must log ("" for none)
    std::string not_logged;  // a line it must not log
    std::string error;       // the start of the error text
    size_t uploads;
    int polls;
  };
  // The wait limit works as a number of polls, not as clock time: with a limit of 4 and polls 1 ms
  // apart, the push gives up after 4 of the 100 pending answers. A limit of 0 still polls once.
  // Running out of polls is logged but leaves the push successful, whereas an error answer to a
  // poll fails it.
  const Case cases[] = {
      {"ok-empty", {.status = 200}, 10, true, "", "Response Body", "", 1, 0},
      {"ok-body", {.status = 200, .body = "four"}, 10, true, "Response Body:\n four", "", "", 1, 0},
      {"accepted",
       {.status = 202, .polls = 3},
       10,
       true,
       "Sensor status: accepted\ndone",
       "Taking too long",
       "",
       1,
       3},
      {"too-long",
       {.status = 202, .polls = 100},
       4,
       true,
       "Sensor status: too-long - Taking too long to get status",
       "",
       "",
       1,
       4},
      {"no-wait", {.status = 202, .polls = 100}, 0, true, "Taking too long", "", "", 1, 1},
      // 401 is never retried.
      {"denied",
       {.status = 401, .body = "bad login"},
       10,
       false,
       "",
       "",
       "push Intel failed: upload failed, Status code: 401\n bad login",
       1,
       0},
      // 500 is retried (twice here) and then fails.
      {"broken",
       {.status = 500, .body = "oops"},
       10,
       false,
       "",
       "",
       "push Intel failed: upload failed, Status code: 500\n oops",
       3,
       0},
      // A status poll answered with an error fails the push.
      {"poll-fails",
       {.status = 202, .polls = 2, .poll_status = 404, .poll_body = "gone"},
       10,
       false,
       "",
       "",
       "push Intel failed: status poll failed, Status code: 404\n gone",
       1,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    api_.Set(c.user, c.answer);
    // A fresh copy for each case, so the wait limit of one case does not carry over to the next.
    PushSettings settings = Fast();
    settings.upload_wait_seconds = c.upload_wait_seconds;
    auto sensor = pushContent::NewSensor(Cfg(c.user), settings);
    tutest::CaptureLog log;
    auto st = sensor->PushIntel(File("intel.dat", "x"));
    EXPECT_EQ(st.has_value(), c.ok);
    // The second condition keeps error() from being read when a push that should fail has
    // succeeded; the mismatch is already reported by the check above.
    if (!c.ok && !st) {
      // Compared in full, so the answer's body must follow the status code on a line of its own,
      // indented by one space.
      EXPECT_EQ(st.error().What(), c.error);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    if (!c.not_logged.empty()) {
      EXPECT_FALSE(log.Contains(c.not_logged)) << log.Text();
    }
    // Counts attempts, not pushes: the 500 answer gives 3, the first try plus the two retries from
    // Fast(), while 401 stays at 1.
    EXPECT_EQ(api_.UploadsOf(c.user).size(), c.uploads);
    EXPECT_EQ(api_.Polls(c.user), c.polls);
  }
}

// The limit is 1 second: 300 ms is well under it and 2500 ms well over, which leaves room for a
// slow machine on both sides.
TEST_F(ApplianceSensorTest, SlowAnswerWithinTheTimeLimitSucceedsAndBeyondItFails) {
  api_.Set("slow", {.status = 200, .delay = std::chrono::milliseconds(300)});
  api_.Set("stuck", {.status = 200, .delay = std::chrono::milliseconds(2500)});
  PushSettings settings = Fast();
  // Without retries the stuck push ends after a single timeout instead of waiting through further
  // attempts.
  settings.http_retries = 0;
  settings.http_timeouts.http_seconds = 1;

  EXPECT_TRUE(pushContent::NewSensor(Cfg("slow"), settings)->PushIntel(File("intel.dat", "x")));
  auto st = pushContent::NewSensor(Cfg("stuck"), settings)->PushIntel(File("intel.dat", "x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("push Intel failed: file upload failed: PUT"))
      << st.error().What();
}

// The order matters here: everything that needs a listening server comes before Stop(), and the
// two last steps expect failures that need none.
TEST_F(ApplianceSensorTest, BadCredentialsFilesAndHostsFailBeforeOrWithoutDelivery) {
  // Has to come before Encrypt, so that the folder exists when encryption, and later the push that
  // decrypts, run.
  fs::create_directories(tu::GetPaths().VarDir());
  auto encrypted = encryption::Encrypt("from-store");
  ASSERT_TRUE(encrypted);

  storage::SensorCFG stored = Cfg("stored");
  // With the plain password gone, the push can only log in by decoding the hex text and decrypting
  // it; the server must then see the original "from-store".
  stored.Password.clear();
  stored.EncryptedPass = encryption::HexEncode(*encrypted);
  ASSERT_TRUE(pushContent::NewSensor(stored, Fast())->PushIntel(File("intel.dat", "x")));
  ASSERT_EQ(api_.UploadsOf("stored").size(), 1u);
  EXPECT_EQ(api_.UploadsOf("stored")[0].password, "from-store");

  storage::SensorCFG malformed = Cfg("malformed");
  malformed.Password.clear();
  // "z" is no hex digit, so the push fails while preparing the credentials and the server records
  // nothing.
  malformed.EncryptedPass = "zz-not-hex";
  auto st = pushContent::NewSensor(malformed, Fast())->PushIntel(File("intel.dat", "x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("push Intel failed: decoding hex: "))
      << st.error().What();
  EXPECT_TRUE(api_.UploadsOf("malformed").empty());

  storage::SensorCFG no_account = Cfg("noaccount");
  // Cfg() leaves EncryptedPass empty, so clearing Password removes both sources of a password and
  // the push is refused with an error naming the sensor.
  no_account.Password.clear();
  st = pushContent::NewSensor(no_account, Fast())->PushIntel(File("intel.dat", "x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "push Intel failed: missing username or password for sensor: noaccount");
  EXPECT_TRUE(api_.UploadsOf("").empty());

  st = pushContent::NewSensor(Cfg("missing"), Fast())->PushIntel((root_ / "nothing.dat").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("push Intel failed: opening ")) << st.error().What();

  // Certificates are checked unless the sensor says otherwise.
  storage::SensorCFG checked = Cfg("checked");
  // Cfg() turns checking off, so this is the one sensor here that verifies the server's
  // certificate. The handshake fails, hence an upload error without a status code.
  checked.IgnoreTLS = false;
  st = pushContent::NewSensor(checked, Fast())->PushIntel(File("intel.dat", "x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("push Intel failed: file upload failed: "));

  // Nobody listening.
  api_.Stop();
  // Cfg() asks for the host after Stop(), so the address must still be known then. Suricata pushes
  // word their upload error differently from Intel ones, without the "push ... failed" prefix.
  st = pushContent::NewSensor(Cfg("gone"), Fast())->PushSuricata(File("suricata.rules", "x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("updating Suricata file, file upload failed: PUT"))
      << st.error().What();

  // A host name that is no URL host cannot give a client.
  storage::SensorCFG bad = Cfg("bad");
  // The space makes the URL unparsable, so the error arises while the client is built and does not
  // depend on the stopped server.
  bad.IP = "bad host/";
  st = pushContent::NewSensor(bad, Fast())->PushIntel(File("intel.dat", "x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("push Intel failed: getting client: parsing URL"))
      << st.error().What();
}

TEST(SensorBaseURL, BracketsBareIPv6AddressesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"fe80::1", "https://[fe80::1]"},
      {"::1", "https://[::1]"},
      {"[::1]:8443", "https://[::1]:8443"},
      {"10.1.2.3", "https://10.1.2.3"},
      {"127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"sensor.lan", "https://sensor.lan"},
  };
  for (const auto& [ip, url] : cases) EXPECT_EQ(pushContent::SensorBaseURL(ip), url) << ip;
}

}  // namespace
