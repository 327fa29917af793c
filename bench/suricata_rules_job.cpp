// The Suricata rule-set job as the policy pipeline runs it, on a folder of
// rules files or on a rule archive, for timing and memory measurements:
//
//   merge the .rules files (leaving out the files named by the Filename/group
//   lines of the disable files), parse, sort, de-duplicate, apply the disable,
//   enable and modify files of each level in order, optionally extract IP and
//   JA3 indicators, optionally resolve bits dependencies, and write the rules.
//
// Usage:
//   suricata_rules_job --rules <folder|archive.tar.gz> --output <file>
//       [--level <folder>]...   folders holding disable.conf, enable.conf and
//                               modify.conf, applied in the order given
//       [--bits] [--modify-bits] [--write-disabled]
//       [--extract-ip] [--extract-ja3]
//       [--report]              phase times and counts on standard error
//       [--enabled-sids <file>] write the SIDs of the enabled rules, one a line
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "helpers/log.h"
#include "suricataRules/archive_source.h"
#include "suricataRules/bits.h"
#include "suricataRules/byte_source.h"
#include "suricataRules/filter.h"
#include "suricataRules/intel_extract.h"
#include "suricataRules/modifier.h"
#include "suricataRules/rule_reader.h"
#include "suricataRules/rule_writer.h"

namespace fs = std::filesystem;
namespace sr = suricataRules;

namespace {

// Turns the command line into one pass over a single in-memory rule list. The bytes come from an
// archive or a folder through the same source type, are parsed once, and every later step edits or
// reads that list, so the order of the steps decides the result. Failing to open the rules or
// write the output ends the job with status 1, while errors in a level's files are logged and the
// job goes on. The clock runs alongside and charges each stretch of work to the phase named at its
// end.
struct Options {
  fs::path rules;
  fs::path output;
  std::vector<fs::path> levels;
  bool bits = false;
  bool modify_bits = false;
  bool write_disabled = false;
  bool extract_ip = false;
  bool extract_ja3 = false;
  bool report = false;
  fs::path enabled_sids;
};

// Phase charges the time since the previous call to the name it is given, so it belongs after the
// work it measures.
class Clock {
 public:
  void Phase(const Options& o, const char* name) {
    auto now = std::chrono::steady_clock::now();
    if (o.report) {
      std::fprintf(stderr, "%-28s %8.1f ms\n", name,
                   std::chrono::duration<double, std::milli>(now - last_).count());
    }
    // Moved on even without --report. The time was taken before printing, so the cost of printing
    // falls into the next phase.
    last_ = now;
  }
  double TotalMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Members are initialised in declaration order, so this must stay below start_. The first phase
  // then counts from the construction of the clock.
  std::chrono::steady_clock::time_point last_ = start_;
};

// Decides by the end of the name alone, without looking at the disk, and is case-sensitive:
// "et.tar.gz" is opened as an archive, "et.TAR" is listed as a folder.
bool IsArchive(const fs::path& p) {
  std::string s = p.string();
  return s.ends_with(".tar.gz") || s.ends_with(".tgz") || s.ends_with(".tar");
}

int Usage() {
  std::fprintf(stderr,
               "usage: suricata_rules_job --rules <folder|archive> --output <file> "
               "[--level <folder>]... [--bits] [--modify-bits] [--write-disabled] "
               "[--extract-ip] [--extract-ja3] [--report] [--enabled-sids <file>]\n");
  // Status 2 keeps a wrong command line apart from a failed run, which returns 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i onto the value, so the loop does not read it again as an option. As the last
    // argument an option has no value, and null leads to the usage text.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--rules") {
      const char* v = value();
      if (v == nullptr) return Usage();
      o.rules = v;
    } else if (a == "--output") {
      const char* v = value();
      if (v == nullptr) return Usage();
      o.output = v;
    } else if (a == "--level") {
      const char* v = value();
      if (v == nullptr) return Usage();
      o.levels.emplace_back(v);
    } else if (a == "--enabled-sids") {
      const char* v = value();
      if (v == nullptr) return Usage();
      o.enabled_sids = v;
    } else if (a == "--bits") {
      o.bits = true;
    } else if (a == "--modify-bits") {
      o.modify_bits = true;
    } else if (a == "--write-disabled") {
      o.write_disabled = true;
    } else if (a == "--extract-ip") {
      o.extract_ip = true;
    } else if (a == "--extract-ja3") {
      o.extract_ja3 = true;
    } else if (a == "--report") {
      o.report = true;
    } else {
      return Usage();
    }
  }
  // An empty string given as a value counts as a missing option here.
  if (o.rules.empty() || o.output.empty()) return Usage();

  Clock clock;
  // Files left out of the merge: the Filename lines of every disable file.
  std::vector<fs::path> disable_files;
  for (const auto& level : o.levels) disable_files.push_back(level / "disable.conf");
  // The names of all levels are gathered before any rule is read. A file left out by the last
  // level is therefore absent from the first one too, and no enable file can bring its rules back.
  std::vector<std::string> patterns = sr::GenerateAppendFileFilter(disable_files);

  std::unique_ptr<sr::ByteSource> source;
  if (IsArchive(o.rules)) {
    auto archive = sr::OpenRulesArchive(o.rules, patterns);
    if (!archive) {
      std::fprintf(stderr, "%s\n", archive.error().What().c_str());
      return 1;
    }
    source = std::move(*archive);
  } else {
    std::vector<fs::path> files;
    // With an error code the iterator does not throw on a folder it cannot open. It starts at its
    // end, the loop is skipped, and the check below it reports the failure.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(o.rules, ec)) {
      if (entry.is_directory()) continue;
      std::string name = entry.path().filename().string();
      if (sr::FileNameMatches(name, patterns)) {
        helpers::Verbose("rule file matches disable.conf setting, not including {}", name);
        continue;
      }
      if (name.ends_with(".rules")) files.push_back(entry.path());
    }
    if (ec) {
      std::fprintf(stderr, "failed list suricata files: %s\n", ec.message().c_str());
      return 1;
    }
    // Directory order is unspecified. Sorting gives the parser the same byte stream on every run
    // over the same files.
    std::sort(files.begin(), files.end());
    source = sr::ConcatSource(std::move(files));
  }
  clock.Phase(o, "open");

  // Filled while parsing, before duplicates are dropped, so the report can show the counts on both
  // sides of that step.
  sr::ReadStats stats;
  sr::RuleReader reader(*source);
  sr::RuleList rules = sr::ParseReader(reader, &stats);
  clock.Phase(o, "read and parse");
  sr::SortDedup(rules);
  clock.Phase(o, "sort and dedup");

  // Each level works on the list as the previous one left it. Within a level, enable runs after
  // disable, so a rule matched by both ends up enabled, and a later level can reverse an earlier
  // one.
  for (const auto& level : o.levels) {
    // Used only to name the level in log messages: "cfg/local" gives "local".
    std::string tag = level.filename().string();
    auto disable = sr::PreProcessFilterFiles(level / "disable.conf");
    // A file that cannot be processed is logged and the level goes on with its enable file. An
    // empty filter list skips the pass over the rules.
    if (!disable) {
      helpers::LogError(fmt::format("processing {} disable.conf", tag), disable.error());
    } else if (!disable->empty()) {
      helpers::LogError(
          fmt::format("processing {} disable.conf", tag),
          sr::ProcessFilters((level / "disable.conf").string(), *disable, false, rules));
    }
    clock.Phase(o, "  disable file");
    auto enable = sr::PreProcessFilterFiles(level / "enable.conf");
    if (!enable) {
      helpers::LogError(fmt::format("processing {} enable.conf", tag), enable.error());
    } else if (!enable->empty()) {
      helpers::LogError(fmt::format("processing {} enable.conf", tag),
                        sr::ProcessFilters((level / "enable.conf").string(), *enable, true, rules));
    }
    clock.Phase(o, "  enable file");
    auto modify = sr::ParseModifyFilters(level / "modify.conf");
    if (!modify) {
      helpers::LogError(fmt::format("parsing {} modify.conf", tag), modify.error());
    } else {
      // Runs for an empty list of modifications too, unlike the two filter steps above.
      helpers::LogError(fmt::format("processing {} modify.conf", tag),
                        sr::ProcessModifyFilters((level / "modify.conf").string(), *modify, rules));
    }
    clock.Phase(o, "  modify file");
  }

  // Only the number of rows is kept, for the report. A failed extraction adds nothing and does not
  // stop the job.
  size_t intel_rows = 0;
  if (o.extract_ip) {
    // Extraction sees the rules after all levels but before the bits step, so a rule enabled only
    // by that step still has its earlier state here.
    auto rows = sr::ExtractAtomicIntel(rules, sr::kExtractIP, false);
    if (rows) intel_rows += rows->RecordCount();
  }
  if (o.extract_ja3) {
    auto rows = sr::ExtractAtomicIntel(rules, sr::kExtractJA3, false);
    if (rows) intel_rows += rows->RecordCount();
  }
  if (o.extract_ip || o.extract_ja3) clock.Phase(o, "indicator extraction");

  size_t bits_enabled = 0;
  if (o.bits) {
    helpers::Info("checking flowbits, xbits, & hostbits dependencies");
    // Must follow the levels, because it works from the enabled states they leave. If it fails,
    // the count stays 0 and the rules are still written.
    auto n = sr::EnableBitsDependencies(rules, o.modify_bits);
    if (n) bits_enabled = *n;
    clock.Phase(o, "bits dependencies");
  }

  size_t enabled = 0;
  // Counted after the bits step, so the rules it enabled are included.
  for (const auto& r : rules) enabled += r.Enabled ? 1 : 0;
  helpers::Info("{} total rules", rules.size());
  helpers::Info("{} enabled rules", enabled);
  helpers::Info("{} disabled rules", rules.size() - enabled);

  auto written = sr::WriteRules(rules, o.output, o.write_disabled);
  if (!written) {
    std::fprintf(stderr, "error: %s\n", written.error().What().c_str());
    return 1;
  }
  clock.Phase(o, "write");

  if (!o.enabled_sids.empty()) {
    std::string out;
    for (const auto& r : rules) {
      // A group of 0 is written as 1, Suricata's default, so GID 0 with SID 2000001 becomes
      // "1:2000001".
      if (r.Enabled) out += fmt::format("{}:{}\n", r.GID == 0 ? 1 : r.GID, r.SID);
    }
    FILE* f = std::fopen(o.enabled_sids.c_str(), "w");
    if (f == nullptr) return 1;
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }

  if (o.report) {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // Read from the first rule's storage alone, with 0 for an empty list or a rule without
    // storage.
    size_t arena =
        rules.empty() || !rules.front().Storage() ? 0 : rules.front().Storage()->BytesUsed();
    // Linux gives ru_maxrss in KiB, so 204800 prints as 200.0 MiB, while the arena is in bytes and
    // is divided by 1024 twice.
    std::fprintf(stderr,
                 "rules read %zu, failed rule lines %zu, other lines skipped %zu\n"
                 "after dedup %zu: enabled %zu, disabled %zu; bits enabled %zu; intel rows %zu\n"
                 "text arena %.1f MiB; peak RSS %.1f MiB; total %.1f ms\n",
                 stats.rules, stats.errors, stats.skipped, rules.size(), enabled,
                 rules.size() - enabled, bits_enabled, intel_rows, arena / 1048576.0,
                 ru.ru_maxrss / 1024.0, clock.TotalMs());
  }
  return 0;
}
