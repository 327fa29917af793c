// The run status: what deployment records per sensor and kind, the counts of
// the published content, the status file's history across runs, the
// Prometheus file (checked with promtool where it is installed, and always
// with a format check of its own), and a status that cannot be written.
#include "app/run_status.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/deploy.h"
#include "helpers/files.h"
#include "helpers/paths.h"
#include "support/appliance_stand_in.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using storage::OutputKind;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

// Each sensor gets its own targets below its name, so sensors sharing a folder never overwrite
// each other. Passing a regular file as `dir` makes a sensor whose pushes must fail, since nothing
// can be created beneath a file.
storage::SensorCFG Local(const std::string& name, const fs::path& dir) {
  storage::SensorCFG s;
  s.Name = name;
  s.Type = "localhost";
  s.Suricata = s.SuricataConfigs = s.Intel = s.Input = s.Bundle = true;
  s.IntelPath = (dir / name / "intel.dat").string();
  s.InputPath = (dir / name / "input").string();
  s.SuricataPath = (dir / name / "suricata.rules").string();
  s.SuricataConfigPath = (dir / name / "suricata").string();
  return s;
}

// Keeps failing pushes quick: one retry and waits of a millisecond.
app::DeploySettings Fast() {
  app::DeploySettings s;
  s.push.poll_interval = std::chrono::milliseconds(1);
  s.push.http_retries = 1;
  s.push.retry_wait_min = std::chrono::milliseconds(1);
  s.push.retry_wait_max = std::chrono::milliseconds(1);
  return s;
}

// Checks the Prometheus text format as the textfile collector reads it:
// every family has one HELP and one TYPE line before its samples, every
// sample line is "name{label="value",...} number" with escaped values, and
// no two samples are the same series. Returns what is wrong, or "".
std::string FormatProblems(const std::string& text) {
  // Requires at least one label. Inside a label value a backslash may only stand before a
  // backslash, a quote or an n, so an unescaped quote makes the whole line malformed. The number
  // is plain or with an exponent, which leaves out NaN and Inf.
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)\{([a-z_]+="([^"\\\n]|\\[\\"n])*")(,[a-z_]+="([^"\\\n]|\\[\\"n])*")*\} (-?[0-9.]+(e[+-]?[0-9]+)?)$)");
  static const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*$)");
  static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter)$)");
  // Family names seen in HELP lines, those seen in TYPE lines, and the series seen so far, all
  // kept across the lines to find repeats and wrong order.
  std::set<std::string> helped, typed, series;
  std::string problems;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Every line must end in a line feed, the last one included, so text left over without one is
    // a problem of its own and ends the check.
    if (end == std::string::npos) return problems + "last line without line feed\n";
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    // HELP and TYPE are tried first. A comment of any other form matches none of the three
    // patterns and is reported as malformed.
    if (std::regex_match(line, m, help)) {
      if (!helped.insert(m[1]).second) problems += "second HELP: " + line + "\n";
    } else if (std::regex_match(line, m, type)) {
      if (!typed.insert(m[1]).second) problems += "second TYPE: " + line + "\n";
      if (m[2] == "counter" && !std::string(m[1]).ends_with("_total"))
        problems += "counter without _total: " + line + "\n";
    } else if (std::regex_match(line, m, sample)) {
      // The sample's name must be the family's name itself. That is enough because the TYPE
      // pattern admits only gauges and counters, which have no suffixed series such as buckets.
      if (!helped.contains(m[1]) || !typed.contains(m[1]))
        problems += "sample before HELP and TYPE: " + line + "\n";
      // The last space divides series from value: label values may hold spaces, the number cannot.
      // Two lines that differ only in the number are therefore the same series and get reported.
      if (!series.insert(line.substr(0, line.rfind(' '))).second)
        problems += "repeated series: " + line + "\n";
    } else {
      problems += "malformed: " + line + "\n";
    }
  }
  return problems;
}

// How many lines of `text` contain `what`.
size_t CountLines(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Steps past each match, so `what` must not be empty or the search would stay in place. The
  // result equals the number of lines as long as `what` occurs at most once in a line, as a log
  // level does.
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// promtool's verdict on the file, or nullopt when promtool is not installed.
std::optional<std::string> Promtool(const fs::path& file) {
  // Looked up at this one path, not through PATH, because the command below names the same path.
  if (!fs::exists("/usr/bin/promtool")) return std::nullopt;
  // Error output joins the normal output so that promtool's complaint reaches the test message.
  // The quotes let the path hold spaces, but it must not hold a single quote.
  const std::string cmd = "/usr/bin/promtool check metrics < '" + file.string() + "' 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "cannot start promtool";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Zero only when the command ran and exited with 0. Its output is dropped then, so an empty
  // string means the file passed.
  const int rc = ::pclose(p);
  return rc == 0 ? std::string() : "promtool: " + out;
}

// Publishes known files for the policy "lab", deploys them to sensors that are folders under the
// test root, and reads the written status back. Tests vary the sensors, the build result and the
// published intel row.
class RunStatusTest : public ::testing::Test {
 protected:
  RunStatusTest() {
    fs::create_directories(tu::GetPaths().VarDir());
    // A regular file where the broken sensor's folders should be.
    WriteFile(root_ / "blocked", "not a folder");
  }

  fs::path Files() const { return tu::GetPaths().PolicyFilesDir("lab"); }

  // Publishes the policy's content: 3 enabled and 2 disabled rules, 2 intel
  // rows, 2 input files and 2 YARA rules.
  void PublishContent(const std::string& intel_row = "1.2.3.4\tIntel::ADDR\n") {
    // Sids 1, 2 and 4 are enabled. Sids 3 and 5 are disabled, with and without a space after the
    // hash sign, while the first line is a plain comment and counts as neither.
    WriteFile(Files() / "suricata-rulesets/suricata.rules",
              "# Rules of the lab\n"
              "alert tcp any any -> any any (msg:\"one\"; sid:1; rev:1;)\n"
              "alert udp any any -> any any (msg:\"two\"; sid:2; rev:1;)\n"
              "#alert tcp any any -> any any (msg:\"three\"; sid:3; rev:1;)\n"
              "drop tcp any any -> any any (msg:\"four\"; sid:4; rev:1;)\n"
              "# alert http any any -> any any (msg:\"five\"; sid:5; rev:2;)\n");
    // The header line is not a row, which leaves two. Changing `intel_row` gives the file another
    // checksum with the same number of rows.
    WriteFile(Files() / "intel-files/intel.dat",
              "#fields\tindicator\tindicator_type\n" + intel_row + "5.6.7.8\tIntel::ADDR\n");
    WriteFile(Files() / "input-files/nets.tsv", "#fields\tnet\n10.0.0.0/8\n");
    WriteFile(Files() / "input-files/hosts.tsv", "#fields\thost\nh1\n");
    // Lies among the input files but is not counted as one: the expected count stays at 2.
    WriteFile(Files() / "input-files/statefile.json", "[]");
    // The private rule counts, the one in the comment does not.
    WriteFile(Files() / "yara-rules/yara_rules.yar",
              "rule a { condition: true }\nprivate rule b { condition: true }\n// rule c\n");
  }

  // Clears the push settings first, then turns on three kinds, so only intel, rules and input
  // files are expected on a sensor even though Local switches on more.
  storage::PolicyCFG Lab(std::vector<storage::SensorCFG> sensors) const {
    storage::PolicyCFG p = storage::NewPolicy("lab");
    p.PushContent = {};
    p.PushContent.Intel = p.PushContent.Suricata = p.PushContent.Input = true;
    p.Sensors = std::move(sensors);
    return p;
  }

  // Names intel.dat and nothing else, so a deployment with it pushes intel and leaves the other
  // kinds as they were.
  storage::BuildResult NewIntel() const {
    storage::BuildResult r;
    r.PolicyName = "lab";
    r.Set(OutputKind::Intel, (Files() / "intel-files/intel.dat").string(), true);
    return r;
  }

  // One run of the policy with `result`, recorded and written.
  json Run(const storage::PolicyCFG& policy, const storage::BuildResult& result,
           const std::string& mode = "run") {
    app::RunStatus run(mode);
    app::DeploySettings settings = Fast();
    // Deployment records its pushes through this pointer, so `run` has to outlive the call.
    settings.status = &run;
    run.Begin(policy, std::chrono::system_clock::now());
    run.Processed(policy, {});
    // True even when pushes fail: a broken sensor shows up in the recorded status, not in the
    // return value.
    EXPECT_TRUE(app::DeployPolicy(policy, result, settings));
    run.End(policy.Name, std::chrono::system_clock::now());
    auto st = app::WriteRunStatus(tu::GetPaths().VarDir(), run, std::chrono::system_clock::now());
    EXPECT_TRUE(st) << st.error().What();
    // Parsed from the file and not taken from `run`, so the tests see what a reader of the status
    // gets, history from earlier runs included.
    return json::parse(ReadFile(app::StatusFile(tu::GetPaths().VarDir())));
  }

  std::string Metrics() const { return ReadFile(app::MetricsFile(tu::GetPaths().VarDir())); }

  tutest::PrivateRoot root_;
  fs::path sensors_ = root_ / "sensors";
};

TEST_F(RunStatusTest, PassingFailingAndUnverifiableSensorsInStatusAndMetrics) {
  tutest::ApplianceStandIn api;
  api.Start();
  PublishContent();
  storage::SensorCFG box = Local("box", sensors_);
  box.Type = "physical";
  box.IP = api.Host();
  box.Username = "box";
  box.Password = "secret";
  box.IgnoreTLS = true;
  // The last sensor's name holds a quote and a backslash to check the escaping of label values in
  // the metrics.
  const storage::PolicyCFG policy =
      Lab({Local("good", sensors_), Local("broken", root_ / "blocked"), box,
           Local("we\"ird\\name", sensors_)});
  storage::BuildResult result = NewIntel();
  result.Set(OutputKind::SuricataRules, (Files() / "suricata-rulesets/suricata.rules").string(),
             true);
  // Two input files are added to the same kind. Both must be kept, as the broken sensor's "2 of 2
  // files failed" shows.
  result.Add(OutputKind::InputFile, (Files() / "input-files/hosts.tsv").string(), true);
  result.Add(OutputKind::InputFile, (Files() / "input-files/nets.tsv").string(), true);

  const json status = Run(policy, result);
  const json& lab = status["policies"]["lab"];
  EXPECT_EQ(lab["last_run"]["mode"], "run");
  EXPECT_EQ(lab["last_run"]["result"], "failed");
  const std::string error = lab["last_run"]["error"];
  // One error text for the policy names each sensor and kind that failed.
  for (const char* failed : {"broken intel", "broken suricata.rules", "broken input files"})
    EXPECT_NE(error.find(failed), std::string::npos) << error;
  EXPECT_EQ(lab["content"], json::parse(R"({"rules_enabled": 3, "rules_disabled": 2,
      "intel_rows": 2, "input_files": 2, "yara_rules": 2})"));

  // Computed from the published file here, so the recorded checksum is compared with an
  // independent value.
  const std::string intel_sum = helpers::Sha256Hex(Files() / "intel-files/intel.dat").value();
  const json& sensors = lab["sensors"];
  struct Case {
    std::string sensor, kind;
    std::string result_prefix;
    bool succeeded;
    bool verified;
    bool current;
  };
  // The box row sets the flags apart: a push that went through makes the content current even
  // where it could not be verified.
  const Case cases[] = {
      {"good", "intel", "pushed", true, true, true},
      {"good", "suricata.rules", "pushed", true, true, true},
      {"good", "input files", "pushed", true, true, true},
      {"broken", "intel", "FAILED: ", false, false, false},
      {"broken", "input files", "FAILED: 2 of 2 files failed", false, false, false},
      {"box", "intel", "pushed", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sensor + " " + c.kind);
    const json& e = sensors[c.sensor][c.kind];
    EXPECT_TRUE(e["last_result"].get<std::string>().starts_with(c.result_prefix)) << e;
    // A kind that never succeeded has no last_success at all, not an empty or zero one.
    EXPECT_EQ(e.contains("last_success"), c.succeeded) << e;
    // This is the first run, so the total is 0 or 1. The failure is counted per push and not per
    // file: two failed input files still add 1.
    EXPECT_EQ(e["failures_total"], c.succeeded ? 0 : 1);
    EXPECT_EQ(e["current"], c.current);
    if (c.succeeded) {
      for (const auto& [file, f] : e["files"].items()) {
        EXPECT_EQ(f["verified"], c.verified) << file;
        EXPECT_EQ(f["sha256"], lab["published"][c.kind][file]) << file;
      }
      // The loop above would also pass with no files. Equal sizes make sure that each published
      // file was recorded as delivered.
      EXPECT_EQ(e["files"].size(), lab["published"][c.kind].size());
    } else {
      EXPECT_EQ(e["last_error"], e["last_result"]);
    }
  }
  EXPECT_EQ(sensors["good"]["intel"]["files"]["intel.dat"]["sha256"], intel_sum);
  EXPECT_TRUE(sensors["box"]["intel"]["files"]["intel.dat"]["check"].get<std::string>().starts_with(
      "not verifiable: "));

  const std::string metrics = Metrics();
  EXPECT_EQ(FormatProblems(metrics), "") << metrics;
  // An extra check where promtool is installed. The format check above runs either way.
  if (auto verdict = Promtool(app::MetricsFile(tu::GetPaths().VarDir()))) {
    EXPECT_EQ(*verdict, "") << metrics;
  }
  // Read from the status file, so the metrics must carry the very same time.
  const std::string good_success =
      std::to_string(sensors["good"]["intel"]["last_success_unix"].get<int64_t>());
  for (
      const std::string& line : std::vector<std::string>{
          R"(tessarine_update_last_run_success{policy="lab"} 0)",
          R"(tessarine_update_suricata_rules{policy="lab",state="enabled"} 3)",
          R"(tessarine_update_suricata_rules{policy="lab",state="disabled"} 2)",
          R"(tessarine_update_intel_indicators{policy="lab"} 2)",
          R"(tessarine_update_input_files{policy="lab"} 2)",
          R"(tessarine_update_yara_rules{policy="lab"} 2)",
          R"(tessarine_update_push_failures_total{policy="lab",sensor="broken",kind="intel"} 1)",
          R"(tessarine_update_push_failures_total{policy="lab",sensor="good",kind="intel"} 0)",
          "tessarine_update_last_push_success_timestamp_seconds{policy=\"lab\",sensor=\"good\","
          "kind=\"intel\"} " +
              good_success,
          R"(tessarine_update_last_push_verified{policy="lab",sensor="good",kind="intel"} 1)",
          R"(tessarine_update_last_push_verified{policy="lab",sensor="box",kind="intel"} 0)",
          R"(tessarine_update_sensor_content_current{policy="lab",sensor="broken",kind="intel"} 0)",
          R"(tessarine_update_sensor_content_current{policy="lab",sensor="box",kind="intel"} 1)",
          R"(tessarine_update_push_failures_total{policy="lab",sensor="we\"ird\\name",kind="intel"} 0)",
      }) {
    // The line feed pins the end of the number, so an expected 1 does not match 12.
    EXPECT_NE(metrics.find(line + "\n"), std::string::npos) << line << "\n" << metrics;
  }
  // A sensor that never took a push has no timestamp series. A zero would read as a success in
  // 1970.
  EXPECT_EQ(metrics.find(R"(last_push_success_timestamp_seconds{policy="lab",sensor="broken")"),
            std::string::npos);
}

TEST_F(RunStatusTest, HistoryIsKeptAcrossRuns) {
  PublishContent();
  const storage::PolicyCFG first =
      Lab({Local("good", sensors_), Local("broken", root_ / "blocked"), Local("gone", sensors_)});
  // A second policy without sensors. It shows later that a run which leaves a policy out does not
  // touch its entry.
  storage::PolicyCFG other = Lab({});
  other.Name = "other";
  {
    // Both policies in the first run.
    app::RunStatus run("run");
    app::DeploySettings settings = Fast();
    settings.status = &run;
    // The cast gives both pointers one type, which the braced list needs: `first` is const and
    // `other` is not.
    for (const storage::PolicyCFG* p : {&first, static_cast<const storage::PolicyCFG*>(&other)}) {
      run.Begin(*p, std::chrono::system_clock::now());
      ASSERT_TRUE(
          app::DeployPolicy(*p, p == &first ? NewIntel() : storage::BuildResult{}, settings));
      run.End(p->Name, std::chrono::system_clock::now());
    }
    // A sensor of the Zarvex server, pushed to through it: never listed.
    app::PushRecord managed;
    managed.sensor = "m1";
    managed.kind = "intel";
    managed.summary = "pushed";
    managed.managed = true;
    managed.time = std::chrono::system_clock::now();
    // Recorded after End, and still part of the policy's entry when the status is written.
    run.Pushes("lab", {managed});
    // A failed step besides the pushes fails the policy's run.
    run.Failed("other", "Zarvex server: login refused");
    ASSERT_TRUE(
        app::WriteRunStatus(tu::GetPaths().VarDir(), run, std::chrono::system_clock::now()));
  }
  const json one = json::parse(ReadFile(app::StatusFile(tu::GetPaths().VarDir())))["policies"];
  ASSERT_TRUE(one.contains("other"));
  EXPECT_EQ(one["other"]["last_run"]["result"], "failed");
  EXPECT_EQ(one["other"]["last_run"]["error"], "Zarvex server: login refused");
  // Only "broken" failed. The pushes to "good", "gone" and the managed sensor add nothing to the
  // count.
  EXPECT_EQ(one["lab"]["last_run"]["error"], "1 push(es) failed: broken intel");
  // Without this, the later check that "gone" has left the status could pass for the wrong reason.
  ASSERT_TRUE(one["lab"]["sensors"].contains("gone"));

  // Second run: "gone" left the policy, the published intel changed and
  // nothing was pushed (a -f of another kind).
  PublishContent("9.9.9.9\tIntel::ADDR\n");
  const storage::PolicyCFG second =
      Lab({Local("good", sensors_), Local("broken", root_ / "blocked")});
  // The empty build result means no push, so whatever the status says about deliveries comes from
  // the file of the first run.
  const json two = Run(second, {}, "force push")["policies"];
  // The policy was not part of this run, so its entry is carried over unchanged, failure included.
  EXPECT_EQ(two["other"], one["other"]);
  EXPECT_FALSE(two["lab"]["sensors"].contains("gone"));
  // Neither "m1" nor "gone" is in the policy's sensor list now. The managed mark is what keeps
  // "m1", since its absence from the list says nothing.
  EXPECT_EQ(two["lab"]["sensors"]["m1"], one["lab"]["sensors"]["m1"]);
  EXPECT_EQ(two["lab"]["sensors"]["m1"]["zarvex_managed"], true);
  EXPECT_EQ(two["lab"]["last_run"]["mode"], "force push");
  const json& good = two["lab"]["sensors"]["good"]["intel"];
  const json& good_before = one["lab"]["sensors"]["good"]["intel"];
  EXPECT_EQ(good["last_success"], good_before["last_success"]);
  // Still the checksums of what was delivered in the first run. They no longer match the newly
  // published intel, which turns current to false although no push failed.
  EXPECT_EQ(good["files"], good_before["files"]);
  EXPECT_EQ(good["current"], false);
  // Nothing was pushed, so the total neither grows nor falls back to zero.
  EXPECT_EQ(two["lab"]["sensors"]["broken"]["intel"]["failures_total"], 1);

  // Third run pushes the new intel: the good sensor is current again, the
  // broken one's failures add up.
  const json three = Run(second, NewIntel())["policies"];
  const json& good_now = three["lab"]["sensors"]["good"]["intel"];
  EXPECT_EQ(good_now["current"], true);
  // Greater or equal, because two runs can fall within the same second.
  EXPECT_GE(good_now["last_success_unix"], good_before["last_success_unix"]);
  EXPECT_NE(good_now["files"]["intel.dat"]["sha256"], good_before["files"]["intel.dat"]["sha256"]);
  // One failure from the first run, none from the second and one from this run. The total survives
  // only because each run starts from the previous status file.
  EXPECT_EQ(three["lab"]["sensors"]["broken"]["intel"]["failures_total"], 2);
  EXPECT_NE(
      Metrics().find(
          R"(tessarine_update_push_failures_total{policy="lab",sensor="broken",kind="intel"} 2)"),
      std::string::npos);
}

TEST_F(RunStatusTest, UnwritableStatusIsOneWarningAndAnUnreadableOneStartsAfresh) {
  PublishContent();
  const storage::PolicyCFG policy = Lab({Local("good", sensors_)});
  // Begun and ended without any deployment, and then written several times below: each write takes
  // its history from whatever lies at the status path.
  app::RunStatus run("run");
  run.Begin(policy, std::chrono::system_clock::now());
  run.End("lab", std::chrono::system_clock::now());

  // A folder where the status file should be: it cannot be replaced.
  const fs::path status = app::StatusFile(tu::GetPaths().VarDir());
  fs::create_directories(status);
  {
    tutest::CaptureLog log;
    app::WriteRunStatusOrWarn(run);
    // A failed write must not flood the log or fail the run, hence one warning that names the
    // path.
    EXPECT_EQ(CountLines(log.Text(), "[WARNING]"), 1u) << log.Text();
    EXPECT_TRUE(
        log.Contains("run status not written (the run's result stands): writing run "
                     "status " +
                     status.string()))
        << log.Text();
  }

  // A status file that is not ours, or whose entry for the policy was
  // changed by hand, gives a fresh entry; another policy's entry stays.
  fs::remove(status);
  struct Case {
    const char* name;
    std::string previous;
    bool other_kept;
  };
  // The first two texts have no usable policies, so nothing is kept. In the third only the entry
  // of "lab" has values of the wrong type, so that one starts afresh while "other" stays.
  const Case cases[] = {
      {"not JSON", "{ not json", false},
      {"a list", "[1, 2]", false},
      {"values of other types",
       R"({"policies": {"other": {"last_run": {"mode": "run"}},
           "lab": {"sensors": {"good": {"intel": {"failures_total": "many", "files": 3}}}}}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(status, c.previous);
    tutest::CaptureLog log;
    app::WriteRunStatusOrWarn(run);
    // Odd earlier content is replaced without a warning, unlike a status that cannot be written.
    EXPECT_EQ(CountLines(log.Text(), "[WARNING]"), 0u) << log.Text();
    const json fresh = json::parse(ReadFile(status));
    // The published intel was never delivered by this run and the old history is gone, so the
    // sensor is not current.
    EXPECT_EQ(fresh["policies"]["lab"]["sensors"]["good"]["intel"]["current"], false);
    EXPECT_EQ(fresh["policies"].contains("other"), c.other_kept);
    EXPECT_EQ(FormatProblems(Metrics()), "");
  }
  // What people are shown of a status with odd values is an error, not a
  // crash.
  EXPECT_FALSE(app::RenderStatusText(R"({"policies": {"lab": {"last_run": {"start": 5}}}})"));
}

TEST_F(RunStatusTest, TextForPeopleListsSensorsBehindTheCurrentVersion) {
  PublishContent();
  const json status =
      Run(Lab({Local("good", sensors_), Local("broken", root_ / "blocked")}), NewIntel());
  // Takes the status as text, the way it lies in the file, and answers with an error for text it
  // cannot use.
  auto text = app::RenderStatusText(status.dump());
  ASSERT_TRUE(text) << text.error().What();
  // Only intel was pushed, so "good" lacks the input files and the rules, which are published but
  // never delivered. "broken" lacks intel as well. Sensors and kinds come in alphabetical order.
  for (const std::string& part : std::vector<std::string>{
           "Policy lab\n",
           "content: 3 rules enabled, 2 disabled; 2 intel rows; 2 input files; 2 YARA rules\n",
           "  sensor good, intel: pushed; last success ",
           "  sensor broken, intel: FAILED: ",
           "    intel.dat: sha256 " +
               helpers::Sha256Hex(Files() / "intel-files/intel.dat").value() + " delivered ",
           "Sensors that do not hold their policy's current version:\n"
           "  lab / broken: input files, intel, suricata.rules\n"
           "  lab / good: input files, suricata.rules\n",
       }) {
    EXPECT_NE(text->find(part), std::string::npos) << part << "\n---\n" << *text;
  }
  // Valid JSON, but a list has no policies to show.
  EXPECT_FALSE(app::RenderStatusText("[1, 2]"));
}

}  // namespace
