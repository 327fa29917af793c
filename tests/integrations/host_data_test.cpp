// Host and vulnerability input files: columns and the "-" rule, the merge of
// a host's vulnerabilities and the address order, the merge into the working
// input file in the order the integrations run, refused names, and the state
// file's round trip.
#include "integrations/host_data.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"
#include "zeek/paths.h"

namespace integrations {
namespace {

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

// Follows vendor records on their way to tab-separated input files, first through the writers and
// the vulnerability merge by themselves, then through ProcessHostData and ProcessCVEData. Those
// two write the integration's own file and afterwards merge it into the policy's shared working
// folder, so a failure in the second step leaves the first file in place. The small builders here
// fill in a few fields and leave the rest empty, which matters because empty fields are printed as
// "-" and still count when hosts are told apart. The state file is checked separately at the end.
CVEdata Vuln(std::string ip, std::string cve, std::string host_id = "") {
  CVEdata v;
  v.IP = std::move(ip);
  v.Hostname = "h";
  v.CVE_List = std::move(cve);
  v.Source = "CrowdStrike";
  v.HostID = std::move(host_id);
  return v;
}

// Just the names and paths are filled in; no folder or file is created here.
storage::IntegrationDetails Details(const fs::path& root, std::string name, std::string file) {
  storage::IntegrationDetails d;
  d.PolicyName = "p";
  d.Name = name;
  d.Vars.Dir = (root / "working" / "p" / name).string();
  d.Vars.FileName = file;
  d.Vars.FilePath = (fs::path(d.Vars.Dir) / file).string();
  return d;
}

TEST(HostData, FilesHaveTheirColumnsAndDashForEmptyFieldsExceptIp) {
  tutest::TempDir dir;
  // No address is set, so its line starts with an empty column where the others show "-".
  HostData h;
  h.Hostname = "ws1";
  h.Source = "SentinelOne";
  // The fields of the struct are not in column order: "corp" is fifth here but lands in the tenth
  // column, machine_domain. Distinct values make a swapped pair show up in the text below.
  HostData full{"10.0.0.1", "aa:bb", "srv",     "uid", "corp",   "server", "22.04",
                "linux",    "high",  "managed", "cid", "agents", "S1"};
  ASSERT_TRUE(WriteHostData({h, full}, dir / "hosts.tsv"));
  EXPECT_EQ(
      ReadFile(dir / "hosts.tsv"),
      "#fields\tip\tmac\thostname\tuid\tcid\tos_version\tos_type\tstatus\tcriticality\t"
      "machine_domain\tmachine_type\tdesc\tsource\n"
      "\t-\tws1\t-\t-\t-\t-\t-\t-\t-\t-\t-\tSentinelOne\n"
      "10.0.0.1\taa:bb\tsrv\tuid\tcid\t22.04\tlinux\tmanaged\thigh\tcorp\tserver\tagents\tS1\n");

  // An empty list still produces the header line, and the missing folder "sub" is created on the
  // way.
  ASSERT_TRUE(WriteCVEData({}, dir / "sub" / "cve.tsv"));
  EXPECT_EQ(ReadFile(dir / "sub" / "cve.tsv"),
            "#fields\tip\thostname\tuid\tcid\tcriticality\tmachine_domain\tos_version\tsource\t"
            "cve_list\n");

  WriteFile(dir / "blocked", "");  // a file where the folder should be
  // A failed write comes back as an error that names the full path of the target.
  auto failed = WriteHostData({h}, dir / "blocked" / "hosts.tsv");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().What().starts_with("failed to write Zeek data to " +
                                                (dir / "blocked" / "hosts.tsv").string() + ": "))
      << failed.error().What();
}

TEST(DedupVulns, MergesEachHostsCvesInInputOrder) {
  // HostID is not part of what identifies a host: the rows with "a", "b" and none become one.
  // Their lists are joined by commas as they come, so a CVE named twice stays twice.
  auto merged = DedupVulns({Vuln("10.0.0.1", "CVE-2021-1", "a"), Vuln("10.0.0.2", "CVE-2020-9"),
                            Vuln("10.0.0.1", "CVE-2021-2", "b"), Vuln("10.0.0.1", "CVE-2021-1")});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].CVE_List, "CVE-2021-1,CVE-2021-2,CVE-2021-1");  // rows differing in HostID
  // The merged row belongs to no single HostID, so the field is cleared, not taken from the first
  // row.
  EXPECT_EQ(merged[0].HostID, "");
  EXPECT_EQ(merged[1].CVE_List, "CVE-2020-9");

  // Any other field of the key keeps hosts apart.
  CVEdata other_source = Vuln("10.0.0.1", "CVE-2021-3");
  other_source.Source = "Tenable";
  CVEdata other_cid = Vuln("10.0.0.1", "CVE-2021-4");
  other_cid.CustomerID = "c2";
  // The three rows share address and hostname, but one differs in source and one in customer, so
  // nothing is merged.
  EXPECT_EQ(DedupVulns({Vuln("10.0.0.1", "CVE-2021-1"), other_source, other_cid}).size(), 3u);
}

TEST(DedupVulns, OrdersHostsByAddressBytes) {
  auto merged = DedupVulns({Vuln("10.0.0.2", "a"), Vuln("2001:db8::1", "b"), Vuln("10.0.0.10", "c"),
                            Vuln("9.1.1.1", "d"), Vuln("not-an-ip", "e"), Vuln("::1", "f")});
  std::vector<std::string> order;
  for (const auto& v : merged) order.push_back(v.IP);
  // "::1" sorts before the IPv4-mapped range ::ffff:0:0/96; 2001:db8::1 after it.
  EXPECT_EQ(order, (std::vector<std::string>{"not-an-ip", "::1", "9.1.1.1", "10.0.0.2", "10.0.0.10",
                                             "2001:db8::1"}));
}

// Rows merged one at a time, across several downloads, give what merging
// them all at once gives; text that moves from one key field to the next is
// another host.
TEST(VulnMerger, MergesRowByRowAsDedupVulnsDoes) {
  // Joined without a separator, hostname and HostUID read "ab" in all three split rows. They must
  // stay three hosts, so the key has to keep the border between fields.
  CVEdata split_a = Vuln("10.0.0.3", "CVE-5");
  split_a.Hostname = "ab";
  CVEdata split_b = Vuln("10.0.0.3", "CVE-6");
  split_b.Hostname = "a";
  split_b.HostUID = "b";
  CVEdata split_c = Vuln("10.0.0.3", "CVE-7");
  split_c.Hostname = "";
  split_c.HostUID = "ab";
  const std::vector<CVEdata> rows = {Vuln("10.0.0.10", "CVE-1", "x"),
                                     split_a,
                                     Vuln("2001:db8::1", "CVE-2"),
                                     Vuln("10.0.0.10", ""),
                                     split_b,
                                     Vuln("not-an-ip", "CVE-3"),
                                     split_c,
                                     split_a,
                                     Vuln("10.0.0.10", "CVE-4", "y")};

  VulnMerger merger;
  for (const CVEdata& row : rows) merger.Add(row);
  EXPECT_EQ(merger.HostCount(), 6u);
  const std::vector<CVEdata> merged = merger.Take();
  EXPECT_EQ(merged, DedupVulns(rows));
  std::vector<std::string> lists;
  for (const CVEdata& host : merged) lists.push_back(host.IP + " " + host.CVE_List);
  EXPECT_EQ(lists, (std::vector<std::string>{"not-an-ip CVE-3", "10.0.0.3 CVE-5,CVE-5",
                                             "10.0.0.3 CVE-6", "10.0.0.3 CVE-7",
                                             "10.0.0.10 CVE-1,,CVE-4", "2001:db8::1 CVE-2"}));
  for (const CVEdata& host : merged) EXPECT_EQ(host.HostID, "");

  // Take() leaves it empty and ready for the next run.
  EXPECT_EQ(merger.HostCount(), 0u);
  merger.Add(Vuln("10.0.0.10", "CVE-9"));
  ASSERT_EQ(merger.Take().size(), 1u);
}

class ProcessDataTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the private root is in place before
  // working_ asks for its path. Keep it first.
  tutest::PrivateRoot root_;
  tutest::CaptureLog log_{/*verbose=*/true};
  fs::path working_ = zeek::WorkingInputDir("p");
};

TEST_F(ProcessDataTest, IntegrationsSharingAFileNameMergeInRunOrder) {
  const auto crowdstrike = Details(root_.path(), "crowdstrike", "hosts_data.tsv");
  const auto sentinelone = Details(root_.path(), "sentinelone", "hosts_data.tsv");
  HostData a{"10.0.0.1", "", "a", "", "", "", "", "", "", "", "", "", "CrowdStrike"};
  HostData b{"10.0.0.2", "", "b", "", "", "", "", "", "", "", "", "", "SentinelOne"};

  // An empty name takes the integration's own file.
  ASSERT_TRUE(ProcessHostData(crowdstrike, "", "", {a}));
  EXPECT_TRUE(fs::exists(crowdstrike.Vars.FilePath));
  EXPECT_TRUE(log_.Contains("[VERBOSE] 1 Hosts in list"));
  // The second integration sends b and then a. The line of a is already in the shared file and is
  // not added again, while b goes after it.
  auto st = ProcessHostData(sentinelone, "hosts_data.tsv", sentinelone.Vars.FilePath, {b, a});
  ASSERT_TRUE(st) << st.error().What();
  // Nine dashes, one for each column between hostname and source.
  const std::string dashes = "\t-\t-\t-\t-\t-\t-\t-\t-\t-";
  EXPECT_EQ(ReadFile(working_ / "hosts_data.tsv"),
            "#fields\tip\tmac\thostname\tuid\tcid\tos_version\tos_type\tstatus\tcriticality\t"
            "machine_domain\tmachine_type\tdesc\tsource\n"
            "10.0.0.1\t-\ta" +
                dashes +
                "\tCrowdStrike\n"
                "10.0.0.2\t-\tb" +
                dashes + "\tSentinelOne\n");
}

TEST_F(ProcessDataTest, CveFileIsMergedPerHostBeforeWriting) {
  const auto tenable = Details(root_.path(), "tenableio", "cve_data.tsv");
  ASSERT_TRUE(ProcessCVEData(
      tenable, "", "",
      {Vuln("10.0.0.10", "CVE-1"), Vuln("10.0.0.2", "CVE-2"), Vuln("10.0.0.10", "CVE-3")}));
  EXPECT_TRUE(log_.Contains("[VERBOSE] 2 Hosts with CVEs"));
  const std::string expected =
      "#fields\tip\thostname\tuid\tcid\tcriticality\tmachine_domain\tos_version\tsource\t"
      "cve_list\n"
      "10.0.0.2\th\t-\t-\t-\t-\t-\tCrowdStrike\tCVE-2\n"
      "10.0.0.10\th\t-\t-\t-\t-\t-\tCrowdStrike\tCVE-1,CVE-3\n";
  EXPECT_EQ(ReadFile(tenable.Vars.FilePath), expected);
  EXPECT_EQ(ReadFile(working_ / "cve_data.tsv"), expected);
}

TEST_F(ProcessDataTest, UnsafeNamesAreRefusedBeforeWriting) {
  const auto d = Details(root_.path(), "axonius", "cve_data.tsv");
  // The names climb out of the folder, point into a subfolder, and name no file at all.
  for (std::string name : {"../escape.tsv", "a/b.tsv", ".."}) {
    SCOPED_TRACE(name);
    // The path argument is a good one, so the refusal can only come from the name.
    auto st = ProcessHostData(d, name, root_ / "written.tsv", {});
    ASSERT_FALSE(st);
    // The name is checked before the first write; otherwise a refused call would still leave this
    // file behind.
    EXPECT_FALSE(fs::exists(root_ / "written.tsv"));
  }
  auto bad_policy = d;
  // The policy name also becomes part of a path, so it is held to the same rule.
  bad_policy.PolicyName = "../p";
  EXPECT_FALSE(ProcessCVEData(bad_policy, "cve.tsv", root_ / "written.tsv", {}));
  EXPECT_FALSE(fs::exists(root_ / "written.tsv"));
}

TEST_F(ProcessDataTest, FailedMergeIntoTheWorkingInputIsReported) {
  const auto d = Details(root_.path(), "msDefender", "hosts_data.tsv");
  WriteFile(working_, "");  // a file where the working input folder should be
  auto st = ProcessHostData(d, "", "", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("checking for existing input file: "))
      << st.error().What();
  EXPECT_TRUE(fs::exists(d.Vars.FilePath));  // the integration's own copy was written
}

TEST(InputFileState, RoundTripFormatAndErrors) {
  tutest::TempDir dir;
  const fs::path path = dir / "statefile.json";
  ASSERT_TRUE(WriteInputFileState(path, {{"a.tsv", "00ff"}, {"b.tsv", "abcd"}}));
  EXPECT_EQ(ReadFile(path),
            "[\n  {\n    \"filename\": \"a.tsv\",\n    \"sha1\": \"00ff\"\n  },\n"
            "  {\n    \"filename\": \"b.tsv\",\n    \"sha1\": \"abcd\"\n  }\n]");
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file should have mode 0644, with 077 it should have 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions() & fs::perms::all), 0644 & ~mask);
  auto read = ReadInputFileState(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (std::vector<InputFileState>{{"a.tsv", "00ff"}, {"b.tsv", "abcd"}}));

  // The same state again leaves the file alone.
  const auto before = fs::last_write_time(path) - std::chrono::hours(1);
  // The time is moved back an hour so that a rewrite would show; two writes in quick succession
  // could otherwise carry the same time.
  fs::last_write_time(path, before);
  ASSERT_TRUE(WriteInputFileState(path, {{"a.tsv", "00ff"}, {"b.tsv", "abcd"}}));
  EXPECT_EQ(fs::last_write_time(path), before);

  ASSERT_TRUE(WriteInputFileState(path, {}));
  EXPECT_EQ(ReadFile(path), "[]");

  // A file that is not there means no state yet: an empty list and no error. A file that exists
  // but cannot be parsed is an error, as the loop below checks.
  auto missing = ReadInputFileState(dir / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // The contents are no JSON, an object where a list is expected, and a list whose element is not
  // an object.
  for (const char* bad : {"not json", "{\"filename\": \"a\"}", "[1]"}) {
    SCOPED_TRACE(bad);
    WriteFile(path, bad);
    auto r = ReadInputFileState(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with("failed to Unmarshal state file: " + path.string()))
        << r.error().What();
  }
}

}  // namespace
}  // namespace integrations
