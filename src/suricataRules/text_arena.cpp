#include "suricataRules/text_arena.h"

#include <cstring>

#include "suricataRules/large_memory.h"

namespace suricataRules {

TextArena::TextArena(size_t block_size) : block_size_(block_size == 0 ? 1 : block_size) {}

TextArena::~TextArena() {
  Clear();
}

void TextArena::Clear() {
  for (const Block& b : blocks_) {
    if (b.size >= kLargeBlockThreshold) {
      FreeLarge(b.data, b.size);
    } else {
      delete[] b.data;
    }
  }
  blocks_.clear();
  cur_ = nullptr;
  dedicated_ = nullptr;
  dedicated_size_ = 0;
  left_ = 0;
  used_ = 0;
  reserved_ = 0;
}

char* TextArena::NewBlock(size_t n) {
  char* p = n >= kLargeBlockThreshold ? static_cast<char*>(AllocateLarge(n)) : new char[n];
  blocks_.push_back(Block{p, n});
  reserved_ += n;
  return p;
}

char* TextArena::Allocate(size_t n) {
  if (n > left_) {
    // A large request gets its own block and leaves the current block in use.
    if (n > block_size_ / 4) {
      char* p = NewBlock(n);
      used_ += n;
      dedicated_ = p;
      dedicated_size_ = n;
      return p;
    }
    cur_ = NewBlock(block_size_);
    left_ = block_size_;
  }
  char* p = cur_;
  cur_ += n;
  left_ -= n;
  used_ += n;
  return p;
}

void TextArena::Release(const char* p, size_t n) {
  if (p != nullptr && p == dedicated_ && n == dedicated_size_ && blocks_.back().data == p) {
    // A large block of its own: hand the memory back at once. The current
    // block (if any) is still the one before it.
    if (n >= kLargeBlockThreshold) {
      FreeLarge(blocks_.back().data, n);
    } else {
      delete[] blocks_.back().data;
    }
    blocks_.pop_back();
    reserved_ -= n;
    used_ -= n;
    dedicated_ = nullptr;
    return;
  }
  if (cur_ != nullptr && p + n == cur_ && n <= used_) {
    cur_ -= n;
    left_ += n;
    used_ -= n;
  }
}

std::string_view TextArena::Store(std::string_view text) {
  if (text.empty()) return std::string_view();
  char* p = Allocate(text.size());
  std::memcpy(p, text.data(), text.size());
  return std::string_view(p, text.size());
}

}  // namespace suricataRules
