#include "app/heap_pages.h"

#ifdef TU_HAVE_PROFILER
#include <sys/mman.h>
#include <unistd.h>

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
  // `next`: where the first chunk should go.
  HugePageAllocator(SysAllocator* fallback, char* next) : fallback_(fallback), next_(next) {}

  void* Alloc(std::size_t size, std::size_t* actual_size, std::size_t alignment) override {
    if (alignment > kHugePage || size == 0) return fallback_->Alloc(size, actual_size, alignment);
    const std::size_t want = RoundUp(size, kHugePage);
    char* chunk = Map(want);
    if (chunk == nullptr) return fallback_->Alloc(size, actual_size, alignment);
    (void)::madvise(chunk, want, MADV_HUGEPAGE);
    next_ = chunk + want;
    // tcmalloc uses the whole chunk, so the rounding wastes nothing.
    if (actual_size != nullptr) *actual_size = want;
    return chunk;
  }

 private:
  // `size` bytes (a multiple of 2 MiB) starting on a huge page: right after
  // the previous chunk when that space is free, so the chunks lie together
  // like a heap grown with sbrk and tcmalloc's page map stays small.
  char* Map(std::size_t size) {
    if (next_ != nullptr) {
      void* p = ::mmap(next_, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (p == next_) return next_;
      if (p != MAP_FAILED) ::munmap(p, size);  // a kernel that ignores the flag
    }
    // Anywhere: one huge page more than needed, then the ends cut off.
    void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = RoundUp(start, kHugePage);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t tail = start + size + kHugePage - (aligned + size);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    return reinterpret_cast<char*>(aligned);
  }

  SysAllocator* fallback_;
  char* next_;
};

}  // namespace
#endif

void UseHugePagesForHeap() {
#ifdef TU_HAVE_PROFILER
  MallocExtension* heap = MallocExtension::instance();
  SysAllocator* current = heap->GetSystemAllocator();
  if (current == nullptr) return;
  // Lives as long as the heap: never destroyed.
  // The start-up heap lies at the end of the data segment (tcmalloc grows it
  // with sbrk): the chunks follow it there.
  auto brk_end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  char* first = brk_end == static_cast<std::uintptr_t>(-1)
                    ? nullptr
                    : reinterpret_cast<char*>(RoundUp(brk_end, kHugePage));
  static auto* allocator = new HugePageAllocator(current, first);
  heap->SetSystemAllocator(allocator);
#endif
}

}  // namespace app
