// Large memory blocks for rule data (the text arena and rule lists).
//
// A full rule set touches tens of MiB at once; taking that memory in 4 KiB
// pages costs one page fault per page, which is a large share of the whole
// run. Blocks of 1 MiB or more are therefore mapped directly, aligned to
// 2 MiB and offered to the kernel for transparent huge pages (where it does
// not take the offer, they are ordinary pages). Freed blocks go straight back
// to the system, so a list that moved elsewhere is not counted twice.
//
// Thread use: reentrant.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace suricataRules {

inline constexpr size_t kLargeBlockThreshold = size_t{1} << 20;

// At least `bytes` of uninitialised memory; throws std::bad_alloc.
void* AllocateLarge(size_t bytes);
// Frees a block from AllocateLarge with the same size.
void FreeLarge(void* p, size_t bytes);

// std::allocator for small requests, AllocateLarge from the threshold on.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) >= kLargeBlockThreshold) return static_cast<T*>(AllocateLarge(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) >= kLargeBlockThreshold) {
      FreeLarge(p, n * sizeof(T));
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
};

}  // namespace suricataRules
