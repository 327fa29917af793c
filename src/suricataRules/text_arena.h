// TextArena: append-only storage for the text that rule fields view.
//
// Rules keep their text as std::string_view into an arena, so a whole rule
// file costs one copy of its rule lines plus the records, with no heap block
// per field. Bytes handed out stay valid and unchanged until the arena is
// destroyed; the arena never moves or frees them earlier. Every Rule holds a
// shared pointer to the arena its views point into, so a rule (or a copy of
// it) keeps its text alive wherever it goes.
//
// Thread use: an arena is not synchronised. Rules that share one arena (all
// rules of one read) must be changed by one thread at a time; reading them
// from several threads is fine.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace suricataRules {

class TextArena {
 public:
  // Text is carved from blocks of `block_size` bytes; a request larger than
  // a quarter of that gets a block of its own. Blocks of 1 MiB or more come
  // from AllocateLarge (large_memory.h).
  explicit TextArena(size_t block_size = kDefaultBlockSize);
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // `n` bytes of uninitialised storage (n may be 0).
  char* Allocate(size_t n);
  // Gives back the most recent allocation (p, n); does nothing for any other.
  void Release(const char* p, size_t n);
  // A stable copy of the text.
  std::string_view Store(std::string_view text);
  // Forgets all text handed out so far (it becomes invalid) and gives back
  // every block but the first, which is used again. Only for an arena that
  // no rule uses any more.
  void Clear();

  // Bytes handed out and not released, and bytes reserved in blocks.
  size_t BytesUsed() const { return used_; }
  size_t BytesReserved() const { return reserved_; }

  static constexpr size_t kDefaultBlockSize = size_t{2} << 20;

  ~TextArena();

 private:
  struct Block {
    char* data;
    size_t size;
  };
  char* NewBlock(size_t n);
  // Frees blocks_[from...] and drops them from the list.
  void FreeBlocks(size_t from);

  size_t block_size_;
  std::vector<Block> blocks_;
  char* cur_ = nullptr;
  const char* dedicated_ = nullptr;  // the newest block of its own, if it is the last block
  size_t dedicated_size_ = 0;
  size_t left_ = 0;
  size_t used_ = 0;
  size_t reserved_ = 0;
};

}  // namespace suricataRules
