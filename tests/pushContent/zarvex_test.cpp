// The Zarvex server client and the managed sensors, against the Node
// stand-in whose GraphQL schema validates every document sent.
#include "pushContent/zarvex/zarvex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "pushContent/zarvexSensor/zarvex_sensor.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/zarvex_stand_in.h"

namespace {

using json = nlohmann::json;
using pushContent::zarvex::Switches;
using pushContent::zarvex::Zarvex;
using ::testing::HasSubstr;

// ---- The version switches ------------------------------------------------------

TEST(ZarvexVersion, SwitchesAtEveryBoundary) {
  // One server version with the switches expected for it, in the order the comment on want gives.
  struct Row {
    int64_t major, minor;
    Switches want;  // suricata_policy, intel_policy, sensor_policy_intel, sensor_policy_suricata,
                    // input_framework
  };
  // The rows stand on both sides of each change. For example, 27.8 has no place for intel, 27.9 to
  // 27.13 put it on the sensor policy, 27.14 has none again, and 28.2 has intel policies. Major
  // version 0 turns on the policy switches whatever the minor is, so it must not be treated as
  // merely older than 27.
  const Row rows[] = {
      {0, 0, {true, true, false, false, true}},  // development server: everything
      {0, 5, {true, true, false, false, true}},
      {27, 7, {false, false, false, true, false}},  // Suricata files on the sensor policy
      {27, 8, {true, false, false, false, false}},  // Suricata policies begin
      {27, 9, {true, false, true, false, false}},   // intel on the sensor policy begins
      {27, 13, {true, false, true, false, false}},
      {27, 14, {true, false, false, false, false}},  // ... and ends
      {28, 2, {true, true, false, false, false}},    // intel policies, no input framework
      {28, 3, {true, true, false, false, true}},     // input framework begins
      {29, 0, {true, true, false, false, true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.major << "." << r.minor);
    const Switches got = pushContent::zarvex::SwitchesForVersion(r.major, r.minor);
    // Compared field by field, so that a failure names the switch that is wrong.
    EXPECT_EQ(got.suricata_policy, r.want.suricata_policy);
    EXPECT_EQ(got.intel_policy, r.want.intel_policy);
    EXPECT_EQ(got.sensor_policy_intel, r.want.sensor_policy_intel);
    EXPECT_EQ(got.sensor_policy_suricata, r.want.sensor_policy_suricata);
    EXPECT_EQ(got.input_framework, r.want.input_framework);
  }
}

// Only the first two parts count: "28.3.1" gives 28 and 3. Both must be present and consist of
// digits to their end, so "28.", "28.3x" and "-1.2" are refused instead of being read in part.
TEST(ZarvexVersion, ParsesTwoDecimalParts) {
  auto v = pushContent::zarvex::ParseServerVersion("28.3.1");
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_EQ(v->first, 28);
  EXPECT_EQ(v->second, 3);
  for (const char* bad : {"latest", "28", "28.", ".3", "28.x", "28.3x", "-1.2", ""}) {
    auto r = pushContent::zarvex::ParseServerVersion(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().What(), HasSubstr("error retrieving Zarvex Info")) << bad;
  }
}

// ---- Against the stand-in --------------------------------------------------------

json ServerConfig(const std::string& version = "28.3") {
  json cfg = json::parse(R"({
    "username": "admin", "password": "s3cr3t-pass",
    "sensorPolicies": [{"id": 7, "name": "lab", "description": "Lab sensors",
      "packages.enabled": {"zeek-extra": true},
      "groups": [{"id": 1, "name": "g1", "sensors": [
        {"uid": "u1", "name": "s1", "zarvex": {"connected": true}},
        {"uid": "u2", "name": "s2", "zarvex": {"connected": false}}]},
        {"id": 2, "name": "g2", "sensors": [{"uid": "u4", "name": "s4"}]}]}],
    "suricataPolicies": [{"id": 9, "name": "lab-suricata", "rulesAutomation": false,
      "sources": [{"id": 1, "name": "Other", "entityType": "url", "url": "https://x.invalid/r",
                   "enabled": true}]}],
    "intelPolicies": [{"id": 11, "name": "lab-intel", "intels": []}],
    "sensorList": [{"uid": "u1", "connected": true}, {"uid": "u2", "connected": false},
                   {"uid": "u3", "connected": true}, {"uid": "u4", "connected": true}]
  })");
  cfg["version"] = version;
  return cfg;
}

// The client's side of the same setup. The policy names and the login must agree with
// ServerConfig, and the failure tests alter one of them at a time.
storage::ZarvexCFG Section(const std::string& host) {
  storage::ZarvexCFG cfg;
  cfg.IP = host;
  cfg.Username = "admin";
  cfg.Password = "s3cr3t-pass";
  cfg.IgnoreTLS = true;
  cfg.SensorPolicyName = "lab";
  cfg.SuricataPolicyName = "lab-suricata";
  cfg.IntelPolicyName = "lab-intel";
  cfg.YaraSourceName = "Tessarine-update_lab";
  cfg.YaraSourceNamespace = "tessarine";
  cfg.InputFrameworkAlias = "lab_hosts.dat";
  return cfg;
}

// With no retries an error answer fails the push at once. Status polls come 1 ms apart, and the
// wait for an upload is cut to 3 seconds.
pushContent::PushSettings Fast() {
  pushContent::PushSettings s;
  s.http_retries = 0;
  s.poll_interval = std::chrono::milliseconds(1);
  s.upload_wait_seconds = 3;
  return s;
}

// The stream is a temporary, so it is flushed and closed at the end of its statement and the file
// is complete before the path is returned.
std::string WriteFile(const tutest::TempDir& dir, const std::string& name,
                      const std::string& text) {
  const auto p = dir / name;
  std::ofstream(p) << text;
  return p.string();
}

// Logs in and reads the policies and version as deployment does.
::testing::AssertionResult Ready(Zarvex& z) {
  // The braces run all four calls from left to right before the loop looks at any result, and the
  // first failure in that order is reported. Login has to come first, since the other requests
  // carry its token.
  for (auto st : {z.Login(), z.GetSensorPolicyID(), z.GetSensorPolicyDetails(), z.Version()})
    if (!st) return ::testing::AssertionFailure() << st.error().What();
  // The switches depend on the version just read and must be set before the next two lookups: on a
  // server without intel policies the client sends no GraphQL query.
  z.switches = pushContent::zarvex::SwitchesForVersion(z.MajorVersion, z.MinorVersion);
  for (auto st : {z.GetSuricataPolicyID(), z.GetIntelPolicyIDs()})
    if (!st) return ::testing::AssertionFailure() << st.error().What();
  return ::testing::AssertionSuccess();
}

// Returns a copy of the first matching element, or JSON null if there is none. The key is tested
// with contains first, because reading a missing key of a const object is undefined in this
// library.
json Find(const json& list, const std::string& key, const json& value) {
  for (const auto& e : list)
    if (e.contains(key) && e[key] == value) return e;
  return nullptr;
}

// Follows the token from the login answer to the header of each later request, with full tracing
// on so that a leak of the token or the password would show in the captured text.
TEST(ZarvexClient, LoginReadsAndSendsTheTokenButNeverLogsSecrets) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(ServerConfig("28.3.1"));
  tutest::CaptureLog log(/*verbose=*/true, /*debug=*/true);
  // Debug and verbose are set in the settings as well as in the capture, for otherwise the checks
  // on secrets could pass on an empty log.
  auto settings = Fast();
  settings.debug = true;
  settings.verbose = true;
  Zarvex z(Section(server.Host()), settings);
  ASSERT_TRUE(Ready(z));
  EXPECT_EQ(z.MajorVersion, 28);
  EXPECT_EQ(z.MinorVersion, 3);
  EXPECT_EQ(z.SensorPolicy.ID, 7);
  EXPECT_EQ(z.SensorPolicy.Description, "Lab sensors");
  EXPECT_EQ(z.SensorPolicy.EnabledPackages, (std::map<std::string, bool>{{"zeek-extra", true}}));
  EXPECT_EQ(z.SuricataPolicy.ID, 9);
  EXPECT_EQ(z.IntelPolicy.ID, 11);
  // The policy has no intel entry yet, which shows as ID 0. The entry is then created by the first
  // push.
  EXPECT_EQ(z.IntelPolicy.IntelID, 0);

  const json state = server.State();
  const std::string token = state["token"];
  for (const auto& r : state["requests"]) {
    // The login request is the one that obtains the token, so it cannot carry it.
    if (r["path"] == "/zarvex/v1/login") continue;
    EXPECT_EQ(r["auth"], "Bearer " + token) << r["path"];
    EXPECT_THAT(r["userAgent"].get<std::string>(), HasSubstr("Tessarine-update"));
  }
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("s3cr3t-pass")));
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr(token)));
  EXPECT_THAT(log.Text(), HasSubstr("/zarvex/v1/login"));  // the trace was on
}

TEST(ZarvexClient, FailuresOfLoginAndLookups) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(ServerConfig());
  {
    auto cfg = Section(server.Host());
    cfg.Password = "wrong";
    Zarvex z(cfg, Fast());
    auto st = z.Login();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr("login failed, Status code: 401"));
  }
  struct Case {
    std::string field;
    // Changes one policy name to one the server does not have. A wrong sensor policy already fails
    // in the first loop of Ready, the other two in the second.
    std::function<void(storage::ZarvexCFG&)> rename;
    std::string message;
  };
  const Case cases[] = {
      {"sensor", [](auto& c) { c.SensorPolicyName = "nope"; },
       "sensor policy: nope is not a policy in Zarvex"},
      {"suricata", [](auto& c) { c.SuricataPolicyName = "nope"; },
       "suricata policy: nope is not a policy in Zarvex"},
      {"intel", [](auto& c) { c.IntelPolicyName = "nope"; },
       "intel policy: nope is not a policy in Zarvex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto cfg = Section(server.Host());
    c.rename(cfg);
    Zarvex z(cfg, Fast());
    auto ready = Ready(z);
    ASSERT_FALSE(ready);
    EXPECT_THAT(ready.message(), HasSubstr(c.message));
  }
  // A server version that is no version.
  auto bad = ServerConfig("latest");
  // Setup is called again with the new version, so the same server now answers differently.
  server.Setup(bad);
  // Login and Version are called directly instead of through Ready, to show that the login still
  // works and that the version alone is the failure.
  Zarvex z(Section(server.Host()), Fast());
  ASSERT_TRUE(z.Login());
  auto st = z.Version();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("parsing version info: error retrieving Zarvex Info"));
}

// Both runs push the same file with a client of their own. The second run can therefore learn only
// from the server that the entry exists, and must update it instead of adding another.
TEST(ZarvexClient, IntelEntryIsCreatedOnceThenUpdated) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(ServerConfig("28.3"));
  tutest::TempDir dir;
  const std::string intel = WriteFile(dir, "intel.dat", "#fields\tindicator\n1.2.3.4\n");
  for (int run = 0; run < 2; ++run) {
    Zarvex z(Section(server.Host()), Fast());
    ASSERT_TRUE(Ready(z));
    auto st = z.PushIntel(intel);
    ASSERT_TRUE(st) << st.error().What();
  }
  const json state = server.State();
  const json policy = Find(state["intelPolicies"], "id", 11);
  // A second entry here would mean that the later run did not recognise the one already there.
  ASSERT_EQ(policy["intels"].size(), 1u);
  const json entry = policy["intels"][0];
  EXPECT_EQ(entry["name"], "Tessarine-update");
  // The entry points at the second upload of intel.dat to the intel store.
  std::vector<int64_t> stored;
  for (const auto& f : state["files"])
    if (f["store"] == "intel" && f["name"] == "intel.dat") stored.push_back(f["id"]);
  // Guards the access to stored[1]. Each run uploads the file again, so the entry has to move on
  // to the newer ID.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(entry["fileID"], stored[1]);
  int creates = 0, updates = 0;
  for (const auto& op : state["graphql"]) {
    const std::string q = op["query"];
    // Each comparison adds 0 or 1, so a query counts once however often the name occurs in it.
    // Over the two runs one create and two updates are expected.
    creates += q.find("createIntel") != std::string::npos;
    updates += q.find("updateIntel") != std::string::npos;
  }
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(updates, 2);
}

// 27.10 lies between 27.9 and 27.13, where the uploaded file is attached to the sensor policy's
// configuration and no intel policy is involved.
TEST(ZarvexClient, IntelOnTheSensorPolicyFor27_10) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(ServerConfig("27.10"));
  tutest::TempDir dir;
  const std::string intel = WriteFile(dir, "intel.dat", "#fields\tindicator\n");
  Zarvex z(Section(server.Host()), Fast());
  ASSERT_TRUE(Ready(z));
  ASSERT_TRUE(z.PushIntel(intel));
  const json state = server.State();
  // Covers the lookups made in Ready as well as the push, so neither of them may have asked for
  // intel policies.
  EXPECT_TRUE(state["graphql"].empty()) << "no intel policy on 27.10";
  const json policy = Find(state["sensorPolicies"], "id", 7);
  // Stops the test before the next line reads a key from something that is not an object, and
  // prints the policy as it was.
  ASSERT_TRUE(policy["configuration"].is_object()) << policy.dump();
  EXPECT_EQ(policy["configuration"]["intel-file-id"], state["files"][0]["id"]);
}

// The two kinds of source are found again by what the configuration names: the YARA source by its
// name and namespace, the input source by its alias. A second run must find them and send an
// update.
TEST(ZarvexClient, YaraAndInputSourcesAreCreatedThenUpdated) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(ServerConfig("29.0"));
  tutest::TempDir dir;
  const std::string yara = WriteFile(dir, "yara_rules.yar", "rule a { condition: true }\n");
  const std::string input = WriteFile(dir, "hosts.dat", "#fields\thost\nh1\n");
  // Each run uploads the YARA file and then the input file, so the four uploads alternate. This
  // order is what the index at the end of the test relies on.
  for (int run = 0; run < 2; ++run) {
    Zarvex z(Section(server.Host()), Fast());
    ASSERT_TRUE(Ready(z));
    auto st = z.PushYARA(yara);
    ASSERT_TRUE(st) << st.error().What();
    st = z.PushInput(input);
    ASSERT_TRUE(st) << st.error().What();
  }
  const json state = server.State();
  ASSERT_EQ(state["yaraSources"].size(), 1u);
  EXPECT_EQ(state["yaraSources"][0]["name"], "Tessarine-update_lab");
  EXPECT_EQ(state["yaraSources"][0]["namespace"], "tessarine");
  ASSERT_EQ(state["fileSources"].size(), 1u);
  EXPECT_EQ(state["fileSources"][0]["alias"], "lab_hosts.dat");
  // The name comes from the file that was pushed, while the alias comes from the configuration.
  EXPECT_EQ(state["fileSources"][0]["name"], "hosts.dat");
  std::vector<std::string> ops;
  // Requests sent without an operation name are passed over, as null cannot be turned into a
  // string.
  for (const auto& op : state["graphql"])
    if (!op["operationName"].is_null()) ops.push_back(op["operationName"]);
  // Times(1) demands exactly one occurrence, so a create repeated in the second run would fail
  // here.
  EXPECT_THAT(ops, ::testing::Contains("CreateYaraSource").Times(1));
  EXPECT_THAT(ops, ::testing::Contains("UpdateYaraSource").Times(1));
  EXPECT_THAT(ops, ::testing::Contains("CreateFileSource").Times(1));
  EXPECT_THAT(ops, ::testing::Contains("UpdateFileSource").Times(1));
  // The sources point at the second upload of each file, whole.
  const json last_yara = state["files"][state["files"].size() - 2];
  // The last upload is the input file of the second run, which makes the one before it that run's
  // YARA file.
  EXPECT_EQ(state["yaraSources"][0]["fileID"], last_yara["id"]);
  // The rule text has 26 characters and a newline, so 27 bytes show that nothing was cut off or
  // added.
  EXPECT_EQ(last_yara["size"], 27);
}

// With rules automation on, the rules file is attached through a source of the policy, while the
// YAML file is set on the policy itself. The other sources must come through the update unharmed.
TEST(ZarvexClient, SuricataFilesAndRulesAutomation) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  auto cfg = ServerConfig("28.3");
  cfg["suricataPolicies"][0]["rulesAutomation"] = true;
  // The source that the update has to find by name. It starts with file ID 1, which must be
  // replaced by the ID of the new upload.
  cfg["suricataPolicies"][0]["sources"].push_back({{"id", 2},
                                                   {"name", "Tessarine-update"},
                                                   {"entityType", "file"},
                                                   {"enabled", true},
                                                   {"fileId", 1}});
  server.Setup(cfg);
  tutest::TempDir dir;
  Zarvex z(Section(server.Host()), Fast());
  ASSERT_TRUE(Ready(z));
  // An empty map means that no file was uploaded, and the call succeeds without sending a request.
  ASSERT_TRUE(z.UpdateSuricataPolicy({}));
  EXPECT_TRUE(server.State()["puts"].empty()) << "nothing uploaded, nothing sent";

  std::map<std::string, int64_t> uploaded;
  for (const char* name : {"suricata.rules", "suricata.yaml"}) {
    // The upload only stores the file and returns its name and ID. The map from name to ID is what
    // the policy update uses to decide where each file belongs.
    auto f = z.UploadSuricata(WriteFile(dir, name, std::string("content of ") + name));
    ASSERT_TRUE(f) << f.error().What();
    uploaded[f->name] = f->id;
  }
  ASSERT_TRUE(z.UpdateSuricataPolicy(uploaded));
  const json state = server.State();
  const json policy = Find(state["suricataPolicies"], "id", 9);
  EXPECT_EQ(policy["suricata-yaml-file-id"], uploaded["suricata.yaml"]);
  EXPECT_FALSE(policy.contains("suricata-file-id")) << "rules go through the source";
  // Still two sources: the existing one was changed in place rather than joined by a third.
  ASSERT_EQ(policy["sources"].size(), 2u);
  EXPECT_EQ(policy["sources"][0]["name"], "Other");
  // The URL source is sent back along with the other one and must not be given a file ID on the
  // way.
  EXPECT_FALSE(policy["sources"][0].contains("fileId"));
  EXPECT_EQ(policy["sources"][1]["fileId"], uploaded["suricata.rules"]);
  EXPECT_EQ(policy["sources"][1]["filename"], "suricata.rules");
}

TEST(ZarvexClient, ServerErrorsFailThePush) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  tutest::TempDir dir;
  const std::string intel = WriteFile(dir, "intel.dat", "x\n");
  const std::string yara = WriteFile(dir, "y.yar", "rule a { condition: true }\n");
  struct Case {
    std::string name;
    json fail;
    json graphql_fail;
    std::function<tu::Status(Zarvex&)> push;
    std::string message;
  };
  // In the JSON braces a list of pairs that start with a string becomes an object, and a lone
  // string in braces becomes an array. The case of the policy update shows that an intel push on
  // 28.3 also sends a PUT for Suricata policy 9, whose failure fails the push.
  const Case cases[] = {
      {"500 on upload",
       {{"POST /zarvex/v1/filemgr/stores/intel", 500}},
       json::array(),
       [&](Zarvex& z) { return z.PushIntel(intel); },
       "uploading file, upload failed, Status code: 500"},
      {"GraphQL errors on createIntel",
       json::object(),
       {"createIntel"},
       [&](Zarvex& z) { return z.PushIntel(intel); },
       "creating intel source: request failed, [createIntel refused by the stand-in]"},
      {"GraphQL errors on a YARA upload",
       json::object(),
       {"createYaraSource"},
       [&](Zarvex& z) { return z.PushYARA(yara); },
       "pushing YARA source: upload failed, [createYaraSource refused by the stand-in]"},
      {"500 on a policy update",
       {{"PUT /zarvex/v1/suricata/9", 500}},
       json::array(),
       [&](Zarvex& z) { return z.PushIntel(intel); },
       "updating Zarvex Policy, request failed, Status code: 500"},
      {"500 on a bundle upload",
       {{"PUT /zarvex/v1/sensor/bundle", 500}},
       json::array(),
       [&](Zarvex& z) { return z.PushPackage(intel); },
       "uploading new bundle: upload failed, Status code: 500"},
      {"a file that does not open", json::object(), json::array(),
       [&](Zarvex& z) { return z.PushIntel((dir / "missing.dat").string()); },
       "uploading file, opening " + (dir / "missing.dat").string() + ": No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ServerConfig("28.3");
    cfg["fail"] = c.fail;
    cfg["graphqlFail"] = c.graphql_fail;
    // Loads the whole state afresh, so neither the failures nor the uploads of one case carry over
    // to the next.
    server.Setup(cfg);
    Zarvex z(Section(server.Host()), Fast());
    // The lookups must succeed first, which pins the failure to the push itself.
    ASSERT_TRUE(Ready(z));
    auto st = c.push(z);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.message));
  }
}

// A bundle push has two steps: the file is uploaded as a bundle, and the sensor policy is then
// updated to point at its ID.
TEST(ZarvexClient, PackageBundleGoesToTheSensorPolicy) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(ServerConfig());
  tutest::TempDir dir;
  Zarvex z(Section(server.Host()), Fast());
  ASSERT_TRUE(Ready(z));
  auto st = z.PushPackage(WriteFile(dir, "tessarine.bundle", "bundle bytes"));
  ASSERT_TRUE(st) << st.error().What();
  const json state = server.State();
  ASSERT_EQ(state["bundles"].size(), 1u);
  // The name is the sensor policy's name followed by a day, month, year and time. The clock
  // decides the digits, so only their shape is checked.
  EXPECT_THAT(
      state["bundles"][0]["name"].get<std::string>(),
      ::testing::MatchesRegex(R"(lab-[0-9]{2}-[A-Z][a-z]{2}-[0-9]{4}-[0-9]{2}:[0-9]{2}\.bundle)"));
  EXPECT_EQ(state["bundles"][0]["description"], "Package created and managed by Tessarine-update");
  const json policy = Find(state["sensorPolicies"], "id", 7);
  EXPECT_EQ(policy["bundleId"], state["bundles"][0]["id"]);
  // The update must repeat the packages and the description the policy already had, so that
  // attaching a bundle does not lose them.
  const json put = state["puts"][0]["body"];
  EXPECT_EQ(put["packages.enabled"], json({{"zeek-extra", true}}));
  EXPECT_EQ(put["description"], "Lab sensors");
}

// ---- Managed sensors -------------------------------------------------------------

TEST(ZarvexManagedSensors, OnlyConnectedSensorsOfThePolicy) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  server.Setup(ServerConfig());
  Zarvex z(Section(server.Host()), Fast());
  ASSERT_TRUE(Ready(z));
  // The result is the overlap of two lists, the sensors in the groups of the policy and those the
  // server reports as connected. It keeps the order of the groups, so u1 from the first comes
  // before u4 from the second.
  auto sensors = pushContent::zarvexSensor::GetPolicySensors(z);
  ASSERT_TRUE(sensors) << sensors.error().What();
  // u2 is not connected, u3 is not in the policy.
  ASSERT_EQ(sensors->size(), 2u);
  EXPECT_EQ((*sensors)[0].uid, "u1");
  EXPECT_EQ((*sensors)[0].name, "s1");
  EXPECT_EQ((*sensors)[1].uid, "u4");

  auto cfg = ServerConfig();
  // Only the list of connected sensors fails. Ready does not ask for it, so the client still gets
  // through its setup and the error appears in GetPolicySensors.
  cfg["fail"] = {{"GET /zarvex/v1/class/sensor/list", 503}};
  server.Setup(cfg);
  Zarvex again(Section(server.Host()), Fast());
  ASSERT_TRUE(Ready(again));
  auto failed = pushContent::zarvexSensor::GetPolicySensors(again);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().What(),
              HasSubstr("getting Zarvex connected sensors: upload failed, Status code: 503"));
}

TEST(ZarvexManagedSensors, PushesThroughTheServer) {
  TU_REQUIRE_ZARVEX_STAND_IN(server);
  tutest::TempDir dir;
  const std::string intel = WriteFile(dir, "intel.dat", "i\n");
  const std::string input = WriteFile(dir, "hosts.dat", "h\n");
  const std::string bundle = WriteFile(dir, "tessarine.bundle", "b\n");
  // An answer of 200 ends the push at once, while 202 means accepted but not finished, and the
  // client then polls for the outcome. Both must end in success with the same three requests.
  for (int status : {200, 202}) {
    SCOPED_TRACE(status);
    auto cfg = ServerConfig();
    cfg["instanceStatus"] = status;
    server.Setup(cfg);
    Zarvex z(Section(server.Host()), Fast());
    ASSERT_TRUE(Ready(z));
    pushContent::zarvexSensor::ZarvexSensor sensor("lab", "s1", "u1", z);
    // All three pushes run in this order before the first result is checked, which is why the
    // indexes below can be fixed.
    for (auto st : {sensor.PushIntel(intel), sensor.PushInput(input), sensor.PushPackage(bundle)})
      ASSERT_TRUE(st) << st.error().What();
    const json pushes = server.State()["instancePushes"];
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(pushes[0]["path"], "/api/bro/intel");
    EXPECT_EQ(pushes[0]["field"], "file");
    // For input files the name is part of the path, whereas the intel and bundle paths are the
    // same for any file.
    EXPECT_EQ(pushes[1]["path"], "/api/bro/input/hosts.dat");
    EXPECT_EQ(pushes[2]["path"], "/api/bro/packages/bundle");
    EXPECT_EQ(pushes[2]["field"], "bundle");
    EXPECT_EQ(pushes[2]["query"]["signed"], "true");
    // The requests go to the server and not to the sensor, so the uid is what tells it which
    // sensor is meant.
    for (const auto& p : pushes) EXPECT_EQ(p["uid"], "u1");
  }
  // A refused push, or a status poll answered with an error, fails the push
  // and names the sensor operation.
  struct Refusal {
    int status, poll_status;
    std::string message;
  };
  // In the first case the push is refused outright, so the poll status plays no part. In the
  // second the 202 is accepted and the poll that follows answers 500, which gives the other
  // message.
  for (const Refusal& r :
       {Refusal{500, 200, "push Intel failed: upload failed, Status code: 500"},
        Refusal{202, 500, "push Intel failed: status poll failed, Status code: 500"}}) {
    SCOPED_TRACE(r.message);
    auto cfg = ServerConfig();
    cfg["instanceStatus"] = r.status;
    cfg["pollStatus"] = r.poll_status;
    server.Setup(cfg);
    Zarvex z(Section(server.Host()), Fast());
    ASSERT_TRUE(Ready(z));
    pushContent::zarvexSensor::ZarvexSensor sensor("lab", "s1", "u1", z);
    auto st = sensor.PushIntel(intel);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(r.message));
  }
}

}  // namespace
