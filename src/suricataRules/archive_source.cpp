#include "suricataRules/archive_source.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <string_view>

#include "helpers/log.h"
#include "suricataRules/filter.h"
#include "suricataRules/text.h"

namespace suricataRules {

namespace {

class ArchiveSource final : public ByteSource {
 public:
  ArchiveSource(struct archive* a, std::string path, std::vector<std::string> patterns,
                ArchiveMembers* members, size_t size_hint)
      : a_(a),
        path_(std::move(path)),
        patterns_(std::move(patterns)),
        members_(members),
        size_hint_(size_hint) {}
  size_t SizeHint() const override { return size_hint_; }
  ~ArchiveSource() override { archive_read_free(a_); }
  ArchiveSource(const ArchiveSource&) = delete;
  ArchiveSource& operator=(const ArchiveSource&) = delete;

  tu::Result<size_t> Read(char* buf, size_t cap) override {
    if (cap == 0 || done_) return size_t{0};
    while (true) {
      if (!in_member_) {
        if (need_newline_) {
          need_newline_ = false;
          buf[0] = '\n';
          return size_t{1};
        }
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a_, &entry);
        if (rc == ARCHIVE_EOF) {
          done_ = true;
          return size_t{0};
        }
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
        in_member_ = true;
      }
      la_ssize_t n = archive_read_data(a_, buf, cap);
      if (n < 0) return Failure();
      if (n == 0) {
        in_member_ = false;
        continue;
      }
      need_newline_ = buf[n - 1] != '\n';
      return static_cast<size_t>(n);
    }
  }

 private:
  tu::Result<size_t> Failure() {
    done_ = true;
    const char* msg = archive_error_string(a_);
    return tu::Failf(tu::ErrorKind::Io, "reading archive {}: {}", path_,
                     msg == nullptr ? "unknown error" : msg);
  }

  struct archive* a_;
  std::string path_;
  std::vector<std::string> patterns_;
  ArchiveMembers* members_;
  bool in_member_ = false;
  bool need_newline_ = false;
  bool done_ = false;
  size_t size_hint_;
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
  bool have_tail =
      gzip && file_size >= 18 && std::fseek(f, -4, SEEK_END) == 0 && std::fread(tail, 1, 4, f) == 4;
  std::fclose(f);
  if (!gzip) return static_cast<size_t>(file_size);
  if (!have_tail) return 0;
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
    auto err = tu::Failf(tu::ErrorKind::Io, "opening archive {}: {}", path.string(),
                         msg == nullptr ? "unknown error" : msg);
    archive_read_free(a);
    return err;
  }
  return std::unique_ptr<ByteSource>(new ArchiveSource(
      a, path.string(), std::move(exclude_patterns), members, UnpackedSizeHint(path)));
}

}  // namespace suricataRules
