// The built program delivering content: a policy that lists a local sensor,
// an SSH sensor (a throw-away sshd on a loopback address) and an appliance
// (a local HTTPS stand-in of its API) is run with -o on a private root; each
// receives exactly the new files at its destinations, a second run pushes
// nothing, -f pushes the published files again, and a dead sensor fails
// only itself. The SSH sensor's host key is recorded on first contact.
//
// Each kind of sensor under test is a Receiver: its entry in the policy
// document and what it received, by file name. Where sshd cannot run (it
// must bind port 22, so only as root) the SSH sensor is left out with a
// message and the others are still checked.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/appliance_stand_in.h"
#include "support/content_server.h"
#include "support/lab_system.h"
#include "support/sshd_server.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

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

// Where a sensor with folders (local or SSH) gets each published file,
// relative to its folder; DestinationEntries() names the same places.
std::string DestinationOf(const std::string& name) {
  if (name == "intel.dat") return "intel/intel.dat";
  if (name == "suricata.rules") return "rules/suricata.rules";
  return "input/" + name;
}

std::string DestinationEntries(const fs::path& dir) {
  return "  intel_path: " + (dir / "intel/intel.dat").string() +
         "\n"
         "  input_path: " +
         (dir / "input").string() +
         "\n"
         "  suricata_path: " +
         (dir / "rules/suricata.rules").string() +
         "\n"
         "  suricata_config_path: " +
         (dir / "suricata").string() + "\n";
}

// Every regular file under `dir`: by file name when it lies at its
// destination, otherwise by its path below `dir`, so that a file in the wrong
// place or a left-over ".tmp" shows up as one nobody published.
Files FilesAt(const fs::path& dir) {
  Files out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel == DestinationOf(name) ? name : rel] = ReadFile(e.path());
  }
  return out;
}

// A "localhost" sensor whose destinations lie in its own folder.
class LocalReceiver : public Receiver {
 public:
  explicit LocalReceiver(fs::path dir) : dir_(std::move(dir)) {}
  std::string Name() const override { return "local-sensor"; }
  std::string DocumentEntry() const override {
    return "- name: local-sensor\n"
           "  type: localhost\n" +
           DestinationEntries(dir_);
  }
  Files Received() const override { return FilesAt(dir_); }
  void Forget() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};

// A "micro" sensor: a throw-away sshd on the test's loopback address, logged
// in to with the key `home`/.ssh/id_ed25519 ("ssh-key"); its destinations lie
// in a folder of the test, whose sub-folders exist as on a real sensor.
class SshReceiver : public Receiver {
 public:
  SshReceiver(const fs::path& dir, const fs::path& home)
      : sshd_(dir / "sshd", tutest::TestAddress()), remote_(dir / "remote") {
    sshd_.Authorize(tutest::MakeKeyPair(home / ".ssh/id_ed25519"));
    for (const char* sub : {"intel", "input", "rules", "suricata"})
      fs::create_directories(remote_ / sub);
  }
  bool Start() { return sshd_.Start(); }
  const tutest::SshdServer& Server() const { return sshd_; }

  std::string Name() const override { return "ssh-sensor"; }
  std::string DocumentEntry() const override {
    return "- name: ssh-sensor\n"
           "  type: micro\n"
           "  ip: " +
           sshd_.Address() +
           "\n"
           "  username: " +
           sshd_.User() +
           "\n"
           "  password: ssh-key\n" +
           DestinationEntries(remote_);
  }
  Files Received() const override { return FilesAt(remote_); }
  void Forget() override {
    for (const auto& e : fs::recursive_directory_iterator(remote_))
      if (e.is_regular_file()) fs::remove(e.path());
  }

 private:
  tutest::SshdServer sshd_;
  fs::path remote_;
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

class DeliveryTest : public tutest::LabSystemTest {
 protected:
  void SetUp() override {
    env_ = {"HOME=" + Home().string()};
    timeout_ = std::chrono::seconds(120);
    api_.Start();
    receivers_.push_back(std::make_unique<LocalReceiver>(root_ / "sensor-local"));
    receivers_.push_back(std::make_unique<ApplianceReceiver>(api_, "appliance"));
    auto ssh = std::make_unique<SshReceiver>(root_ / "sensor-ssh", Home());
    if (ssh->Start()) {
      ssh_ = ssh.get();
      receivers_.push_back(std::move(ssh));
    } else {
      std::cerr << "[ SKIPPED  ] SSH sensor left out of this test: " << ssh->Server().SkipReason()
                << "\n";
    }
  }

  // The program's HOME: the SSH sensor's key lies in its .ssh folder.
  fs::path Home() const { return root_ / "home"; }
  fs::path KnownHosts() const { return root_ / "etc/tessarine-update/known_hosts"; }

  std::string Document(const std::string& extra_sensors = "") const {
    std::string doc =
        "suricata:\n  test_ruleset: false\n"
        "input_management:\n  default_input: false\n"
        "sources:\n" +
        sources_.Source("rules", "/rules.tar.gz", "suricata") +
        sources_.Source("intel", "/feed.intel", "intel") +
        sources_.Source("nets", "/nets.tsv", "input") + tutest::kNoPublicSuffix +
        "push_content:\n  intel: true\n  suricata: true\n  input: true\n  yara_source: true\n"
        "sensors:\n";
    for (const auto& r : receivers_) doc += r->DocumentEntry();
    return doc + extra_sensors;
  }

  // The published content, by file name: the rule set, the intel file and
  // every published input file.
  Files PublishedFiles() const {
    const fs::path files = root_ / "var/tessarine-update/files/lab";
    Files out = {{"suricata.rules", ReadFile(files / "suricata-rulesets/suricata.rules")},
                 {"intel.dat", ReadFile(files / "intel-files/intel.dat")}};
    for (const auto& e : fs::directory_iterator(files / "input-files")) {
      const std::string name = e.path().filename().string();
      if (name != "statefile.json") out[name] = ReadFile(e.path());
    }
    return out;
  }

  tutest::ContentServer sources_{{
      {"/rules.tar.gz", tutest::TarGz({{"rules/a.rules", Rule(1) + Rule(2)}})},
      {"/feed.intel", "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tf\n"},
      {"/nets.tsv", "#fields\tcidr\n10.0.0.0/8\n"},
  }};
  tutest::ApplianceStandIn api_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  SshReceiver* ssh_ = nullptr;  // among receivers_ when its sshd runs
};

TEST_F(DeliveryTest, NewContentReachesEverySensorOnceAndForceDeployPushesItAgain) {
  LoadPolicy("import", Document());

  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const Files published = PublishedFiles();
  EXPECT_EQ(published.at("suricata.rules"), Rule(1) + Rule(2));
  EXPECT_EQ(published.at("nets.tsv"), sources_.Body("/nets.tsv"));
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

  // The SSH sensor's host key was recorded on this first contact, its
  // fingerprint logged, and Suricata told to reload the new rules.
  std::string known_hosts;
  if (ssh_ != nullptr) {
    const std::string address = ssh_->Server().Address();
    known_hosts = ReadFile(KnownHosts());
    EXPECT_TRUE(known_hosts.starts_with(address + " ssh-ed25519 ")) << known_hosts;
    EXPECT_EQ(std::count(known_hosts.begin(), known_hosts.end(), '\n'), 1) << known_hosts;
    EXPECT_NE(first.out.find("SSH host key of sensor ssh-sensor (" + address +
                             ") seen for the first time and recorded in " + KnownHosts().string() +
                             ": ssh-ed25519 SHA256:"),
              std::string::npos)
        << first.out;
    EXPECT_NE(ReadFile(ssh_->Server().CallsFile()).find("killall [-SIGUSR2] [Suricata-Main]"),
              std::string::npos);
  }

  auto second = Run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  for (const auto& r : receivers_) EXPECT_TRUE(r->Received().empty()) << r->Name();
  EXPECT_NE(second.out.find("Deployment summary: no new content for any sensor"), std::string::npos)
      << second.out;

  // -f with a dead SSH sensor added (nothing listens on port 22 of its
  // address: the sshd of every test takes one of 127.22.0.0/16): the others
  // get the published files again, the dead one fails alone and at once.
  const std::string dead_address = "127.23." + tutest::TestAddress().substr(7);
  LoadPolicy("update", Document("- name: dead\n"
                                "  type: micro\n"
                                "  ip: " +
                                dead_address +
                                "\n"
                                "  username: nobody\n"
                                "  password: ssh-key\n"
                                "  intel_path: /srv/intel.dat\n"
                                "  suricata: false\n"
                                "  input: false\n"));
  auto forced = Run({"-f", "lab"});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  for (const auto& r : receivers_) EXPECT_EQ(r->Received(), published) << r->Name();
  const std::string all = forced.out + forced.err;
  EXPECT_NE(all.find("Push Intel file failed for sensor: dead push Intel failed: couldn't "
                     "establish a connection to the remote server"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Deployment summary: sensor dead: intel: FAILED: "), std::string::npos);
  EXPECT_NE(all.find("Deployment summary: sensor dead: suricata.rules: skipped"),
            std::string::npos);
  EXPECT_NE(all.find("  **** Finished Process and Deploy for policy: lab **"), std::string::npos);
  // A known host is not recorded again, and the dead one never got a line.
  if (ssh_ != nullptr) {
    EXPECT_EQ(ReadFile(KnownHosts()), known_hosts);
    EXPECT_EQ(all.find("seen for the first time"), std::string::npos) << all;
  }
}

}  // namespace
