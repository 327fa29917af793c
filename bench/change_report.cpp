// The change report of a published rule set, on the shared rule archive:
// what a run spends on top of publishing when its rule set changed.
//
// The archive's rules are written once as the writer leaves a published rule
// set (disabled rules included), and once more with 1,000 rules changed:
// 250 with a new revision, 250 disabled, 250 removed and 250 added. Then,
// repeated, with times in milliseconds (minimum and median):
//   compare   the byte comparison the publish step always made
//   report    the one pass over both files (suricataRules/change_report.h)
//   write     the JSON report and its time-stamped copy written (flushed to
//             disk) beside the published file
//   check     what the pipeline adds: the pass, the summary line, the shrink
//             check, and the JSON report written (app/change_reports.h)
//
// Usage: change_report [archive.tar.gz] [--runs N]
//   default archive: <shared data>/suricata/emerging-open-2024.rules.tar.gz
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/change_reports.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "suricataRules/archive_source.h"
#include "suricataRules/change_report.h"
#include "suricataRules/rule.h"
#include "suricataRules/rule_reader.h"
#include "suricataRules/rule_writer.h"

namespace fs = std::filesystem;
namespace sr = suricataRules;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "change_report: %s\n", what.c_str());
  std::exit(1);
}

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void Time(const char* name, int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    ms.push_back(Millis(std::chrono::steady_clock::now() - start));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-8s min %7.2f ms  median %7.2f ms  (%d runs)\n", name, ms.front(),
              ms[ms.size() / 2], runs);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path archive = fs::path(TU_SHARED_DATA) / "suricata/emerging-open-2024.rules.tar.gz";
  int runs = 15;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      archive = a;
    }
  }
  // The summary lines are not measured output.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  helpers::SetTerminalFds(null_fd, null_fd);

  auto source = sr::OpenRulesArchive(archive, {});
  if (!source) Die(source.error().What());
  sr::RuleList rules = sr::ParseSortDedup(**source);

  char dir_template[] = "/tmp/tu-change-report-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) Die("mkdtemp failed");
  const fs::path dir = dir_template;
  const fs::path previous = dir / "published" / "suricata.rules";
  const fs::path current = dir / "suricata.rules.new";
  fs::create_directories(previous.parent_path());
  if (auto st = sr::WriteRules(rules, previous, true); !st) Die(st.error().What());

  // 1,000 changes spread over the whole set.
  const size_t step = rules.size() / 1001;
  size_t changed = 0;
  sr::RuleList next;
  next.reserve(rules.size() + 250);
  for (size_t i = 0; i < rules.size(); ++i) {
    sr::Rule r = rules[i];
    if (step > 0 && i % step == 0 && changed < 750) {
      switch (changed++ % 3) {
        case 0:
          r.Rev += 1;
          break;
        case 1:
          r.Enabled = !r.Enabled;
          break;
        default:
          continue;  // removed
      }
    }
    next.push_back(r);
  }
  for (int k = 0; k < 250; ++k) {
    auto added = sr::Parse(fmt::format(
        "alert tcp any any -> any any (msg:\"added {}\"; sid:{}; rev:1;)", k, 90000000 + k));
    if (!added) Die(added.error().What());
    next.push_back(*added);
  }
  sr::SortDedup(next);
  if (auto st = sr::WriteRules(next, current, true); !st) Die(st.error().What());
  std::printf("rules: %zu published, %zu new\n", rules.size(), next.size());

  auto report = sr::CompareRuleFiles(previous, current);
  if (!report) Die(report.error().What());
  std::printf("%s\n", sr::ChangeSummary("suricata.rules", *report).c_str());

  Time("compare", runs, [&] {
    auto same = helpers::CompareFiles(current, previous);
    if (!same || *same) Die("compare");
  });
  Time("report", runs, [&] {
    auto r = sr::CompareRuleFiles(previous, current);
    if (!r) Die(r.error().What());
  });
  app::RulesCheck checked =
      app::CheckRuleSet("bench", previous, current, {{"emerging.rules", next.size()}}, {}, false);
  Time("write", runs,
       [&] { app::WriteRulesReport(previous, checked, std::chrono::system_clock::now()); });
  Time("check", runs, [&] {
    app::RulesCheck check =
        app::CheckRuleSet("bench", previous, current, {{"emerging.rules", next.size()}}, {}, false);
    if (!check.changes) Die("check");
    app::WriteRulesReport(previous, check, std::chrono::system_clock::now());
  });
  fs::remove_all(dir);
  return 0;
}
