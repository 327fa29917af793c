#include "suricataRules/text_arena.h"

#include <cstring>

#include "suricataRules/large_memory.h"

namespace suricataRules {

TextArena::TextArena(size_t block_size) : block_size_(block_size == 0 ? 1 : block_size) {}

TextArena::~TextArena() {
  FreeBlocks(0);
}

void TextArena::FreeBlocks(size_t from) {
  for (size_t i = from; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    if (b.size >= kLargeBlockThreshold) {
      FreeLarge(b.data, b.size);
    } else {
      delete[] b.data;
    }
  }
  blocks_.resize(from);
}

void TextArena::Clear() {
  // The first block, when it is an ordinary one, takes the text to come.
  const bool keep = !blocks_.empty() && blocks_.front().size == block_size_;
  FreeBlocks(keep ? 1 : 0);
  cur_ = keep ? blocks_.front().data : nullptr;
  left_ = keep ? block_size_ : 0;
  reserved_ = keep ? block_size_ : 0;
  dedicated_ = nullptr;
  dedicated_size_ = 0;
  used_ = 0;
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
