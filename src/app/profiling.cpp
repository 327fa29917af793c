/*
 * Maps a profile name to the CPU or heap profiler of gperftools and ties the recording to the
 * lifetime of a session object. enableProfiling checks the name, makes a fresh folder, starts the
 * profiler and hands back the session; destroying that session stops the profiler and finishes the
 * file. The switch and name set by SetProfiling are only stored here: enableProfiling does not
 * read them, so its caller passes the name in.
 */
#include "app/profiling.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "helpers/files.h"
#include "helpers/log.h"

#ifdef TU_HAVE_PROFILER
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#endif

namespace app {

namespace fs = std::filesystem;

namespace {

// A local static is built on first use, so it is ready even when called while other globals are
// still being initialised.
std::string& Name() {
  static std::string name;
  return name;
}
bool& On() {
  static bool on = false;
  return on;
}

enum class Kind { None, Cpu, Heap, Unsupported };

// Only the two listed spellings match: CPU and cpu are found, while Cpu gives None.
Kind KindOf(std::string_view name) {
  struct Entry {
    std::string_view upper, lower;
    Kind kind;
  };
  static constexpr Entry kNames[] = {
      {"CPU", "cpu", Kind::Cpu},
      {"Mem", "mem", Kind::Heap},
      {"MemHeap", "memheap", Kind::Heap},
      {"MemAllocs", "memallocs", Kind::Heap},
      {"Tasks", "tasks", Kind::Unsupported},
      {"Block", "block", Kind::Unsupported},
      {"Threadcreation", "threadcreation", Kind::Unsupported},
      {"Mutex", "mutex", Kind::Unsupported},
  };
  for (const auto& e : kNames) {
    if (name == e.upper || name == e.lower) return e.kind;
  }
  return Kind::None;
}

#ifdef TU_HAVE_PROFILER
// A new folder under the system's temporary folder.
std::optional<fs::path> MakeProfileDir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "tessarine-update-profile-XXXXXX").string();
  // mkdtemp replaces the six X characters in the buffer itself, so the template must be a writable
  // string, and templ holds the real folder name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    helpers::LogError("creating profile folder:",
                      tu::Error(fmt::format("mkdtemp {}: {}", templ, std::strerror(errno))));
    return std::nullopt;
  }
  return fs::path(templ);
}

class CpuSession : public ProfileSession {
 public:
  explicit CpuSession(fs::path path) : path_(std::move(path)) {}
  ~CpuSession() override {
    ProfilerStop();
    helpers::Info("Profiling stopped, CPU profile written to {}", path_.string());
  }
  const fs::path& Path() const override { return path_; }

 private:
  fs::path path_;
};

class HeapSession : public ProfileSession {
 public:
  explicit HeapSession(fs::path path) : path_(std::move(path)) {}
  ~HeapSession() override {
    // The profile must be fetched before the stop, which discards the recorded allocations. The
    // text comes from malloc and is owned here, hence the free below, whether or not the write
    // worked.
    char* profile = GetHeapProfile();
    HeapProfilerStop();
    if (profile == nullptr) {
      helpers::LogError("writing heap profile:", tu::Error("no heap profile"));
      return;
    }
    auto written = helpers::WriteFileAtomic(path_, profile, 0660);
    std::free(profile);
    if (!written) {
      helpers::LogError("writing heap profile:", written.error());
      return;
    }
    helpers::Info("Profiling stopped, heap profile written to {}", path_.string());
  }
  const fs::path& Path() const override { return path_; }

 private:
  fs::path path_;
};
#endif

}  // namespace

void SetProfiling(std::string name) {
  Name() = std::move(name);
  On() = true;
}
bool ProfilingOn() {
  return On();
}
const std::string& ProfileName() {
  return Name();
}

std::unique_ptr<ProfileSession> enableProfiling(std::string_view name) {
  const Kind kind = KindOf(name);
  if (kind == Kind::None) {
    helpers::Warning("unknown profile {}, profiling nothing", name);
    return nullptr;
  }
  if (kind == Kind::Unsupported) {
    helpers::Warning("profile {} is not available with this profiler, profiling nothing", name);
    return nullptr;
  }
#ifdef TU_HAVE_PROFILER
  auto dir = MakeProfileDir();
  if (!dir) return nullptr;
  if (kind == Kind::Cpu) {
    fs::path path = *dir / "cpu.pprof";
    // ProfilerStart returns 0 on failure; no session is made then, so no destructor stops a
    // profiler that never started.
    if (ProfilerStart(path.c_str()) == 0) {
      helpers::LogError("starting CPU profiler:", tu::Error(path.string()));
      return nullptr;
    }
    helpers::Info("Profiling CPU, profile file: {}", path.string());
    return std::make_unique<CpuSession>(std::move(path));
  }
  if (IsHeapProfilerRunning()) {
    helpers::LogError("starting heap profiler:", tu::Error("already running"));
    return nullptr;
  }
  fs::path path = *dir / "heap.pprof";
  // The argument is a name prefix for dumps the profiler makes by itself; heap.pprof is written by
  // the session's destructor.
  HeapProfilerStart((*dir / "heap").c_str());
  helpers::Info("Profiling {} (heap), profile file: {}", name, path.string());
  return std::make_unique<HeapSession>(std::move(path));
#else
  helpers::Warning("profiling is not available in this build, profiling nothing");
  return nullptr;
#endif
}

}  // namespace app
