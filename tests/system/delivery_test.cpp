// The built program delivering content: a policy that lists a local sensor
// and an appliance (a local HTTPS stand-in of its API) is run with -o on a
// private root; both receive exactly the new files, a second run pushes
// nothing, -f pushes the published files again, and a dead sensor fails
// only itself.
//
// Each kind of sensor under test is a Receiver: its entry in the policy
// document and what it received, by file name. Another kind (an SSH sensor
// on a local sshd) is added by writing one more Receiver.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/appliance_stand_in.h"
#include "support/http_server.h"
#include "support/run_binary.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

const std::string kBinary = TU_BINARY;

using Files = std::map<std::string, std::string>;  // file name -> content

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual std::string Name() const = 0;
  // The sensor's item in the policy's `sensors` list (YAML, two-space indent).
  virtual std::string DocumentEntry() const = 0;
  // What arrived since the last Forget().
  virtual Files Received() const = 0;
  virtual void Forget() = 0;
};

// A "localhost" sensor whose destinations lie in its own folder.
class LocalReceiver : public Receiver {
 public:
  explicit LocalReceiver(fs::path dir) : dir_(std::move(dir)) {}
  std::string Name() const override { return "local-sensor"; }
  std::string DocumentEntry() const override {
    return "- name: local-sensor\n"
           "  type: localhost\n"
           "  intel_path: " +
           (dir_ / "intel/intel.dat").string() +
           "\n"
           "  input_path: " +
           (dir_ / "input").string() +
           "\n"
           "  suricata_path: " +
           (dir_ / "rules/suricata.rules").string() +
           "\n"
           "  suricata_config_path: " +
           (dir_ / "suricata").string() + "\n";
  }
  Files Received() const override {
    Files out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) out[e.path().filename().string()] = ReadFile(e.path());
    }
    return out;
  }
  void Forget() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};

// A "physical" appliance served by the HTTPS stand-in.
class ApplianceReceiver : public Receiver {
 public:
  ApplianceReceiver(tutest::ApplianceStandIn& api, std::string name)
      : api_(api), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string DocumentEntry() const override {
    return "- name: " + name_ +
           "\n"
           "  type: physical\n"
           "  ip: " +
           api_.Host() +
           "\n"
           "  username: " +
           name_ +
           "\n"
           "  password: appliance-secret\n"
           "  ignore_tls: true\n";
  }
  Files Received() const override {
    Files out;
    auto uploads = api_.UploadsOf(name_);
    for (size_t i = seen_; i < uploads.size(); ++i) {
      for (const auto& part : uploads[i].parts) out[part.filename] = part.content;
    }
    return out;
  }
  void Forget() override { seen_ = api_.UploadsOf(name_).size(); }

 private:
  tutest::ApplianceStandIn& api_;
  std::string name_;
  size_t seen_ = 0;
};

std::string Rule(int sid) {
  return "alert tcp any any -> any any (msg:\"r" + std::to_string(sid) +
         "\"; sid:" + std::to_string(sid) + "; rev:1;)\n";
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_["/rules.tar.gz"] = tutest::TarGz({{"rules/a.rules", Rule(1) + Rule(2)}});
    content_["/feed.intel"] =
        "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tf\n";
    content_["/nets.tsv"] = "#fields\tcidr\n10.0.0.0/8\n";
    sources_.raw().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = content_.find(req.path);
      if (it == content_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    sources_.Start();
    api_.Start();
    receivers_.push_back(std::make_unique<LocalReceiver>(root_ / "sensor-local"));
    receivers_.push_back(std::make_unique<ApplianceReceiver>(api_, "appliance"));
  }

  std::string Document(const std::string& extra_sensors = "") const {
    std::string doc =
        "suricata:\n  test_ruleset: false\n"
        "input_management:\n  default_input: false\n"
        "sources:\n"
        "- name: rules\n  url: " +
        sources_.Url("/rules.tar.gz") +
        "\n  source_type: suricata\n"
        "- name: intel\n  url: " +
        sources_.Url("/feed.intel") +
        "\n  source_type: intel\n"
        "- name: nets\n  url: " +
        sources_.Url("/nets.tsv") +
        "\n  source_type: input\n"
        "push_content:\n  intel: true\n  suricata: true\n  input: true\n  yara_source: true\n"
        "sensors:\n";
    for (const auto& r : receivers_) doc += r->DocumentEntry();
    return doc + extra_sensors;
  }

  tutest::BinaryRun Run(const std::vector<std::string>& args) {
    auto run = tutest::RunBinary(kBinary, root_.path(), args, {}, std::chrono::seconds(120));
    run.out = tutest::StripColors(run.out);
    run.err = tutest::StripColors(run.err);
    return run;
  }

  void Load(const std::string& verb, const std::string& document) {
    WriteFile(root_ / "lab.yaml", document);
    auto run = Run({verb, "-policy", "lab", "-path", (root_ / "lab.yaml").string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  // The published content, by file name: the rule set, the intel file and
  // every published input file.
  Files Published() const {
    const fs::path files = root_ / "var/tessarine-update/files/lab";
    Files out = {{"suricata.rules", ReadFile(files / "suricata-rulesets/suricata.rules")},
                 {"intel.dat", ReadFile(files / "intel-files/intel.dat")}};
    for (const auto& e : fs::directory_iterator(files / "input-files")) {
      const std::string name = e.path().filename().string();
      if (name != "statefile.json") out[name] = ReadFile(e.path());
    }
    return out;
  }

  std::map<std::string, std::string> content_;
  tutest::LocalServer sources_;
  tutest::ApplianceStandIn api_;
  tutest::TempDir root_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
};

TEST_F(DeliveryTest, NewContentReachesEverySensorOnceAndForceDeployPushesItAgain) {
  Load("import", Document());

  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const Files published = Published();
  EXPECT_EQ(published.at("suricata.rules"), Rule(1) + Rule(2));
  EXPECT_EQ(published.at("nets.tsv"), content_["/nets.tsv"]);
  const std::string inputs = "input files (" + std::to_string(published.size() - 2) + ")";
  for (const auto& r : receivers_) {
    SCOPED_TRACE(r->Name());
    EXPECT_EQ(r->Received(), published) << first.out;
    for (const std::string kind : {"intel", "suricata.rules", inputs.c_str()})
      EXPECT_NE(
          first.out.find("Deployment summary: sensor " + r->Name() + ": " + kind + ": pushed"),
          std::string::npos)
          << first.out;
    r->Forget();
  }
  // The appliance was reached with its account.
  ASSERT_FALSE(api_.UploadsOf("appliance").empty());
  EXPECT_EQ(api_.UploadsOf("appliance")[0].password, "appliance-secret");
  EXPECT_EQ(first.out.find("appliance-secret"), std::string::npos) << "secret in the log";

  auto second = Run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  for (const auto& r : receivers_) EXPECT_TRUE(r->Received().empty()) << r->Name();
  EXPECT_NE(second.out.find("Deployment summary: no new content for any sensor"), std::string::npos)
      << second.out;

  // -f with a dead appliance (nothing listens on its port) added: the others
  // get the published files again, the dead one fails alone.
  tutest::ApplianceStandIn dead;
  dead.Start();
  const std::string dead_host = dead.Host();
  dead.Stop();
  Load("update", Document("- name: dead\n"
                          "  type: virtual\n"
                          "  ip: " +
                          dead_host +
                          "\n"
                          "  username: dead\n"
                          "  password: x\n"
                          "  ignore_tls: true\n"
                          "  suricata: false\n"
                          "  input: false\n"));
  auto forced = Run({"-f", "lab"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  for (const auto& r : receivers_) EXPECT_EQ(r->Received(), published) << r->Name();
  const std::string all = forced.out + forced.err;
  EXPECT_NE(
      all.find("Push Intel file failed for sensor: dead push Intel failed: file upload failed"),
      std::string::npos)
      << all;
  EXPECT_NE(all.find("Deployment summary: sensor dead: intel: FAILED: "), std::string::npos);
  EXPECT_NE(all.find("Deployment summary: sensor dead: suricata.rules: skipped"),
            std::string::npos);
  EXPECT_NE(all.find("  **** Finished Process and Deploy for policy: lab **"), std::string::npos);
}

}  // namespace
