// A log file that rotates by size.
//
// Before a write would grow the file past the size limit, the file is renamed
// to a backup named "<stem>-<UTC time>.<ext>" in the same folder (for
// "tessarine-update.log": "tessarine-update-2026-12-15T02-10-29.123.log") and a
// new file is started. Then, outside the write lock, backups are
// gzip-compressed when asked ("....log.gz"), and backups beyond the count
// limit (newest kept) or older than the age limit (by the time in their name)
// are deleted.
//
// No line is ever dropped for the sake of rotation: a line longer than the
// limit is written whole to a fresh file, and when rotation fails (the folder
// is not writable, ...) the line still goes to the current file and Write
// reports the rotation failure; the next attempt waits a minute so that a
// lasting fault does not turn every line into an error report.
//
// Thread safety: all members may be called from any thread. Writes and
// rotations are serialised; compression and pruning are serialised among
// themselves and run in the thread whose write caused the rotation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace helpers {

struct RotationLimits {
  int64_t max_size_bytes = 7 * 1024 * 1024;  // <= 0: never rotate
  int64_t max_backups = 5;                   // <= 0: keep every backup
  int64_t max_age_days = 7;                  // <= 0: no age limit
  bool compress = true;
};

class RotatingFile {
 public:
  RotatingFile() = default;
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens the file for appending, creating its folder (with the set-group-id
  // bit, under the process mask) and the file (0660 under the mask) when
  // missing. A file already open is closed first.
  tu::Status Open(const std::filesystem::path& path);
  void Close();
  bool IsOpen() const;

  void SetLimits(const RotationLimits& limits);

  // Writes the whole text in one write, rotating first when it would pass
  // the size limit. Fails when the text could not be written, or (after
  // writing it) when rotation, compression or pruning failed.
  tu::Status Write(std::string_view text);

  // The name a backup made at `when` gets, e.g.
  // "tessarine-update-2026-12-15T02-10-29.123.log" (without ".gz").
  static std::string BackupName(const std::filesystem::path& path,
                                std::chrono::system_clock::time_point when);

 private:
  struct Backup {
    std::filesystem::path path;
    std::chrono::system_clock::time_point time;
    bool compressed = false;
  };

  tu::Status RotateLocked();
  // Compresses and prunes the backups; called without mu_ held.
  tu::Status Maintain();
  std::vector<Backup> ListBackups(const std::filesystem::path& path) const;

  mutable std::mutex mu_;
  std::filesystem::path path_;
  int fd_ = -1;
  int64_t size_ = 0;
  RotationLimits limits_;
  std::chrono::steady_clock::time_point next_rotation_attempt_{};
  std::chrono::system_clock::time_point last_backup_time_{};

  std::mutex maintain_mu_;
};

}  // namespace helpers
