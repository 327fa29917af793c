/*
 * Cuts the bytes of a ByteSource into trimmed lines: readLine scans the buffer for a line feed,
 * refills it when it runs dry and gathers a line that crosses a refill in carry_, so the returned
 * view points into either buf_ or carry_.
 */
#include "suricataRules/line_reader.h"

#include <cstring>

#include "suricataRules/text.h"

namespace suricataRules {

LineReader::LineReader(ByteSource& source, size_t buffer_size)
    : source_(source),
      buf_(new char[buffer_size == 0 ? 1 : buffer_size]),
      cap_(buffer_size == 0 ? 1 : buffer_size) {}

std::optional<std::string_view> LineReader::readLine() {
  carry_.clear();
  bool carrying = false;
  while (true) {
    if (pos_ < end_) {
      // Only the first piece of a split line sets the start; later pieces begin at a refill, not
      // at the line.
      if (!carrying) line_start_ = base_ + pos_;
      const char* start = buf_.get() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      if (nl != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
        line_end_ = base_ + pos_ + len;
        pos_ += len + 1;
        if (carrying) {
          carry_.append(start, len);
          return TrimSpace(carry_);
        }
        return TrimSpace(std::string_view(start, len));
      }
      // A line that runs past the buffer: keep its start and read on.
      carry_.append(start, end_ - pos_);
      carrying = true;
      // Counts the used buffer now; zeroing end_ keeps the add before the next read from counting
      // it twice.
      base_ += end_;
      pos_ = end_ = 0;
    }
    if (eof_) {
      if (carrying) {
        line_end_ = base_;
        return TrimSpace(carry_);
      }
      return std::nullopt;
    }
    base_ += end_;
    auto n = source_.Read(buf_.get(), cap_);
    pos_ = 0;
    end_ = 0;
    if (!n) {
      error_ = n.error();
      eof_ = true;
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ = *n;
    }
  }
}

}  // namespace suricataRules
