// Micro sensors against a real OpenSSH server on a loopback address: key
// login, the kept known-hosts file, upload and atomic rename, the remote
// reload and unbundle commands, and the failures that must stop a push before
// or while connecting.
//
// Password login needs an account with a known password on this machine;
// the tests create no account and set no password, so they show only that a
// password (clear or decrypted) is offered and a wrong one refused.
#include "pushContent/microSensor/micro_sensor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "encryption/encryption.h"
#include "pushContent/microSensor/ssh_connection.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Points HOME at a folder of the test for its lifetime.
class ScopedHome {
 public:
  // getenv returns a pointer into the environment, which the setenv below may overwrite or free,
  // so the old value is copied into old_ first.
  explicit ScopedHome(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  // Restores exactly what was there before. A HOME that was unset is unset again rather than left
  // as an empty string, because programs treat the two differently.
  ~ScopedHome() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  // Holds no value when HOME was not set at all, which is distinct from holding an empty string.
  std::optional<std::string> old_;
};

// An IPv6 address has colons of its own, so "fe80::1:22" would read as a longer address. Brackets
// keep the port apart, while IPv4 addresses and host names stay bare.
TEST(MicroSensorText, SshAddressBracketsIPv6) {
  struct Case {
    const char* ip;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3:22"},
      {"sensor.example", "sensor.example:22"},
      {"fe80::1", "[fe80::1]:22"},
      {"::1", "[::1]:22"},
  };
  for (const auto& c : cases) EXPECT_EQ(pushContent::SshAddress(c.ip), c.want) << c.ip;
}

// The argument goes between single quotes, where a POSIX shell expands nothing. A single quote
// inside closes the string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
// An empty argument must still give '' or it would vanish from the command line. Newline, NUL and
// DEL are refused rather than quoted.
TEST(MicroSensorText, QuoteForRemoteShell) {
  // The argument is a std::string so that the NUL case keeps all 6 of its bytes. As a plain C
  // string it would end after "/b/a" and pass as an ordinary path.
  struct Case {
    std::string arg;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/etc/tessarine/tessarine.bundle", "'/etc/tessarine/tessarine.bundle'"},
      {"/b/my bundle;rm -rf /", "'/b/my bundle;rm -rf /'"},
      {"/b/it's $(id)", "'/b/it'\\''s $(id)'"},
      {"", "''"},
      {"/b/a\nb", nullptr},
      {std::string("/b/a\0b", 6), nullptr},
      {"/b/\x7f", nullptr},
  };
  for (const auto& c : cases) {
    auto q = pushContent::QuoteForRemoteShell(c.arg);
    if (c.want == nullptr) {
      EXPECT_FALSE(q) << c.arg;
    } else {
      // An ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(q) << c.arg;
      EXPECT_EQ(*q, c.want);
    }
  }
}

// A sensor at a loopback address of the test's own, logged in with the
// default key of a private HOME; the program's root (and so its known-hosts
// file) is a temporary folder.
class MicroSensorTest : public ::testing::Test {
 protected:
  // Only the remote folder itself is made here. Its subfolders are left to each test, because an
  // upload into a missing folder fails and one test relies on that.
  MicroSensorTest()
      : home_(root_ / "home"),
        sshd_(root_ / "sshd", tutest::TestAddress()),
        remote_(root_ / "remote") {
    fs::create_directories(tu::GetPaths().EtcDir());
    fs::create_directories(tu::GetPaths().VarDir());
    fs::create_directories(remote_);
  }

  // Starts the server with the client's default key authorised.
  void StartServer() {
    // The key pair lands under the HOME that home_ has set, where a login with default keys looks
    // for it. It is authorised before the server starts.
    sshd_.Authorize(tutest::MakeKeyPair(root_ / "home/.ssh/id_ed25519"));
    if (!sshd_.Start()) GTEST_SKIP() << sshd_.SkipReason();
  }

  // Describes the test server as a sensor. IntelPath, SuricataPath and BundlePath name the
  // destination file itself, while InputPath and SuricataConfigPath name folders to which the
  // pushed file's name is added. One of those folders ends in a slash and the other does not, so
  // joining has to cope with both. Tests change the returned copy freely.
  storage::SensorCFG Sensor() const {
    storage::SensorCFG cfg;
    cfg.Name = "edge-1";
    cfg.Type = "micro";
    cfg.IP = sshd_.Address();
    cfg.Username = sshd_.User();
    // This value selects key login. Another string in its place, such as "not-the-password"
    // further down, is offered to the server as a password.
    cfg.Password = "ssh-key";
    cfg.IntelPath = (remote_ / "intel/intel.dat").string();
    cfg.InputPath = (remote_ / "input").string() + "/";
    cfg.SuricataPath = (remote_ / "rules/suricata.rules").string();
    cfg.SuricataConfigPath = (remote_ / "suricata").string();  // no trailing "/"
    cfg.BundlePath = (remote_ / "tessarine.bundle").string();
    return cfg;
  }

  // Writes a file to be pushed and returns its path. A second call with the same name replaces the
  // text, which is how a test pushes new content under an unchanged file name. The name matters,
  // because some pushes choose or build the destination from it.
  fs::path Local(const std::string& name, const std::string& text) {
    fs::path p = root_ / "local" / name;
    tutest::WriteFile(p, text);
    return p;
  }

  // Returns the whole file as text, so comparing two results shows an added, removed or altered
  // line.
  std::string KnownHosts() const { return tutest::ReadFile(tu::GetPaths().KnownHostsFile()); }

  // The order of the members matters: root_ comes first because the others take paths beneath it,
  // and it is destroyed last, after the server and the HOME override are gone.
  tutest::PrivateRoot root_;
  ScopedHome home_;
  tutest::SshdServer sshd_;
  fs::path remote_;
  // Starts with the defaults. Tests that look for verbose messages switch them on before building
  // the sensor.
  pushContent::PushSettings settings_;
};

TEST_F(MicroSensorTest, KeyLoginReplacesDestinationAndRecordsHostKeyOnce) {
  StartServer();
  // The destination already holds a file, so the rename at the end of the upload has to replace it
  // and not merely create it.
  tutest::WriteFile(remote_ / "intel/intel.dat", "old intel\n");
  auto intel = Local("intel.dat", "#fields\tindicator\n1.2.3.4\n");
  tutest::CaptureLog log(/*verbose=*/true);
  settings_.verbose = true;
  auto sensor = pushContent::NewMicroSensor(Sensor(), settings_);

  auto st = sensor->PushIntel(intel.string());
  ASSERT_TRUE(st) << st.error().What() << "\n" << sshd_.Log();
  EXPECT_EQ(tutest::ReadFile(remote_ / "intel/intel.dat"), "#fields\tindicator\n1.2.3.4\n");
  // The upload is written to the destination's name plus ".tmp" and then renamed. A leftover would
  // mean that the last step did not happen.
  EXPECT_FALSE(fs::exists(remote_ / "intel/intel.dat.tmp"));
  EXPECT_TRUE(log.Contains("Upload " + intel.string() + " to edge-1 with " + sshd_.User()));
  EXPECT_TRUE(log.Contains("Uploading " + (remote_ / "intel/intel.dat").string() + " to edge-1"));
  EXPECT_TRUE(log.Contains("[VERBOSE] using ssh-key for edge-1"));
  EXPECT_TRUE(log.Contains("SSH host key of sensor edge-1 (" + sshd_.Address() +
                           ") seen for the first time"));
  EXPECT_TRUE(log.Contains("ssh-ed25519 SHA256:"));
  EXPECT_THAT(KnownHosts(), StartsWith(sshd_.Address() + " ssh-ed25519 "));

  // A second contact finds the key: nothing new is recorded or logged. The
  // file now spans many write requests (more than are kept in flight) and
  // ends in a partial one, so every offset must be right.
  const std::string recorded = KnownHosts();
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024 + 777; ++i)
    big += "line " + std::to_string(i) + "\n";
  // A second capture, so that the search for "first time" below covers this contact and not the
  // message of the first.
  tutest::CaptureLog second;
  ASSERT_TRUE(sensor->PushIntel(Local("intel.dat", big).string()));
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 3 MB.
  EXPECT_TRUE(tutest::ReadFile(remote_ / "intel/intel.dat") == big);
  EXPECT_EQ(KnownHosts(), recorded);
  EXPECT_FALSE(second.Contains("first time"));
}

// The first push records the host key. The server then returns at the same address with another
// key, which must end the push before a byte is written.
TEST_F(MicroSensorTest, ChangedHostKeyIsRefusedAndDestinationKept) {
  StartServer();
  fs::create_directories(remote_ / "intel");
  auto sensor = pushContent::NewMicroSensor(Sensor(), settings_);
  ASSERT_TRUE(sensor->PushIntel(Local("intel.dat", "first\n").string()));
  const std::string recorded = KnownHosts();

  // sshd loads its host keys when it starts, so the server has to stop and start again for the new
  // key to be presented.
  sshd_.Stop();
  sshd_.NewHostKey();
  ASSERT_TRUE(sshd_.Start()) << sshd_.SkipReason();
  auto st = sensor->PushIntel(Local("intel.dat", "from an impostor\n").string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(),
              StartsWith("push Intel failed: couldn't establish a connection to the "
                         "remote server: host key of sensor edge-1 (" +
                         sshd_.Address() + ") has changed"));
  // The message has to tell the operator which line to remove and from which file, since the push
  // does not replace a recorded key by itself.
  EXPECT_THAT(st.error().What(), HasSubstr("remove the line for " + sshd_.Address() + " from " +
                                           tu::GetPaths().KnownHostsFile().string()));
  EXPECT_EQ(tutest::ReadFile(remote_ / "intel/intel.dat"), "first\n");
  EXPECT_FALSE(fs::exists(remote_ / "intel/intel.dat.tmp"));
  // The new key must not be recorded either. If it were, the next push would accept it without a
  // word.
  EXPECT_EQ(KnownHosts(), recorded);
}

TEST_F(MicroSensorTest, DestinationsByOperationAndReloadAfterSuricataFiles) {
  StartServer();
  // These folders have to exist beforehand, because a push does not create the folder of its
  // destination.
  for (const char* dir : {"input", "rules", "suricata"}) fs::create_directories(remote_ / dir);
  tutest::CaptureLog log(/*verbose=*/true);
  settings_.verbose = true;
  auto sensor = pushContent::NewMicroSensor(Sensor(), settings_);

  ASSERT_TRUE(sensor->PushInput(Local("hosts_data.tsv", "hosts\n").string()));
  // PushSuricata chooses the destination by file name: suricata.rules goes to SuricataPath,
  // threshold.config into the SuricataConfigPath folder, and an unknown name such as other.rules
  // is an error.
  ASSERT_TRUE(sensor->PushSuricata(Local("suricata.rules", "rules\n").string()));
  ASSERT_TRUE(sensor->PushSuricata(Local("threshold.config", "threshold\n").string()));
  ASSERT_TRUE(sensor->PushYARA(Local("yara_rules.yar", "rule x {}\n").string()));

  EXPECT_EQ(tutest::ReadFile(remote_ / "input/hosts_data.tsv"), "hosts\n");
  EXPECT_EQ(tutest::ReadFile(remote_ / "rules/suricata.rules"), "rules\n");
  EXPECT_EQ(tutest::ReadFile(remote_ / "suricata/threshold.config"), "threshold\n");
  // One reload leaves two lines, one from sudo and one from the killall it runs. The two Suricata
  // pushes therefore give four, and an exact match also proves that the input and YARA pushes
  // reloaded nothing.
  EXPECT_EQ(tutest::ReadFile(sshd_.CallsFile()),
            "sudo [killall] [-SIGUSR2] [Suricata-Main]\nkillall [-SIGUSR2] [Suricata-Main]\n"
            "sudo [killall] [-SIGUSR2] [Suricata-Main]\nkillall [-SIGUSR2] [Suricata-Main]\n");
  EXPECT_TRUE(log.Contains("[VERBOSE] Reloaded rules on edge-1"));
  // Walks the subfolders too, so a temporary file left by one of the four pushes is found wherever
  // it lies.
  for (const auto& e : fs::recursive_directory_iterator(remote_))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  auto bad = sensor->PushSuricata(Local("other.rules", "x\n").string());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), StartsWith("updating Suricata file, "));
}

// After an upload the sensor is asked for the SHA-256 of the file it now holds. A different digest
// or a failing sha256sum fails the push, while a sensor without the tool only leaves the delivery
// unverified.
TEST_F(MicroSensorTest, DeliveredCopyIsReadBackOverTheConnection) {
  StartServer();
  fs::create_directories(remote_ / "intel");
  // SHA-256 of "abc" (FIPS 180-2).
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Has the length of a real digest but differs from that of "abc", so the comparison fails and
  // not the parsing.
  const std::string other(64, '0');
  const std::string dest = (remote_ / "intel/intel.dat").string();
  struct Case {
    const char* name;
    std::string stand_in;  // the sensor's sha256sum script; empty: the real one
    // Whether the push succeeds. This is separate from verified: with no sha256sum on the sensor
    // the push is ok but not verified.
    bool ok;
    bool verified;
    std::string text;  // the delivery's check, or the push's error
  };
  // In the scripts $2 is the path, as the second argument of the command. Exit status 127 is what
  // a shell reports for a command it cannot find, so that script imitates a missing tool, while
  // status 1 with a message imitates a tool that ran and failed.
  const Case cases[] = {
      {"real sha256sum", "", true, true, "sha256 read back from " + dest},
      {"sensor holds other bytes", "echo \"" + other + "  $2\"\n", false, false,
       "push Intel failed: delivery check failed: " + dest + " holds sha256 " + other + ", sent " +
           abc},
      {"no sha256sum on the sensor", "exit 127\n", true, false,
       "not verifiable: the sensor has no sha256sum"},
      {"unreadable copy", "echo \"sha256sum: $2: Permission denied\" >&2; exit 1\n", false, false,
       "push Intel failed: delivery check failed: sha256sum exited with status 1: sha256sum: " +
           dest + ": Permission denied"},
  };
  const fs::path script = sshd_.BinDir() / "sha256sum";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the script of the previous case, so that an empty stand_in reaches the real tool.
    // Removing a file that is not there is no error.
    fs::remove(script);
    if (!c.stand_in.empty()) {
      tutest::WriteFile(script, "#!/bin/sh\n" + c.stand_in);
      // A newly written file has no execute permission, and without it the script could not run as
      // a command.
      fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    // A new sensor for each case, so LastDelivery cannot still hold the result of an earlier one.
    auto sensor = pushContent::NewMicroSensor(Sensor(), settings_);
    auto st = sensor->PushIntel(Local("intel.dat", "abc").string());
    ASSERT_EQ(bool(st), c.ok) << (st ? "" : st.error().What());
    // Checked for the failing cases too: the read-back comes after the rename, so a failed check
    // leaves the new file in place.
    EXPECT_EQ(tutest::ReadFile(dest), "abc");
    if (!c.ok) {
      EXPECT_EQ(st.error().What(), c.text);
      continue;
    }
    EXPECT_EQ(sensor->LastDelivery().sha256, abc);
    EXPECT_EQ(sensor->LastDelivery().verified, c.verified);
    EXPECT_EQ(sensor->LastDelivery().check, c.text);
  }

  // sha256sum marks a line whose path it escaped (a backslash) with a
  // leading backslash; the digest is read all the same.
  fs::remove(script);
  auto cfg = Sensor();
  // The C++ escape stands for a single backslash in the file name, which is enough to make
  // sha256sum mark its output line.
  cfg.IntelPath = (remote_ / "intel/back\\slash.dat").string();
  auto sensor = pushContent::NewMicroSensor(cfg, settings_);
  auto st = sensor->PushIntel(Local("intel.dat", "abc").string());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(sensor->LastDelivery().verified) << sensor->LastDelivery().check;
}

// The rules are already in place when the reload is sent. Its failure, exit status 1 here, is
// therefore written to the log as an error while the push still reports success.
TEST_F(MicroSensorTest, FailedReloadIsOnlyLogged) {
  StartServer();
  fs::create_directories(remote_ / "rules");
  sshd_.FailKillall(true);
  tutest::CaptureLog log;
  auto sensor = pushContent::NewMicroSensor(Sensor(), settings_);
  ASSERT_TRUE(sensor->PushSuricata(Local("suricata.rules", "rules\n").string()));
  EXPECT_EQ(tutest::ReadFile(remote_ / "rules/suricata.rules"), "rules\n");
  EXPECT_TRUE(
      log.Contains("[ERROR] reloading ruleset on edge-1: remote command exited with status 1: "
                   "Suricata-Main: no process found"));
}

// The path holds a quote, a semicolon, backticks, spaces and a variable. With any of them left
// unquoted, the remote shell would split the path, run a command or expand it.
TEST_F(MicroSensorTest, BundleIsInstalledWithItsPathQuoted) {
  StartServer();
  auto cfg = Sensor();
  cfg.BundlePath = (remote_ / "it's a bundle;`id -u` $HOME").string();
  tutest::CaptureLog log;
  auto sensor = pushContent::NewMicroSensor(cfg, settings_);

  ASSERT_TRUE(sensor->PushPackage(Local("tessarine.bundle", "bundle bytes").string()));
  EXPECT_EQ(tutest::ReadFile(cfg.BundlePath), "bundle bytes");
  // The read-back reaches the same awkward path.
  EXPECT_TRUE(sensor->LastDelivery().verified) << sensor->LastDelivery().check;
  // Each argument is recorded in its own brackets, so the path inside a single pair shows that it
  // arrived as one word and unexpanded.
  EXPECT_EQ(tutest::ReadFile(sshd_.CallsFile()),
            "sudo [zkg] [unbundle] [--force] [" + cfg.BundlePath + "]\nzkg [unbundle] [--force] [" +
                cfg.BundlePath + "]\n");
  EXPECT_TRUE(log.Contains("zkg unbundle results: \nunbundled " + cfg.BundlePath));
}

// A path that cannot be quoted for the unbundle command has to be found before the upload, or the
// sensor would be left with a bundle that is never installed.
TEST_F(MicroSensorTest, BundlePathWithControlCharacterIsRefusedBeforeUpload) {
  StartServer();
  auto cfg = Sensor();
  cfg.BundlePath = (remote_ / "b\nsudo reboot").string();
  tutest::CaptureLog log;
  auto st = pushContent::NewMicroSensor(cfg, settings_)->PushPackage(Local("b", "x").string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(),
              StartsWith("push package bundle failed: bundle_path: path holds a control"));
  // The folder was empty when the fixture made it, so this also rules out a temporary file under
  // another name.
  EXPECT_TRUE(fs::is_empty(remote_));
  EXPECT_FALSE(fs::exists(sshd_.CallsFile()));
  EXPECT_FALSE(log.Contains("Uploading"));
}

TEST_F(MicroSensorTest, UploadAndLoginFailures) {
  StartServer();
  // Stays untouched through all the cases, as the loop checks after each one.
  tutest::WriteFile(remote_ / "intel/intel.dat", "kept\n");
  // The upload to the temporary name succeeds here, and then the rename fails because a file
  // cannot replace a folder.
  fs::create_directories(remote_ /
                         "input/hosts_data.tsv/occupied");  // a folder where the file goes

  struct Case {
    const char* what;
    // Runs before the sensor is built. Most cases edit the configuration, while the last one
    // ignores it and swaps the key on disk.
    std::function<void(storage::SensorCFG&)> change;
    std::function<tu::Status(pushContent::Sensor&)> push;
    std::string want;
  } cases[] = {
      {"destination folder missing",
       [&](storage::SensorCFG& c) { c.IntelPath = (remote_ / "nowhere/intel.dat").string(); },
       [&](pushContent::Sensor& s) { return s.PushIntel(Local("intel.dat", "x").string()); },
       "push Intel failed: while copying file: opening remote " +
           (remote_ / "nowhere/intel.dat.tmp").string() + ": no such file or directory"},
      {"destination is a non-empty folder", [](storage::SensorCFG&) {},
       [&](pushContent::Sensor& s) { return s.PushInput(Local("hosts_data.tsv", "x").string()); },
       "push Input failed: while renaming temp file: renaming "},
      {"wrong password", [](storage::SensorCFG& c) { c.Password = "not-the-password"; },
       [&](pushContent::Sensor& s) { return s.PushIntel(Local("intel.dat", "x").string()); },
       "push Intel failed: couldn't establish a connection to the remote server: authentication "
       "as " +
           sshd_.User() + " with password refused"},
      // Last: the default key is replaced by one the server does not know.
      {"key not authorised",
       [&](storage::SensorCFG&) { tutest::MakeKeyPair(root_ / "home/.ssh/id_ed25519"); },
       [&](pushContent::Sensor& s) { return s.PushIntel(Local("intel.dat", "x").string()); },
       "push Intel failed: couldn't establish a connection to the remote server: authentication "
       "as " +
           sshd_.User() + " refused: no default key in " + (root_ / "home/.ssh").string() +
           " was accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = Sensor();
    c.change(cfg);
    auto sensor = pushContent::NewMicroSensor(cfg, settings_);
    auto st = c.push(*sensor);
    ASSERT_FALSE(st);
    // Only the start is compared, because some messages go on with text from the system or the
    // server.
    EXPECT_THAT(st.error().What(), StartsWith(c.want));
    EXPECT_EQ(tutest::ReadFile(remote_ / "intel/intel.dat"), "kept\n");
  }
  // The server's own log proves that the password was really sent, not turned down on the client's
  // side.
  EXPECT_THAT(sshd_.Log(), HasSubstr("Failed password for " + sshd_.User()));
}

// The password is encrypted and hex-encoded as it would stand in the configuration, with the clear
// one left empty. The server's refusal shows that the decrypted text was offered, and the log must
// not contain it even in verbose mode.
TEST_F(MicroSensorTest, DecryptedPasswordIsOfferedForUploadAndCommand) {
  StartServer();
  auto enc = encryption::Encrypt("wrong-but-decrypted");
  ASSERT_TRUE(enc) << enc.error().What();
  auto cfg = Sensor();
  cfg.Password.clear();
  cfg.EncryptedPass = encryption::HexEncode(*enc);
  tutest::CaptureLog log(/*verbose=*/true);
  settings_.verbose = true;
  auto st = pushContent::NewMicroSensor(cfg, settings_)->PushPackage(Local("b", "x").string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("with password refused"));
  EXPECT_TRUE(log.Contains("[VERBOSE] using username & password for edge-1"));
  EXPECT_THAT(sshd_.Log(), HasSubstr("Failed password for " + sshd_.User()));
  EXPECT_FALSE(log.Contains("wrong-but-decrypted"));
}

// The server is never started here, so its address has no listener.
TEST_F(MicroSensorTest, UnreachableSensorAndBadEncryptedPassword) {
  // No server at this address: the connection is refused.
  tutest::CaptureLog log;
  auto sensor = pushContent::NewMicroSensor(Sensor(), settings_);
  auto st = sensor->PushIntel(Local("intel.dat", "x").string());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(),
              StartsWith("push Intel failed: couldn't establish a connection to the "
                         "remote server: connecting to " +
                         sshd_.Address() + ":22: "));
  // No host key was received, so there was nothing to record and the file must not appear.
  EXPECT_FALSE(fs::exists(tu::GetPaths().KnownHostsFile()));

  auto cfg = Sensor();
  cfg.Password.clear();
  // "z" is no hexadecimal digit, so the value already fails at decoding, ahead of any decryption.
  cfg.EncryptedPass = "zz-not-hex";
  // Both types reach the SSH kind through the registry: the password rule
  // fails before any connection, with the micro sensor's own context.
  for (const char* type : {"micro", "software"}) {
    cfg.Type = type;
    auto bad = pushContent::NewSensor(cfg, settings_)->PushIntel(Local("intel.dat", "x").string());
    ASSERT_FALSE(bad) << type;
    EXPECT_THAT(bad.error().What(), StartsWith("push Intel failed: decoding hex: ")) << type;
  }
}

}  // namespace
