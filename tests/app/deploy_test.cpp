// Deployment of a run's results: policies processed in turn, their states
// stored, new content pushed kind by kind to the listed sensors (at most
// parallel_push_limit at once), failures kept to their sensor, a summary per
// policy, and -f pushing what is already published.
#include "app/deploy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "support/appliance_stand_in.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using storage::OutputKind;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

// An in-memory configuration database with the calls deployment makes.
class FakeDB : public storage::ManagePolicy {
 public:
  // What Get serves. It hands out copies, so nothing that deployment does to a policy shows up
  // here.
  std::vector<storage::PolicyCFG> policies;
  // When set, Get fails with it, after the call has been recorded.
  std::optional<tu::Error> get_error;
  // When set, SaveStates fails with it, after the name has been recorded, so a test can see that
  // storing was tried.
  std::optional<tu::Error> save_error;
  // The names argument of each Get call in order; an entry of nullopt means that all policies were
  // asked for.
  std::vector<std::optional<std::vector<std::string>>> get_calls;
  std::vector<std::string> saved;

  // No names gives the whole list. Otherwise the result follows the order of the names, and a name
  // that matches no policy is passed over without an error.
  tu::Result<std::vector<storage::PolicyCFG>> Get(
      const std::optional<std::vector<std::string>>& names, storage::Notices&) override {
    get_calls.push_back(names);
    if (get_error) return std::unexpected(*get_error);
    if (!names) return policies;
    std::vector<storage::PolicyCFG> out;
    for (const auto& n : *names) {
      for (const auto& p : policies) {
        if (p.Name == n) out.push_back(p);
      }
    }
    return out;
  }
  tu::Status SaveStates(const storage::PolicyCFG& policy) override {
    saved.push_back(policy.Name);
    if (save_error) return std::unexpected(*save_error);
    return {};
  }

  // From here on the calls that can report an error fail with "unused", so a deployment that
  // starts to depend on one of them does not pass unnoticed. New and NewGlobalConfig have no way
  // to fail and return the real defaults.
  tu::Status Add(std::string_view, bool, storage::Notices&) override { return tu::Fail("unused"); }
  tu::Status CleanupSources() override { return tu::Fail("unused"); }
  tu::Result<bool> EnsureGlobal() override { return tu::Fail("unused"); }
  tu::Result<storage::GlobalConfig> GetGlobal() override { return tu::Fail("unused"); }
  tu::Result<storage::NetworkConfig> GetNetwork(storage::Notices&) override {
    return tu::Fail("unused");
  }
  tu::Result<bool> HasEncryptedSecrets() override { return tu::Fail("unused"); }
  tu::Result<storage::ImportResult> Import(std::string_view, std::string_view, std::string_view,
                                           bool, storage::Notices&, storage::ApplyMode) override {
    return tu::Fail("unused");
  }
  tu::Result<bool> Update(std::string_view, std::string_view, std::string_view, storage::Notices&,
                          storage::ApplyMode) override {
    return tu::Fail("unused");
  }
  tu::Status UpdateGlobalConf(std::string_view, std::string_view, storage::Notices&) override {
    return tu::Fail("unused");
  }
  tu::Status UpdateGlobalSetting(std::string_view, storage::Notices&) override {
    return tu::Fail("unused");
  }
  tu::Status Fix(storage::Notices&) override { return tu::Fail("unused"); }
  tu::Result<std::vector<storage::PolicyName>> List() override { return tu::Fail("unused"); }
  tu::Result<std::vector<storage::Source>> ListGlobalCache(std::string_view) override {
    return tu::Fail("unused");
  }
  storage::PolicyCFG New(std::string_view name) override { return storage::NewPolicy(name); }
  storage::GlobalConfig NewGlobalConfig() override { return storage::NewGlobalConfig(); }
  tu::Status Remove(std::string_view) override { return tu::Fail("unused"); }
  tu::Status SaveGlobalStates(const storage::GlobalConfig&) override { return tu::Fail("unused"); }
};

// A policy on top of the defaults with the rule test and the default input files switched off. The
// push switches keep their defaults, which leave pushing off, so a test must turn on each kind it
// wants to see deployed.
storage::PolicyCFG Policy(const std::string& name) {
  storage::PolicyCFG p = storage::NewPolicy(name);
  p.ManageIntel.IntelFileAge = 24;
  p.ManageIntel.DisableFilename = "disable.intel";
  p.ManageYARA.YARAFileAge = 24;
  p.Suricata.SuricataFileAge = 48;
  p.Suricata.TestRuleset = false;
  p.ManageInput.DefaultInput = false;
  // The public suffix lists, on by default, would fetch from the internet.
  p.ICANNTLD.Enabled = false;
  // The same integration is also listed in Integrations with a switch of its own, so both are
  // turned off.
  for (auto& integration : p.Integrations)
    if (integration.Name == "ICANNTLD") integration.Enabled = false;
  return p;
}

// Every per-sensor switch starts on, and a test turns off the one it is about. The type is matched
// exactly: "localhost" copies files, "physical" uploads them, and other spellings such as
// "Physical" end in a warning without a push.
storage::SensorCFG Sensor(const std::string& name, const std::string& type) {
  storage::SensorCFG s;
  s.Name = name;
  s.Type = type;
  s.Suricata = s.SuricataConfigs = s.Intel = s.Input = s.Bundle = true;
  return s;
}

// A local sensor whose destinations lie under `dir`/<name>.
storage::SensorCFG Local(const std::string& name, const fs::path& dir) {
  storage::SensorCFG s = Sensor(name, "localhost");
  s.IntelPath = (dir / name / "intel.dat").string();
  s.InputPath = (dir / name / "input").string();
  s.SuricataPath = (dir / name / "suricata.rules").string();
  s.SuricataConfigPath = (dir / name / "suricata").string();
  return s;
}

storage::SensorCFG Appliance(const std::string& name, const tutest::ApplianceStandIn& api) {
  storage::SensorCFG s = Sensor(name, "physical");
  s.IP = api.Host();
  s.Username = name;
  s.Password = "secret";
  s.IgnoreTLS = true;
  return s;
}

// Cuts polling and retry waits to a millisecond and retries to one, so the sensors that are meant
// to fail do not slow the tests down.
app::DeploySettings Fast(int64_t limit = 10) {
  app::DeploySettings s;
  s.parallel_push_limit = limit;
  s.push.poll_interval = std::chrono::milliseconds(1);
  s.push.http_retries = 1;
  s.push.retry_wait_min = std::chrono::milliseconds(1);
  s.push.retry_wait_max = std::chrono::milliseconds(1);
  return s;
}

class DeployTest : public ::testing::Test {
 protected:
  // A published file under the private root.
  std::string Published(const std::string& rel, const std::string& content) {
    // The files lie outside the policy's own directories. DeployPolicy must therefore take their
    // location from the build result and not work it out from the policy's name.
    WriteFile(root_ / "published" / rel, content);
    return (root_ / "published" / rel).string();
  }

  // Made anew for each test. Published files and the destinations of local sensors both lie
  // beneath it, so no test sees what another one copied.
  tutest::PrivateRoot root_;
};

// The largest number of intervals [start, end] that overlap at one moment.
size_t MaxOverlap(const std::vector<tutest::ApplianceStandIn::Upload>& uploads) {
  // Each upload becomes a +1 at its start and a -1 at its end, and the highest running sum in time
  // order is the answer. For [0,10], [5,15] and [10,20] the sum runs 1, 2, 1, 2, 1, 0, which gives
  // 2. Pairs sort by time and then by number, so the -1 at 10 comes before the +1, and uploads
  // that merely touch do not overlap.
  std::vector<std::pair<tutest::ApplianceStandIn::Clock::time_point, int>> events;
  for (const auto& u : uploads) {
    events.emplace_back(u.start, +1);
    events.emplace_back(u.end, -1);
  }
  // At equal times an end comes before a start.
  std::sort(events.begin(), events.end());
  int now = 0, most = 0;
  // The sum is updated inside the call to max, so the value after each event is the one compared.
  // An empty list gives 0.
  for (const auto& [t, d] : events) most = std::max(most, now += d);
  return static_cast<size_t>(most);
}

// With twelve sensors and a limit of ten, two pushes of each kind have to wait for a free slot.
// The server's own record of start and end times shows whether the limit held and whether one kind
// was finished before the next began.
TEST_F(DeployTest, TwelveSensorsAtMostTenAtOnceAndEachKindAfterTheLastEnded) {
  tutest::ApplianceStandIn api;
  api.Start();
  storage::PolicyCFG p = Policy("fleet");
  p.PushContent.Intel = p.PushContent.Suricata = p.PushContent.Input = true;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "s" + std::to_string(i);
    // The delay keeps each upload open long enough to overlap with others. With instant replies
    // the uploads could follow one another, and the check for parallel pushes would fail by
    // chance.
    api.Set(name, {.status = 200, .delay = std::chrono::milliseconds(300)});
    p.Sensors.push_back(Appliance(name, api));
  }
  storage::BuildResult r;
  // The last argument marks the file as new, and deployment passes over content that is not. Set
  // holds one file for a kind, while Add collects several, as the input files need.
  r.Set(OutputKind::Intel, Published("intel.dat", "intel"), true);
  r.Set(OutputKind::SuricataRules, Published("suricata.rules", "rules"), true);
  r.Add(OutputKind::InputFile, Published("nets.tsv", "nets"), true);

  tutest::CaptureLog log;
  ASSERT_TRUE(app::DeployPolicy(p, r, Fast(10)));

  // Uploads by kind, in push order.
  const char* kinds[] = {"/api/bro/intel", "/api/suricata/ruleset", "/api/bro/input/nets.tsv"};
  std::vector<std::vector<tutest::ApplianceStandIn::Upload>> by_kind(3);
  for (const auto& u : api.Uploads()) {
    for (int k = 0; k < 3; ++k) {
      if (u.path == kinds[k]) by_kind[k].push_back(u);
    }
  }
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(kinds[k]);
    // This has to be an ASSERT: the next round takes the largest element of this list and
    // dereferences it, which needs a list that is not empty.
    ASSERT_EQ(by_kind[k].size(), 12u);
    const size_t overlap = MaxOverlap(by_kind[k]);
    EXPECT_LE(overlap, 10u);
    EXPECT_GT(overlap, 1u) << "pushes of one kind run side by side";
    if (k == 0) continue;
    // The latest end among the previous kind's uploads. Each upload of this kind must start after
    // it, so a slow sensor holds back the next kind for the whole fleet.
    auto last_end =
        std::max_element(by_kind[k - 1].begin(), by_kind[k - 1].end(), [](auto& a, auto& b) {
          return a.end < b.end;
        })->end;
    for (const auto& u : by_kind[k]) EXPECT_GT(u.start, last_end);
  }
  EXPECT_TRUE(log.Contains("Deployment summary: sensor s11: input files (1): pushed"));
}

TEST_F(DeployTest, PushGroupLimitIsHonouredAndReached) {
  struct Case {
    int64_t limit;
    size_t count;
    int expected;  // most tasks running at once
  };
  // A limit of -1 means no limit, so all 12 run together, and 0 means one at a time. With a limit
  // of 3, seven tasks reach 3 at once; with a limit of 10, four tasks can reach no more than 4.
  const Case cases[] = {{-1, 12, 12}, {0, 5, 1}, {3, 7, 3}, {10, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, running = 0, most = 0;
    std::vector<size_t> order;
    // Each task keeps its slot until the expected number has started; otherwise short tasks could
    // finish before others begin, and the highest count would come out too low. started never goes
    // down, so with limit 3 the first three wait for each other and the other four pass straight
    // through. The timeout turns a limit that is never reached into a failed check instead of a
    // hang.
    app::RunPushGroup(c.count, c.limit, [&](size_t i) {
      std::unique_lock lock(mu);
      order.push_back(i);
      ++started;
      most = std::max(most, ++running);
      cv.notify_all();
      // Hold the slot until as many tasks as may run at once have started.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return started >= c.expected; });
      // The wait gave up the mutex while it slept and took it back before returning, so this
      // change is still made under the lock.
      --running;
    });
    // Read without the lock, which relies on RunPushGroup returning after its last task has ended.
    // The tasks also refer to these local variables.
    EXPECT_EQ(most, c.expected);
    EXPECT_EQ(order.size(), c.count);
  }
}

// Nine sensors get the same intel file and two input files, and most have one thing wrong with
// them. The test holds that a failure ends neither the other sensors' pushes nor the run, and that
// the summary gives each sensor's result or the reason it was skipped.
TEST_F(DeployTest, OneSensorsFailureStaysWithItAndTheSummaryNamesEveryOutcome) {
  tutest::ApplianceStandIn api;
  api.Set("refusing", {.status = 401, .body = "who?"});
  api.Start();
  tutest::ApplianceStandIn dead;
  dead.Start();
  // The server must run to have an address. Once it is stopped nothing answers there, which makes
  // this a sensor that cannot be reached.
  const std::string dead_host = dead.Host();
  dead.Stop();

  const fs::path sensors = root_ / "sensors";
  storage::PolicyCFG p = Policy("lab");
  p.PushContent.Intel = p.PushContent.Input = true;
  p.Sensors = {Appliance("good", api), Appliance("refusing", api), Local("local", sensors)};
  storage::SensorCFG broken_local = Local("broken", sensors);
  fs::create_directories(broken_local.IntelPath);  // a folder where the file should go
  p.Sensors.push_back(broken_local);
  storage::SensorCFG no_password = Appliance("nopass", api);
  // With the plain password gone the encrypted one has to be used, and it cannot be decoded. The
  // push fails before it contacts the server, so no upload is recorded for this sensor further
  // down.
  no_password.Password.clear();
  no_password.EncryptedPass = "not hex";
  p.Sensors.push_back(no_password);
  storage::SensorCFG gone = Appliance("gone", api);
  gone.IP = dead_host;
  p.Sensors.push_back(gone);
  // The capital P makes this an unknown type, which is skipped with a warning and is not a
  // failure.
  p.Sensors.push_back(Sensor("odd", "Physical"));
  storage::SensorCFG managed = Local("managed", sensors);
  managed.Zarvex = true;
  p.Sensors.push_back(managed);
  storage::SensorCFG no_intel = Local("nointel", sensors);
  // Turns off a single kind, so the sensor must still receive the input files.
  no_intel.Intel = false;
  p.Sensors.push_back(no_intel);

  storage::BuildResult r;
  r.Set(OutputKind::Intel, Published("intel.dat", "fresh intel"), true);
  r.Add(OutputKind::InputFile, Published("a.tsv", "a"), true);
  r.Add(OutputKind::InputFile, Published("b.tsv", "b"), true);
  // An older file already at the destination shows that a local push replaces it.
  WriteFile(sensors / "local/intel.dat", "old intel");

  tutest::CaptureLog log;
  // The call succeeds although several sensors fail; their errors are reported in the log and the
  // summary.
  ASSERT_TRUE(app::DeployPolicy(p, r, Fast()));
  const std::string text = log.Text();

  EXPECT_EQ(ReadFile(sensors / "local/intel.dat"), "fresh intel");
  EXPECT_EQ(ReadFile(sensors / "local/input/b.tsv"), "b");
  EXPECT_EQ(ReadFile(sensors / "nointel/input/a.tsv"), "a");
  EXPECT_FALSE(fs::exists(sensors / "nointel/intel.dat"));
  EXPECT_FALSE(fs::exists(sensors / "managed"));
  // One upload for the intel file and one for each of the two input files.
  EXPECT_EQ(api.UploadsOf("good").size(), 3u);
  EXPECT_TRUE(api.UploadsOf("nopass").empty());

  // Each entry is searched for by itself, so their order here means nothing. Several stop just
  // before text that comes from the system or the HTTP library. The input files of a sensor share
  // one summary line, so two failed uploads read "2 of 2 files failed" with the first error. The
  // broken sensor has just its intel path blocked and still gets its input files.
  const std::vector<std::string> lines = {
      "Push Intel file failed for sensor: refusing push Intel failed: upload failed, Status "
      "code: 401\n who?",
      "Push Intel file failed for sensor: broken copy Intel failed: error renaming file: ",
      "Push Intel file failed for sensor: nopass push Intel failed: decoding hex: ",
      "Push Intel file failed for sensor: gone push Intel failed: file upload failed: PUT",
      "Push Input files failed for sensor: refusing push Input failed: upload failed",
      "[WARNING] NoopSensor: odd",
      "  **** Finished pushing Intel for policy: lab **",
      "  **** Finished deploying for policy: lab **",
      "Deployment summary: sensor good: intel: pushed",
      "Deployment summary: sensor good: input files (2): pushed",
      "Deployment summary: sensor refusing: intel: FAILED: push Intel failed: upload failed, "
      "Status code: 401",
      "Deployment summary: sensor refusing: input files (2): FAILED: 2 of 2 files failed; first: ",
      "Deployment summary: sensor broken: intel: FAILED: copy Intel failed: error renaming file",
      "Deployment summary: sensor broken: input files (2): pushed",
      "Deployment summary: sensor nopass: intel: FAILED: push Intel failed: decoding hex",
      "Deployment summary: sensor gone: intel: FAILED: push Intel failed: file upload failed",
      "Deployment summary: sensor local: intel: pushed",
      "Deployment summary: sensor odd: intel: skipped (unknown sensor type \"Physical\")",
      "Deployment summary: sensor managed: intel: skipped (Zarvex managed)",
      "Deployment summary: sensor nointel: intel: skipped (sensor's intel switch is off)",
      "Deployment summary: sensor nointel: input files (2): pushed",
  };
  for (const auto& line : lines)
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // The skipping line once per kind for the managed sensor; the no-op
  // warning once per push to the odd one (intel, then two input files).
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  };
  // Two kinds have new content, intel and input files, and the managed sensor is passed over once
  // in each.
  EXPECT_EQ(count("skipping - Zarvex managed sensors no longer need to be listed in the "
                  "inventory"),
            2u);
  EXPECT_EQ(count("NoopSensor: odd"), 3u);
}

// Three files in different states meet two switches of the policy and one of the sensor: the rule
// set and threshold.config are not new, suricata.yaml is, and the second sensor takes no
// configuration files.
TEST_F(DeployTest, SuricataFilesFollowTheirSwitchesAndSayWhatIsNotNew) {
  const fs::path sensors = root_ / "sensors";
  storage::PolicyCFG p = Policy("lab");
  p.Sensors = {Local("one", sensors), Local("two", sensors)};
  p.Sensors[1].SuricataConfigs = false;
  storage::BuildResult r;
  const std::string rules = Published("suricata.rules", "rules");
  r.Set(OutputKind::SuricataRules, rules, false);
  r.Set(OutputKind::SuricataYaml, Published("configs/suricata.yaml", "yaml"), true);
  r.Set(OutputKind::SuricataThreshold, Published("configs/threshold.config", "threshold"), false);

  auto count = [](const std::string& text, const std::string& s) {
    size_t n = 0;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
    return n;
  };

  // The rule set alone is switched on and is not new: each sensor's task
  // says so; the configuration files produce no line.
  p.PushContent.Suricata = true;
  {
    tutest::CaptureLog log;
    ASSERT_TRUE(app::DeployPolicy(p, r, Fast()));
    EXPECT_EQ(
        count(log.Text(), "Does not exists or No new suricata.rules to deploy for policy: lab"),
        2u);
    // suricata.yaml is new, but the policy's switch for configuration files is still off, so it is
    // neither pushed nor mentioned.
    EXPECT_FALSE(log.Contains("suricata.yaml")) << log.Text();
    EXPECT_TRUE(log.Contains("Deployment summary: no new content for any sensor"));
  }
  // With the configuration files on, the new suricata.yaml reaches the
  // sensor that takes configuration files.
  p.PushContent.SuricataConfigs = true;
  // Setting a kind again replaces its entry: the path stays the same and the file now counts as
  // new.
  r.Set(OutputKind::SuricataRules, rules, true);
  tutest::CaptureLog log;
  ASSERT_TRUE(app::DeployPolicy(p, r, Fast()));
  EXPECT_EQ(ReadFile(sensors / "one/suricata.rules"), "rules");
  EXPECT_EQ(ReadFile(sensors / "one/suricata/suricata.yaml"), "yaml");
  EXPECT_EQ(ReadFile(sensors / "two/suricata.rules"), "rules");
  EXPECT_FALSE(fs::exists(sensors / "two/suricata/suricata.yaml"));
  // The first sensor accepts configuration files, yet this one is not copied because it is not
  // new.
  EXPECT_FALSE(fs::exists(sensors / "one/suricata/threshold.config"));
  // Both sensors' tasks log this line, even that of the second sensor, whose own switch for
  // configuration files is off.
  EXPECT_EQ(
      count(log.Text(), "Does not exists or No new threshold.config to deploy for policy: lab"),
      2u);
  EXPECT_TRUE(log.Contains("Push Suricata for sensor: two"));
  EXPECT_TRUE(log.Contains(
      "Deployment summary: sensor two: suricata.yaml: skipped (sensor's suricata_configs switch "
      "is off)"));
}

// The groups in deployment order with their lines: a group-wide not-new line
// where a group has nothing new, the Suricata files' not-new lines in the
// sensor's task, and with -b the bundle alone.
TEST_F(DeployTest, GroupsAndTheirLinesComeInDeploymentOrder) {
  const fs::path sensors = root_ / "sensors";
  storage::PolicyCFG p = Policy("lab");
  p.PushContent.PackageBundle = p.PushContent.Intel = p.PushContent.Suricata = true;
  p.PushContent.SuricataConfigs = p.PushContent.Input = p.PushContent.YARASource = true;
  // A single sensor keeps the order of the log fixed, since there are no parallel pushes whose
  // lines could mix.
  p.Sensors = {Local("one", sensors)};
  storage::BuildResult r;
  r.Set(OutputKind::PackageBundle, Published("tessarine.bundle", "bundle"), false);
  r.Set(OutputKind::Intel, Published("intel.dat", "intel"), true);
  r.Set(OutputKind::SuricataRules, Published("suricata.rules", "rules"), false);
  r.Set(OutputKind::SuricataYaml, Published("configs/suricata.yaml", "yaml"), true);
  r.Set(OutputKind::YaraSource, Published("yara_rules.yar", "rule x { condition: true }"), true);
  // Kept in variables because the log is expected to list the full paths.
  const std::string a = Published("a.tsv", "a"), b = Published("b.tsv", "b");
  r.Add(OutputKind::InputFile, a, true);
  r.Add(OutputKind::InputFile, b, true);

  // Each line must come after the one before it.
  auto in_order = [](const std::string& text, const std::vector<std::string>& lines) {
    // The search for each line starts after the end of the one before, so two equal entries would
    // need two occurrences in the log. On failure the message shows the first line that was not
    // found in its place.
    size_t at = 0;
    for (const auto& line : lines) {
      const size_t found = text.find(line, at);
      if (found == std::string::npos) return testing::AssertionFailure() << line << "\n" << text;
      at = found + line.size();
    }
    return testing::AssertionSuccess();
  };

  app::DeploySettings settings = Fast();
  settings.push.verbose = true;
  {
    tutest::CaptureLog log(/*verbose=*/true);
    ASSERT_TRUE(app::DeployPolicy(p, r, settings));
    // The bundle is not new, so its group gives one line for the whole policy and no start line.
    // The classification and reference files were never put into the result, and a kind without an
    // entry is reported just like one that is not new. suricata.yaml is new and therefore has no
    // such line.
    EXPECT_TRUE(in_order(
        log.Text(), {
                        "  **** Start deploying to non-Zarvex managed sensors for policy: lab **",
                        "Does not exists or No new Package bundle to deploy for policy: lab",
                        "  **** Start pushing Intel for policy: lab **",
                        "Push Intel for sensor: one",
                        "  **** Finished pushing Intel for policy: lab **",
                        "  **** Start pushing Suricata files for policy: lab **",
                        "Does not exists or No new suricata.rules to deploy for policy: lab",
                        "Does not exists or No new threshold.config to deploy for policy: lab",
                        "Does not exists or No new classification.config to deploy for policy: lab",
                        "Does not exists or No new reference.config to deploy for policy: lab",
                        "  **** Finished push Suricata files to sensors for policy: lab **",
                        "  **** Start pushing Input files for policy: lab **",
                        "Input Files to be pushed to selected sensors \n[" + a + " " + b + "]",
                        "Push Input files for sensor: one",
                        "  **** Finished pushing general Input files for policy: lab **",
                        "  **** Finished deploying for policy: lab **",
                        "Deployment summary: sensor one: intel: pushed",
                        "Deployment summary: sensor one: suricata.yaml: pushed",
                        "Deployment summary: sensor one: input files (2): pushed",
                    }));
    EXPECT_FALSE(log.Contains("Start pushing Package Bundle")) << log.Text();
    EXPECT_FALSE(log.Contains("yara")) << "only the Zarvex server takes the YARA file";
    EXPECT_EQ(ReadFile(sensors / "one/suricata/suricata.yaml"), "yaml");
    EXPECT_EQ(ReadFile(sensors / "one/input/b.tsv"), "b");
  }

  // -b: the bundle is the only group, here pushed to a sensor of unknown type.
  fs::remove_all(sensors);
  // Same file as before, now marked as new, so that the bundle group has something to push.
  r.Set(OutputKind::PackageBundle, r.PathOf(OutputKind::PackageBundle), true);
  p.Sensors = {Sensor("odd", "appliance")};
  // The policy's other push switches are still on and the result still holds new intel and input
  // files. If those groups stay silent below, it is because of this setting.
  settings.force_build = true;
  tutest::CaptureLog log;
  ASSERT_TRUE(app::DeployPolicy(p, r, settings));
  EXPECT_TRUE(
      in_order(log.Text(), {
                               "  **** Start pushing Package Bundle for policy: lab **",
                               "Push Package Bundle for sensor: odd",
                               "[WARNING] NoopSensor: odd",
                               "  **** Finished push Package Bundle for policy: lab **",
                               "  **** Finished deploying for policy: lab **",
                               "Deployment summary: sensor odd: package bundle: skipped (unknown "
                               "sensor type \"appliance\")",
                           }));
  EXPECT_FALSE(log.Contains("Intel")) << log.Text();
  EXPECT_FALSE(log.Contains("Suricata")) << log.Text();
  EXPECT_FALSE(log.Contains("Input")) << log.Text();
}

// Three policies take different ways through one run: alpha is built and pushed, beta is built
// with pushing off, and the third has a name that is refused. Storing the states fails for each of
// them, which must stop neither the building nor the pushing.
TEST_F(DeployTest, PoliciesAreProcessedDeployedAndTheirStatesStoredEvenWhenStoringFails) {
  const auto& paths = tu::GetPaths();
  FakeDB db;
  db.policies = {Policy("alpha"), Policy("beta"), Policy("bad/name")};
  db.policies[0].PushContent.Intel = true;
  db.policies[0].Sensors = {Local("here", root_ / "sensors")};
  // A local feed is enough for the run to build and publish an intel file without fetching
  // anything.
  WriteFile(paths.PolicyConfigDir("alpha") / "local-intel/feed.intel",
            "#fields\tindicator\tindicator_type\n1.2.3.4\tIntel::ADDR\n");
  WriteFile(paths.PolicyConfigDir("beta") / "local-intel/feed.intel",
            "#fields\tindicator\tindicator_type\n5.6.7.8\tIntel::ADDR\n");
  db.save_error = tu::Error("database is locked");

  tutest::CaptureLog log;
  // The empty list of names selects every policy and reaches the database as nullopt, not as an
  // empty list.
  ASSERT_TRUE(app::ProcessandDeployPolicies(db, {}, app::RunContext{}, Fast()));
  EXPECT_EQ(db.get_calls.front(), std::nullopt);
  // States are stored for the refused policy too, so a failure in processing does not skip that
  // step.
  EXPECT_EQ(db.saved, (std::vector<std::string>{"alpha", "beta", "bad/name"}));
  EXPECT_TRUE(log.Contains("saving integration states for policy alpha: database is locked"));
  // Deployment went on after the failed store.
  EXPECT_EQ(ReadFile(root_ / "sensors/here/intel.dat"),
            ReadFile(paths.PolicyFilesDir("alpha") / "intel-files/intel.dat"));
  EXPECT_TRUE(log.Contains("  **** Finished Process and Deploy for policy: alpha **"));
  EXPECT_TRUE(log.Contains("Push content is not enabled for beta"));
  // Having the push switches off affects deployment alone; beta's intel file is still published.
  EXPECT_TRUE(fs::exists(paths.PolicyFilesDir("beta") / "intel-files/intel.dat"));
  EXPECT_TRUE(log.Contains("failed to process policy: bad/name invalid policy name"));

  // Only the named policy, and nothing new the second time.
  fs::remove(root_ / "sensors/here/intel.dat");
  tutest::CaptureLog again;
  ASSERT_TRUE(app::ProcessandDeployPolicies(db, {"alpha"}, app::RunContext{}, Fast()));
  EXPECT_EQ(db.get_calls.back(), std::vector<std::string>{"alpha"});
  // The feed has not changed since the first run, so the merge yields nothing new and there is
  // nothing to push.
  EXPECT_TRUE(again.Contains("Does not exists or No new Intel files to deploy for policy: alpha"));
  EXPECT_FALSE(fs::exists(root_ / "sensors/here/intel.dat"));
  EXPECT_FALSE(again.Contains("beta"));
}

// Both entry points pass the database's error on behind a prefix of their own. The two prefixes
// differ in the case of one letter, so the texts are compared in full.
TEST_F(DeployTest, UnreadablePoliciesAreAnError) {
  FakeDB db;
  db.get_error = tu::Error("no policy exists");
  auto st = app::ProcessandDeployPolicies(db, {}, app::RunContext{}, Fast());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to get Policies: no policy exists");
  st = app::ForceDeployPolicy(db, {"x"}, Fast());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to get policies: no policy exists");
}

// A forced push builds nothing and takes the files already in place as new. The policy with
// pushing off is named first, so the test shows that the policies after it are not reached.
TEST_F(DeployTest, ForcePushesWhatIsPublishedAndStopsAtAPolicyWithEveryPushOff) {
  const auto& paths = tu::GetPaths();
  const fs::path sensors = root_ / "sensors";
  FakeDB db;
  db.policies = {Policy("off"), Policy("lab")};
  // Refers to an element of the vector, so no policy may be added to the list while this name is
  // in use.
  storage::PolicyCFG& lab = db.policies[1];
  lab.PushContent.Intel = lab.PushContent.Input = lab.PushContent.Suricata = true;
  lab.PushContent.SuricataConfigs = true;
  lab.Sensors = {Local("here", sensors)};
  const fs::path files = paths.PolicyFilesDir("lab");
  WriteFile(files / "intel-files/intel.dat", "published intel");
  WriteFile(files / "input-files/nets.tsv", "nets");
  // Lies among the input files but is not one of them, and must not reach a sensor.
  WriteFile(files / "input-files/statefile.json", "[]");
  // The threshold file is taken from the policy's configuration directory, not from its published
  // files.
  WriteFile(paths.PolicyConfigDir("lab") / "threshold.config", "threshold");

  {
    tutest::CaptureLog log;
    // Stopping at the first policy is still a success. The log line is the one sign that "lab" was
    // left out.
    ASSERT_TRUE(app::ForceDeployPolicy(db, {"off", "lab"}, Fast()));
    EXPECT_TRUE(log.Contains("Push content is not enabled for off"));
    EXPECT_FALSE(log.Contains("policy: lab"));
    EXPECT_FALSE(fs::exists(sensors / "here"));
  }

  tutest::CaptureLog log;
  ASSERT_TRUE(app::ForceDeployPolicy(db, {"lab"}, Fast()));
  EXPECT_EQ(ReadFile(sensors / "here/intel.dat"), "published intel");
  EXPECT_EQ(ReadFile(sensors / "here/input/nets.tsv"), "nets");
  EXPECT_FALSE(fs::exists(sensors / "here/input/statefile.json"));
  EXPECT_EQ(ReadFile(sensors / "here/suricata/threshold.config"), "threshold");
  EXPECT_FALSE(fs::exists(sensors / "here/suricata.rules"));
  // The rules switch is on but no rule set was ever published, which gives the usual line about
  // nothing new instead of an error.
  EXPECT_TRUE(log.Contains("Does not exists or No new suricata.rules to deploy for policy: lab"));
  EXPECT_TRUE(log.Contains("  **** Finished Process and Deploy for policy: lab **"));
}

// The same policy is asked for twice, with package management off and then on. Off, the bundle
// comes from the local-bundle folder of the configuration directory; on, from the package-bundle
// folder of the published files.
TEST_F(DeployTest, PublishedResultTakesTheBundleFromWherePackageManagementPutsIt) {
  const auto& paths = tu::GetPaths();
  storage::PolicyCFG p = Policy("lab");
  p.PackageManagement.BundleName = "tessarine.bundle";
  WriteFile(paths.PolicyConfigDir("lab") / "local-bundle/tessarine.bundle", "local");

  auto r = app::PublishedResult(p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsNew(OutputKind::PackageBundle));
  EXPECT_EQ(r->PathOf(OutputKind::PackageBundle),
            (paths.PolicyConfigDir("lab") / "local-bundle/tessarine.bundle").string());
  // Nothing has been published for this policy. Asking whether intel is new gives false, the YARA
  // source has no entry in the result, and the list of input files is empty.
  EXPECT_FALSE(r->IsNew(OutputKind::Intel));
  EXPECT_EQ(r->Find(OutputKind::YaraSource), nullptr);
  EXPECT_TRUE(r->NewPaths(OutputKind::InputFile).empty());

  p.PackageManagement.Enabled = true;
  r = app::PublishedResult(p);
  ASSERT_TRUE(r);
  // No bundle exists in the second location. The file present in local-bundle is not used in its
  // place, and the result still gives the path where the bundle was looked for.
  EXPECT_FALSE(r->IsNew(OutputKind::PackageBundle));
  EXPECT_EQ(r->PathOf(OutputKind::PackageBundle),
            (paths.PolicyFilesDir("lab") / "package-bundle/tessarine.bundle").string());
}

}  // namespace
