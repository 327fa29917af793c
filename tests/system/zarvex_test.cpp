// The built program delivering through a Zarvex management server: a policy
// whose `zarvex` section points at the Node stand-in of the server, with an
// appliance listed directly and a listed sensor marked `zarvex`, is run with
// -o on a private root. The server ends up holding the published rule set,
// intel file, YARA file and input files, attached to the right policies and
// sources; the server's connected sensors get the input files through it;
// the appliance gets its files directly; a second run uploads nothing.
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/appliance_stand_in.h"
#include "support/content_server.h"
#include "support/lab_system.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"
#include "support/zarvex_stand_in.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first: a byte of 0xaf gives index 10, then 15, and so adds "af". The
    // bytes are unsigned, so both indexes stay within 0 to 15.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The stored file with that content in that store, or null.
json StoredFile(const json& state, const std::string& store, const std::string& content) {
  // Files are matched by digest and store together, so the same bytes filed under another store do
  // not count as a match.
  const std::string sha = Sha256(content);
  for (const auto& f : state["files"])
    if (f["store"] == store && f["sha256"] == sha) return f;
  // Converts to a JSON null, which is why callers must test is_null() before they read the id of
  // the result.
  return nullptr;
}

TEST(ZarvexSystem, ContentReachesTheServersPoliciesOnceAndDirectSensorsStillGetTheirs) {
  TU_REQUIRE_ZARVEX_STAND_IN(zarvex);
  // The suricata policy starts without sources and the intel policy with an empty intels list, so
  // whatever is attached there later came from the run. One sensor of the group is connected and
  // the other is not, which the push checks below depend on.
  zarvex.Setup(json::parse(R"({
    "version": "28.3", "username": "admin", "password": "zarvex-secret",
    "sensorPolicies": [{"id": 7, "name": "lab", "description": "d", "packages.enabled": {},
      "groups": [{"id": 1, "name": "g", "sensors": [
        {"uid": "m1", "name": "managed-1"}, {"uid": "m2", "name": "managed-2"}]}]}],
    "suricataPolicies": [{"id": 9, "name": "lab", "rulesAutomation": false, "sources": []}],
    "intelPolicies": [{"id": 11, "name": "lab-intel", "intels": []}],
    "sensorList": [{"uid": "m1", "connected": true}, {"uid": "m2", "connected": false}]
  })"));

  const tutest::ContentServer sources({
      {"/rules.tar.gz",
       tutest::TarGz(
           {{"rules/a.rules", "alert tcp any any -> any any (msg:\"r1\"; sid:1; rev:1;)\n"}})},
      {"/feed.intel", "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tf\n"},
      {"/nets.tsv", "#fields\tcidr\n10.0.0.0/8\n"},
      {"/rules.yar", "rule lab_rule { strings: $a = \"lab\" condition: $a }\n"},
  });
  tutest::ApplianceStandIn appliance;
  appliance.Start();

  tutest::TempDir root;
  const std::string doc =
      "suricata:\n  test_ruleset: false\n"
      "input_management:\n  default_input: false\n"
      "sources:\n" +
      sources.Source("rules", "/rules.tar.gz", "suricata") +
      sources.Source("intel", "/feed.intel", "intel") +
      sources.Source("nets", "/nets.tsv", "input") + sources.Source("yara", "/rules.yar", "yara") +
      tutest::kNoPublicSuffix +
      "push_content:\n  intel: true\n  suricata: true\n  input: true\n  yara_source: true\n"
      "zarvex:\n  ip: " +
      zarvex.Host() +
      "\n  username: admin\n  password: zarvex-secret\n  ignore_tls: true\n"
      "  intel_policy: lab-intel\n  yara_source_namespace: lab\n"
      "sensors:\n"
      "- name: appliance\n  type: physical\n  ip: " +
      appliance.Host() +
      "\n  username: appliance\n  password: appliance-secret\n  ignore_tls: true\n"
      "- name: managed-1\n  type: physical\n  zarvex: true\n";
  WriteFile(root / "lab.yaml", doc);
  // Every call uses the same root, so the imported policy and the results of the first delivery
  // are still there for the later runs.
  auto run = [&](const std::vector<std::string>& args) {
    return tutest::RunPlain(root.path(), args, {}, std::chrono::seconds(120));
  };
  // The import has to succeed before -o is run, since it brings the policy lab into the private
  // root.
  auto load = run({"import", "-policy", "lab", "-path", (root / "lab.yaml").string()});
  ASSERT_EQ(load.status, 0) << load.out << load.err;

  auto first = run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out.find("zarvex-secret"), std::string::npos) << "password in the log";
  EXPECT_EQ(first.out.find("failed for"), std::string::npos) << first.out;
  EXPECT_THAT(first.out,
              HasSubstr("Finished deploying to Zarvex or through Zarvex for policy: lab"));

  // The expected content is read from the files the run published under the root, not from the
  // strings served above, because the server must hold exactly the published bytes for the digests
  // to agree.
  const fs::path files = root / "var/tessarine-update/files/lab";
  const std::string rules = ReadFile(files / "suricata-rulesets/suricata.rules");
  const std::string intel = ReadFile(files / "intel-files/intel.dat");
  const std::string yara = ReadFile(files / "yara-rules/yara_rules.yar");
  const std::string nets = ReadFile(files / "input-files/nets.tsv");
  ASSERT_THAT(yara, HasSubstr("lab_rule"));

  // A snapshot taken after the first run; the checks down to the pushes read it, and it is
  // replaced only after the second run.
  json state = zarvex.State();
  const json rules_file = StoredFile(state, "suricata", rules);
  ASSERT_FALSE(rules_file.is_null()) << first.out;
  EXPECT_EQ(state["suricataPolicies"][0]["suricata-file-id"], rules_file["id"]);

  const json intel_file = StoredFile(state, "intel", intel);
  ASSERT_FALSE(intel_file.is_null()) << first.out;
  // The size is asserted before element 0 is read. The list began empty, so a size of 1 also shows
  // that nothing else was attached.
  ASSERT_EQ(state["intelPolicies"][0]["intels"].size(), 1u);
  EXPECT_EQ(state["intelPolicies"][0]["intels"][0]["fileID"], intel_file["id"]);

  const json yara_file = StoredFile(state, "yara", yara);
  ASSERT_FALSE(yara_file.is_null()) << first.out;
  ASSERT_EQ(state["yaraSources"].size(), 1u);
  EXPECT_EQ(state["yaraSources"][0]["name"], "Tessarine-update_lab");
  EXPECT_EQ(state["yaraSources"][0]["namespace"], "lab");
  EXPECT_EQ(state["yaraSources"][0]["fileID"], yara_file["id"]);

  const json nets_file = StoredFile(state, "input", nets);
  ASSERT_FALSE(nets_file.is_null()) << first.out;
  // Stays false when no source has the alias lab_nets.tsv, so a missing source fails just as one
  // pointing at another file does.
  bool nets_source = false;
  for (const auto& s : state["fileSources"])
    if (s["alias"] == "lab_nets.tsv") nets_source = s["fileId"] == nets_file["id"];
  EXPECT_TRUE(nets_source) << state["fileSources"].dump();

  // Through the server: the input files to the connected managed sensor only.
  bool nets_to_m1 = false;
  // A push to m2 fails inside the loop. An empty list would pass the loop unnoticed, so the flag
  // also demands that the nets file reached m1 with the published bytes.
  for (const auto& p : state["instancePushes"]) {
    EXPECT_EQ(p["uid"], "m1");
    if (p["path"] == "/api/bro/input/nets.tsv") nets_to_m1 = p["sha256"] == Sha256(nets);
  }
  EXPECT_TRUE(nets_to_m1) << state["instancePushes"].dump();

  // Directly: the appliance; the listed managed sensor is skipped.
  std::set<std::string> direct;
  // One upload can carry several parts, so file names are gathered over all uploads; the set makes
  // order and repeats irrelevant.
  for (const auto& u : appliance.UploadsOf("appliance"))
    for (const auto& part : u.parts) direct.insert(part.filename);
  EXPECT_TRUE(direct.contains("suricata.rules") && direct.contains("intel.dat") &&
              direct.contains("nets.tsv"))
      << first.out;
  EXPECT_TRUE(appliance.UploadsOf("managed-1").empty());
  EXPECT_THAT(first.out, HasSubstr("skipping - Zarvex managed sensors"));

  // Nothing new: nothing uploaded to the server or through it.
  const size_t stored = state["files"].size();
  const size_t pushed = state["instancePushes"].size();
  auto second = run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  state = zarvex.State();
  EXPECT_EQ(state["files"].size(), stored) << second.out;
  EXPECT_EQ(state["instancePushes"].size(), pushed) << second.out;
}

}  // namespace
