/*
 * Fetches the public suffix list, sorts its plain ASCII suffixes by number of labels, and writes
 * one "tld" file per level. ProcessIntegration drives the run: download, parse, write each level
 * into the integration's own folder, then copy it to the policy's working input. The download
 * result is held back to the end, so a kept list can still produce files while the run counts as
 * failed. If nothing can be parsed, CopyKeptFiles republishes the files already in the folder.
 */
#include "integrations/icanntld/icanntld.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "helpers/download.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "storage/config_records.h"
#include "zeek/input_data.h"

namespace integrations::icanntld {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSite = "publicsuffix.org";
constexpr std::string_view kEndOfIcann = "// ===END ICANN DOMAINS";
constexpr std::string_view kSupport = "support@tessarine.com";
constexpr size_t kMaxLine = 64 * 1024;

// Explicit ASCII ranges, independent of the locale. One byte outside them rejects the whole line,
// which is how comments ("/"), wildcards ("*"), exceptions ("!") and UTF-8 names drop out.
bool SuffixChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The Zeek input file of one level: the "tld" column, one suffix a row.
std::string LevelFile(const std::vector<std::string>& suffixes) {
  std::vector<zeek::Record> rows;
  rows.reserve(suffixes.size());
  for (const std::string& s : suffixes) rows.push_back({{"tld", s}});
  std::ostringstream out;
  (void)zeek::WriteTSVFile(out, {"tld"}, rows);  // a string stream does not fail
  return out.str();
}

}  // namespace

std::string_view TableName() {
  return "icannTLD";
}

Levels ParseICANNTLDfile(std::istream& in) {
  Levels levels;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    // Must come before the character test: the marker is itself a comment line, which that test
    // would skip, and reading would run on past the ICANN section.
    if (line.starts_with(kEndOfIcann)) break;
    if (line.empty()) continue;
    bool plain = true;
    for (char c : line) plain = plain && SuffixChar(c);
    if (!plain) continue;
    // Labels are dots plus one: "co.uk" has one dot, so 2 labels, and is filed in levels[1].
    size_t labels = 1;
    for (char c : line) labels += c == '.' ? 1 : 0;
    if (labels > levels.size()) {
      helpers::Info("{} has more than 4 parts, please report to {}", line, kSupport);
      continue;
    }
    levels[labels - 1].push_back(line);
  }
  return levels;
}

tu::Result<Levels> ReadICANNTLDfile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tu::Failf("failed to open file: open {}: no such readable file", path.string());
  return ParseICANNTLDfile(in);
}

// ProcessIntegration reads the list from this path, so the name must be the one DownloadICANNTLD
// stored it under.
tu::Result<fs::path> ListPath(std::string_view url, const fs::path& dir) {
  auto name = helpers::DownloadFileName(url, "");
  if (!name) return std::unexpected(name.error());
  return dir / *name;
}

tu::Status DownloadICANNTLD(helpers::HttpClient& client, std::string_view url,
                            const fs::path& directory) {
  auto prepared = helpers::PreProcessFile(url, directory, "");
  if (!prepared) return tu::Wrap("error preprocessing file", prepared.error());
  auto downloaded =
      helpers::DownloadFile(client, url, prepared->local_path, prepared->if_modified_since);
  if (!downloaded)
    return tu::Wrap(fmt::format("downloading {} ICANN TLD list", kSite), downloaded.error());
  return {};
}

// Stops at the first file that is missing or fails to copy; files copied before it stay in the
// working input.
bool CopyKeptFiles(const fs::path& dir, const fs::path& working_input) {
  if (auto made = helpers::MakeDirs(working_input); !made) {
    helpers::LogError("creating directory:", made.error());
    return false;
  }
  for (std::string_view name : kOutputFiles) {
    const fs::path kept = dir / name;
    if (!helpers::FileExists(kept)) return false;
    if (auto copied = helpers::CopyFile(kept, working_input / name); !copied) {
      helpers::LogError("coping files:", copied.error());
      return false;
    }
  }
  return true;
}

VendorResult ProcessIntegration(const VendorCall& call) {
  const storage::IntegrationVars& vars = call.details.Vars;
  const std::string& url = call.policy.ICANNTLD.URL;
  const fs::path dir = vars.Dir;
  const fs::path working_input = vars.WorkingDirPath;

  // A failed download is not the end: the list kept from an earlier run is
  // used, and the run reports the failure so it is tried again next time.
  tu::Status downloaded;
  {
    // The download client: the run's time-outs, no retries.
    helpers::ClientOptions options;
    options.debug = call.settings.debug;
    options.timeouts = call.settings.timeouts;
    helpers::HttpClient client(std::move(options));
    downloaded = DownloadICANNTLD(client, url, dir);
  }

  // Read even after a failed download. A bad URL becomes the error of `levels`, so both cases
  // leave through the one exit below.
  auto list = ListPath(url, dir);
  tu::Result<Levels> levels =
      list ? ReadICANNTLDfile(*list) : tu::Result<Levels>(std::unexpected(list.error()));
  if (!levels) {
    // Nothing to parse: the files of the last good run stay published.
    CopyKeptFiles(dir, working_input);
    return {false, tu::Failf("parsing {} list, {}", kSite, levels.error().What())};
  }

  if (auto made = helpers::MakeDirs(working_input); !made)
    return {false, tu::Wrap("coping files", made.error())};
  // Index i pairs kOutputFiles[i] with levels[i]. The kept copy is replaced first and the working
  // copy made from it, so if a write fails, CopyKeptFiles publishes new files for the levels
  // before i and earlier ones for the rest.
  for (size_t i = 0; i < kOutputFiles.size(); ++i) {
    const fs::path kept = dir / kOutputFiles[i];
    if (auto written = helpers::WriteFileAtomic(kept, LevelFile((*levels)[i])); !written) {
      CopyKeptFiles(dir, working_input);
      return {false, tu::Wrap("writing ICANN TLD file", written.error())};
    }
    if (auto copied = helpers::CopyFile(kept, working_input / kOutputFiles[i]); !copied)
      return {false, tu::Wrap("coping files", copied.error())};
  }
  // Checked last, so the files are already published when the failed download is reported.
  if (!downloaded)
    return {false, tu::Wrap(fmt::format("downloading {} list", kSite), downloaded.error())};
  return {true, {}};
}

}  // namespace integrations::icanntld
