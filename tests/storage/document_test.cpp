/*
 * Checks how global and policy records are turned into YAML and JSON text and read back. Many
 * tests go in a circle: a record is filled, written, read into a fresh record and compared, while
 * others search the text for exact fragments of layout or keys. Reading can also fill a presence
 * tree, which tells a key that was given from one that was left out. That tree feeds a helper
 * which walks the field descriptors and lists where the built-in documents differ from new
 * records. Masking of credentials and the errors for badly typed input are covered as well.
 */
#include "storage/document.h"

#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "storage/config_records.h"
#include "storage/default_documents.h"
#include "storage/fill_records.h"
#include "storage/manage_policy.h"

namespace {

using storage::FromJson;
using storage::FromYaml;
using storage::GlobalConfig;
using storage::PolicyCFG;
using storage::Presence;
using storage::ToJson;
using storage::ToYaml;
using storage::YamlStyle;

// A policy with every document key set survives writing and reading in
// both YAML layouts and in JSON.
TEST(PolicyDocument, EverySectionRoundTrips) {
  const PolicyCFG original = tutest::Filled<PolicyCFG>();
  // The dump is the yardstick for all three round trips, so a field that gets lost on the way
  // shows up as a difference in text.
  const std::string expected = tutest::DumpAll(original);
  for (YamlStyle style : {YamlStyle::kStore, YamlStyle::kDisplay}) {
    // A new record for each style: with a shared one, values from the first pass could hide a key
    // that the second pass fails to read.
    PolicyCFG back;
    ASSERT_TRUE(FromYaml(ToYaml(original, style), back));
    EXPECT_EQ(tutest::DumpAll(back), expected);
  }
  PolicyCFG back;
  ASSERT_TRUE(FromJson(ToJson(original), back));
  EXPECT_EQ(tutest::DumpAll(back), expected);

  GlobalConfig global = tutest::Filled<GlobalConfig>();
  global.Integrations.clear();  // not part of documents
  GlobalConfig global_back;
  ASSERT_TRUE(FromYaml(ToYaml(global, YamlStyle::kDisplay), global_back));
  EXPECT_EQ(tutest::DumpAll(global_back), tutest::DumpAll(global));
}

TEST(PolicyDocument, RowHeadersAndRunTimeFieldsStayOut) {
  // Fills the fields that are not part of documents too. If they stayed empty, their absence from
  // the text would prove less.
  PolicyCFG p = tutest::Filled<PolicyCFG>(/*documents_only=*/false);
  p.ID = 42;
  p.Integrations.resize(1);
  const std::string yaml = ToYaml(p);
  // A line feed in front of a key limits the match to the top level at the start of a line, so a
  // nested or longer key that ends in the same word does not count as a hit.
  for (const char* key :
       {"policy_id", "created_at", "CreatedAt", "\nversion:", "\nsettings:", "integrations",
        "output_files", "state_", "vars_", "api_root", "collection_id", "bearer_token",
        "signed_bundle", "yara_source_name:", "input_framework_alias"})
    EXPECT_EQ(yaml.find(key), std::string::npos) << key;
  EXPECT_EQ(ToJson(p).find("\"id\": 42"), std::string::npos);
}

TEST(PolicyDocument, LayoutOfTheTwoStyles) {
  PolicyCFG p;
  p.Name = "p1";
  p.Sensors.resize(1);
  p.Sensors[0].Name = "s1";
  p.Suricata.RemoteConfFiles.resize(1);
  p.Suricata.RemoteConfFiles[0].Name = "r1";
  // In the store layout the dash of a list item stands in the same column as the list's key, and
  // nesting adds two spaces. The display layout below nests by four spaces and indents the dash as
  // well.
  const std::string store = ToYaml(p, YamlStyle::kStore);
  EXPECT_NE(store.find("\nsensors:\n- name: s1\n  type: \"\"\n"), std::string::npos) << store;
  EXPECT_NE(store.find("\n  remote_conf_files:\n  - name: r1\n    url: \"\"\n"), std::string::npos);
  EXPECT_NE(store.find("\nsources: []\n"), std::string::npos);
  // rfind with position 0 can match at the very start only, so this is a starts-with test.
  EXPECT_EQ(store.rfind("name: p1\n", 0), 0u);  // name first, in field order
  const std::string display = ToYaml(p, YamlStyle::kDisplay);
  EXPECT_NE(display.find("\nsensors:\n    - name: s1\n      type: \"\"\n"), std::string::npos);
  EXPECT_NE(display.find("\n    remote_conf_files:\n        - name: r1\n          url: \"\"\n"),
            std::string::npos)
      << display;
}

TEST(PolicyDocument, StixTaxiiAndFuzzyHashKeysDifferBetweenYamlAndJson) {
  PolicyCFG p;
  p.STIXTAXII.CollectionName = "c1";
  p.FireEye.DoNoticeFuzzyHash = true;
  const std::string yaml = ToYaml(p);
  const std::string json = ToJson(p);
  EXPECT_NE(yaml.find("\nstix_taxii:\n"), std::string::npos);
  EXPECT_NE(yaml.find("donoticefuzzyhash: true"), std::string::npos);
  EXPECT_EQ(yaml.find("stix_taxii_threat_intel"), std::string::npos);
  EXPECT_NE(json.find("\"stix_taxii_threat_intel\""), std::string::npos);
  EXPECT_NE(json.find("\"do_notice_fuzzy_hash\": true"), std::string::npos);
  // Both quotes are part of the search, so the longer key stix_taxii_threat_intel does not match.
  EXPECT_EQ(json.find("\"stix_taxii\""), std::string::npos);

  // A JSON document with the YAML key leaves the section empty.
  PolicyCFG back;
  // The read still succeeds: a key that the JSON form does not know is skipped, not reported, so a
  // section under the wrong key is lost without an error.
  ASSERT_TRUE(FromJson(R"({"stix_taxii": {"collection_name": "c1"}})", back));
  EXPECT_EQ(back.STIXTAXII.CollectionName, "");
  ASSERT_TRUE(FromJson(R"({"stix_taxii_threat_intel": {"collection_name": "c1"}})", back));
  EXPECT_EQ(back.STIXTAXII.CollectionName, "c1");
}

TEST(PolicyDocument, EmptyS3AndGuruAreLeftOutOfYamlOnly) {
  PolicyCFG p;
  EXPECT_EQ(ToYaml(p).find("aws_s3"), std::string::npos);
  EXPECT_EQ(ToYaml(p).find("guru"), std::string::npos);
  EXPECT_NE(ToJson(p).find("\"aws_s3\": {}"), std::string::npos);
  EXPECT_NE(ToJson(p).find("\"guru\": {}"), std::string::npos);

  p.AWSS3.Region = "eu-west-1";
  const std::string yaml = ToYaml(p);
  // Pins the section's place as well: its one key is followed directly by the next section, with
  // no blank line or empty key between them.
  EXPECT_NE(yaml.find("\naws_s3:\n  region: eu-west-1\nms_defender:"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("bucket"), std::string::npos);  // empty keys of the section are left out
}

TEST(PolicyDocument, TextsThatNeedQuotesRoundTrip) {
  // Written bare, many of these would come back as something else: 2.6 as a number, true as a
  // boolean, ~ as null, and "x #y" would lose its end to a comment. Plain text and the web address
  // are there to show that ordinary values survive too.
  for (const std::string text : {"",
                                 "2.6",
                                 "10",
                                 "0x1f",
                                 "true",
                                 "no",
                                 "null",
                                 "~",
                                 "a: b",
                                 "#x",
                                 "x #y",
                                 "-x",
                                 "- x",
                                 " padded ",
                                 "line\nbreak",
                                 "tab\there",
                                 "quote\"s",
                                 "back\\slash",
                                 "2024-01-02",
                                 "{x}",
                                 "[x]",
                                 "*x",
                                 "&x",
                                 "!x",
                                 "%x",
                                 "@x",
                                 "`x",
                                 "|x",
                                 ">x",
                                 "'x",
                                 "x:",
                                 ":x",
                                 "plain text",
                                 "https://example.com/a?b=c#d",
                                 "4,3,2,1",
                                 "\xc3\xa9t\xc3\xa9"}) {
    storage::SensorCFG s;
    s.Name = text;
    storage::SensorCFG back;
    ASSERT_TRUE(FromYaml(ToYaml(s), back)) << text;
    EXPECT_EQ(back.Name, text);
  }
  // Quotes are added just where they are needed: a file name stays bare, while a text that looks
  // like a number and the empty text are quoted.
  EXPECT_EQ(storage::YamlScalar("hosts_data.tsv"), "hosts_data.tsv");
  EXPECT_EQ(storage::YamlScalar("2.6"), "\"2.6\"");
  EXPECT_EQ(storage::YamlScalar(""), "\"\"");
}

TEST(DocumentReading, PresenceOfKeysSectionsAndLists) {
  PolicyCFG p;
  Presence present;
  ASSERT_TRUE(FromYaml(R"(name: p
settings:
  test_mode: true
push_content:
  intel: false
  suricata:
sources: []
sensors:
- name: s1
  intel: false
- name: s2
)",
                       p, &present));
  // Presence is asked by the record's field name, not by the document key: push_content in the
  // text is PushContent here.
  EXPECT_TRUE(present.Has("Name"));
  ASSERT_NE(present.Section("PushContent"), nullptr);
  // The value given is false, the same as an unset switch would read. Presence is what tells "set
  // to false" from "not mentioned".
  EXPECT_TRUE(present.Section("PushContent")->Has("Intel"));
  EXPECT_FALSE(present.Section("PushContent")->Has("Suricata"));  // null value: absent
  ASSERT_NE(present.List("Sources"), nullptr);                    // present, even empty
  EXPECT_EQ(present.List("Sources")->size(), 0u);
  // A name that was not in the document gives a null pointer for lists and sections alike, so
  // callers must test the pointer before using it.
  EXPECT_EQ(present.List("Zarvex"), nullptr);
  EXPECT_EQ(present.Section("Zarvex"), nullptr);
  ASSERT_NE(present.Item("Sensors", 0), nullptr);
  EXPECT_TRUE(present.Item("Sensors", 0)->Has("Intel"));
  // Presence is kept per list item: the first sensor gives the key and the second does not, though
  // both records hold a value for the field.
  EXPECT_FALSE(present.Item("Sensors", 1)->Has("Intel"));
  EXPECT_EQ(p.Sensors.size(), 2u);
  // The old settings section is not a key of the records and is ignored.
  EXPECT_EQ(p.Settings.TestMode, false);

  PolicyCFG q;
  Presence json_present;
  // The unknown key does not make the read fail, and the false value still counts as present, as
  // in YAML.
  ASSERT_TRUE(FromJson(R"({"sensors": [{"name": "a", "ignore_tls": false}], "unknown": 1})", q,
                       &json_present));
  EXPECT_TRUE(json_present.Item("Sensors", 0)->Has("IgnoreTLS"));
  EXPECT_EQ(json_present.List("Sources"), nullptr);
}

// Each case names a fragment that the error text must contain, mostly the key at fault. JSON is
// strict about types: the text "443" is no port number and 1.5 is no whole number. The upper-case
// format word is accepted like the lower-case one.
TEST(DocumentReading, WrongTypesFailWithTheirKey) {
  const struct {
    const char* format;
    const char* text;
    const char* expected;  // part of the error text
  } cases[] = {
      {"yaml", "webserver:\n  port: abc\n", "port"},
      {"yaml", "verbose: maybe\n", "verbose"},
      {"yaml", "word_colors: red\n", "word_colors"},
      {"yaml", "webserver: [1, 2]\n", "webserver"},
      {"yaml", "- a\n- b\n", "mapping"},
      {"yaml", "verbose: [unclosed\n", "end of"},
      {"json", R"({"webserver": {"port": "443"}})", "webserver.port"},
      {"JSON", R"({"verbose": 1})", "verbose"},
      {"json", R"({"interval_minutes": 1.5})", "interval_minutes"},
      {"json", R"({"verbose": tru)", "parse"},
      {"json", "[1]", "document"},
  };
  for (const auto& c : cases) {
    // A fresh record per case, so that no case depends on what a failed read before it left
    // behind.
    GlobalConfig g;
    auto st = storage::FromDocument(c.format, c.text, g);
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().What().find(c.expected), std::string::npos) << st.error().What();
    EXPECT_EQ(st.error().Kind(), tu::ErrorKind::InvalidInput);
  }
}

TEST(DocumentReading, JsonReadsOnlyTheFirstValueAndEmptyTextChangesNothing) {
  GlobalConfig g;
  // A value other than zero, so that a read which resets the record instead of leaving it alone
  // would be noticed.
  g.IntervalMinutes = 5;
  ASSERT_TRUE(FromJson("", g));
  ASSERT_TRUE(FromJson("  \n", g));
  EXPECT_EQ(g.IntervalMinutes, 5);
  // What follows the first complete JSON value is not parsed, so even the stray brace at the end
  // causes no error.
  ASSERT_TRUE(FromJson(R"({"interval_minutes": 30} trailing text {)", g));
  EXPECT_EQ(g.IntervalMinutes, 30);
  ASSERT_TRUE(FromYaml("", g));
  EXPECT_EQ(g.IntervalMinutes, 30);
}

TEST(DocumentReading, YamlIntegersInOtherBases) {
  GlobalConfig g;
  // Hexadecimal 1bb is 256 + 176 + 11 = 443, and octal 17 is 8 + 7 = 15.
  ASSERT_TRUE(FromYaml("webserver:\n  port: 0x1bb\ninterval_minutes: 0o17\n", g));
  EXPECT_EQ(g.WebServer.Port, 443);
  EXPECT_EQ(g.IntervalMinutes, 15);
  // The sign goes before the base prefix: binary 101 is 5, so the result is -5. A bare leading
  // zero does not mean octal, so 010 reads as 10 and not as 8.
  ASSERT_TRUE(FromYaml("parallel_push_limit: -0b101\ninterval_minutes: 010\n", g));
  EXPECT_EQ(g.ParallelPushLimit, -5);
  EXPECT_EQ(g.IntervalMinutes, 10);
  // One more than the largest signed 64-bit value, so it must be refused and not wrap round to a
  // negative number.
  EXPECT_FALSE(FromYaml("interval_minutes: 9223372036854775808\n", g));
  // A base prefix without digits is an error, not zero.
  EXPECT_FALSE(FromYaml("interval_minutes: 0x\n", g));
}

TEST(SecretMasking, SecretsNeverAppearInTheMaskedRendering) {
  PolicyCFG p = tutest::Filled<PolicyCFG>();
  const std::string plain = storage::ToJson(p);
  const std::string masked = storage::MaskedJson(p);
  // Every secret of every section: sensors, sources, zarvex, vendors.
  for (const std::string& secret : {p.Sensors[0].Password,
                                    p.Sensors[1].EncryptedPass,
                                    p.Sources[0].AuthToken,
                                    p.Sources[1].AuthEncPass,
                                    p.Zarvex.Password,
                                    p.CrowdStrike.ClientSecret,
                                    p.OTX.APIKey,
                                    p.FireEye.PrivateKey,
                                    p.MandiantThreatIntel.KeySecret,
                                    p.STIXTAXII.AccessToken,
                                    p.STIXTAXII.EncryptedPassword,
                                    p.TenableIO.SecretKey,
                                    p.TenableSC.AccessKey,
                                    p.Axonius.APISecret,
                                    p.AWSS3.SecretKey,
                                    p.Guru.Token,
                                    p.Suricata.RemoteConfFiles[0].AuthToken,
                                    p.Analyst1Indicator.ClientSecret,
                                    p.MandiantThreatIntel.EncryptedKeySecret,
                                    p.OTX.EncryptedAPIKey,
                                    p.FireEye.EncryptedPrivateKey,
                                    p.SentinelOne.EncryptedAPIKey,
                                    p.Analyst1Indicator.EncryptedClientSecret,
                                    p.Analyst1Suricata.EncryptedClientSecret,
                                    p.Analyst1Yara.EncryptedClientSecret}) {
    // The secret must first be found in the plain rendering; otherwise its absence from the masked
    // one would prove nothing. The quotes make the search match a whole JSON string, so a secret
    // that is merely part of a longer value does not count.
    EXPECT_NE(plain.find("\"" + secret + "\""), std::string::npos) << secret;
    EXPECT_EQ(masked.find("\"" + secret + "\""), std::string::npos) << secret;
  }
  // Other values stay readable.
  EXPECT_NE(masked.find("\"" + p.Sensors[0].Name + "\""), std::string::npos);
  EXPECT_NE(masked.find("\"" + p.Sources[0].URL + "\""), std::string::npos);

  // The global record has a credential of its own and is rendered apart from the policy, so it
  // needs its own check.
  GlobalConfig g;
  g.GeoIP.LicenseKey = "lk-123";
  EXPECT_EQ(storage::MaskedJson(g).find("lk-123"), std::string::npos);
  // An empty secret stays empty, so an unset credential is still visible.
  EXPECT_NE(storage::MaskedJson(storage::SensorCFG{}).find("\"password\": \"\""),
            std::string::npos);
}

// ---- The built-in documents --------------------------------------------------------

std::vector<std::string> Lines(std::string_view text) {
  // Splits at line feeds and drops them: "a\nb\n" gives "a" and "b", with no empty entry after the
  // last line feed. Blank lines in the middle are kept as empty entries, and an empty text gives
  // an empty list.
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Where a built-in document and a new record disagree: "key: document value
// / new-record value" for every documented scalar key, sections included, and
// "key: missing" for a documented key the document lacks.
std::vector<std::string> Disagreements(const storage::RecordDesc& d, const void* doc,
                                       const void* fresh, const Presence* present,
                                       const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const storage::FieldDesc& f : d.fields) {
    // A field without a key does not belong to documents, so it cannot disagree.
    if (f.key.empty()) continue;
    const std::string key = prefix + f.key;
    if (f.kind == storage::FieldKind::Embedded || f.kind == storage::FieldKind::HasOne) {
      // Sections are looked up by field name, while the report uses the document key.
      const Presence* sub = present ? present->Section(f.name) : nullptr;
      if (sub == nullptr) {
        // A section that is absent is reported once and not entered, so a missing aws_s3 gives one
        // entry instead of one for each of its keys.
        out.push_back(key + ": missing");
        continue;
      }
      // The section's own descriptor, its part of both records and its presence node go down
      // together. The prefix grows on the way, so interval_hours inside geoip is reported as
      // geoip.interval_hours.
      for (std::string& s : Disagreements(f.sub(), f.Member(doc), f.Member(fresh), sub, key + "."))
        out.push_back(std::move(s));
      continue;
    }
    // Lists and other fields that are neither sections nor scalars are passed over; their content
    // is not compared here.
    if (!storage::IsScalar(f.kind)) continue;
    // Presence is checked before the values, because a key left out of the document would
    // otherwise go unnoticed whenever the record's value happens to equal the default.
    if (present == nullptr || !present->Has(f.name)) {
      out.push_back(key + ": missing");
      continue;
    }
    const storage::Value a = storage::GetValue(f, f.Member(doc));
    const storage::Value b = storage::GetValue(f, f.Member(fresh));
    if (a != b) {
      // Turns whichever type the value holds into text. The branches must all return std::string
      // for the return type to be deduced, hence the explicit conversions; a type not listed shows
      // as a question mark.
      auto text = [](const storage::Value& v) {
        if (const auto* s = std::get_if<std::string>(&v)) return *s;
        if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
        if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
        if (const auto* t = std::get_if<bool>(&v)) return std::string(*t ? "true" : "false");
        return std::string("?");
      };
      out.push_back(key + ": " + text(a) + " / " + text(b));
    }
  }
  return out;
}

TEST(DefaultDocuments, GlobalDocumentAgreesWithTheDescriptors) {
  // The paths are program-wide state. They are fixed to one root for the comparison, so the result
  // does not depend on the environment, and taken from the environment again at the end.
  tu::SetPaths(tu::Paths("/"));
  const std::string_view doc = storage::DefaultGlobalDocument();
  GlobalConfig g;
  Presence present;
  ASSERT_TRUE(FromYaml(doc, GlobalConfig::Desc(), &g, &present));
  // Every documented key is in the document with a new installation's value,
  // except the GeoIP interval the document suggests.
  const std::vector<std::string> expected = {"geoip.interval_hours: 168 / 0"};
  const GlobalConfig fresh = storage::NewGlobalConfig();
  // The lists are compared in order, and entries appear in the order of the descriptors. "168 / 0"
  // means that the document says 168 and the new record 0.
  EXPECT_EQ(Disagreements(GlobalConfig::Desc(), &g, &fresh, &present), expected);
  tu::SetPaths(tu::Paths::FromEnvironment());
}

TEST(DefaultDocuments, PolicyDocumentAgreesWithTheDescriptors) {
  const std::string_view doc = storage::DefaultPolicyDocument();
  PolicyCFG p;
  Presence present;
  ASSERT_TRUE(FromYaml(doc, PolicyCFG::Desc(), &p, &present));
  // Created with an empty name, as the document has none to compare it with.
  const PolicyCFG fresh = storage::NewPolicy("");
  // Every documented key holds a new policy's value. The document has no
  // name, lacks tenable_sc's debug switch, and leaves out the sections that
  // are left out when empty.
  const std::vector<std::string> expected = {"name: missing", "tenable_sc.debug: missing",
                                             "aws_s3: missing", "guru: missing"};
  // Compared as a whole, so a new field that is missing from the built-in text fails here until
  // the text or the expected list is changed.
  EXPECT_EQ(Disagreements(PolicyCFG::Desc(), &p, &fresh, &present), expected);
}

TEST(DefaultDocuments, GlobalDocumentIsWhatTheRecordsWrite) {
  const std::string_view doc = storage::DefaultGlobalDocument();
  EXPECT_EQ(doc.back(), '\n');
  GlobalConfig g;
  ASSERT_TRUE(FromYaml(doc, g));
  EXPECT_EQ(g.WebServer.Port, 8443);
  EXPECT_EQ(g.GeoIP.IntervalHours, 168);
  EXPECT_EQ(g.TimeoutSettings.UploadWaitSec, 60);
  // Stops the test if the count is wrong, since the next two lines index into the list up to entry
  // 11.
  ASSERT_EQ(g.WordColors.size(), 12u);
  EXPECT_EQ(g.WordColors[11].Word, "auto-updating policies");
  EXPECT_EQ(g.WordColors[10].Color, "Yellow");
  // Compares the full text, so the built-in document must match the writer in key order,
  // indentation and quoting as well as in its values.
  EXPECT_EQ(ToYaml(g, YamlStyle::kDisplay), doc);
}

TEST(DefaultDocuments, PolicyDocumentFollowsTheRecords) {
  const std::string_view doc = storage::DefaultPolicyDocument();
  EXPECT_EQ(doc.back(), '\n');
  PolicyCFG p;
  ASSERT_TRUE(FromYaml(doc, p));
  EXPECT_EQ(p.Name, "");
  // The version has to arrive as the text 2.6, although it looks like a number.
  EXPECT_EQ(p.FireEye.AcceptVersion, "2.6");
  EXPECT_TRUE(p.FireEye.DoNoticeFuzzyHash);
  EXPECT_EQ(p.MandiantThreatIntel.DownloadHistory, 89);
  EXPECT_EQ(p.ICANNTLD.IntervalHours, 24);
  EXPECT_EQ(p.TenableSC.FilterType, "Active,Passive,Event");
  ASSERT_EQ(p.Sources.size(), 2u);
  EXPECT_EQ(p.Sources[0].Name, "ET/Open");
  EXPECT_FALSE(p.Sources[0].GlobalCache);
  EXPECT_EQ(p.Sources[1].Name, "Tessarine");
  EXPECT_TRUE(p.Sources[1].GlobalCache);

  // Written back from the records, the document differs only by the name
  // line and the debug switch of tenable_sc, which the built-in text lacks.
  std::vector<std::string> written = Lines(ToYaml(p));
  ASSERT_EQ(written.front(), "name: \"\"");
  // Must come before the search below, because erasing from a vector invalidates iterators behind
  // the erased place.
  written.erase(written.begin());
  auto sc = std::find(written.begin(), written.end(), "tenable_sc:");
  ASSERT_NE(sc, written.end());
  // The switch is the second key of its section, so it stands two lines below the heading.
  // Checking the line's text first makes sure that no other line is erased if the order of the
  // fields changes.
  ASSERT_EQ(*(sc + 2), "  debug: false");
  written.erase(sc + 2);
  // Comparing line by line instead of as one text makes a failure point at the lines that differ.
  EXPECT_EQ(written, Lines(doc));
}

}  // namespace
