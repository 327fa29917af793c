/*
 * Checks which leftover temporary files the clean-up deletes, going by folder, name and age. The
 * test plants backdated files under a private root, runs the clean-up with a cutoff time, then
 * compares the returned paths, the files left on disk and the log. A second run with an earlier
 * cutoff shows that a file modified after it stays.
 */
#include "storage/stale_temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/private_root.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Writes a file last modified an hour ago.
void WriteOld(const fs::path& p) {
  // Written before the times are set, since writing would move the modification time back to now.
  tutest::WriteFile(p, "partial");
  const auto t = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Sets access and modification time alike, in whole seconds.
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

TEST(RemoveStaleTempFiles, SearchesThePublishedCacheAndDocumentFolders) {
  // The private root is in place before the paths are taken and lasts until the test ends.
  tutest::PrivateRoot root;
  const tu::Paths& paths = tu::GetPaths();
  // Left behind by killed runs: removed.
  const fs::path removed[] = {
      paths.PolicyFilesDir("p") / "suricata-rulesets/.suricata.rules.tmp-0123456789ab",
      paths.PolicyFilesDir("p") / "intel-files/.intel.dat_05-Mar-2025-14:07.tmp-00000000000f",
      paths.FilesDir() / "all/geoip/.GeoLite2-City.mmdb.tmp-abcdefabcdef",
      paths.PolicyWorkingDir("p") / "suricata-sources/.emerging.rules.tar.gz.part-0badcafe",
      paths.WorkingDir() / "all/intel-sources/.feed.txt.part-12345678",
      paths.PolicyWorkingDir("p") / "crowdstrike/.hosts_data.tsv.tmp-111111111111",
      paths.GlobalDir() / ".threshold.config.part-deadbeef",
      paths.PolicyConfigDir("p") / ".db-config.yaml.tmp-222222222222",
  };
  // Not ours, or inside extracted outside content: kept.
  const fs::path kept[] = {
      paths.PolicyFilesDir("p") / "suricata-rulesets/suricata.rules",
      paths.PolicyFilesDir("p") / "suricata-rulesets/.suricata.rules.tmp-backup",
      paths.PolicyWorkingDir("p") / "suricata/.local.rules.tmp-333333333333",
      paths.PolicyWorkingDir("p") / "suricata-sources/deep/.x.part-44444444",
      paths.PolicyConfigDir("p") / "local-intel/.mine.tmp-555555555555",
      paths.EtcDir() / ".tessarine_update.db.tmp-666666666666",
  };
  // Both lists get the same age, so only name and folder can decide. Removed names end in .tmp-
  // with 12 hex digits or .part- with 8; the last four kept files have such names too but lie in
  // folders that are not searched.
  for (const fs::path& p : removed) WriteOld(p);
  for (const fs::path& p : kept) WriteOld(p);

  tutest::CaptureLog log(/*verbose=*/true);
  // With the present as cutoff, files an hour old count as stale.
  auto gone = storage::RemoveStaleTempFiles(std::chrono::system_clock::now());
  // Sorting both lists leaves the search order open. Equality also shows that no kept file was
  // reported.
  std::sort(gone.begin(), gone.end());
  std::vector<fs::path> expected(std::begin(removed), std::end(removed));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(gone, expected);
  for (const fs::path& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  const std::string text = log.Text();
  EXPECT_NE(text.find("[VERBOSE] removed stale temporary file " + removed[0].string() + "\n"),
            std::string::npos)
      << text;
  // Eight is the number of entries in the removed list, so a new entry there changes this text.
  EXPECT_NE(text.find("[INFO] removed 8 stale temporary files of interrupted runs\n"),
            std::string::npos)
      << text;

  // Files written after the run started are another run's, still at work.
  const auto start = std::chrono::system_clock::now() - std::chrono::hours(2);
  // The file is an hour old and the cutoff two hours back, so it is newer than the cutoff although
  // its name and folder match.
  WriteOld(removed[0]);
  tutest::CaptureLog quiet(/*verbose=*/true);
  EXPECT_TRUE(storage::RemoveStaleTempFiles(start).empty());
  EXPECT_TRUE(fs::exists(removed[0]));
  // A run that removes nothing writes no summary line either.
  EXPECT_EQ(quiet.Text().find("stale"), std::string::npos) << quiet.Text();
}

}  // namespace
