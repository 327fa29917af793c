// Micro-benchmarks of the rule package's steps on the shared ET Open archive
// (read once into memory): parsing, sorting and de-duplicating, writing, and
// a regular-expression filter pass.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "helpers/log.h"
#include "suricataRules/archive_source.h"
#include "suricataRules/byte_source.h"
#include "suricataRules/filter.h"
#include "suricataRules/rule_reader.h"

namespace sr = suricataRules;

namespace {

// Loads the archive's text once, on first use, and gives every benchmark its rules by parsing that
// text again. Parsing is timed only in BM_Parse; the others keep it outside their measured part.
// An empty text means the archive could not be opened, which each benchmark checks before its
// loop.
const std::string& MergedRules() {
  static const std::string text = [] {
    std::string out;
    auto path =
        std::filesystem::path(TU_SHARED_DATA) / "suricata" / "emerging-open-2024.rules.tar.gz";
    auto source = sr::OpenRulesArchive(path, {});
    if (!source) return out;
    char buf[65536];
    while (true) {
      auto n = (*source)->Read(buf, sizeof(buf));
      if (!n || *n == 0) break;
      // Appends only the n bytes read, since a block may be shorter than the buffer.
      out.append(buf, *n);
    }
    return out;
  }();
  return text;
}

sr::RuleList ReadRules() {
  auto source = sr::StringSource(MergedRules());
  // The reader works on *source, so source has to outlive it.
  sr::RuleReader reader(*source);
  return sr::ParseReader(reader);
}

void BM_Parse(benchmark::State& state) {
  // After SkipWithError the timing loop runs no iterations, so no return is needed.
  if (MergedRules().empty()) state.SkipWithError("shared archive not found");
  for (auto _ : state) {
    sr::RuleList rules = ReadRules();
    benchmark::DoNotOptimize(rules.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MergedRules().size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_SortDedup(benchmark::State& state) {
  if (MergedRules().empty()) state.SkipWithError("shared archive not found");
  for (auto _ : state) {
    // SortDedup changes the list in place. Each iteration needs a freshly parsed one, or later
    // rounds would time input already in order.
    state.PauseTiming();
    sr::RuleList rules = ReadRules();
    state.ResumeTiming();
    sr::SortDedup(rules);
    benchmark::DoNotOptimize(rules.data());
  }
}
BENCHMARK(BM_SortDedup)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  if (MergedRules().empty()) state.SkipWithError("shared archive not found");
  sr::RuleList rules = ReadRules();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the buffer for the next round and leaves out.size() at the output of one
    // pass, which the throughput below relies on.
    out.clear();
    for (const auto& r : rules) {
      sr::AppendRule(out, r);
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_RegexFilter(benchmark::State& state) {
  if (MergedRules().empty()) state.SkipWithError("shared archive not found");
  sr::RuleList rules = ReadRules();
  auto filter = sr::ParseFilter("re:(?i)ET POLICY .*Dropbox");
  if (!filter) state.SkipWithError("filter");
  // Built once, outside the loop, so only matching is timed. Matching leaves the rules as they
  // are, and every iteration does the same work.
  auto config = sr::GenerateRuleFilterConfig({*filter});
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& r : rules) n += config->Matches(r) ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RegexFilter)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  helpers::SetTerminalFds(-1, -1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
