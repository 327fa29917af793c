// Local-host sensors: files copied through "<destination>.tmp" and renamed,
// destinations by operation and file name, and zkg run without a shell,
// through sudo unless the program runs as root.
#include "pushContent/localhostSensor/localhost_sensor.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/recording_runner.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using pushContent::Sensor;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

// Sources live under "files" and destinations under "sensor" in one temporary folder, so a copy
// never lands on its own source although both often have the same file name.
class LocalhostSensorTest : public ::testing::Test {
 protected:
  // InputPath and SuricataConfigPath are folders, to which the pushed file's name is added; the
  // other paths name the destination file itself. BundlePath is set only so that a test can show
  // that nothing is written there.
  storage::SensorCFG Cfg() const {
    storage::SensorCFG cfg;
    cfg.Name = "here";
    cfg.Type = "localhost";
    cfg.IntelPath = (dir_ / "sensor/intel/intel.dat").string();
    cfg.InputPath = (dir_ / "sensor/input_files/").string();
    cfg.SuricataPath = (dir_ / "sensor/rules/suricata.rules").string();
    cfg.SuricataConfigPath = (dir_ / "sensor/suricata/").string();
    cfg.BundlePath = (dir_ / "sensor/tessarine.bundle").string();
    return cfg;
  }

  std::string Published(const std::string& name, const std::string& content) {
    WriteFile(dir_ / "files" / name, content);
    return (dir_ / "files" / name).string();
  }

  tutest::TempDir dir_;
};

TEST_F(LocalhostSensorTest, EachFileReachesItsDestinationWhole) {
  struct Case {
    const char* file;
    std::function<tu::Status(Sensor&, const std::string&)> push;
    const char* destination;  // under the sensor folder
  };
  // The Suricata file name decides the destination: suricata.rules goes to SuricataPath, while
  // suricata.yaml and classification.config keep their names in the configuration folder.
  const Case cases[] = {
      {"intel.dat", [](Sensor& s, const std::string& p) { return s.PushIntel(p); },
       "intel/intel.dat"},
      {"nets.tsv", [](Sensor& s, const std::string& p) { return s.PushInput(p); },
       "input_files/nets.tsv"},
      {"suricata.rules", [](Sensor& s, const std::string& p) { return s.PushSuricata(p); },
       "rules/suricata.rules"},
      {"suricata.yaml", [](Sensor& s, const std::string& p) { return s.PushSuricata(p); },
       "suricata/suricata.yaml"},
      {"classification.config", [](Sensor& s, const std::string& p) { return s.PushSuricata(p); },
       "suricata/classification.config"},
  };
  auto sensor = pushContent::NewSensor(Cfg(), {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path dest = dir_ / "sensor" / c.destination;
    // The old text is longer than each new one, so a copy that overwrote the file in place without
    // cutting it would leave a tail behind and fail the comparison.
    WriteFile(dest, "old content that is longer than the new one\n");
    tutest::CaptureLog log;
    ASSERT_TRUE(c.push(*sensor, Published(c.file, std::string("new ") + c.file)));
    EXPECT_EQ(ReadFile(dest), std::string("new ") + c.file);
    // A leftover temporary file would mean that the copy was not finished by a rename.
    EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));
    EXPECT_TRUE(
        log.Contains("Copying " + (dir_ / "files" / c.file).string() + " to " + dest.string()))
        << log.Text();
  }
  // Success without a file: a local sensor ignores YARA rules just as an appliance does.
  EXPECT_TRUE(sensor->PushYARA(Published("yara_rules.yar", "rule x {condition: true}")));
  EXPECT_FALSE(fs::exists(dir_ / "sensor/yara_rules.yar"));
}

TEST_F(LocalhostSensorTest, FailedCopyLeavesTheDestinationAsItWas) {
  auto sensor = pushContent::NewSensor(Cfg(), {});
  const fs::path dest = dir_ / "sensor/intel/intel.dat";
  WriteFile(dest, "previous");

  // The source is gone.
  auto st = sensor->PushIntel((dir_ / "files/missing.dat").string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("copy Intel failed: error while copying file: "))
      << st.error().What();
  // The copy fails before the rename, so the destination has not been touched and no half-written
  // temporary file stays behind.
  EXPECT_EQ(ReadFile(dest), "previous");
  EXPECT_FALSE(fs::exists(dest.string() + ".tmp"));

  // The destination is a folder: the rename is refused.
  storage::SensorCFG cfg = Cfg();
  cfg.SuricataPath = (dir_ / "sensor/rules-dir").string();
  // A regular file cannot be renamed over a folder, so this failure comes after the temporary copy
  // was written. That makes it the case where the push must remove a complete .tmp file; the
  // "keep" file shows that the folder was not cleared to make room.
  fs::create_directories(cfg.SuricataPath);
  WriteFile(fs::path(cfg.SuricataPath) / "keep", "x");
  st = pushContent::NewSensor(cfg, {})->PushSuricata(Published("suricata.rules", "r"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("copy Suricata failed: error renaming file: "))
      << st.error().What();
  EXPECT_EQ(ReadFile(fs::path(cfg.SuricataPath) / "keep"), "x");
  EXPECT_FALSE(fs::exists(cfg.SuricataPath + ".tmp"));
}

// SHA-256 of "abc" and of the empty text (FIPS 180-2 test vectors).
constexpr std::string_view kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// What the read-back finds once the hook below has emptied the delivered file.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(LocalhostSensorTest, DeliveredCopyIsReadBackAndAChangedOneFailsThePush) {
  const storage::SensorCFG cfg = Cfg();
  const std::string intel = Published("intel.dat", "abc");
  bool tamper = false;
  pushContent::LocalTools tools;
  // The hook captures the flag by reference, so setting it later changes the behaviour of a sensor
  // that is already built. The flag is declared before the sensor and therefore outlives it.
  tools.placed = [&](const std::string& destination) {
    if (tamper) WriteFile(destination, "");
  };
  auto sensor = pushContent::NewLocalhostSensor(cfg, {}, tools);

  ASSERT_TRUE(sensor->PushIntel(intel));
  // A copy taken now, so that it still holds the first result for the comparison after the second
  // push.
  const pushContent::Delivery good = sensor->LastDelivery();
  EXPECT_TRUE(good.verified);
  EXPECT_EQ(good.sha256, kAbcSha256);
  EXPECT_EQ(good.check, "sha256 read back from " + cfg.IntelPath);

  // Something changes the file between the rename and the read-back.
  tamper = true;
  // The same source is pushed again, so only the change at the destination can cause the failure.
  // The error names both digests: the one found there and the one sent.
  auto st = sensor->PushIntel(intel);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            fmt::format("copy Intel failed: delivery check failed: {} holds sha256 {}, sent {}",
                        cfg.IntelPath, kEmptySha256, kAbcSha256));
  // The failed push does not replace what the last good one delivered.
  EXPECT_EQ(sensor->LastDelivery().sha256, good.sha256);
}

TEST_F(LocalhostSensorTest, PackageIsUnbundledWithZkgThroughSudoUnlessRoot) {
  struct Case {
    const char* name;
    bool zkg;
    bool root;
    int exit_status;
    std::vector<std::string> argv;  // empty: zkg is not run
    std::string logged;
  };
  const std::string bundle = Published("tessarine.bundle", "bundle");
  // The arguments are compared as a list, so the bundle's path must stay one argument of its own.
  // A failing zkg is only logged and the push still succeeds; without zkg nothing is run.
  const Case cases[] = {
      {"user",
       true,
       false,
       0,
       {"sudo", "zkg", "unbundle", "--force", bundle},
       "zkg unbundle results: installed\n"},
      {"root",
       true,
       true,
       0,
       {"zkg", "unbundle", "--force", bundle},
       "detected root user - not using 'sudo'"},
      {"failing zkg",
       true,
       true,
       1,
       {"zkg", "unbundle", "--force", bundle},
       "unbundling package bundle: exit status 1"},
      {"no zkg", false, false, 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so Runs() holds only that case's commands. It is declared before
    // the sensor because the settings carry a plain pointer to it.
    tutest::RecordingRunner runner({.exit_status = c.exit_status, .output = "installed"});
    pushContent::LocalTools tools;
    // This also reports sudo as unavailable, yet the "user" case expects it in the command:
    // whether sudo is used depends on is_root and not on this lookup.
    tools.available = [&](std::string_view program) { return c.zkg && program == "zkg"; };
    tools.is_root = [&] { return c.root; };
    pushContent::PushSettings settings;
    settings.debug = true;
    settings.runner = &runner;
    auto sensor = pushContent::NewLocalhostSensor(Cfg(), settings, tools);
    tutest::CaptureLog log(/*verbose=*/false, /*debug=*/true);
    // True in all four cases, so a caller learns about a failed or skipped unbundling from the log
    // and not from the status.
    EXPECT_TRUE(sensor->PushPackage(bundle));
    // zkg's work cannot be read back: the bundle is never claimed verified.
    EXPECT_FALSE(sensor->LastDelivery().verified);
    EXPECT_TRUE(sensor->LastDelivery().check.starts_with("not verifiable: ")) << c.name;
    const auto runs = runner.Runs();
    if (c.argv.empty()) {
      EXPECT_TRUE(runs.empty());
      // Debug output is on here, so an empty log shows that a missing zkg is passed over without
      // any message.
      EXPECT_EQ(log.Text(), "");
    } else {
      // Comparing with a list of one command also rules out a second run, such as a retry after
      // exit status 1.
      EXPECT_EQ(runs, std::vector<std::vector<std::string>>{c.argv});
      EXPECT_TRUE(log.Contains("Running ZKG locally"));
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
    // The bundle is installed in place, never copied to bundle_path.
    EXPECT_FALSE(fs::exists(Cfg().BundlePath));
  }
}

TEST(SensorKinds, TypeSelectsTheKindCaseSensitivelyAndUnknownTypesDoNothing) {
  tutest::TempDir dir;
  WriteFile(dir / "intel.dat", "x");
  storage::SensorCFG cfg;
  cfg.Name = "odd one";
  // A real destination is given so that a wrongly chosen local sensor would leave a file to be
  // found.
  cfg.IntelPath = (dir / "dest/intel.dat").string();
  for (const char* type : {"Physical", "", "LOCALHOST", "router"}) {
    SCOPED_TRACE(type);
    cfg.Type = type;
    EXPECT_FALSE(pushContent::IsKnownSensorType(type));
    auto sensor = pushContent::NewSensor(cfg, {});
    tutest::CaptureLog log;
    EXPECT_TRUE(sensor->PushIntel((dir / "intel.dat").string()));
    const std::string text = log.Text();
    EXPECT_NE(text.find("[WARNING] NoopSensor: odd one\n"), std::string::npos) << text;
    // The first and the last position are equal only when the word occurs once.
    EXPECT_EQ(text.find("NoopSensor"), text.rfind("NoopSensor")) << "one warning per push";
    EXPECT_FALSE(fs::exists(cfg.IntelPath));
  }
  for (const char* type : {"physical", "virtual", "localhost"})
    EXPECT_TRUE(pushContent::IsKnownSensorType(type)) << type;
  // Only the type changes from the loop above, which shows that the type alone held the copy back.
  // Nothing in this test creates the "dest" folder, so the push has to make it.
  cfg.Type = "localhost";
  EXPECT_TRUE(pushContent::NewSensor(cfg, {})->PushIntel((dir / "intel.dat").string()));
  EXPECT_EQ(ReadFile(cfg.IntelPath), "x");
}

}  // namespace
