// The line-level pieces of Zeek's tab-separated format, shared by the reader
// that builds InputData and by the streaming intel merge, so that both apply
// exactly the same rules (see input_data.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "zeek/input_data.h"

namespace zeek::detail {

// Walks the lines of a text: a line feed ends a line, a carriage return just
// before it is dropped, a last line without a line feed still counts.
class LineScanner {
 public:
  explicit LineScanner(std::string_view text) : rest_(text) {}

  // Sets `line` to the next line and returns true; false at the end. Fails
  // with "reading line N: ..." (N the lines read so far) for a line longer
  // than kMaxLineBytes with its line feed.
  tu::Result<bool> Next(std::string_view& line);
  std::size_t LinesRead() const { return lines_; }

 private:
  std::string_view rest_;
  std::size_t lines_ = 0;
};

// Splits a line at every tab into `out` (cleared first); an empty line gives
// one empty value.
void SplitTabs(std::string_view line, std::vector<std::string_view>& out);

// Receives every record that a parse keeps, as views into the parsed text.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Row(std::span<const std::string_view> values) = 0;
};

// Parses `text` by the module's reading rules: fills `fields`, hands every
// kept record to `sink` and returns the number removed by `remove` (may be
// null). On failure the sink may already have seen rows of the text; callers
// that must not keep them discard what they collected.
tu::Result<std::size_t> ParseRows(std::string_view text, const RemoveSet* remove,
                                  std::vector<std::string>& fields, RowSink& sink);

// Appends a name or value as the plain writer writes it: tab, carriage return
// and line feed become a blank.
void AppendPlainValue(std::string& out, std::string_view value);

// Reads a whole file into memory; the error text is "open <path>: <reason>"
// or "read <path>: <reason>".
tu::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace zeek::detail
