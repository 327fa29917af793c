// LineReader: splits a byte source into lines through a 64 KiB buffer.
//
// Lines end at a line feed; each line is returned with white space trimmed
// from both ends (so carriage returns vanish). A last line without a line
// feed is still returned. A read failure ends the input; the failure is kept
// for the caller to report (ReadError).
//
// Thread use: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "suricataRules/byte_source.h"

namespace suricataRules {

class LineReader {
 public:
  explicit LineReader(ByteSource& source, size_t buffer_size = kDefaultBufferSize);

  // The next line, trimmed; std::nullopt at end of input. The view stays
  // valid until the next call.
  std::optional<std::string_view> readLine();

  // Where the line last returned lies in the source: the byte offset of its
  // first byte and of its end (its line feed, or the end of input), before
  // trimming. Reading [LineStart(), LineEnd()) again gives the same line.
  uint64_t LineStart() const { return line_start_; }
  uint64_t LineEnd() const { return line_end_; }

  // The read failure that ended the input, if any.
  const std::optional<tu::Error>& ReadError() const { return error_; }

  static constexpr size_t kDefaultBufferSize = size_t{64} << 10;

 private:
  ByteSource& source_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  uint64_t base_ = 0;  // source offset of buf_[0]
  uint64_t line_start_ = 0;
  uint64_t line_end_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string carry_;
  std::optional<tu::Error> error_;
};

}  // namespace suricataRules
