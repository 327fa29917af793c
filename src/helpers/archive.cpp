/*
 * Unpacks, checks and installs rule archives with libarchive. GUnzip and Unzip share Extract,
 * which differs between them only in the reader set up and the error texts; VerifyArchive runs a
 * similar read loop but writes nothing. CopyExtractedRules ties the steps together: it makes the
 * target folder, fills a Staging folder inside it by extraction or plain copy, then lets MoveAll
 * rename the results into place. Descriptors and archive handles are held by small owners, so an
 * early return releases them.
 */
#include "helpers/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <archive.h>
#include <archive_entry.h>

#include "helpers/files.h"
#include "helpers/log.h"

namespace helpers {

namespace fs = std::filesystem;

namespace {

enum class Kind { TarGz, Zip };

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// Code that closes fd by hand must set it to -1 afterwards, or the destructor closes the same
// number again.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Errno(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// archive_error_string gives null when no error text is set, and building a std::string from null
// is undefined.
std::string ArchiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The last element of a member name: trailing "/" removed, "." when empty.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // Examples: "rules/a.yar" gives "a.yar", "rules/" gives "rules", "//" shrinks to "/", and "x/.."
  // gives "..", which Extract refuses.
  if (name.empty()) return ".";
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The match is case-sensitive, so "A.YAR" does not match ".yar"; an empty list matches nothing.
bool HasSuffix(std::string_view name, const std::vector<std::string>& suffixes) {
  for (const auto& s : suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

tu::Status Extract(Kind kind, const fs::path& archive_path, const fs::path& directory,
                   const std::vector<std::string>& suffixes) {
  const bool tar = kind == Kind::TarGz;
  const char* open_ctx = tar ? "opening gzip file" : "opening zip file";

  FdCloser in;
  in.fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0)
    return tu::Wrap(open_ctx,
                    tu::Error(Errno("open", archive_path.string(), errno), tu::ErrorKind::Io));

  if (tar) {
    // Only gzip data is accepted here; libarchive would also take others.
    unsigned char magic[2] = {0, 0};
    // pread leaves the file offset at 0, so libarchive still reads from the first byte. A file
    // shorter than two bytes gives n of 0 or 1 and counts as an invalid header, while a negative n
    // reports the read error.
    ssize_t n = ::pread(in.fd, magic, 2, 0);
    if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
      return tu::Fail(
          n < 0 ? fmt::format("reading gzip file: {}", Errno("read", archive_path.string(), errno))
                : std::string("reading gzip file: gzip: invalid header"),
          tu::ErrorKind::InvalidInput);
  }

  // Declared after `in`, so it is destroyed first and the archive is freed while its descriptor is
  // still open.
  ArchivePtr a(archive_read_new());
  if (tar) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  } else {
    archive_read_support_filter_none(a.get());
    archive_read_support_format_zip_seekable(a.get());
  }
  if (archive_read_open_fd(a.get(), in.fd, 1 << 16) != ARCHIVE_OK)
    return tu::Failf(tu::ErrorKind::InvalidInput, "{}: {}", tar ? "reading gzip file" : open_ctx,
                     ArchiveText(a.get()));

  // The target folder is opened once; every member is created relative to it.
  FdCloser root;
  std::vector<char> buf(1 << 16);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN means the entry is still usable, so it is accepted; other codes end the
    // extraction. A `continue` further down needs no draining, since the next header call skips
    // unread member data.
    if (rc == ARCHIVE_FATAL || (rc != ARCHIVE_OK && rc != ARCHIVE_WARN))
      return tu::Failf(tu::ErrorKind::InvalidInput, "{}: {}",
                       tar ? "reading tar file" : "opening zip file", ArchiveText(a.get()));

    const char* raw_name = archive_entry_pathname(entry);
    std::string entry_name = raw_name ? raw_name : "";
    std::string base = BaseName(entry_name);
    fs::path target = (directory / base).lexically_normal();
    std::string dir_text = directory.lexically_normal().string();
    // This runs before the type and suffix filters, so a member named "x/.." fails the whole
    // extraction even though it would have been skipped. A "./" entry has base "." and is left to
    // the filters.
    if (base == ".." || base == "/" || !target.string().starts_with(dir_text))
      return tu::Fail("invalid file path", tu::ErrorKind::InvalidInput);

    // A tar hard link can carry the regular file type, so the type alone does not rule links out.
    bool regular = archive_entry_filetype(entry) == AE_IFREG &&
                   archive_entry_hardlink(entry) == nullptr &&
                   archive_entry_symlink(entry) == nullptr;
    if (!regular || !HasSuffix(base, suffixes)) continue;

    // An unset size counts as 0 and passes this test; the copy loop below then applies the limit
    // to the bytes actually read. A size of exactly kMaxExtractedFileSize is still allowed.
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size > kMaxExtractedFileSize) {
      Warning("skipping file: {}:{} exceeds the max file size allowed: {}", entry_name, size,
              kMaxExtractedFileSize);
      continue;
    }

    Verbose("{} file: {}", tar ? "gunzipping" : "unzipping", target.string());
    // Opened at the first member to be written, so an archive without matching members never
    // touches the folder.
    if (root.fd < 0) {
      root.fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (root.fd < 0)
        return tu::Wrap("opening integration directory",
                        tu::Error(Errno("open", directory.string(), errno), tu::ErrorKind::Io));
    }
    // Replace whatever holds the name (a symbolic link included) with a new
    // file, so nothing outside the folder is ever written through it. The
    // folder is usually empty: the name is removed only when it is taken.
    mode_t perm = static_cast<mode_t>(archive_entry_perm(entry)) & 0777;
    constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    FdCloser out;
    // O_EXCL makes an existing name, even a dangling symbolic link, fail with EEXIST instead of
    // being opened. perm holds only the 0777 bits, so a member stored as 04755 is created as 0755
    // at most.
    out.fd = ::openat(root.fd, base.c_str(), kCreate, perm);
    if (out.fd < 0 && errno == EEXIST) {
      // ENOENT means the name vanished in the meantime, which is what was wanted. EISDIR is let
      // through because the second openat then fails on the directory and reports it.
      if (::unlinkat(root.fd, base.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
        return tu::Failf(tu::ErrorKind::Io, "opening {} file: {}", target.string(),
                         Errno("unlink", target.string(), errno));
      }
      out.fd = ::openat(root.fd, base.c_str(), kCreate, perm);
    }
    if (out.fd < 0)
      return tu::Failf(tu::ErrorKind::Io, "opening {} file: {}", target.string(),
                       Errno("open", target.string(), errno));

    // Copy at most the cap, also when the header understated the size.
    int64_t written = 0;
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0)
        return tu::Failf(tu::ErrorKind::Io, "{}: {}",
                         tar ? "copying archive file" : "opening archive file",
                         ArchiveText(a.get()));
      if (n == 0) break;
      // Near the limit the block is cut: with 52428000 bytes written and n = 65536, take is 800.
      int64_t take = std::min<int64_t>(n, kMaxExtractedFileSize - written);
      const char* p = buf.data();
      int64_t left = take;
      // write may accept fewer bytes than asked, so p and left advance by what was taken. EINTR
      // retries from the same position.
      while (left > 0) {
        ssize_t w = ::write(out.fd, p, static_cast<size_t>(left));
        if (w < 0) {
          if (errno == EINTR) continue;
          return tu::Failf(tu::ErrorKind::Io, "copying archive file: {}",
                           Errno("write", target.string(), errno));
        }
        p += w;
        left -= w;
      }
      written += take;
      if (written >= kMaxExtractedFileSize) break;
    }
    // Closed by hand because some file systems report a delayed write error only here. fd becomes
    // -1 on both paths, since the number may already belong to another file when the destructor
    // runs.
    if (::close(out.fd) != 0) {
      out.fd = -1;
      return tu::Failf(tu::ErrorKind::Io, "copying archive file: {}",
                       Errno("close", target.string(), errno));
    }
    out.fd = -1;
  }
  return {};
}

}  // namespace

tu::Status GUnzip(const fs::path& archive, const fs::path& directory,
                  const std::vector<std::string>& suffixes) {
  return Extract(Kind::TarGz, archive, directory, suffixes);
}

tu::Status Unzip(const fs::path& archive, const fs::path& directory,
                 const std::vector<std::string>& suffixes) {
  return Extract(Kind::Zip, archive, directory, suffixes);
}

tu::Status VerifyArchive(const fs::path& archive_path, std::string_view name) {
  enum class What { TarGz, Zip, Gz } what;
  // The longer endings must be tested before ".gz", as "rules.tar.gz" ends with both and would
  // otherwise be checked as plain gzip.
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
    what = What::TarGz;
  } else if (name.ends_with(".zip")) {
    what = What::Zip;
  } else if (name.ends_with(".gz")) {
    what = What::Gz;
  } else {
    // Returns before the file is opened, so such a name passes even if the file does not exist.
    return {};
  }
  const char* ctx = what == What::TarGz ? "not a gzip-compressed tar archive"
                    : what == What::Zip ? "not a zip archive"
                                        : "not gzip data";
  auto bad = [&](std::string_view cause) {
    return tu::Failf(tu::ErrorKind::InvalidInput, "{}: {}", ctx, cause);
  };

  FdCloser in;
  in.fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open is reported as Io without ctx, which keeps local faults apart from the
  // InvalidInput results for bad content.
  if (in.fd < 0)
    return tu::Failf(tu::ErrorKind::Io, "{}", Errno("open", archive_path.string(), errno));
  if (what != What::Zip) {
    unsigned char magic[2] = {0, 0};
    if (::pread(in.fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
      return bad("gzip: invalid header");
  }

  ArchivePtr a(archive_read_new());
  if (what == What::Zip) {
    archive_read_support_filter_none(a.get());
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    if (what == What::TarGz) {
      archive_read_support_format_tar(a.get());
      archive_read_support_format_gnutar(a.get());
    } else {
      // The raw format presents the decompressed stream as a single entry, so the loop below also
      // serves plain gzip.
      archive_read_support_format_raw(a.get());
    }
  }
  if (archive_read_open_fd(a.get(), in.fd, 1 << 16) != ARCHIVE_OK) return bad(ArchiveText(a.get()));

  // Every member's data is read (and dropped): that decompresses the whole
  // stream and checks each zip member's CRC.
  std::vector<char> buf(1 << 16);
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return bad(ArchiveText(a.get()));
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return bad(ArchiveText(a.get()));
      if (n == 0) break;
    }
  }
  return {};
}

namespace {

// A temporary folder inside the working folder; removed with what it holds
// unless its members were moved out.
class Staging {
 public:
  ~Staging() {
    // path_ stays empty until Make succeeds, so a failed Make removes nothing. The error_code
    // overload keeps remove_all from throwing file system errors out of a destructor.
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  tu::Status Make(const fs::path& directory) {
    // The folder sits inside the target because rename cannot cross file systems. mkdtemp needs
    // the target to exist and writes the generated name over the X's in templ.
    std::string templ = (directory / ".extract-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
      return tu::Failf(tu::ErrorKind::Io, "{}", Errno("mkdtemp", templ, errno));
    path_ = templ;
    return {};
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Moves every file of `from` into `to`, replacing files of the same name.
tu::Result<std::vector<std::string>> MoveAll(const fs::path& from, const fs::path& to) {
  auto names = ListFiles(from);
  if (!names) return std::unexpected(names.error());
  for (const auto& n : *names) {
    if (::rename((from / n).c_str(), (to / n).c_str()) != 0)
      return tu::Failf(tu::ErrorKind::Io, "{}", Errno("rename", (to / n).string(), errno));
  }
  return std::move(*names);
}

}  // namespace

tu::Result<std::vector<std::string>> CopyExtractedRules(const fs::path& directory,
                                                        const fs::path& source,
                                                        std::string_view name) {
  // Checked before anything is created, because name later becomes a path element below the
  // staging folder.
  TU_TRY(CheckPathComponent(name, "file name"));
  if (auto made = MakeDirs(directory, kTargetDirMode); !made)
    return tu::Wrap("creating directory", made.error());
  static const std::vector<std::string> kRuleSuffixes = {".yar", ".rules"};
  // Only ".tar.gz" counts as tar here; a ".tgz" or plain ".gz" name takes the copy branch,
  // although VerifyArchive checks both.
  const bool tar = name.ends_with(".tar.gz");
  if (tar || name.ends_with(".zip")) {
    std::string context =
        tar ? fmt::format("ungzipping {} to {}", source.string(), (directory / name).string())
            : fmt::format("unzipping {} to {}", source.string(), directory.string());
    // Its destructor runs on each return below, clearing partial output after a failure and the
    // leftover folder after a successful move.
    Staging staging;
    if (auto made = staging.Make(directory); !made) return tu::Wrap(context, made.error());
    auto st = tar ? GUnzip(source, staging.Path(), kRuleSuffixes)
                  : Unzip(source, staging.Path(), kRuleSuffixes);
    if (!st) return tu::Wrap(context, st.error());
    auto moved = MoveAll(staging.Path(), directory);
    if (!moved) return tu::Wrap(context, moved.error());
    return moved;
  }
  const char* context = "copying downloaded/cached files";
  Staging staging;
  if (auto made = staging.Make(directory); !made) return tu::Wrap(context, made.error());
  // The copy goes through staging too, so an interrupted copy never appears in `directory` under
  // its final name.
  if (auto st = CopyFile(source, staging.Path() / name); !st) return tu::Wrap(context, st.error());
  auto moved = MoveAll(staging.Path(), directory);
  if (!moved) return tu::Wrap(context, moved.error());
  return moved;
}

}  // namespace helpers
