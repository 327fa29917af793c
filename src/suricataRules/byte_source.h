// Byte sources that the rule, filter and modifier readers pull from: a file,
// text in memory, or several rules files read as if they were one merged
// file. (The archive source is in archive_source.h.)
//
// Thread use: a source is used by one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace suricataRules {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to `cap` bytes into `buf` and returns how many; 0 means end of
  // input. A read failure returns its cause; readers stop at the first one.
  virtual tu::Result<size_t> Read(char* buf, size_t cap) = 0;
  // About how many bytes the whole input holds (0: unknown). Readers use it
  // to size their lists once instead of growing them.
  virtual size_t SizeHint() const { return 0; }
};

// A file opened for reading. The error text is the cause alone
// ("open <path>: No such file or directory"); its kind is NotFound when the
// file does not exist.
tu::Result<std::unique_ptr<ByteSource>> OpenFileSource(const std::filesystem::path& path);

// Text in memory; the text must outlive the source.
std::unique_ptr<ByteSource> StringSource(std::string_view text);

// Several files read one after another as one stream. A line feed is added
// after a file whose last byte is not one, so the last line of one file is
// never fused with the first line of the next. A file that cannot be opened
// or read is logged ("failed to append file: <path> Error:<cause>") and
// passed over (the part already read stays).
std::unique_ptr<ByteSource> ConcatSource(std::vector<std::filesystem::path> paths);

}  // namespace suricataRules
