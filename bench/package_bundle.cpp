// One package bundle built from every git repository in a folder (each at
// its branch "main", offline, no index), timed; bench/package_bundle.sh runs
// it against `git clone` of the same repositories plus `tar czf`.
//
// Usage: package_bundle <repositories folder> <work folder>
// Prints the wall time, the bundle's size and the peak resident memory of
// this process and of the largest git child.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessarinePackageManager/bundle.h"

namespace fs = std::filesystem;
namespace tpm = tessarinePackageManager;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <repositories folder> <work folder>\n", argv[0]);
    return 2;
  }
  ::umask(007);
  const fs::path repos = argv[1], work = argv[2];
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(repos))
    if (e.is_directory()) dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());
  fs::create_directories(work);
  {
    std::ofstream m(work / "bundle.manifest");
    m << "[bundle]\n";
    for (const auto& d : dirs) m << "file://" << fs::absolute(d).string() << " = main\n";
  }
  tpm::BundleRequest req;
  req.manifest = work / "bundle.manifest";
  req.working_dir = work / "w";
  req.output_dir = work / "out";
  req.bundle_name = "bench.bundle";
  req.offline = true;
  req.force = true;

  const auto start = std::chrono::steady_clock::now();
  auto r = tpm::PackageManagement(req);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r || !r->built) {
    std::fprintf(stderr, "build failed: %s\n", r ? "not built" : r.error().What().c_str());
    return 1;
  }
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("repositories: %zu\nwall: %.3f s\nbundle: %.1f MB\n", dirs.size(), secs,
              static_cast<double>(fs::file_size(r->path)) / 1e6);
  std::printf("peak RSS: this process %ld KB, largest git child %ld KB\n", self.ru_maxrss,
              children.ru_maxrss);
  return 0;
}
