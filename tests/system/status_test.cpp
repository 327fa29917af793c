// The built program's run status: -o with a local sensor and a dead SSH
// sensor leaves status.json and tessarine_update.prom in the var folder,
// `show -status` prints them for people and names the sensor that lacks the
// current content, a later run keeps the history, and a status that cannot
// be written costs one warning and nothing else.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/content_server.h"
#include "support/lab_system.h"
#include "support/sshd_server.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

// Rule(1) gives a one-line rule with msg "r1", sid 1 and rev 1. The closing newline lets rules be
// joined into one file, and a "#" put in front turns a rule into a disabled one.
std::string Rule(int sid) {
  return "alert tcp any any -> any any (msg:\"r" + std::to_string(sid) +
         "\"; sid:" + std::to_string(sid) + "; rev:1;)\n";
}

// Counts matches that do not overlap, since the search resumes after the whole match: "aa" occurs
// once in "aaa". `what` must not be empty, or `at` would stop advancing.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class StatusTest : public tutest::LabSystemTest {
 protected:
  void SetUp() override {
    env_ = {"HOME=" + (root_ / "home").string()};
    timeout_ = std::chrono::seconds(120);
    const fs::path local = root_ / "sensor-local";
    // Nothing listens on port 22 there: the sshd of every test takes an
    // address of 127.22.0.0/16.
    const std::string dead = "127.24." + tutest::TestAddress().substr(7);
    // All three push_content kinds are on, so both sensors have an entry per kind. default_input
    // and icann_tld are off so that the sources alone decide the counts the first test expects.
    const std::string doc =
        "suricata:\n  test_ruleset: false\n  write_disabled_rules: true\n"
        "input_management:\n  default_input: false\n"
        "sources:\n" +
        sources_.Source("rules", "/rules.tar.gz", "suricata") +
        sources_.Source("intel", "/feed.intel", "intel") +
        sources_.Source("nets", "/nets.tsv", "input") +
        "icann_tld:\n  enabled: false\n  interval_hours: 24\n"
        "push_content:\n  intel: true\n  suricata: true\n  input: true\n"
        "sensors:\n"
        "- name: local\n  type: localhost\n  intel_path: " +
        (local / "intel.dat").string() + "\n  input_path: " + (local / "input").string() +
        "\n  suricata_path: " + (local / "suricata.rules").string() +
        "\n  suricata_config_path: " + (local / "suricata").string() +
        "\n"
        "- name: dead\n  type: micro\n  ip: " +
        dead + "\n  username: nobody\n  password: ssh-key\n";
    LoadPolicy("import", doc);
  }

  fs::path Var() const { return root_ / "var/tessarine-update"; }
  // Reads the file afresh on each call, so a test can compare the state after one run with that
  // after the next. Text that is not JSON makes parse throw, which fails the test.
  json Status() const { return json::parse(ReadFile(Var() / "status.json")); }

  // Constructed before SetUp, which needs it for the source entries. The archive's third rule is
  // commented out, hence two enabled rules and one disabled; the intel feed has one row below its
  // header.
  tutest::ContentServer sources_{{
      {"/rules.tar.gz", tutest::TarGz({{"rules/a.rules", Rule(1) + Rule(2) + "#" + Rule(3)}})},
      {"/feed.intel", "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tf\n"},
      {"/nets.tsv", "#fields\tcidr\n10.0.0.0/8\n"},
  }};
};

TEST_F(StatusTest, RunWithALiveAndADeadSensorLeavesStatusAndMetrics) {
  auto first = Run({"-o"});
  // An unreachable sensor does not change the exit status: it is 0 while status.json records the
  // run as failed.
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  const json status = Status();
  // A reference into `status`, which stays the snapshot of the first run and is compared with the
  // second run's at the end.
  const json& lab = status["policies"]["lab"];
  EXPECT_EQ(lab["last_run"]["mode"], "run");
  EXPECT_EQ(lab["last_run"]["result"], "failed");
  EXPECT_EQ(lab["content"]["rules_enabled"], 2);
  EXPECT_EQ(lab["content"]["rules_disabled"], 1);
  EXPECT_EQ(lab["content"]["intel_rows"], 1);
  EXPECT_EQ(lab["content"]["yara_rules"], 0);
  // nets.tsv, the one input source (the default input files are off).
  size_t inputs = 0;
  // The comparison adds 0 or 1 per entry. statefile.json lies in the same folder but is not
  // content, so it must not count.
  for (const auto& e : fs::directory_iterator(Var() / "files/lab/input-files"))
    inputs += e.path().filename() != "statefile.json";
  EXPECT_TRUE(fs::exists(Var() / "files/lab/input-files/nets.tsv"));
  EXPECT_EQ(inputs, 1u);
  EXPECT_EQ(lab["content"]["input_files"], inputs);
  for (const char* kind : {"intel", "suricata.rules", "input files"}) {
    SCOPED_TRACE(kind);
    const json& live = lab["sensors"]["local"][kind];
    EXPECT_EQ(live["last_result"], "pushed");
    EXPECT_EQ(live["current"], true);
    // The hash recorded for a sensor's file has to equal the published one, which ties "current"
    // to the content and not just to a finished push.
    for (const auto& [file, f] : live["files"].items()) {
      EXPECT_EQ(f["verified"], true) << file;
      EXPECT_EQ(f["sha256"], lab["published"][kind][file]) << file;
    }
    const json& dead = lab["sensors"]["dead"][kind];
    // Only the prefix is compared, as the rest is the connection error's own text. One run makes
    // one failure per kind, and last_success is absent, not null, until a push succeeds.
    EXPECT_TRUE(dead["last_result"].get<std::string>().starts_with("FAILED: ")) << dead;
    EXPECT_EQ(dead["failures_total"], 1);
    EXPECT_EQ(dead["current"], false);
    EXPECT_FALSE(dead.contains("last_success"));
  }

  const std::string metrics = ReadFile(Var() / "tessarine_update.prom");
  for (
      const std::string& line : std::vector<std::string>{
          "# TYPE tessarine_update_push_failures_total counter\n",
          "# TYPE tessarine_update_last_push_success_timestamp_seconds gauge\n",
          R"(tessarine_update_push_failures_total{policy="lab",sensor="dead",kind="intel"} 1)"
          "\n",
          R"(tessarine_update_sensor_content_current{policy="lab",sensor="local",kind="suricata.rules"} 1)"
          "\n",
          R"(tessarine_update_suricata_rules{policy="lab",state="enabled"} 2)"
          "\n",
      }) {
    // The newline that ends each expected line pins the whole value: "} 1" followed by a newline
    // does not match a count of 10.
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  // The searched text stops before the kind label, so one search covers all three kinds of the
  // dead sensor.
  EXPECT_EQ(metrics.find(R"(last_push_success_timestamp_seconds{policy="lab",sensor="dead")"),
            std::string::npos);
  if (fs::exists("/usr/bin/promtool")) {
    // The shell is needed for the "<" redirection, because promtool reads the metrics from
    // standard input. Hosts without promtool skip this check.
    auto checked = tu::RunProcess(
        {"/bin/sh", "-c",
         "/usr/bin/promtool check metrics < '" + (Var() / "tessarine_update.prom").string() + "'"},
        {});
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->exit_status, 0) << checked->output << checked->error_output;
  }

  auto shown = Run({"show", "-status"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("Sensors that do not hold their policy's current version:\n"
                           "  lab / dead: input files, intel, suricata.rules\n"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("  sensor local, intel: pushed; last success "), std::string::npos)
      << shown.out;
  EXPECT_EQ(Run({"show", "-status", "-json"}).out, ReadFile(Var() / "status.json"));

  // A second run has nothing new: the history stands as it was.
  auto second = Run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  const json again = Status()["policies"]["lab"];
  // Equal sensor entries mean that the dead sensor's failures_total is still 1 and the local
  // sensor's last success has not moved, although the run's own result is now "success".
  EXPECT_EQ(again["sensors"], lab["sensors"]);
  EXPECT_EQ(again["last_run"]["result"], "success");
}

TEST_F(StatusTest, StatusThatCannotBeWrittenIsOneWarning) {
  auto shown = Run({"show", "-status"});
  // Before the first run there is nothing to show: the command exits with 1 and says so on
  // standard output.
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.out.find("No run status yet: "), std::string::npos) << shown.out;

  // A folder where the status file should be.
  fs::create_directories(Var() / "status.json");
  auto run = Run({"-o"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string all = run.out + run.err;
  EXPECT_EQ(Occurrences(all, "run status not written"), 1u) << all;
  // The content still reaches the local sensor, byte for byte as published, so the failed status
  // write did not stop the push.
  EXPECT_EQ(ReadFile(root_ / "sensor-local/intel.dat"),
            ReadFile(Var() / "files/lab/intel-files/intel.dat"));
  // The metrics file is not left behind on its own when status.json cannot be written.
  EXPECT_FALSE(fs::exists(Var() / "tessarine_update.prom"));

  // -f is a run of its own and warns once again.
  auto forced = Run({"-f", "lab"});
  ASSERT_EQ(forced.status, 0);
  EXPECT_EQ(Occurrences(forced.out + forced.err, "run status not written"), 1u);
}

}  // namespace
