// The latest Falcon Intelligence Suricata and YARA rule archives.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "helpers/archive.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "integrations/crowdstrike/crowdstrike.h"
#include "storage/config_records.h"

namespace integrations::crowdstrike {

namespace {

namespace fs = std::filesystem;

// Fetches a policy's rule archive and swaps it in for the kept copy only once it has arrived
// whole. ProcessSuricata and ProcessYara each hand RunFeed their own settings and a Feed, and
// Result turns the status into a VendorResult. The kept archive's modification time is what
// carries over between runs: it goes out as If-Modified-Since, and a 304 leaves the archive alone.
// Body chunks go to a hidden part file beside the archive, which is closed, verified and then
// renamed over it, in that order; a failure in any of these steps removes the part file.
struct Feed {
  std::string_view label;  // "Suricata", "YARA"
  std::string_view type;   // the rule file type of the request
  bool gzip;               // format=gzip
  std::string_view suffix;
};

// "Wed, 05 Mar 2025 14:07:09 GMT"
std::string HttpDate(std::time_t t) {
  // Fixed English names, because strftime would take them from the process locale and HTTP dates
  // must not vary with it.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_mon counts from 0 and tm_year from 1900, so 5 March 2025 arrives as tm_wday 3, tm_mon 2 and
  // tm_year 125.
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A download's temporary name beside the archive, ".<name>.part-<8 hex>",
// which the stale-file clean-up of a later run recognises.
fs::path PartPath(const fs::path& archive) {
  // The random value keeps two downloads of one archive apart; 0x1a2b is padded to "00001a2b".
  // Staying in the archive's own folder lets the final rename work within one file system.
  std::random_device rd;
  return archive.parent_path() / fmt::format(".{}.part-{:08x}", archive.filename().string(), rd());
}

tu::Status RunFeed(const VendorCall& call, const storage::CrowdStrikeRuleFeedFields& config,
                   const Feed& feed) {
  if (config.ClientID.empty() || config.ClientSecret.empty())
    return tu::Failf(tu::ErrorKind::InvalidInput,
                     "missing CrowdStrike Client ID or Secret for policy: {}", call.policy.Name);
  auto client = GetClient(config, call.settings);
  if (!client) return std::unexpected(client.error());

  const fs::path archive = call.details.Vars.FilePath + std::string(feed.suffix);
  std::string since;
  struct stat st {};
  // A missing archive is normal on a first run: the date stays empty and the request goes out
  // unconditionally. Other stat errors end the run before the download.
  if (::stat(archive.c_str(), &st) == 0) {
    since = HttpDate(st.st_mtime);
  } else if (errno != ENOENT) {
    return tu::Failf(tu::ErrorKind::Io, "failed to stat file: {}: {}", archive.string(),
                     std::strerror(errno));
  }
  helpers::Info("Checking for new CrowdStrike {} ruleset for policy: {}", feed.label,
                call.policy.Name);

  std::vector<std::pair<std::string, std::string>> query = {{"type", std::string(feed.type)}};
  if (feed.gzip) query.emplace_back("format", "gzip");
  std::vector<helpers::HttpHeader> headers;
  if (!since.empty()) headers.push_back({"If-Modified-Since", since});

  const fs::path part = PartPath(archive);
  std::ofstream out;
  bool opened = false;
  tu::Status open_error;
  auto response = client->Download(
      "/intel/entities/rules-latest-files/v1", query, headers,
      [&](std::string_view chunk) -> tu::Status {
        // The part file is created on the first chunk, so a reply without a body leaves nothing on
        // disk. Its mode is narrowed to the owner before the first bytes are written.
        if (!opened) {
          out.open(part, std::ios::binary | std::ios::trunc);
          opened = true;
          if (!out) return tu::Failf(tu::ErrorKind::Io, "error opening file: {}", part.string());
          ::chmod(part.c_str(), 0600);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out)
          return tu::Failf(tu::ErrorKind::Io, "error writing CrowdStrike Latest {} file: {}",
                           feed.label, part.string());
        return {};
      });
  // Usable at any point after the request: it closes the stream only if open, and the error_code
  // overload of remove neither throws nor minds a missing file.
  const auto discard = [&] {
    if (out.is_open()) out.close();
    std::error_code ec;
    fs::remove(part, ec);
  };
  if (!response) {
    discard();
    return tu::Wrap(fmt::format("failed to download CrowdStrike Latest {} file", feed.label),
                    response.error());
  }
  // Unchanged counts as success, and the archive keeps its modification time, so the next run asks
  // with the same date.
  if (response->status == 304) {
    discard();
    helpers::Info("Ruleset has not changed, Not Downloading CrowdStrike {} ruleset for policy: {}",
                  feed.label, call.policy.Name);
    return {};
  }
  helpers::Info("New CrowdStrike {} ruleset downloaded for policy: {}", feed.label,
                call.policy.Name);
  // No chunk arrived, so the part file is created here and an empty body takes the same close and
  // verify steps as a full one.
  if (!opened) {
    out.open(part, std::ios::binary | std::ios::trunc);  // an empty body
    ::chmod(part.c_str(), 0600);
  }
  // Closing flushes what the stream still buffers, so a full disk may show up only here; the
  // stream must be tested before the file is verified.
  out.close();
  if (!out) {
    discard();
    return tu::Failf(tu::ErrorKind::Io, "error closing file: {}", part.string());
  }
  // Only a whole archive replaces the kept one.
  if (auto whole = helpers::VerifyArchive(part, archive.filename().string()); !whole) {
    discard();
    return tu::Wrap(fmt::format("failed to download CrowdStrike Latest {} file", feed.label),
                    whole.error());
  }
  // The new archive's modification time becomes the date that the next run sends.
  if (auto renamed = helpers::RenameFile(part, archive); !renamed) {
    discard();
    return tu::Wrap(fmt::format("error writing CrowdStrike Latest {} file", feed.label),
                    renamed.error());
  }
  return {};
}

// Here the flag and the error always agree: false comes with an error, true with none.
VendorResult Result(tu::Status done) {
  if (!done) return {false, std::unexpected(done.error())};
  return {true, {}};
}

}  // namespace

VendorResult ProcessSuricata(const VendorCall& call) {
  return Result(RunFeed(call, call.policy.CrowdStrikeSuricata,
                        {"Suricata", "snort-suricata-master", true, kSuricataSuffix}));
}

VendorResult ProcessYara(const VendorCall& call) {
  return Result(
      RunFeed(call, call.policy.CrowdStrikeYara, {"YARA", "yara-master", false, kYaraSuffix}));
}

}  // namespace integrations::crowdstrike
