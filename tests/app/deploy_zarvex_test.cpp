// Deployment through the Zarvex management server, against the Node
// stand-in of the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/deploy.h"
#include "app/run_status.h"
#include "helpers/files.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/zarvex_stand_in.h"

namespace {

using json = nlohmann::json;
using storage::OutputKind;
using ::testing::HasSubstr;
using ::testing::Not;

json Server(const std::string& version) {
  json cfg = json::parse(R"({
    "username": "admin", "password": "pw",
    "sensorPolicies": [{"id": 7, "name": "lab", "description": "d", "packages.enabled": {},
      "groups": [{"id": 1, "name": "g", "sensors": [
        {"uid": "u1", "name": "s1"}, {"uid": "u2", "name": "s2"}, {"uid": "u3", "name": "s3"}]}]}],
    "suricataPolicies": [{"id": 9, "name": "lab", "rulesAutomation": false, "sources": []}],
    "intelPolicies": [{"id": 11, "name": "lab", "intels": []}],
    "sensorList": [{"uid": "u1", "connected": true}, {"uid": "u2", "connected": false},
                   {"uid": "u3", "connected": true}]
  })");
  cfg["version"] = version;
  return cfg;
}

// GoogleTest makes a new fixture object for each test, so dir_ and the files in it are not shared.
// The helpers return fresh values that a test may change before it deploys.
class DeployZarvexTest : public ::testing::Test {
 protected:
  // The user name and password must equal those in Server(), or the login is refused with a 401.
  // Every push switch named here is on, so what is sent depends on the flags in the build result
  // and on the settings.
  storage::PolicyCFG Policy(const std::string& host) {
    storage::PolicyCFG p;
    p.Name = "lab";
    p.Zarvex.IP = host;
    p.Zarvex.Username = "admin";
    p.Zarvex.Password = "pw";
    p.Zarvex.IgnoreTLS = true;
    p.PushContent = {.Intel = true,
                     .Suricata = true,
                     .SuricataConfigs = true,
                     .Input = true,
                     .PackageBundle = true,
                     .YARASource = true};
    return p;
  }

  std::string File(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p) << text;
    return p.string();
  }

  // Every kind new.
  storage::BuildResult AllNew() {
    storage::BuildResult r;
    r.PolicyName = "lab";
    // The last argument marks the output as new in this build; the path must point to a real file,
    // since the deployment uploads its content.
    r.Set(OutputKind::PackageBundle, File("tessarine.bundle", "bundle"), true);
    r.Set(OutputKind::Intel, File("intel.dat", "#fields\tindicator\n"), true);
    r.Set(OutputKind::SuricataRules, File("suricata.rules", "alert ip any any -> any any;\n"),
          true);
    r.Set(OutputKind::SuricataYaml, File("suricata.yaml", "%YAML 1.1\n"), true);
    // The exception: the file is on disk but is not marked as new. The deployment must therefore
    // log it as having nothing to deploy and leave the Suricata policy without a threshold file
    // id.
    r.Set(OutputKind::SuricataThreshold, File("threshold.config", "# t\n"), false);
    r.Set(OutputKind::YaraSource, File("yara_rules.yar", "rule a { condition: true }\n"), true);
    // Input files are added, not set, because a result holds several of them. The order, hosts.dat
    // before cves.dat, is the one in which the later checks expect sources and records.
    r.Add(OutputKind::InputFile, File("hosts.dat", "#fields\thost\n"), true);
    r.Add(OutputKind::InputFile, File("cves.dat", "#fields\tcve\n"), true);
    return r;
  }

  app::DeploySettings Settings() {
    app::DeploySettings s;
    // Without retries a request that is made to fail is reported at once, and the short poll
    // interval keeps waiting steps from slowing the tests.
    s.push.http_retries = 0;
    s.push.poll_interval = std::chrono::milliseconds(1);
    return s;
  }

  tutest::TempDir dir_;
};

TEST_F(DeployZarvexTest, MissingDetailsSendNothing) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(Server("28.3"));
  // The loop runs over pointers to members, so each round takes a complete policy and blanks
  // exactly one field. Any one missing field must be enough to skip the deployment.
  for (auto clear :
       {&storage::ZarvexCFG::IP, &storage::ZarvexCFG::Username, &storage::ZarvexCFG::Password}) {
    auto p = Policy(server.Host());
    p.Zarvex.*clear = "";
    tutest::CaptureLog log;
    // Missing details are a logged skip and not an error: the call still succeeds.
    ASSERT_TRUE(app::DeployZarvexPolicy(p, AllNew(), Settings()));
    EXPECT_THAT(log.Text(), HasSubstr("No Zarvex details for policy: lab"));
  }
  // Setup ran once before the loop, so an empty request list covers all three rounds and shows
  // that not even a login was tried.
  EXPECT_TRUE(server.State()["requests"].empty());
}

TEST_F(DeployZarvexTest, EverythingNewOnACurrentServerThenNothingNew) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(Server("28.3"));
  {
    tutest::CaptureLog log;
    auto st = app::DeployZarvexPolicy(Policy(server.Host()), AllNew(), Settings());
    ASSERT_TRUE(st) << st.error().What();
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Does not exists or No new threshold.config to deploy"));
    EXPECT_THAT(text, HasSubstr("Finished deploying to Zarvex or through Zarvex for policy: lab"));
    EXPECT_THAT(text, Not(HasSubstr("ERROR")));
  }
  json state = server.State();
  // Finds the id the server gave to a stored file, by store and name, and gives null when there is
  // none. It holds state by reference and so searches whatever snapshot that variable has at the
  // time of the call.
  auto file_id = [&](const std::string& store, const std::string& name) -> json {
    for (const auto& f : state["files"])
      if (f["store"] == store && f["name"] == name) return f["id"];
    return nullptr;
  };
  // The bundle went to the sensor policy, the Suricata files to the
  // Suricata policy, the intel file to the intel policy's entry.
  EXPECT_EQ(state["sensorPolicies"][0]["bundleId"], file_id("bundle", "tessarine.bundle"));
  EXPECT_EQ(state["suricataPolicies"][0]["suricata-file-id"],
            file_id("suricata", "suricata.rules"));
  EXPECT_EQ(state["suricataPolicies"][0]["suricata-yaml-file-id"],
            file_id("suricata-yaml", "suricata.yaml"));
  EXPECT_FALSE(state["suricataPolicies"][0].contains("suricata-threshold-file-id"));
  // The size is asserted first because the next line indexes the first entry.
  ASSERT_EQ(state["intelPolicies"][0]["intels"].size(), 1u);
  EXPECT_EQ(state["intelPolicies"][0]["intels"][0]["fileID"], file_id("intel", "intel.dat"));
  ASSERT_EQ(state["yaraSources"].size(), 1u);
  // The policy name is part of the source name, as it is of the aliases below: "lab" and
  // "hosts.dat" give "lab_hosts.dat".
  EXPECT_EQ(state["yaraSources"][0]["name"], "Tessarine-update_lab");
  ASSERT_EQ(state["fileSources"].size(), 2u);
  EXPECT_EQ(state["fileSources"][0]["alias"], "lab_hosts.dat");
  EXPECT_EQ(state["fileSources"][1]["alias"], "lab_cves.dat");
  // Input files also through the server to each connected managed sensor.
  std::multiset<std::string> pushes;
  // Sensor and path are joined into one key, for instance "u1/api/bro/input/hosts.dat". A multiset
  // ignores the order of the pushes but still notices one that was sent twice.
  for (const auto& p : state["instancePushes"])
    pushes.insert(p["uid"].get<std::string>() + p["path"].get<std::string>());
  EXPECT_EQ(pushes, (std::multiset<std::string>{
                        "u1/api/bro/input/hosts.dat", "u1/api/bro/input/cves.dat",
                        "u3/api/bro/input/hosts.dat", "u3/api/bro/input/cves.dat"}));

  // Nothing new: nothing is uploaded.
  const size_t files_before = state["files"].size();
  // A result without outputs stands for a run in which nothing changed. The same server is kept,
  // so its counts must stay at the earlier values: two connected sensors times two input files is
  // four pushes.
  storage::BuildResult none;
  none.PolicyName = "lab";
  ASSERT_TRUE(app::DeployZarvexPolicy(Policy(server.Host()), none, Settings()));
  state = server.State();
  EXPECT_EQ(state["files"].size(), files_before);
  EXPECT_EQ(state["instancePushes"].size(), 4u);
}

TEST_F(DeployZarvexTest, OldServerTakesIntelAndSuricataThroughSensorsAndTheSensorPolicy) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(Server("27.7"));
  auto st = app::DeployZarvexPolicy(Policy(server.Host()), AllNew(), Settings());
  ASSERT_TRUE(st) << st.error().What();
  const json state = server.State();
  // No GraphQL on 27.7: no intel policy, no input framework.
  EXPECT_TRUE(state["graphql"].size() <= 2) << "only the YARA source";
  // The search text leaves out the first letter, so it matches the name in either capitalisation.
  for (const auto& op : state["graphql"])
    EXPECT_THAT(op["query"].get<std::string>(), HasSubstr("araSource"));
  // Suricata files on the sensor policy's configuration.
  const json config = state["sensorPolicies"][0]["config"]["configuration"];
  EXPECT_TRUE(config.contains("suricata-file-id")) << state["sensorPolicies"][0].dump();
  EXPECT_TRUE(config.contains("suricata-yaml-file-id"));
  // Intel through the server to each connected sensor.
  int intel_pushes = 0;
  // Input files also reach the sensors as instance pushes, so the path is needed to count intel
  // alone: one each for u1 and u3.
  for (const auto& p : state["instancePushes"])
    if (p["path"] == "/api/bro/intel") ++intel_pushes;
  EXPECT_EQ(intel_pushes, 2);
}

TEST_F(DeployZarvexTest, PushesThroughTheServerAreRecordedUnverified) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(Server("27.7"));
  const storage::PolicyCFG policy = Policy(server.Host());
  const storage::BuildResult result = AllNew();
  app::RunStatus run("run");
  auto settings = Settings();
  // The deployment writes its push records through this pointer, so run has to outlive the call.
  settings.status = &run;
  // Begin comes before the deployment so that the records have a policy to belong to; it is read
  // back below as the first one.
  run.Begin(policy, std::chrono::system_clock::now());
  ASSERT_TRUE(app::DeployZarvexPolicy(policy, result, settings));

  // The connected sensors s1 and s3 got the intel file and both input files.
  std::map<std::string, std::vector<std::string>> files;  // "sensor kind" -> files
  for (const app::PushRecord& r : run.Policies().at(0).pushes) {
    SCOPED_TRACE(r.sensor + " " + r.kind);
    EXPECT_TRUE(r.managed);
    EXPECT_EQ(r.summary, "pushed");
    for (const auto& [name, d] : r.files) {
      files[r.sensor + " " + r.kind].push_back(name);
      // The recorded hash must be that of the file on disk, found again in dir_ by its bare name.
      EXPECT_EQ(d.sha256, helpers::Sha256Hex(dir_ / name).value()) << name;
      // A push that succeeded is still not a verified one, and the record has to say why.
      EXPECT_FALSE(d.verified);
      EXPECT_EQ(d.check, "not verifiable: the Zarvex server offers no read-back");
    }
  }
  using Files = std::vector<std::string>;
  // The whole map is compared, so a record for the disconnected s2 or for another kind would fail
  // the test, as would input files in another order.
  EXPECT_EQ(files,
            (std::map<std::string, Files>{{"s1 intel", Files{"intel.dat"}},
                                          {"s1 input files", Files{"hosts.dat", "cves.dat"}},
                                          {"s3 intel", Files{"intel.dat"}},
                                          {"s3 input files", Files{"hosts.dat", "cves.dat"}}}));
}

TEST_F(DeployZarvexTest, ForceBuildPushesOnlyTheSignedBundleThroughTheServer) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(Server("28.3"));
  auto p = Policy(server.Host());
  p.PackageManagement.Signed = true;
  auto settings = Settings();
  // All of AllNew() is offered, yet a forced build must send the bundle alone, straight to the two
  // connected sensors and past the server's file stores.
  settings.force_build = true;
  ASSERT_TRUE(app::DeployZarvexPolicy(p, AllNew(), settings));
  const json state = server.State();
  EXPECT_TRUE(state["files"].empty()) << "nothing stored on the server";
  ASSERT_EQ(state["instancePushes"].size(), 2u);
  for (const auto& push : state["instancePushes"]) {
    EXPECT_EQ(push["path"], "/api/bro/packages/bundle");
    EXPECT_EQ(push["query"]["signed"], "true");
  }
}

TEST_F(DeployZarvexTest, FailuresBeforeThePushesEndTheOperation) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  struct Case {
    json fail;
    std::string password;
    std::string message;
  };
  // The rows break login, version query, sensor list and the update of Suricata policy 9 in turn.
  // The first needs no failure rule, because the wrong password alone brings the 401.
  const Case cases[] = {
      {json::object(), "wrong", "getting Bearer Token: login failed, Status code: 401"},
      {{{"GET /zarvex/v1/info", 500}},
       "pw",
       "getting Zarvex version: request failed, Status code: 500"},
      {{{"GET /zarvex/v1/class/sensor/list", 500}},
       "pw",
       "getting Zarvex sensors: getting Zarvex connected sensors: upload failed"},
      {{{"PUT /zarvex/v1/suricata/9", 500}}, "pw", "updating Zarvex Policy, request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto cfg = Server("28.3");
    cfg["fail"] = c.fail;
    server.Setup(cfg);
    auto p = Policy(server.Host());
    p.Zarvex.Password = c.password;
    tutest::CaptureLog log;
    auto st = app::DeployZarvexPolicy(p, AllNew(), Settings());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.message));
    // The closing message must be absent, as the error ends the deployment before it is reached.
    EXPECT_THAT(log.Text(), Not(HasSubstr("Finished deploying to Zarvex")));
  }
  // A failed upload of one kind is logged and the later kinds still go.
  auto cfg = Server("28.3");
  // Only the store for rules fails. suricata.yaml goes to a store of its own, so its id must still
  // arrive at the policy, and the call as a whole succeeds.
  cfg["fail"] = {{"POST /zarvex/v1/filemgr/stores/suricata", 500}};
  server.Setup(cfg);
  tutest::CaptureLog log;
  ASSERT_TRUE(app::DeployZarvexPolicy(Policy(server.Host()), AllNew(), Settings()));
  EXPECT_THAT(log.Text(), HasSubstr("Push suricata.rules failed for policy: lab"));
  const json state = server.State();
  EXPECT_EQ(state["intelPolicies"][0]["intels"].size(), 1u);
  EXPECT_TRUE(state["suricataPolicies"][0].contains("suricata-yaml-file-id"));
}

}  // namespace
