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

  // The read failure that ended the input, if any.
  const std::optional<tu::Error>& ReadError() const { return error_; }

  static constexpr size_t kDefaultBufferSize = size_t{64} << 10;

 private:
  ByteSource& source_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string carry_;
  std::optional<tu::Error> error_;
};

}  // namespace suricataRules
