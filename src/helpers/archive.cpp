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

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Errno(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

std::string ArchiveText(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The last element of a member name: trailing "/" removed, "." when empty.
std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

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
    ssize_t n = ::pread(in.fd, magic, 2, 0);
    if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
      return tu::Fail(
          n < 0 ? fmt::format("reading gzip file: {}", Errno("read", archive_path.string(), errno))
                : std::string("reading gzip file: gzip: invalid header"),
          tu::ErrorKind::InvalidInput);
  }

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
    if (rc == ARCHIVE_FATAL || (rc != ARCHIVE_OK && rc != ARCHIVE_WARN))
      return tu::Failf(tu::ErrorKind::InvalidInput, "{}: {}",
                       tar ? "reading tar file" : "opening zip file", ArchiveText(a.get()));

    const char* raw_name = archive_entry_pathname(entry);
    std::string entry_name = raw_name ? raw_name : "";
    std::string base = BaseName(entry_name);
    fs::path target = (directory / base).lexically_normal();
    std::string dir_text = directory.lexically_normal().string();
    if (base == ".." || base == "/" || !target.string().starts_with(dir_text))
      return tu::Fail("invalid file path", tu::ErrorKind::InvalidInput);

    bool regular = archive_entry_filetype(entry) == AE_IFREG &&
                   archive_entry_hardlink(entry) == nullptr &&
                   archive_entry_symlink(entry) == nullptr;
    if (!regular || !HasSuffix(base, suffixes)) continue;

    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size > kMaxExtractedFileSize) {
      Warning("skipping file: {}:{} exceeds the max file size allowed: {}", entry_name, size,
              kMaxExtractedFileSize);
      continue;
    }

    Verbose("{} file: {}", tar ? "gunzipping" : "unzipping", target.string());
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
    out.fd = ::openat(root.fd, base.c_str(), kCreate, perm);
    if (out.fd < 0 && errno == EEXIST) {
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
      int64_t take = std::min<int64_t>(n, kMaxExtractedFileSize - written);
      const char* p = buf.data();
      int64_t left = take;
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

tu::Status CopyExtractedRules(const fs::path& directory, const fs::path& source,
                              std::string_view name) {
  TU_TRY(CheckPathComponent(name, "file name"));
  if (auto made = MakeDirs(directory, kTargetDirMode); !made)
    return tu::Wrap("creating directory", made.error());
  static const std::vector<std::string> kRuleSuffixes = {".yar", ".rules"};
  if (name.ends_with(".tar.gz")) {
    if (auto st = GUnzip(source, directory, kRuleSuffixes); !st)
      return tu::Wrap(
          fmt::format("ungzipping {} to {}", source.string(), (directory / name).string()),
          st.error());
    return {};
  }
  if (name.ends_with(".zip")) {
    if (auto st = Unzip(source, directory, kRuleSuffixes); !st)
      return tu::Wrap(fmt::format("unzipping {} to {}", source.string(), directory.string()),
                      st.error());
    return {};
  }
  if (auto st = CopyFile(source, directory / name); !st)
    return tu::Wrap("copying downloaded/cached files", st.error());
  return {};
}

}  // namespace helpers
