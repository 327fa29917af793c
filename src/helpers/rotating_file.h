// A log file that rotates by size. Before a write would grow the file past
// the size limit, the file is renamed to a backup whose name carries the
// rotation time in UTC, and a new file is started; backups beyond the count
// limit or older than the age limit are deleted, and backups are
// gzip-compressed when asked. Writes and rotations are serialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "helpers/error.h"

namespace helpers {

struct RotationLimits {
  int64_t max_size_bytes = 7 * 1024 * 1024;  // 0: never rotate
  int64_t max_backups = 5;                   // 0: keep every backup
  int64_t max_age_days = 7;                  // 0: no age limit
  bool compress = true;
};

class RotatingFile {
 public:
  RotatingFile() = default;
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file for appending, creating its folder (0775 + set-group-id)
  // and the file (0660) when missing.
  tu::Status Open(const std::filesystem::path& path);
  void Close();
  bool IsOpen() const;

  void SetLimits(const RotationLimits& limits);

  // Writes the whole text in one write, rotating first when needed.
  tu::Status Write(std::string_view text);

 private:
  tu::Status RotateLocked();
  void PruneLocked();

  mutable std::mutex mu_;
  std::filesystem::path path_;
  int fd_ = -1;
  int64_t size_ = 0;
  RotationLimits limits_;
};

}  // namespace helpers
