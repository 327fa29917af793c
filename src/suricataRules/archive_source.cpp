/*
 * Streams the selected rules files of a tar archive from a worker thread to the caller through a
 * bounded queue. The constructor starts the worker, which walks the archive and packs member data
 * into blocks, and Read copies those blocks out. One mutex covers the queue, the two flags and the
 * error, while the libarchive handle is the worker's alone until it is joined. Finish marks the
 * end of the stream, so an error reaches the caller only after the blocks queued before it.
 */
#include "suricataRules/archive_source.h"

#include <archive.h>
#include <archive_entry.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "helpers/log.h"
#include "suricataRules/filter.h"
#include "suricataRules/text.h"

namespace suricataRules {

namespace {

// Decompresses on a thread of its own, a few blocks ahead of the reader, so
// unpacking and parsing overlap.
class ArchiveSource final : public ByteSource {
 public:
  ArchiveSource(struct archive* a, std::string path, std::vector<std::string> patterns,
                ArchiveMembers* members, size_t size_hint)
      : a_(a),
        path_(std::move(path)),
        patterns_(std::move(patterns)),
        members_(members),
        size_hint_(size_hint) {
    worker_ = std::thread([this] { Produce(); });
  }
  ~ArchiveSource() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // The worker tests stop_ only inside Push, so the join may wait while it goes on reading. The
    // handle is freed after the join because the worker uses it until then.
    worker_.join();
    archive_read_free(a_);
  }
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  size_t SizeHint() const override { return size_hint_; }

  tu::Result<size_t> Read(char* buf, size_t cap) override {
    while (pos_ == current_.size()) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty() || finished_; });
      if (queue_.empty()) {
        // The error is handed out once; a further Read finds finished_ set and no error, and
        // returns 0.
        if (error_) {
          auto err = std::move(*error_);
          error_.reset();
          return std::unexpected(std::move(err));
        }
        return size_t{0};
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
      pos_ = 0;
      cv_.notify_all();
    }
    size_t n = std::min(cap, current_.size() - pos_);
    std::memcpy(buf, current_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  static constexpr size_t kBlock = size_t{256} << 10;
  static constexpr size_t kQueueBlocks = 4;

  // Hands a block to the reader; false when the reader is gone.
  bool Push(std::string block) {
    std::unique_lock lock(mu_);
    // With four blocks of 256 KiB queued the worker sleeps here, which caps the queue at 1 MiB.
    // Setting stop_ also wakes it; otherwise the destructor's join could wait forever.
    cv_.wait(lock, [this] { return queue_.size() < kQueueBlocks || stop_; });
    if (stop_) return false;
    queue_.push_back(std::move(block));
    cv_.notify_all();
    return true;
  }

  void Finish(std::optional<tu::Error> error) {
    // The worker fills members_ without a lock. Setting finished_ under mu_ is what makes those
    // names visible to a reader that has seen the flag.
    std::lock_guard lock(mu_);
    error_ = std::move(error);
    finished_ = true;
    cv_.notify_all();
  }

  tu::Error Failure() const {
    const char* msg = archive_error_string(a_);
    return tu::Error(
        fmt::format("reading archive {}: {}", path_, msg == nullptr ? "unknown error" : msg),
        tu::ErrorKind::Io);
  }

  void Produce() {
    // An exception that left the thread function would end the process through std::terminate, so
    // it becomes a stream error instead.
    try {
      Finish(ProduceAll());
    } catch (const std::exception& e) {
      Finish(tu::Error(fmt::format("reading archive {}: {}", path_, e.what())));
    }
  }

  // Streams every selected member; a line feed goes after a member whose
  // last byte is not one.
  std::optional<tu::Error> ProduceAll() {
    std::string block;
    while (true) {
      struct archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a_, &entry);
      if (rc == ARCHIVE_EOF) break;
      // libarchive's status codes fall as severity rises, so a warning is let through and anything
      // worse ends the stream.
      if (rc < ARCHIVE_WARN) return Failure();
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      const char* name = archive_entry_pathname(entry);
      std::string_view base = BaseName(name == nullptr ? "" : name);
      if (!base.ends_with(".rules")) continue;
      if (FileNameMatches(base, patterns_)) {
        helpers::Verbose("rule file matches disable.conf setting, not including {}", base);
        if (members_ != nullptr) members_->excluded.emplace_back(base);
        continue;
      }
      if (members_ != nullptr) members_->read.emplace_back(base);
      // Kept apart from the block because a full block is moved away: if a member's last byte
      // fills the block, the block is empty by the time the member ends. Starting as true means an
      // empty member adds no line feed.
      bool ends_with_newline = true;
      while (true) {
        if (block.capacity() < kBlock) block.reserve(kBlock);
        size_t used = block.size();
        // Grown to full size so libarchive can write straight behind the bytes already held, then
        // cut back to what arrived. With 100 KiB held, the call may add up to 156 KiB.
        block.resize(kBlock);
        la_ssize_t n = archive_read_data(a_, block.data() + used, kBlock - used);
        if (n < 0) {
          block.resize(used);
          // Data read before the failure goes out first. If Push returns false, the source is
          // being destroyed and nobody is left to receive an error.
          if (!block.empty() && !Push(std::move(block))) return std::nullopt;
          return Failure();
        }
        block.resize(used + static_cast<size_t>(n));
        if (n == 0) break;
        ends_with_newline = block.back() == '\n';
        if (block.size() == kBlock) {
          if (!Push(std::move(block))) return std::nullopt;
          block = std::string();
        }
      }
      if (!ends_with_newline) block.push_back('\n');
    }
    if (!block.empty() && !Push(std::move(block))) return std::nullopt;
    return std::nullopt;
  }

  struct archive* a_;
  std::string path_;
  std::vector<std::string> patterns_;
  ArchiveMembers* members_;
  size_t size_hint_;

  // Shared with the worker, under mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool finished_ = false;
  bool stop_ = false;
  std::optional<tu::Error> error_;

  // The reader's side.
  std::string current_;
  size_t pos_ = 0;
  std::thread worker_;
};

// The unpacked size of the archive: for gzip the size its trailer records
// (modulo 4 GiB), otherwise the file size.
size_t UnpackedSizeHint(const std::filesystem::path& path) {
  std::error_code ec;
  auto file_size = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  unsigned char head[2] = {0, 0};
  unsigned char tail[4] = {0, 0, 0, 0};
  bool gzip = std::fread(head, 1, 2, f) == 2 && head[0] == 0x1f && head[1] == 0x8b;
  // A gzip file has at least 18 bytes, a 10-byte header and an 8-byte trailer, and the size is in
  // the last four.
  bool have_tail =
      gzip && file_size >= 18 && std::fseek(f, -4, SEEK_END) == 0 && std::fread(tail, 1, 4, f) == 4;
  std::fclose(f);
  if (!gzip) return static_cast<size_t>(file_size);
  if (!have_tail) return 0;
  // The bytes are little-endian: 00 00 10 00 gives 0x100000, which is 1048576.
  return static_cast<size_t>(tail[0]) | static_cast<size_t>(tail[1]) << 8 |
         static_cast<size_t>(tail[2]) << 16 | static_cast<size_t>(tail[3]) << 24;
}

}  // namespace

tu::Result<std::unique_ptr<ByteSource>> OpenRulesArchive(const std::filesystem::path& path,
                                                         std::vector<std::string> exclude_patterns,
                                                         ArchiveMembers* members) {
  struct archive* a = archive_read_new();
  if (a == nullptr) return tu::Failf("opening archive {}: out of memory", path.string());
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), size_t{256} << 10) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a);
    // The message belongs to the handle, so the error text is built before the handle is freed.
    auto err = tu::Failf(tu::ErrorKind::Io, "opening archive {}: {}", path.string(),
                         msg == nullptr ? "unknown error" : msg);
    archive_read_free(a);
    return err;
  }
  return std::unique_ptr<ByteSource>(new ArchiveSource(
      a, path.string(), std::move(exclude_patterns), members, UnpackedSizeHint(path)));
}

}  // namespace suricataRules
