// The configuration subcommands of the built program on a private root: add,
// import, remove, show, update, encrypt and migrate, and the global document
// that every start-up loads.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tutest::ReadFile;
using tutest::WriteFile;

const std::string kBinary = TU_BINARY;

class ConfigCommandsTest : public ::testing::Test {
 protected:
  // Runs before each test on a new root. Only the log folder is prepared; policies, the global
  // document and the key file come from the program runs or from the test itself.
  void SetUp() override { fs::create_directories(root_ / "var/log/tessarine-update.d"); }

  // Runs the program; out and err come back without colour codes.
  tutest::BinaryRun Run(const std::vector<std::string>& args) {
    tutest::BinaryRun run = tutest::RunBinary(kBinary, root_.path(), args);
    run.out = tutest::StripColors(run.out);
    run.err = tutest::StripColors(run.err);
    return run;
  }
  // Runs and expects status 0.
  tutest::BinaryRun Ok(const std::vector<std::string>& args) {
    tutest::BinaryRun run = Run(args);
    // EXPECT records a mismatch but does not stop the test, so the caller still gets the output
    // and its own checks run as well. Use Run with ASSERT_EQ where the later steps make no sense
    // after a failure.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return run;
  }
  // Runs and expects status 1: the command could not do its job.
  tutest::BinaryRun Fails(const std::vector<std::string>& args) {
    tutest::BinaryRun run = Run(args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    return run;
  }
  // The stored policy as `show -policy <name> -json` prints it.
  json ShowJson(const std::vector<std::string>& args) {
    tutest::BinaryRun run = Ok(args);
    try {
      // Parsing the whole of standard output also proves that nothing else was printed there,
      // since a log line before or after the document would make the parser throw.
      return json::parse(run.out);
    } catch (const json::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << run.out << run.err;
      // After a failure the caller gets a null value. Indexing a null, non-const value by key
      // creates an empty entry instead of throwing, so later comparisons fail in the normal way
      // and the test can finish.
      return json();
    }
  }
  json Policy(const std::string& name) { return ShowJson({"show", "-policy", name, "-json"}); }

  fs::path Work(const std::string& name) const { return root_ / "work" / name; }
  fs::path Global(const std::string& name) const {
    return root_ / "etc/tessarine-update/global" / name;
  }
  fs::path Configs(const std::string& policy) const {
    return root_ / "etc/tessarine-update/configs" / policy;
  }
  std::string Log() const {
    return ReadFile(root_ / "var/log/tessarine-update.d/tessarine-update.log");
  }
  // Writes a document into the work folder and returns its path.
  std::string Doc(const std::string& name, const std::string& text) {
    WriteFile(Work(name), text);
    return Work(name).string();
  }

  tutest::TempDir root_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Sets every value to a distinct non-zero one of the same type.
void FillJson(json& v, int& n) {
  // The counter is passed by reference, so numbering runs on through nested values: {"a": 0, "b":
  // "", "c": [5]} becomes {"a": 1, "b": "v2", "c": [3]}. Booleans can only become true.
  // Floating-point numbers and nulls stay as they are, and an empty array stays empty, so lists
  // that need entries must be filled by the caller.
  if (v.is_boolean()) {
    v = true;
  } else if (v.is_number_integer()) {
    v = ++n;
  } else if (v.is_string()) {
    v = std::string("v").append(std::to_string(++n));
  } else if (v.is_structured()) {
    for (auto& item : v) FillJson(item, n);
  }
}

TEST_F(ConfigCommandsTest, AddListAndRemovePolicies) {
  // The names after a refused one are still added, but the command fails.
  auto added = Fails({"add", "-policies", "x", "-y", "z"});
  EXPECT_TRUE(
      Has(added.err, "[ERROR] Invalid policy name, '-y': policy names cannot begin with a '-'\n"))
      << added.err;
  auto listed = Ok({"show", "-policies"});
  EXPECT_TRUE(Has(listed.out, "[INFO] 2 Configured Policies:\n\n"));
  EXPECT_TRUE(Has(listed.out, "[INFO] x\n") && Has(listed.out, "[INFO] z\n")) << listed.out;
  // A policy added with defaults has the two built-in sources and a document.
  EXPECT_EQ(Policy("x")["sources"].size(), 2u);
  EXPECT_TRUE(fs::exists(Configs("x") / "db-config.yaml"));

  auto missing = Fails({"add", "x"});
  EXPECT_TRUE(Has(missing.err, "[ERROR]  missing required information\n"));
  EXPECT_TRUE(Has(missing.out,
                  "[INFO] Usage: " + kBinary + " add -policies [policy1 policy2 ... policyN]\n\n"));

  // The quote characters are part of the argument given here. The message and the deleted folder
  // both show that the name is taken without them.
  auto removed = Ok({"remove", "-policies", "'x'"});
  EXPECT_TRUE(Has(removed.out, "[INFO] Successfully remove policy x and all related files\n"));
  EXPECT_FALSE(fs::exists(Configs("x")));
  // With exactly one policy the heading uses the singular; the checks for two and for zero
  // policies expect the plural.
  EXPECT_TRUE(Has(Ok({"show", "-policies"}).out, "[INFO] 1 Configured Policy:\n"));

  auto unknown = Fails({"remove", "-policy", "nobody"});
  EXPECT_TRUE(Has(unknown.err, "[ERROR] removing policy: ")) << unknown.err;

  auto all = Ok({"remove", "-all-policies"});
  EXPECT_TRUE(Has(all.out, "[INFO] Removed policy: z\n"));
  EXPECT_EQ(all.err, "");
  EXPECT_TRUE(Has(Ok({"show", "-policies"}).out, "[INFO] 0 Configured Policies:\n"));

  auto usage = Fails({"remove"});
  EXPECT_TRUE(Has(usage.err, "[ERROR]  missing required information\n"));
  EXPECT_TRUE(Has(usage.out, "[INFO] Usage: " + kBinary + " remove -all-policies\n"));
}

TEST_F(ConfigCommandsTest, ExportThenImportIsLossless) {
  Ok({"add", "-policy", "base"});
  // Starting from a stored policy gives a document with the program's own fields, so a field added
  // later is filled and compared without a change here. The name gets a made-up value too, and the
  // one given with -policy must win over it.
  json doc = Policy("base");
  int n = 0;
  FillJson(doc, n);
  // Set after FillJson, which would otherwise overwrite these values. The second sensor turns
  // intel off and neither sensor mentions input, so the checks below tell an explicit false, which
  // must survive, from an absent value, which must read back as true.
  doc["sensors"] = json::array({
      {{"name", "s1"}, {"type", "physical"}, {"ip", "10.0.0.1"}, {"password", "Sup3rSecret"}},
      {{"name", "s2"}, {"type", "micro"}, {"ip", "10.0.0.2"}, {"intel", false}},
  });
  doc["suricata"]["remote_conf_files"] = json::array(
      {{{"name", "t"}, {"url", "https://c.example/threshold.config"}, {"auth_type", "basic"}}});
  ASSERT_EQ(Run({"import", "-policy", "p", "-file", Doc("p.json", doc.dump(2))}).status, 0);

  json first = Policy("p");
  EXPECT_EQ(first["aws_s3"], doc["aws_s3"]);
  EXPECT_EQ(first["guru"], doc["guru"]);
  EXPECT_EQ(first["stix_taxii_threat_intel"], doc["stix_taxii_threat_intel"]);
  EXPECT_EQ(first["sources"], doc["sources"]);
  EXPECT_EQ(first["sensors"][0]["password"], "Sup3rSecret");
  EXPECT_EQ(first["sensors"][1]["intel"], false);
  EXPECT_EQ(first["sensors"][1]["input"], true);
  EXPECT_EQ(first["suricata"]["remote_conf_files"][0]["auth_type"], "basic");

  // Its JSON export imported as a new policy, and its YAML export too.
  Ok({"show", "-policy", "p", "-json", "-file", Work("export.json").string()});
  // No format option is given here, so this export comes out in the default format, YAML, while
  // the one above asks for JSON. Importing both covers the two writers and the two readers.
  Ok({"show", "-policy", "p", "-path", Work("export.yaml").string()});
  auto json_import = Ok({"import", "-policy", "q", "-file", Work("export.json").string()});
  EXPECT_TRUE(Has(json_import.out, "[INFO] Successfully created policy: q\n"));
  Ok({"import", "-policy", "r", "-path", Work("export.yaml").string()});
  for (const char* copy : {"q", "r"}) {
    SCOPED_TRACE(copy);
    json again = Policy(copy);
    EXPECT_EQ(again["name"], copy);
    // The name is the one field that has to differ between the copies. Once it is set back, the
    // whole documents can be compared, and any other field lost on the way shows up.
    again["name"] = "p";
    EXPECT_EQ(again, first);
  }
}

TEST_F(ConfigCommandsTest, ImportRefusesWhatItCannotUseAndWritesNothing) {
  auto missing = Run({"import", "-policy", "p", "-file", Work("missing.yaml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Has(missing.err, "[FATAL] fatal error: reading new config file: ")) << missing.err;

  const std::string bad = Doc("bad.yaml", "crowdstrike:\n  interval_hours: 4\n  debug: [\n");
  auto broken = Run({"import", "-policy", "p", "-file", bad});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(Has(broken.err, "[ERROR] importing policy: " + bad +
                                  ": updating imported policy: unmarshal YAML policy config: "
                                  "yaml-cpp: error at line 4"))
      << broken.err;
  // This document is valid YAML with a value of the wrong type, so it gets past the parser and
  // fails when the field is read. The message must still name the line and the key.
  const std::string typed = Doc("typed.yaml", "crowdstrike:\n  interval_hours: \"abc\"\n");
  auto wrong = Run({"import", "-policy", "p", "-file", typed});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(Has(wrong.err, "line 2: key \"interval_hours\": cannot read \"abc\"")) << wrong.err;
  // Checked after all three failures: neither the database nor the configs folder may hold a trace
  // of p, or the import of the good file below would be refused as a duplicate.
  EXPECT_TRUE(Has(Ok({"show", "-policies"}).out, "0 Configured Policies"));
  EXPECT_FALSE(fs::exists(Configs("p")));

  const std::string good = Doc("good.yaml", "crowdstrike:\n  interval_hours: 4\n");
  EXPECT_TRUE(Has(Ok({"import", "-policy", "p", "-file", good}).out,
                  "[INFO] Successfully created policy: p\n"));
  // The document is kept as text, so that the comparison after the refused import catches a
  // rewrite even if it would hold the same settings.
  const std::string stored = ReadFile(Configs("p") / "db-config.yaml");
  auto again = Run({"import", "-policy", "p", "-file",
                    Doc("other.yaml", "crowdstrike:\n  interval_hours: 8\n")});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Has(again.err,
                  "[ERROR] importing policy: policy p already exists, use \"-f\" to "
                  "force the import\n"));
  EXPECT_EQ(Policy("p")["crowdstrike"]["interval_hours"], 4);
  EXPECT_EQ(ReadFile(Configs("p") / "db-config.yaml"), stored);
  // Reuses other.yaml, which the refused import above has already written to the work folder. The
  // options are spelled with two dashes and an equals sign here, so that form is covered as well.
  auto forced = Ok({"import", "--policy=p", "--file=" + Work("other.yaml").string(), "-f"});
  EXPECT_TRUE(Has(forced.out, "[INFO] Successfully replaced policy: p\n"));
  EXPECT_EQ(Policy("p")["crowdstrike"]["interval_hours"], 8);

  auto usage = Fails({"import", "-policy", "p"});
  EXPECT_TRUE(Has(usage.err, "[ERROR]  missing required information\n"));
  EXPECT_TRUE(Has(usage.out, "[INFO] Usage: " + kBinary +
                                 " import -policy <policy name> -file <path to policy config> \n"));
}

TEST_F(ConfigCommandsTest, UpdateAPolicyFromAFileAndResetIt) {
  Ok({"import", "-policy", "p", "-file",
      Doc("p.yaml",
          "push_content:\n  intel: true\ncrowdstrike:\n  interval_hours: 5\n"
          "sensors:\n- name: s1\n  type: physical\n")});
  auto updated =
      Ok({"update", "-policy", "p", "-file", Doc("u.yaml", "crowdstrike:\n  interval_hours: 9\n")});
  EXPECT_TRUE(Has(updated.out, "[INFO] Successfully updated policy p\n"));
  // The update document holds the interval alone. The sensor and the push_content value come from
  // the first import and must still be there, since an update merges and does not replace.
  json p = Policy("p");
  EXPECT_EQ(p["crowdstrike"]["interval_hours"], 9);
  EXPECT_EQ(p["sensors"].size(), 1u);
  EXPECT_EQ(p["push_content"]["intel"], true);
  // The policy's own document follows, so that the next reload keeps it.
  EXPECT_TRUE(Has(ReadFile(Configs("p") / "db-config.yaml"), "  interval_hours: 9\n"));

  auto failed = Fails({"update", "-policy", "p", "-file", Doc("u.json", "{\"crowdstrike\": [")});
  EXPECT_TRUE(Has(failed.err, "[FATAL] fatal error: updating policy, updating policy: " +
                                  Work("u.json").string() + ": unmarshal JSON policy config"))
      << failed.err;

  // The built-in document is exported first, as the reference for the reset. The reset must write
  // the same bytes and, unlike the update above, drop what the policy held: the sensor is gone,
  // intel is off and the interval is back to 0.
  Ok({"show", "-policy", "-default", "-file", Work("default.yaml").string()});
  Ok({"update", "-policy", "p", "-default"});
  EXPECT_EQ(ReadFile(Configs("p") / "db-config.yaml"), ReadFile(Work("default.yaml")));
  p = Policy("p");
  EXPECT_EQ(p["push_content"]["intel"], false);
  EXPECT_TRUE(p["sensors"].empty());
  EXPECT_EQ(p["crowdstrike"]["interval_hours"], 0);
  EXPECT_EQ(p["sources"].size(), 2u);

  auto usage = Fails({"update", "-policy", "p"});
  EXPECT_TRUE(Has(usage.err, "[ERROR]  missing required information\n"));
  EXPECT_TRUE(Has(usage.out, "[INFO] Usage: " + kBinary +
                                 " update --global --file <path to global config file>\n"));
}

TEST_F(ConfigCommandsTest, GlobalSettingsAndDocumentsPersistAcrossRuns) {
  // One run with two good and two bad settings: the bad ones are reported, the good ones are
  // stored, and the status is still 0. Numbers may be hexadecimal: 0x1bb is 256 + 176 + 11 = 443.
  // Only the first equals sign separates name from value, so the licence key becomes "k=v".
  auto set = Ok({"update", "-global-setting", "webserver.port=0x1bb", "geoip.license_key=k=v",
                 "bogus=1", "interval_minutes=abc"});
  EXPECT_TRUE(
      Has(set.err, "[ERROR] Global config setting \"bogus\" does not exists invalid option"));
  EXPECT_TRUE(Has(set.err, "[ERROR] cannot convert \"abc\" to a number"));
  const std::string document = ReadFile(Global("db-config.yaml"));
  EXPECT_TRUE(Has(document, "webserver:\n    enable: true\n")) << document;
  EXPECT_TRUE(Has(document, "\n    port: 443\n"));
  EXPECT_TRUE(Has(document, "\n    license_key: k=v\n"));
  // The next start-up loads that document and keeps the values.
  json global = ShowJson({"show", "-global", "-json"});
  EXPECT_EQ(global["webserver"]["port"], 443);
  // The refused value "abc" must leave the default of 60 in place, not turn it into 0.
  EXPECT_EQ(global["interval_minutes"], 60);

  // A partial document changes what it holds only.
  auto loaded = Ok({"update", "-global", "-file", Doc("g.yaml", "interval_minutes: 7\n")});
  EXPECT_TRUE(Has(loaded.out, "[INFO] Successfully updated global config\n"));
  global = ShowJson({"show", "-global", "-json"});
  EXPECT_EQ(global["interval_minutes"], 7);
  EXPECT_EQ(global["webserver"]["port"], 443);

  // A JSON document name gets a JSON document, which later runs read.
  Ok({"update", "-global-setting", "auto_update_policies.filename=global.json"});
  json written = json::parse(ReadFile(Global("global.json")));
  EXPECT_EQ(written["webserver"]["port"], 443);
  // Any command loads the global document at start-up, so -version is enough to test it. A failed
  // load does not change the exit status, which is why standard error has to be searched.
  auto reloaded = Ok({"-version"});
  EXPECT_FALSE(Has(reloaded.err, "failed to update global config")) << reloaded.err;

  // A document that cannot be read is reported at start-up; the stored
  // settings stay.
  WriteFile(Global("global.json"), "{\"interval_minutes\": ");
  auto broken = Ok({"-version"});
  EXPECT_TRUE(Has(broken.err, "[ERROR] failed to update global config: updating global config: " +
                                  Global("global.json").string() + ": unmarshal JSON"))
      << broken.err;
  // Puts the readable document back, so that the steps below are not mixed with the load error
  // provoked above.
  WriteFile(Global("global.json"), written.dump());

  // The reset writes db-config.yaml whatever the document file name is.
  Ok({"show", "-global", "-default", "-file", Work("global-default.yaml").string()});
  Ok({"update", "-global", "-default"});
  const std::string reset = ReadFile(Global("db-config.yaml"));
  EXPECT_EQ(reset, ReadFile(Work("global-default.yaml")));
  // Fixes the length of the built-in document. Both files above come from the program, so
  // comparing them alone would not notice a change in the text; this number has to be updated
  // along with it.
  EXPECT_EQ(reset.size(), 1621u);
  global = ShowJson({"show", "-global", "-json"});
  EXPECT_EQ(global["webserver"]["port"], 8443);
  // The reset also restores the file name setting. Start-up therefore loads the db-config.yaml
  // just written and no longer global.json, whose port of 443 would otherwise come back.
  EXPECT_EQ(global["auto_update_policies"]["filename"], "db-config.yaml");
}

TEST_F(ConfigCommandsTest, ShowRendersToStandardOutputOnly) {
  Ok({"import", "-policy", "p", "-file",
      Doc("p.yaml", "sensors:\n- name: s1\n  type: physical\n  password: Sup3rSecret\n")});
  auto yaml = Ok({"show", "-policy", "p"});
  // Two layouts are accepted because the spacing after the list dash may differ; the nesting under
  // sensors has to be the same in both.
  EXPECT_TRUE(Has(yaml.out, "\nsensors:\n    -   name: s1\n") ||
              Has(yaml.out, "\nsensors:\n    - name: s1\n"))
      << yaml.out;
  EXPECT_TRUE(Has(yaml.out, "Sup3rSecret"));
  // The secret belongs in what the user asked to see, but not in the log. The log is read after
  // the run, so it includes whatever that run wrote.
  EXPECT_FALSE(Has(Log(), "Sup3rSecret"));

  json network = ShowJson({"show", "-network", "-json"});
  EXPECT_EQ(network["sensor_timeout_settings"]["upload_wait_seconds"], 60);
  EXPECT_EQ(network["download_timeout_settings"]["http_seconds"], 60);

  // Built-in documents: one text value when rendered, the text itself in a file.
  auto block = Ok({"show", "-global", "-default"});
  EXPECT_TRUE(Has(block.out, "\n|\n    verbose: false\n    exp_features: false\n    webserver:\n"))
      << block.out;
  Ok({"show", "-global", "-default", "-file", Work("g.yaml").string()});
  // As JSON the whole document is one string, with its line ends escaped. Decoding it must give
  // the same bytes as the file written by the run above; get throws if the value is an object
  // instead of a string.
  EXPECT_EQ(json::parse(Ok({"show", "-global", "-default", "-json"}).out).get<std::string>(),
            ReadFile(Work("g.yaml")));
  Ok({"show", "-policy", "-default", "-file", Work("p-default.yaml").string()});
  EXPECT_EQ(json::parse(Ok({"show", "-policy", "-default", "-json"}).out).get<std::string>(),
            ReadFile(Work("p-default.yaml")));

  auto unknown = Fails({"show", "-policy", "nobody"});
  // The notice goes to standard output, where a caller expects the document. The brace check makes
  // sure that no empty or default JSON object is printed along with it.
  EXPECT_TRUE(Has(unknown.out, "[INFO] skipping policy nobody, it does not exists\n"));
  EXPECT_FALSE(Has(unknown.out, "{"));

  auto both = Fails({"show", "-json", "-yaml", "-global"});
  EXPECT_TRUE(Has(both.err, "[ERROR] Invalid options: must select either -json or -yaml format\n"));
  EXPECT_TRUE(Has(both.out, "[INFO] Usage: " + kBinary +
                                " show --global [--json|--yaml] [--file|--path] <path to save "
                                "output to>\n"));
  auto none = Fails({"show"});
  EXPECT_TRUE(Has(none.err, "[ERROR]  missing required information\n"));
  EXPECT_TRUE(Has(none.out, "[INFO] Usage: " + kBinary + " show -policies\n"));
  EXPECT_TRUE(Has(none.out, "[INFO] Usage: " + kBinary + " show -status [-json] \n"));
}

TEST_F(ConfigCommandsTest, CommandsThatCannotDoTheirJobExitOne) {
  // With p in place, the cases that name it fail for the reason under test and not because the
  // policy is unknown.
  Ok({"add", "-policy", "p"});
  const std::string good = Doc("good.yaml", "crowdstrike:\n  interval_hours: 4\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"import", "-policy", "", "-file", good}, "[ERROR]  missing required information\n"},
      {{"add", "-policies"}, "[ERROR]  missing policy names to add\n"},
      {{"remove", "-policies"}, "[ERROR]  missing policy names to remove\n"},
      {{"update", "-global-setting"}, "[ERROR]  missing Global/Network Config setting to update\n"},
      {{"update", "-policy", "nobody", "-file", good},
       "[FATAL] fatal error: updating policy, updating policy: " + good +
           ": skipping policy nobody, it does not exists\n"},
      {{"update", "-global", "-file", Work("missing.yaml").string()},
       "[FATAL] fatal error: updating global config, reading global config file: "},
      {{"show", "-policy", "p", "-file", Work("no/such/folder/p.yaml").string()},
       "[ERROR] writing file: "},
      {{"show", "-changes", "p"}, "[ERROR]  no change report for policy p\n"},
      {{"rollback", "-policy", "p"}, "[ERROR]  missing required information\n"},
      {{"rollback", "-policy", "p", "-kind", "rules"},
       "[ERROR] rollback: no earlier copy of suricata.rules; available copies (newest first): "
       "none\n"},
  };
  for (const Case& c : cases) {
    // The label reads the first two arguments, so each case needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto run = Fails(c.args);
    EXPECT_TRUE(Has(run.err, c.error)) << run.err;
  }
  // Still only p: the import with an empty name and the update of "nobody" must not have created a
  // policy on their way to failing.
  EXPECT_TRUE(Has(Ok({"show", "-policies"}).out, "[INFO] 1 Configured Policy:\n"));

  // A master key that is not hexadecimal cannot encrypt anything.
  WriteFile(root_ / "var/tessarine-update/.tessarine-update", "not a key");
  auto encrypt = Fails({"encrypt", "pa55word"});
  EXPECT_TRUE(Has(encrypt.err, "[FATAL] fatal error: encrypting text, ")) << encrypt.err;
  EXPECT_FALSE(Has(encrypt.out, "Encrypted Text"));
}

TEST_F(ConfigCommandsTest, NamesAndLocationsWithControlCharactersAreRefused) {
  struct Case {
    std::string file, text, error;
  };
  // The doubled backslashes hand the YAML reader a backslash and a letter, which it turns into the
  // real control character inside double quotes; the raw string does the same for JSON. In the
  // expected errors the doubled backslash is literal text: a line feed has to be printed as the
  // four characters \x0a.
  const Case cases[] = {
      {"lf.yaml",
       "sources:\n- name: rules\n  url: \"https://a.example/r\\n2026/01/01 [ERROR] forged\"\n",
       "invalid sources[0].url \"https://a.example/r\\x0a2026/01/01 [ERROR] forged\": control "
       "characters are not allowed\n"},
      {"nul.json", R"({"sources": [{"name": "a\u0000b", "url": "https://a.example/r"}]})",
       "invalid sources[0].name \"a\\x00b\": control characters are not allowed\n"},
      {"file.yaml", "crowdstrike:\n  hosts_filename: \"hosts\\t.tsv\"\n",
       "invalid crowdstrike.hosts_filename \"hosts\\x09.tsv\""},
      {"remote.yaml",
       "suricata:\n  remote_conf_files:\n  - name: \"t\\r\"\n    url: https://c.example/t\n",
       "invalid suricata.remote_conf_files[0].name \"t\\x0d\""},
  };
  Ok({"add", "-policy", "p"});
  // A copy taken before the loop, because each case also tries to update p. The comparison at the
  // end shows that no refused document was stored even in part.
  const json before = Policy("p");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Doc(c.file, c.text);
    auto imported = Fails({"import", "-policy", "q", "-file", path});
    EXPECT_TRUE(Has(imported.err,
                    "[ERROR] importing policy: " + path + ": updating imported policy: " + c.error))
        << imported.err;
    auto updated = Fails({"update", "-policy", "p", "-file", path});
    EXPECT_TRUE(Has(updated.err, c.error)) << updated.err;
  }
  // Policy names from the command line are checked as well.
  const std::string forged = "p\n2026/01/01 [ERROR] forged";
  // This name holds a real line feed, and the message must show it as a question mark:
  // "p?2026/01/01". The document itself is valid, so only the name can be the cause of the
  // refusal.
  auto named = Fails({"update", "-policy", forged, "-file", Doc("ok.yaml", "sources: []\n")});
  EXPECT_TRUE(Has(named.err, "[ERROR] updating policy: invalid policy name \"p?2026/01/01 "))
      << named.err;
  EXPECT_TRUE(Has(Fails({"show", "-policy", forged}).err, "[ERROR] reading policy: invalid"));

  // Nothing was stored, and no control character reached the log file.
  EXPECT_TRUE(Has(Ok({"show", "-policies"}).out, "[INFO] 1 Configured Policy:\n"));
  EXPECT_EQ(Policy("p"), before);
  const std::string log = Log();
  // The forged text may appear in the log within a message, so only its appearance at the start of
  // a line is ruled out. There it would look like an entry of its own.
  EXPECT_FALSE(Has(log, "\n2026/01/01 [ERROR] forged"));
  // The string is built by count because the literal "\0" would convert to an empty string, which
  // find reports as present in any text.
  EXPECT_FALSE(Has(log, std::string(1, '\0')));

  const std::string global =
      Doc("g.yaml", "remote_global_conf_files:\n- name: c\n  url: \"https://c.example/c\\n\"\n");
  auto refused = Fails({"update", "-global", "-file", global});
  EXPECT_TRUE(Has(refused.err, "invalid remote_global_conf_files[0].url")) << refused.err;
}

TEST_F(ConfigCommandsTest, OverlongNamesAreRefusedBeforeAnythingIsStored) {
  const std::string name(300, 'p');
  // The message quotes only the first 32 bytes of an overlong name, followed by dots, and gives
  // the real length of 300 so that the user can see how far over it is.
  const std::string error =
      "invalid policy name \"" + std::string(32, 'p') + "...\": 300 bytes, at most 237\n";
  auto added = Fails({"add", "-policy", name});
  EXPECT_TRUE(Has(added.err, "[ERROR] Adding Policy: error adding policy: " + error)) << added.err;
  const std::string good = Doc("good.yaml", "crowdstrike:\n  interval_hours: 4\n");
  auto imported = Fails({"import", "-policy", name, "-file", good});
  EXPECT_TRUE(Has(imported.err, error)) << imported.err;
  EXPECT_TRUE(Has(Ok({"show", "-policies"}).out, "[INFO] 0 Configured Policies:\n"));
  // is_empty throws if the path does not exist, so the configs folder itself must be there, with
  // no policy folder in it.
  EXPECT_TRUE(fs::is_empty(root_ / "etc/tessarine-update/configs"));

  // The longest accepted name makes its folders and document.
  const std::string longest(237, 'l');
  Ok({"add", "-policy", longest});
  EXPECT_TRUE(fs::exists(Configs(longest) / "db-config.yaml"));

  // A file-name field whose temporary file would not fit in one component.
  const std::string file =
      Doc("long.yaml", "sources:\n- name: r\n  url: https://a.example/r\n  filename: " +
                           std::string(240, 'f') + "\n");
  auto refused = Fails({"import", "-policy", "q", "-file", file});
  EXPECT_TRUE(Has(refused.err, "invalid sources.filename \"" + std::string(32, 'f') +
                                   "...\": 240 bytes, at most 237\n"))
      << refused.err;
}

TEST_F(ConfigCommandsTest, AHandWrittenPolicyConfIsNeverRewritten) {
  Ok({"add", "-policy", "p"});
  // Changing the setting makes the program write a global document under the new name, which is
  // why Global("policy.conf") can be read below. From here on, the documents of policies are
  // looked up as policy.conf too.
  Ok({"update", "-global-setting", "auto_update_policies.filename=policy.conf"});
  // The operator's own files: comments and layout that a rewrite would lose.
  const std::string mine =
      "# Lab sensors, edited by hand\ncrowdstrike:\n  interval_hours: 3   # every 3 hours\n";
  WriteFile(Configs("p") / "policy.conf", mine);
  // The program's own text is kept and only a comment added, so the document still loads at
  // start-up with the same settings, and a rewrite would show as a lost last line.
  const std::string global_mine = ReadFile(Global("policy.conf")) + "# keep this comment\n";
  WriteFile(Global("policy.conf"), global_mine);

  const std::string other = Doc("other.yaml", "crowdstrike:\n  interval_hours: 9\n");
  auto updated = Ok({"update", "-policy", "p", "-file", other});
  EXPECT_TRUE(Has(updated.out, "[INFO] Successfully updated policy p\n"));
  EXPECT_TRUE(Has(updated.out, "[WARNING] " + (Configs("p") / "policy.conf").string() +
                                   " is written by hand and is not rewritten: the next run "
                                   "reloads it, so edit it for this change to last\n"))
      << updated.out;
  EXPECT_EQ(ReadFile(Configs("p") / "policy.conf"), mine);
  // The update is stored although the file still says 3. Showing a policy does not reload its
  // document, so the two may differ until a run that does, which is what the warning tells the
  // user.
  EXPECT_EQ(Policy("p")["crowdstrike"]["interval_hours"], 9);

  // The same for the global document.
  auto set = Ok({"update", "-global-setting", "interval_minutes=15"});
  EXPECT_TRUE(Has(set.out, "[WARNING] " + Global("policy.conf").string() + " is written by hand"))
      << set.out;
  EXPECT_EQ(ReadFile(Global("policy.conf")), global_mine);

  // Adding a policy whose hand-written document is already there keeps it.
  WriteFile(Configs("prepared") / "policy.conf", mine);
  Ok({"add", "-policy", "prepared"});
  EXPECT_EQ(ReadFile(Configs("prepared") / "policy.conf"), mine);

  // A policy without a document of that name gets one written.
  Ok({"add", "-policy", "fresh"});
  // With the file gone there is nothing of the operator's to protect, so the update must write the
  // document in full instead of printing the warning.
  fs::remove(Configs("fresh") / "policy.conf");
  Ok({"update", "-policy", "fresh", "-file", other});
  EXPECT_TRUE(Has(ReadFile(Configs("fresh") / "policy.conf"), "  interval_hours: 9\n"));
}

TEST_F(ConfigCommandsTest, TheDebugDumpMasksSecrets) {
  Ok({"update", "-global-setting", "geoip.license_key=Lic3nseKey"});
  auto run = Ok({"-d", "-version"});
  EXPECT_TRUE(Has(run.out, "[INFO] Global Config:\n{\n  \"verbose\": false,")) << run.out;
  EXPECT_TRUE(Has(run.out, "\"license_key\": \"********\""));
  // Both streams and the log are searched. The log also covers the earlier run that set the key,
  // so that run must not have logged the value either.
  EXPECT_FALSE(Has(run.out + run.err + Log(), "Lic3nseKey"));
}

TEST_F(ConfigCommandsTest, SubcommandOptionsAreCheckedLikeTheGlobalOnes) {
  auto unknown = Run({"import", "-bogus"});
  EXPECT_EQ(unknown.status, 2);
  // Status 2 marks a wrong command line, as opposed to status 1 for a command that failed. The
  // match at position 0 requires the error to come first, directly followed by the usage of this
  // subcommand and not the global screen.
  EXPECT_EQ(unknown.err.rfind("flag provided but not defined: -bogus\nUsage of import:\n", 0), 0u)
      << unknown.err;
  EXPECT_TRUE(Has(unknown.err, "New policy name"));
  for (const char* word : {"add", "show", "update", "remove", "encrypt", "migrate"}) {
    SCOPED_TRACE(word);
    auto help = Run({word, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Has(help.err, std::string("Usage of ") + word + ":\n")) << help.err;
  }
}

TEST_F(ConfigCommandsTest, EncryptAndMigrate) {
  auto first = Ok({"encrypt", "pa55word"});
  auto second = Ok({"encrypt", "pa55word"});
  const std::string mark = "[INFO] Encrypted Text: ";
  // Stops the test if the marker is missing, because find would then return npos and adding the
  // marker's length to it would wrap round to a wrong start for substr.
  ASSERT_TRUE(Has(first.out, mark) && Has(second.out, mark)) << first.out;
  const std::string a = first.out.substr(first.out.find(mark) + mark.size());
  const std::string b = second.out.substr(second.out.find(mark) + mark.size());
  // The same text is encrypted with the same stored key, so the results can differ only through a
  // new nonce in each run. Equal output would mean that a nonce was used twice.
  EXPECT_NE(a, b);
  // 12-byte nonce, 8 bytes of text, 16-byte tag: 72 hex digits and a line end.
  EXPECT_EQ(a.size(), 73u) << a;
  EXPECT_FALSE(Has(first.out + first.err + Log(), "pa55word"));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "var/tessarine-update/.tessarine-update").c_str(), &st), 0);
  // The key file was created by the encrypt runs above. Only its owner may read or write it, since
  // whoever holds the key can decrypt the stored values.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Ok({"add", "-policy", "p"});
  // The policy was just added, yet migrate still goes through it and reports it. An empty standard
  // error shows that a second pass over an up-to-date policy is not treated as a failure.
  auto migrated = Ok({"migrate"});
  EXPECT_TRUE(Has(migrated.out, "[INFO] Upgrading policy p to the current format\n"))
      << migrated.out;
  EXPECT_EQ(migrated.err, "");
}

}  // namespace
