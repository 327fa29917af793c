#include "suricataRules/large_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace suricataRules {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

void* AllocateLarge(size_t bytes) {
  size_t size = RoundUp(bytes == 0 ? 1 : bytes, kHugePage);
  // Map one huge page more than needed and cut the ends so the block is
  // aligned to a huge page.
  void* raw =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) ::munmap(raw, aligned - start);
  size_t tail = (start + size + kHugePage) - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  (void)::madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void FreeLarge(void* p, size_t bytes) {
  if (p == nullptr) return;
  ::munmap(p, RoundUp(bytes == 0 ? 1 : bytes, kHugePage));
}

}  // namespace suricataRules
