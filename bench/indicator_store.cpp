// The indicator store under a large download: 1,000,000 indicators made from
// the public Zeek intel feeds (every feed row, repeated under new values
// until the count is reached), inserted in one transaction in pages of
// 10,000 as the integrations store them, then expired by modification time
// (about a tenth of them, followed by VACUUM), then exported to an intel file
// with the policy thresholds of a typical integration. Each phase's wall
// time, the rows it touched and the process's peak resident memory are
// printed; the database and the intel file live in a temporary folder that
// is removed at the end.
//
// With --floor the same rows then go through SQLite alone, in one process
// and with the store's settings: copied into an empty file of the same
// table and indexes in one transaction (INSERT ... SELECT, the index on the
// modification time built after), expired by the same DELETE and "VACUUM;",
// and read back by the export's SELECT without writing anything. These
// figures are what the table and its statements cost before any of the
// store's own work, the least the measured cycle can take.
//
// Usage: indicator_store [--floor] [count [intel copy]]   (default 1000000)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "helpers/log.h"
#include "integrations/indicator_store.h"
#include "storage/sqliteStorage/sqlite.h"
#include "zeek/input_data.h"

namespace fs = std::filesystem;
using integrations::IntelIndicator;

namespace {

double PeakMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// One feed row: the value, its Zeek type, source and description.
struct FeedRow {
  std::string indicator, type, source, desc;
};

std::vector<FeedRow> LoadFeeds() {
  std::vector<FeedRow> rows;
  const fs::path dir = fs::path(TU_SHARED_DATA) / "zeek-intel";
  std::vector<fs::path> paths;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".intel") paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    auto read = zeek::ReadInputFile(p);
    if (!read) continue;
    for (auto& r : read->input.data) {
      auto get = [&](const char* k) {
        auto it = r.find(k);
        return it == r.end() ? std::string() : it->second;
      };
      rows.push_back(
          {get("indicator"), get("indicator_type"), get("meta.source"), get("meta.desc")});
    }
  }
  return rows;
}

// The service type name a feed row's Zeek type comes from.
std::string_view OtherType(std::string_view zeek_type) {
  if (zeek_type == "Intel::ADDR") return "ipv4";
  if (zeek_type == "Intel::SUBNET") return "CIDR";
  if (zeek_type == "Intel::DOMAIN") return "domain";
  if (zeek_type == "Intel::URL") return "url";
  if (zeek_type == "Intel::FILE_HASH") return "md5";
  if (zeek_type == "Intel::JA3") return "JA3";
  return "unknown";
}

// CPU time (user and system) of the process so far, in milliseconds.
double CpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// Wall and CPU time since construction: on a shared machine the CPU time
// shows the work done when the wall time is stretched by other load.
struct Clock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpu_start = CpuMs();
  double Ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }
  double Cpu() const { return CpuMs() - cpu_start; }
};

// Runs the store's statements through SQLite alone on a copy of the rows of
// `source` taken right after the insert (see the file comment); prints each
// step's wall and CPU time.
int RunFloor(const fs::path& source, const fs::path& dir, const std::string& cutoff) {
  const fs::path file = dir / "floor.db";
  std::ofstream(file).close();
  auto db = sqliteStorage::Database::Open(file);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().What().c_str());
    return 1;
  }
  sqliteStorage::Database& d = **db;
  auto run = [&](const char* what, const std::vector<std::string>& sql) -> bool {
    Clock c;
    for (const std::string& statement : sql) {
      if (auto st = d.Exec(statement); !st) {
        std::fprintf(stderr, "%s: %s\n", what, st.error().What().c_str());
        return false;
      }
    }
    std::printf("floor %-7s %8.0f ms (cpu %6.0f ms)\n", what, c.Ms(), c.Cpu());
    return true;
  };
  // The store's settings and table, read from the store itself.
  std::vector<std::string> setup = {"PRAGMA journal_mode=TRUNCATE", "PRAGMA synchronous=FULL",
                                    "PRAGMA cache_size=-65536",
                                    fmt::format("ATTACH '{}' AS o", source.string())};
  for (const std::string& st : setup) {
    if (auto r = d.Exec(st); !r) {
      std::fprintf(stderr, "%s\n", r.error().What().c_str());
      return 1;
    }
  }
  std::vector<std::string> schema;
  {
    auto q = d.Prepare(
        "SELECT sql FROM o.sqlite_master WHERE tbl_name = 'indicators' AND sql IS NOT NULL "
        "AND name != 'idx_indicators_modified_date' ORDER BY type DESC");
    if (!q) return 1;
    while (true) {
      auto row = q->Step();
      if (!row || !*row) break;
      schema.push_back(q->Text(0));
    }
  }
  if (!run("schema", schema)) return 1;
  const std::string modified_index =
      "CREATE INDEX `idx_indicators_modified_date` ON `indicators`(`modified_date`)";
  if (!run("insert",
           {"BEGIN", "INSERT INTO main.indicators SELECT * FROM o.indicators ORDER BY rowid",
            modified_index, "COMMIT"}))
    return 1;
  if (!run("detach", {"DETACH o"})) return 1;
  if (!run("delete", {fmt::format("DELETE FROM indicators WHERE modified_date < '{}'", cutoff)}))
    return 1;
  if (!run("vacuum", {"VACUUM;"})) return 1;
  Clock scan;
  auto q = d.Prepare(
      "SELECT `indicator`,`indicator_type`,`other_type`,`meta_source`,`meta_desc`,`meta_url`,"
      "`meta_do_notice`,`meta_confidence`,`meta_threat_score`,`meta_risk_score`,`meta_verdict`,"
      "`meta_verdict_source`,`meta_first_seen`,`meta_last_seen`,`meta_associated`,"
      "`meta_category`,`meta_reports`,`meta_campaigns`,`meta_kill_chain` FROM `indicators` "
      "WHERE +`modified_date` > '0' AND CAST(`meta_confidence` AS INTEGER) >= 0 ORDER BY rowid");
  if (!q) return 1;
  std::size_t rows = 0, bytes = 0;
  while (true) {
    auto row = q->Step();
    if (!row || !*row) break;
    ++rows;
    for (int i = 0; i < 19; ++i) bytes += q->TextView(i).size();
  }
  std::printf("floor %-7s %8.0f ms (cpu %6.0f ms)  %zu rows, %zu bytes of text\n", "select",
              scan.Ms(), scan.Cpu(), rows, bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool floor = false;
  if (argc > 1 && std::string_view(argv[1]) == "--floor") {
    floor = true;
    --argc;
    ++argv;
  }
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  helpers::SetTerminalFds(-1, ::fileno(stderr));
  std::vector<FeedRow> feeds = LoadFeeds();
  if (feeds.empty()) {
    std::fprintf(stderr, "shared data folder zeek-intel absent\n");
    return 1;
  }
  std::printf("feed rows: %zu, indicators: %zu, peak before: %.1f MiB\n", feeds.size(), count,
              PeakMiB());

  std::string templ = (fs::temp_directory_path() / "tu-bench-istore-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path dir = templ;
  const auto now = std::chrono::system_clock::now();
  int status = 0;
  {
    Clock total;
    auto db = integrations::OpenIntelDB(dir / "bench.db");
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().What().c_str());
      return 1;
    }

    // Insert: one transaction, pages of 10,000 indicators.
    Clock insert;
    int64_t inserted = 0;
    constexpr std::size_t kPage = 10000;
    std::vector<IntelIndicator> page;
    page.reserve(kPage);
    auto st = db->BulkTransaction([&]() -> tu::Status {
      for (std::size_t i = 0; i < count;) {
        page.clear();
        for (; i < count && page.size() < kPage; ++i) {
          const FeedRow& f = feeds[i % feeds.size()];
          const std::size_t round = i / feeds.size();
          IntelIndicator& in = page.emplace_back();
          in.Indicator = round == 0 ? f.indicator : fmt::format("r{}.{}", round, f.indicator);
          in.OtherType = OtherType(f.type);
          in.MetaSource = f.source;
          in.MetaDesc = f.desc;
          in.MetaConfidence = std::to_string(i % 101);
          in.ModifiedDate = now - std::chrono::hours(24 * static_cast<int64_t>(i % 60));
          in.CreatedDate = in.ModifiedDate;
          in.DateAdded = now;
        }
        auto n = db->AddIntelIndicatorData(page);
        if (!n) return std::unexpected(n.error());
        inserted += *n;
      }
      return tu::Ok();
    });
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().What().c_str());
      return 1;
    }
    std::printf("insert:  %8.0f ms (cpu %6.0f ms)  %lld rows   peak %.1f MiB\n", insert.Ms(),
                insert.Cpu(), static_cast<long long>(inserted), PeakMiB());
    // The rows as inserted, for the SQLite-only run after the cycle.
    if (floor) fs::copy_file(dir / "bench.db", dir / "inserted.db");
    const std::string cutoff = sqliteStorage::FormatTime(now - std::chrono::hours(24 * 54));

    Clock expire;
    auto expired = db->DeleteIndicatorDataAsTime("modified_date", 54);
    if (!expired) {
      std::fprintf(stderr, "%s\n", expired.error().What().c_str());
      return 1;
    }
    std::printf("expire:  %8.0f ms (cpu %6.0f ms)  %lld rows   peak %.1f MiB\n", expire.Ms(),
                expire.Cpu(), static_cast<long long>(*expired), PeakMiB());

    Clock exported;
    integrations::LocalIndicatorQuery q{
        .historyDays = 365,
        .minScore = 0,
        .doNoticeMin = 80,
        .sourceName = "bench",
        .includeTypes = integrations::TypeSet{"ipv4", "domain", "url", "md5", "JA3", "CIDR"},
        .doNoticeTypes = {"ipv4", "domain"}};
    auto written = db->WriteLocalIndicators(q, dir / "intel" / "intel.dat");
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().What().c_str());
      return 1;
    }
    std::printf(
        "export:  %8.0f ms (cpu %6.0f ms)  %lld rows   peak %.1f MiB  (%.0f MiB file, %.0f MiB "
        "db)\n",
        exported.Ms(), exported.Cpu(), static_cast<long long>(*written), PeakMiB(),
        fs::file_size(dir / "intel" / "intel.dat") / 1048576.0,
        fs::file_size(dir / "bench.db") / 1048576.0);
    std::printf("cycle:   %8.0f ms (cpu %6.0f ms)  peak %.1f MiB\n", total.Ms(), total.Cpu(),
                PeakMiB());
    if (floor) status = RunFloor(dir / "inserted.db", dir, cutoff);
  }
  // Kept for comparing exports of two builds: the intel file is copied to
  // the path given second.
  if (argc > 2) {
    std::error_code copy_ec;
    fs::copy_file(dir / "intel" / "intel.dat", argv[2], fs::copy_options::overwrite_existing,
                  copy_ec);
    if (copy_ec) std::fprintf(stderr, "copying intel file: %s\n", copy_ec.message().c_str());
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
