#include "app/heap_pages.h"

#ifdef TU_HAVE_PROFILER
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include <gperftools/malloc_extension.h>
#endif

namespace app {

#ifdef TU_HAVE_PROFILER
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

// Chunks for tcmalloc's page heap, 2 MiB aligned and offered for huge pages.
// Called by tcmalloc under its own lock: it must not allocate from the heap.
class HugePageAllocator : public SysAllocator {
 public:
  explicit HugePageAllocator(SysAllocator* fallback) : fallback_(fallback) {}

  void* Alloc(std::size_t size, std::size_t* actual_size, std::size_t alignment) override {
    if (alignment > kHugePage || size == 0) return fallback_->Alloc(size, actual_size, alignment);
    const std::size_t want = RoundUp(size, kHugePage);
    // One huge page more than needed, then the ends cut off, so the chunk
    // starts on a huge page.
    void* raw = ::mmap(nullptr, want + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return fallback_->Alloc(size, actual_size, alignment);
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = RoundUp(start, kHugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t tail = start + want + kHugePage - (aligned + want);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + want), tail);
    void* chunk = reinterpret_cast<void*>(aligned);
    (void)::madvise(chunk, want, MADV_HUGEPAGE);
    // tcmalloc uses the whole chunk, so the rounding wastes nothing.
    if (actual_size != nullptr) *actual_size = want;
    return chunk;
  }

 private:
  SysAllocator* fallback_;
};

}  // namespace
#endif

void UseHugePagesForHeap() {
#ifdef TU_HAVE_PROFILER
  MallocExtension* heap = MallocExtension::instance();
  SysAllocator* current = heap->GetSystemAllocator();
  if (current == nullptr) return;
  // Lives as long as the heap: never destroyed.
  static auto* allocator = new HugePageAllocator(current);
  heap->SetSystemAllocator(allocator);
#endif
}

}  // namespace app
