// A writer for content that is produced in pieces and replaces a published
// file only when it changed: the pieces are compared with the existing file as
// they come, and a temporary file is written only from the first piece that
// differs (the equal part before it is copied over from the existing file).
// Content that equals the existing file byte for byte costs one read of it and
// writes nothing: no temporary file, no flush to disk.
//
//   CompareWriter w(published, published_dir / "x.tmp");
//   TU_TRY(w.Open());
//   TU_TRY(w.Write(...));  // any number of times
//   auto same = w.Finish();  // true: equal; false: x.tmp holds the content
//
// Without an existing file (an empty `existing` path, a missing file or one
// that is not a regular file) every byte goes to the temporary file. When the
// content differs, Finish leaves the temporary file whole: written, flushed to
// disk and closed, ready to be renamed into place; the caller owns it from
// then on. A failure, or destruction before Finish, removes the temporary
// file. A read failure of the existing file is no failure of the writer: the
// content is then treated as changed and the error is kept for the caller to
// report (CompareError).
//
// Errors (ErrorKind::Io): "open <temp>: <reason>", "write <temp>: <reason>",
// "fsync <temp>: <reason>", "close <temp>: <reason>".
//
// Thread use: one writer per thread; nothing is shared between writers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/error.h"

namespace helpers {

class CompareWriter {
 public:
  // `temp` is created (or truncated) with `mode` under the process mask, and
  // never through a symbolic link.
  CompareWriter(std::filesystem::path existing, std::filesystem::path temp, mode_t mode = 0666);
  ~CompareWriter();
  CompareWriter(const CompareWriter&) = delete;
  CompareWriter& operator=(const CompareWriter&) = delete;

  // Opens the existing file to compare with, or, when there is none, the
  // temporary file.
  tu::Status Open();
  tu::Status Write(std::string_view bytes);
  // Ends the content: true when it equals the existing file (a leftover
  // temporary file of the same name is removed), false when the temporary
  // file holds it.
  tu::Result<bool> Finish();

  // Why the existing file could not be compared to the end, if it could not:
  // "error opening file <existing>: read <existing>: <reason>".
  const std::optional<tu::Error>& CompareError() const { return compare_error_; }

 private:
  tu::Status Flush();
  tu::Status Compare(std::string_view bytes);
  // From here on the content goes to the temporary file: the equal part
  // first, then `bytes`.
  tu::Status Diverge(std::string_view bytes);
  tu::Status StartTemp();
  tu::Status WriteTemp(std::string_view bytes);
  std::unexpected<tu::Error> Sys(std::string_view op) const;
  void Discard();

  std::filesystem::path existing_;
  std::filesystem::path temp_;
  mode_t mode_;
  int existing_fd_ = -1;
  int temp_fd_ = -1;
  bool temp_open_ = false;  // the temporary file was created by this writer
  bool comparing_ = false;  // every byte so far equals the existing file
  bool finished_ = false;
  std::size_t matched_ = 0;  // bytes confirmed equal while comparing
  std::string buf_;          // content not yet compared or written
  std::string read_;         // block of the existing file being compared
  std::size_t read_pos_ = 0;
  std::size_t read_len_ = 0;
  std::optional<tu::Error> compare_error_;
};

}  // namespace helpers
