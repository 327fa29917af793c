// Times the streaming intel merge on the public Zeek intel feeds: every feed
// once (about 250,000 rows), and every feed three times over (about 750,000
// rows read, two thirds of them repeats that the merge drops), each written
// whole; and every feed once compared with an equal published result, as in a
// warm run, which writes nothing. The output goes to a temporary folder; the
// peak resident memory of the process is reported.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "helpers/log.h"
#include "zeek/intel.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Feeds() {
  std::vector<fs::path> paths;
  const fs::path dir = fs::path(TU_SHARED_DATA) / "zeek-intel";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".intel") paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

fs::path TempTarget() {
  static fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "tu-bench-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    return fs::path(t);
  }();
  return dir / "intel.dat.tmp";
}

double PeakMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void MergeFeeds(benchmark::State& state) {
  std::vector<fs::path> feeds = Feeds();
  if (feeds.empty()) {
    state.SkipWithError("shared data folder zeek-intel absent");
    return;
  }
  std::vector<fs::path> paths;
  for (int i = 0; i < state.range(0); ++i) paths.insert(paths.end(), feeds.begin(), feeds.end());
  helpers::SetTerminalFds(::open("/dev/null", O_WRONLY), ::open("/dev/null", O_WRONLY));
  zeek::RemoveSet remove{"1.2.3.4", "example.com"};
  std::size_t added = 0;
  for (auto _ : state) {
    auto got = zeek::MergeIntelFiles(paths, TempTarget(), &remove);
    if (!got) {
      state.SkipWithError(got.error().What().c_str());
      break;
    }
    added = got->added;
  }
  helpers::SetTerminalFds(-1, -1);
  state.counters["rows_out"] = static_cast<double>(added);
  state.counters["peak_MiB"] = PeakMiB();
}
BENCHMARK(MergeFeeds)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The merge of a warm run: every feed once, compared with a published copy of
// the same result while it is produced, so nothing is written.
void MergeFeedsUnchanged(benchmark::State& state) {
  std::vector<fs::path> feeds = Feeds();
  if (feeds.empty()) {
    state.SkipWithError("shared data folder zeek-intel absent");
    return;
  }
  helpers::SetTerminalFds(::open("/dev/null", O_WRONLY), ::open("/dev/null", O_WRONLY));
  const fs::path published = TempTarget().parent_path() / "intel.dat";
  zeek::RemoveSet remove{"1.2.3.4", "example.com"};
  if (auto first = zeek::MergeIntelFiles(feeds, published, &remove); !first) {
    state.SkipWithError(first.error().What().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = zeek::MergeIntelFilesUnlessSame(feeds, TempTarget(), published, &remove);
    if (!got || !got->same) {
      state.SkipWithError(got ? "the merge differs from its published copy"
                              : got.error().What().c_str());
      break;
    }
  }
  helpers::SetTerminalFds(-1, -1);
  state.counters["peak_MiB"] = PeakMiB();
}
BENCHMARK(MergeFeedsUnchanged)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Freed blocks stay in the heap for the next iteration, as the program's
  // own allocator keeps them: otherwise every iteration maps its large
  // buffers afresh and the figures are mostly page faults.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(TempTarget().parent_path(), ec);
  return 0;
}
