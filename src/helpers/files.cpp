/*
 * Reads, writes, copies, compares, hashes, lists and deletes files, and formats or checks the
 * names, versions and durations that go with them. Most file access goes through OpenRetry and
 * ReadSome, which absorb interrupted calls, and most failures become error values through
 * SysError. Replacing a file without exposing a half-written one takes three steps in fixed order:
 * CreateTempBeside, a write of the content, then FinishTemp, which renames. Temporary files left
 * behind by an interrupted run are recognised by IsTempFileName and removed by
 * RemoveStaleTempFiles, so the naming in CreateTempBeside and the test there must change together.
 * The only state kept between calls is a random generator per thread.
 */
#include "helpers/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <span>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "helpers/fd.h"
#include "helpers/log.h"
#include "helpers/parse.h"
#include "helpers/process.h"

namespace helpers {

namespace fs = std::filesystem;

namespace {

// "<op> <path>: <reason>", the reason in lower case as system messages are
// usually quoted in this program's error texts.
std::string SysText(std::string_view op, const fs::path& path, int err) {
  std::string reason = std::strerror(err);
  // Only the first letter changes: "No such file or directory" becomes "no such file or
  // directory", while capitals later in the reason stay.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return fmt::format("{} {}: {}", op, path.string(), reason);
}

// Only ENOENT and EEXIST get a kind of their own, so callers can branch on "missing" and "already
// there"; other errno values are reported as Io.
tu::Error SysError(std::string_view op, const fs::path& path, int err) {
  tu::ErrorKind kind = tu::ErrorKind::Io;
  if (err == ENOENT) kind = tu::ErrorKind::NotFound;
  if (err == EEXIST) kind = tu::ErrorKind::AlreadyExists;
  return tu::Error(SysText(op, path, err), kind);
}

// Passes the code's value on as an errno, which holds for the system errors std::filesystem
// reports on POSIX; a code from another category would yield a wrong reason text.
tu::Error FsError(const std::error_code& ec, std::string_view op, const fs::path& path) {
  return SysError(op, path, ec.value());
}

using Fd = UniqueFd;

// O_CLOEXEC is added to every open so that a child process started meanwhile does not inherit the
// descriptor. `mode` matters only together with O_CREAT and is still reduced by the process mask.
// On failure the result is negative and errno is left for the caller.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads up to `size` bytes; returns bytes read or -errno.
ssize_t ReadSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    // Returning the errno negated lets one value carry both outcomes: above zero is a byte count,
    // 0 is the end of the file, and -EIO, for instance, is a failed read.
    return n < 0 ? -errno : n;
  }
}

tu::Result<std::string> ReadWhole(const fs::path& path) {
  Fd fd(OpenRetry(path.c_str(), O_RDONLY));
  if (!fd.ok()) return std::unexpected(SysError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size only serves to reserve memory. The loop below reads to the end whatever fstat said,
  // so a file that grows meanwhile, or one that reports size 0 yet has content, is still read
  // whole.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ReadSome(fd.get(), buf, sizeof(buf));
    if (n < 0) return std::unexpected(SysError("read", path, static_cast<int>(-n)));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Writes a whole file with O_TRUNC; the mode applies when it is created.
tu::Status WriteWhole(const fs::path& path, std::string_view bytes, mode_t mode) {
  // O_TRUNC empties an existing file in place, so a reader can see it empty or partly written, and
  // a failed write does not bring the old content back. Use WriteFileAtomic where that matters.
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!fd.ok()) return std::unexpected(SysError("open", path, errno));
  if (int err = WriteAll(fd.get(), bytes)) return std::unexpected(SysError("write", path, err));
  // The close is checked because a delayed write error may show up only here; the destructor would
  // drop it.
  if (int err = fd.Close()) return std::unexpected(SysError("close", path, err));
  return {};
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The mask keeps 48 bits, which is exactly 12 hexadecimal digits once padded with zeros.
  // IsTempFileName looks for that length, so both must change together.
  return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

// Creates a new temporary file beside `target`; returns its path and fd.
tu::Result<std::pair<fs::path, Fd>> CreateTempBeside(const fs::path& target, mode_t mode) {
  // The temporary file has to sit in the target's own directory, because rename cannot move a file
  // between file systems. A bare name has an empty parent and uses ".".
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A target "a.rules" gives a name such as ".a.rules.tmp-0123456789ab". O_EXCL makes the open
    // fail if the name is taken, so no other writer's file is reused; only that failure draws a
    // new suffix, while any other error ends the loop at once.
    fs::path tmp = dir / fmt::format(".{}.tmp-{}", target.filename().string(), RandomSuffix());
    int fd = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd >= 0) return std::make_pair(tmp, Fd(fd));
    if (errno != EEXIST) return std::unexpected(SysError("create temporary file", tmp, errno));
  }
  return tu::Failf(tu::ErrorKind::Io, "create temporary file beside {}: too many attempts",
                   target.string());
}

// Flushes the directory entry, so that a rename just made also survives a crash. This is best
// effort: a failure to open or sync the directory is not reported, as the new file is already in
// place.
void SyncDir(const fs::path& dir) {
  Fd fd(OpenRetry((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.ok()) (void)::fsync(fd.get());
}

// fsync, close and rename the temporary file into place; removes it on failure.
tu::Status FinishTemp(const fs::path& tmp, Fd& fd, const fs::path& target) {
  // The error is built by the caller before this runs, so the close and unlink here cannot
  // overwrite the errno it describes. After a failed Close the descriptor is already -1 and Reset
  // does nothing.
  auto fail = [&](tu::Error e) -> tu::Status {
    fd.Reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // The order matters: the content must reach the disk before the rename makes it visible,
  // otherwise a crash could leave the target's name on an empty or partial file. Until the rename
  // succeeds, the old target is untouched.
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", tmp, errno));
  if (int err = fd.Close()) return fail(SysError("close", tmp, err));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(SysError("rename", tmp, errno));
  SyncDir(target.parent_path());
  return {};
}

}  // namespace

// ---- Publishing -------------------------------------------------------------

tu::Status WriteFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  // Readers of `path` see either the old content or the new, never a mixture. The file is replaced
  // rather than rewritten, so the new one takes its permissions from `mode` and the process mask,
  // not from the file it replaces.
  auto tmp = CreateTempBeside(path, mode);
  if (!tmp) return std::unexpected(tmp.error());
  auto& [tmp_path, fd] = *tmp;
  if (int err = WriteAll(fd.get(), bytes)) {
    fd.Reset();
    ::unlink(tmp_path.c_str());
    return std::unexpected(SysError("write", tmp_path, err));
  }
  return FinishTemp(tmp_path, fd, path);
}

// Copies `src` into a temporary file beside `dst` and then renames it, so the two may lie on
// different file systems and `src` stays where it is. The source is opened first, so a missing one
// creates nothing in the target directory.
tu::Status PublishFile(const fs::path& src, const fs::path& dst) {
  Fd in(OpenRetry(src.c_str(), O_RDONLY));
  if (!in.ok()) return std::unexpected(SysError("open", src, errno));
  auto tmp = CreateTempBeside(dst, 0666);
  if (!tmp) return std::unexpected(tmp.error());
  auto& [tmp_path, fd] = *tmp;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ReadSome(in.get(), buf, sizeof(buf));
    int err = 0;
    if (n < 0) {
      err = static_cast<int>(-n);
    } else if (n > 0) {
      err = WriteAll(fd.get(), std::string_view(buf, static_cast<size_t>(n)));
    }
    if (err != 0) {
      fd.Reset();
      ::unlink(tmp_path.c_str());
      // `n` still tells which side failed: a negative count means the read of `src`, otherwise it
      // was the write to the temporary file.
      return std::unexpected(SysError(n < 0 ? "read" : "write", n < 0 ? src : tmp_path, err));
    }
    if (n == 0) break;
  }
  return FinishTemp(tmp_path, fd, dst);
}

// ---- Names from outside ------------------------------------------------------

tu::Status CheckPathComponent(std::string_view name, std::string_view what) {
  // `ok` collects the verdict while the loop goes on over the rest of the name, so every control
  // character in it is masked before the name is shown. Bytes of 0x80 and above pass, which lets
  // UTF-8 names through.
  bool ok = !name.empty() && name != "." && name != "..";
  std::string shown(name);
  for (char& c : shown) {
    if (c == '/') ok = false;
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      ok = false;
      c = '?';  // never echo control characters into a log line
    }
  }
  if (!ok)
    return tu::Failf(tu::ErrorKind::InvalidInput, "invalid {} \"{}\": not a single path component",
                     what, shown);
  return {};
}

// Stricter than a path component: "-x" could name a file but is refused as a policy name. The
// component check runs first, so the message below never shows raw control characters.
tu::Status CheckPolicyName(std::string_view policy) {
  TU_TRY(CheckPathComponent(policy, "policy name"));
  if (policy.starts_with("-"))
    return tu::Failf(tu::ErrorKind::InvalidInput,
                     "invalid policy name \"{}\": must not begin with \"-\"", policy);
  return {};
}

namespace {

// The limit counts bytes, not characters, and a name of exactly kMaxStoredNameBytes passes. The
// message quotes only the first 32 bytes to keep it short.
tu::Status CheckStoredLength(std::string_view name, std::string_view what) {
  if (name.size() <= kMaxStoredNameBytes) return {};
  return tu::Failf(tu::ErrorKind::InvalidInput, "invalid {} \"{}...\": {} bytes, at most {}", what,
                   name.substr(0, 32), name.size(), kMaxStoredNameBytes);
}

}  // namespace

// The length limit is applied to new names only; CheckPathComponent alone still accepts a longer
// name that exists already. It must come second, because CheckStoredLength echoes the name as
// given.
tu::Status CheckNewPathComponent(std::string_view name, std::string_view what) {
  TU_TRY(CheckPathComponent(name, what));
  return CheckStoredLength(name, what);
}

tu::Status CheckNewPolicyName(std::string_view policy) {
  TU_TRY(CheckPolicyName(policy));
  return CheckStoredLength(policy, "policy name");
}

// ---- Directories ------------------------------------------------------------

tu::Status MakeDirs(const fs::path& dir, mode_t mode) {
  // An empty path counts as the current directory and succeeds, so callers can pass the
  // parent_path of a bare file name. A directory that already exists is left as it is, mode
  // included.
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", dir, ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  // The parents are made first, by recursion. It stops at an existing directory, at an empty
  // parent, or at the root, whose parent_path is itself.
  if (!parent.empty() && parent != dir) TU_TRY(MakeDirs(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    // EEXIST is success if the path is now a directory: another process may have made it since the
    // stat above, or the path ended in "/". For "a/b/" the parent is "a/b", so the recursion has
    // just created it.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SysError("mkdir", dir, errno));
  }
  // mkdir applied the process mask; add the set-group-id bit so files below
  // inherit the folder's group.
  if (::stat(dir.c_str(), &st) != 0 || ::chmod(dir.c_str(), (st.st_mode & 07777) | S_ISGID) != 0)
    return std::unexpected(SysError("chmod", dir, errno));
  return {};
}

// ---- Copies, moves, deletion ------------------------------------------------

tu::Status CopyFile(const fs::path& source, const fs::path& target) {
  struct stat st {};
  // The source is checked before anything is created, so a missing or non-regular source leaves no
  // target directory or file. The target is then written in place; after a failure it may hold
  // part of the content.
  if (::stat(source.c_str(), &st) != 0)
    return tu::Wrap("failed to stat file", SysError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return tu::Failf("{} is not a regular file", source.string());
  Fd in(OpenRetry(source.c_str(), O_RDONLY));
  if (!in.ok()) return tu::Wrap("error opening file", SysError("open", source, errno));
  if (auto made = MakeDirs(target.parent_path(), kDirMode); !made)
    return tu::Wrap("error creating directory", made.error());
  Fd out(OpenRetry(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!out.ok()) return tu::Wrap("failed to create file", SysError("open", target, errno));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ReadSome(in.get(), buf, sizeof(buf));
    // Read, write and close failures share one outer context; the wrapped cause ("read", "write"
    // or "close" with its path) tells them apart.
    if (n < 0)
      return tu::Wrap("failed to close file", SysError("read", source, static_cast<int>(-n)));
    if (n == 0) break;
    if (int err = WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n))))
      return tu::Wrap("failed to close file", SysError("write", target, err));
  }
  if (int err = out.Close())
    return tu::Wrap("failed to close file", SysError("close", target, err));
  return {};
}

tu::Status CopyFileReplaceGroup(std::string_view group, const fs::path& template_path,
                                const fs::path& target) {
  auto text = ReadWhole(template_path);
  if (!text) return tu::Wrap("error reading file", text.error());
  std::string out;
  out.reserve(text->size());
  constexpr std::string_view kMarker = "<group>";
  size_t pos = 0;
  // Copies the text between markers and puts `group` in place of each marker. With "a<group>b" and
  // group "x", the marker is found at 1, "a" and "x" are appended, `pos` becomes 8, and "b"
  // follows after the loop. Inserted text is not searched again, so a group that itself contains
  // the marker cannot cause a loop.
  for (;;) {
    size_t at = text->find(kMarker, pos);
    if (at == std::string::npos) break;
    out.append(*text, pos, at - pos);
    out.append(group);
    pos = at + kMarker.size();
  }
  out.append(*text, pos);
  // 0600 applies only if the target is created here; an existing target keeps its permissions.
  if (auto w = WriteWhole(target, out, 0600); !w) return tu::Wrap("error writing file", w.error());
  return {};
}

tu::Status CreateAppend(const fs::path& source, const fs::path& target) {
  // The target is opened, and created if missing, before the source is read, so an unreadable
  // source can still leave a new empty target. O_APPEND puts each write at the current end of the
  // file, after what it already holds.
  Fd out(OpenRetry(target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!out.ok())
    return tu::Wrap(fmt::format("failed to create working config file {}", target.string()),
                    SysError("open", target, errno));
  // The source is read completely before the first write, so appending a file to itself adds one
  // copy and ends.
  auto text = ReadWhole(source);
  if (!text) return tu::Wrap(fmt::format("error reading file {}", source.string()), text.error());
  if (int err = WriteAll(out.get(), *text)) {
    tu::Error e = SysError("write", target, err);
    LogFatal("", e);
    return std::unexpected(e);
  }
  if (int err = out.Close())
    return tu::Wrap(fmt::format("failed to close file {}", target.string()),
                    SysError("close", target, err));
  return {};
}

tu::Status RenameFile(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return tu::Wrap("failed to stat file", SysError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return tu::Failf("{} is not a regular file", source.string());
  // rename replaces an existing target file without asking and fails if the two paths are on
  // different file systems. The stat above follows a symbolic link, but rename moves the link
  // itself.
  if (::rename(source.c_str(), target.c_str()) != 0)
    return tu::Wrap("failed to rename file", SysError("rename", source, errno));
  return {};
}

tu::Status DeleteFile(const fs::path& path) {
  // The status follows a symbolic link (a dangling one counts as missing);
  // removal always acts on the path itself, never on a link's target.
  struct stat st {};
  // A path that does not exist counts as deleted, so the call can be repeated. ENOENT is accepted
  // again at the unlink below, for a file that vanished in between.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return tu::Wrap("failed to stat file", SysError("stat", path, errno));
  }
  // A directory is removed with everything in it. For a link to a directory, remove_all removes
  // the link and leaves the directory.
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return tu::Wrap("failed to remove file", FsError(ec, "remove", path));
    return {};
  }
  if (!S_ISREG(st.st_mode)) return tu::Failf("{} is not a regular file", path.string());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return tu::Wrap("failed to remove file", SysError("remove", path, errno));
  return {};
}

tu::Status WriteByte(const fs::path& path, std::string_view bytes) {
  if (auto w = WriteWhole(path, bytes, 0664); !w) return tu::Wrap("writing file", w.error());
  return {};
}

tu::Status WriteRulesToFile(const std::vector<std::string>& lines, const fs::path& path) {
  Fd out(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!out.ok()) return tu::Wrap("failed to create file", SysError("open", path, errno));
  // Lines are gathered into blocks so a large rule set costs few writes.
  std::string block;
  block.reserve(1 << 16);
  auto flush = [&]() -> int {
    int err = WriteAll(out.get(), block);
    block.clear();
    return err;
  };
  for (const auto& line : lines) {
    block.append(line);
    block.push_back('\n');
    // The size is tested after a whole line was added, so a block may exceed 64 KiB by part of a
    // line and a line is never split between blocks.
    if (block.size() >= (1 << 16)) {
      if (int err = flush())
        return tu::Wrap("failed to write rule to file", SysError("write", path, err));
    }
  }
  // Writes the remainder. With no lines, or right after a flush, the block is empty and WriteAll
  // returns 0 without a write.
  if (int err = flush())
    return tu::Wrap("failed to write rule to file", SysError("write", path, err));
  if (int err = out.Close())
    return tu::Wrap("failed to write rule to file", SysError("close", path, err));
  return {};
}

// ---- Inspection -------------------------------------------------------------

bool FileExists(const fs::path& path) {
  struct stat st {};
  // "Cannot tell" is answered with false too, for example when a parent directory may not be
  // searched; the log line is then the only sign. DirExists returns an error in that case.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    Info("{}", SysText("stat", path, errno));
    return false;
  }
  // Anything but a directory counts as a file, devices and pipes included. Links are followed, so
  // a dangling one does not exist.
  return !S_ISDIR(st.st_mode);
}

tu::Result<bool> DirExists(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    tu::Error e = SysError("stat", path, errno);
    Info("{}", e.What());
    return tu::Wrap("DirExists", e);
  }
  return S_ISDIR(st.st_mode);
}

tu::Result<std::vector<std::string>> ListFiles(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing directory is an empty list, not an error; CacheCleanup relies on this when there
    // is no cache yet.
    if (ec == std::errc::no_such_file_or_directory) return names;
    if (ec == std::errc::permission_denied) return tu::Wrap("ListFiles", FsError(ec, "open", dir));
    return tu::Wrap("failed listing files", FsError(ec, "open", dir));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code tec;
    // is_directory follows links, so a link to a directory is left out. If the check fails, as for
    // a dangling link, it returns false and the name is listed.
    if (!it->is_directory(tec)) names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends as if complete;
  // only `ec` shows that the listing was cut short.
  if (ec) return tu::Wrap("failed listing files", FsError(ec, "readdir", dir));
  std::sort(names.begin(), names.end());
  return names;
}

tu::Result<bool> CompareFiles(const fs::path& a, const fs::path& b) {
  Fd fa(OpenRetry(a.c_str(), O_RDONLY));
  if (!fa.ok())
    return tu::Wrap(fmt::format("error opening file {}", a.string()), SysError("open", a, errno));
  struct stat sa {
  }, sb{};
  if (::fstat(fa.get(), &sa) != 0)
    return tu::Wrap(fmt::format("error opening file {}", a.string()), SysError("stat", a, errno));
  // The two files are not treated alike: a missing or unreadable `a` is an error, while a `b` that
  // is missing or not a regular file simply differs.
  if (::stat(b.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  Fd fb(OpenRetry(b.c_str(), O_RDONLY));
  if (!fb.ok())
    return tu::Wrap(fmt::format("error opening file {}", b.string()), SysError("open", b, errno));
  // Different sizes settle the answer without reading. This is skipped when `a` is not a regular
  // file, since its reported size says nothing about its content.
  if (S_ISREG(sa.st_mode) && sa.st_size != sb.st_size) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    // Each round reads a block of `a` and then exactly as many bytes of `b`. For 70000 equal bytes
    // in full reads, the rounds compare 65536 and 4464 bytes, then `a` returns 0 and one more byte
    // is asked of `b` to see that it ends too.
    ssize_t na = ReadSome(fa.get(), ba.data(), ba.size());
    if (na < 0)
      return tu::Wrap(fmt::format("error opening file {}", a.string()),
                      SysError("read", a, static_cast<int>(-na)));
    // Fill the same amount from b (short reads are possible).
    size_t got = 0;
    while (got < static_cast<size_t>(na)) {
      ssize_t nb = ReadSome(fb.get(), bb.data() + got, static_cast<size_t>(na) - got);
      if (nb < 0)
        return tu::Wrap(fmt::format("error opening file {}", b.string()),
                        SysError("read", b, static_cast<int>(-nb)));
      if (nb == 0) return false;  // b is shorter
      got += static_cast<size_t>(nb);
    }
    if (na == 0) {
      char extra;
      ssize_t nb = ReadSome(fb.get(), &extra, 1);
      return nb == 0;  // equal only when b ends too
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

namespace {

// The digest `md` of a file's content, read in blocks.
tu::Result<std::vector<uint8_t>> FileDigest(const fs::path& path, const EVP_MD* md,
                                            std::string_view name) {
  Fd fd(OpenRetry(path.c_str(), O_RDONLY));
  // Open and read failures get the kind Io whatever the cause, so a caller cannot recognise a
  // missing file by NotFound here.
  if (!fd.ok()) return tu::Fail("opening file, " + SysText("open", path, errno), tu::ErrorKind::Io);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
    return tu::Fail(fmt::format("reading file, {} initialisation failed", name));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ReadSome(fd.get(), buf.data(), buf.size());
    if (n < 0)
      return tu::Fail("reading file, " + SysText("read", path, static_cast<int>(-n)),
                      tu::ErrorKind::Io);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  // The buffer must hold the algorithm's full digest before the final call writes into it: 20
  // bytes for SHA-1, 32 for SHA-256.
  std::vector<uint8_t> digest(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0xa7 gives index 10, "a", then index 7, "7". A byte below 16 keeps its
    // leading "0", so the text is always twice as long as the input.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

tu::Result<Sha1Digest> Sha1Hash(const fs::path& path) {
  auto bytes = FileDigest(path, EVP_sha1(), "sha1");
  if (!bytes) return std::unexpected(bytes.error());
  Sha1Digest digest{};
  std::copy_n(bytes->begin(), digest.size(), digest.begin());
  return digest;
}

tu::Result<std::string> Sha256Hex(const fs::path& path) {
  auto bytes = FileDigest(path, EVP_sha256(), "sha256");
  if (!bytes) return std::unexpected(bytes.error());
  return Hex(*bytes);
}

std::string HexDigest(const Sha1Digest& digest) {
  return Hex(digest);
}

tu::Result<FileContent> ReadFileContentType(const fs::path& path) {
  auto text = ReadWhole(path);
  if (!text) return tu::Wrap("readFileContentType", text.error());
  FileContent fc;
  fc.content = std::move(*text);
  std::string name = path.filename().string();
  // Takes what follows the last dot, without the dot: "a.tar.gz" gives "gz". Unlike
  // path::extension, a leading dot counts as well, so ".conf" gives "conf". A name without a dot
  // leaves the extension as it was initialised.
  if (size_t dot = name.rfind('.'); dot != std::string::npos) fc.extension = name.substr(dot + 1);
  return fc;
}

// ---- Clean-up ---------------------------------------------------------------

tu::Status FileCleanUP(const fs::path& dir, std::chrono::nanoseconds max_age) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tu::Wrap("listing files", FsError(ec, "open", dir));
  // All entries are collected before the first deletion, so removing them cannot disturb the
  // directory iteration. Unlike ListFiles, a missing directory is an error here.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return tu::Wrap("listing files", FsError(ec, "readdir", dir));
  std::sort(entries.begin(), entries.end());

  if (max_age != std::chrono::nanoseconds::zero())
    Info("max age for {} files is: {} ", dir.string(), FormatDuration(max_age));
  auto now = std::chrono::system_clock::now();
  for (const auto& entry : entries) {
    struct stat st {};
    // lstat takes the age of a link itself, not of its target. An entry that cannot be inspected
    // is logged and skipped.
    if (::lstat(entry.c_str(), &st) != 0) {
      Info("reading directory, {}", SysText("lstat", entry, errno));
      continue;
    }
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mtime);
    // An age equal to the limit is kept, and so is an entry dated in the future, whose age is
    // negative. A limit of zero thus removes everything older than this moment, without the log
    // lines. Old subdirectories go with all their content, judged by their own time alone.
    if (age <= max_age) continue;
    if (max_age != std::chrono::nanoseconds::zero())
      Info("Deleting {} which is {} old", entry.filename().string(), FormatDuration(age));
    // The first deletion that fails ends the clean-up; entries later in the sorted order stay.
    if (auto del = DeleteFile(entry); !del) return tu::Wrap("deleting file", del.error());
  }
  return {};
}

namespace {

// Whether `text` ends with `marker` followed by exactly `digits` lower-case
// hexadecimal digits, after a non-empty name.
bool EndsWithHexSuffix(std::string_view text, std::string_view marker, size_t digits) {
  // The extra 1 demands at least one character before the marker. With ".tmp-" and 12 digits the
  // shortest match is 18 characters, such as "a.tmp-0123456789ab". The check also keeps the substr
  // offsets below from wrapping round.
  if (text.size() < marker.size() + digits + 1) return false;
  const std::string_view hex = text.substr(text.size() - digits);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return text.substr(text.size() - digits - marker.size(), marker.size()) == marker;
}

}  // namespace

// The leading dot is dropped before the test, so ".a.tmp-0123456789ab" matches but
// ".tmp-0123456789ab", with no name in the middle, does not. RemoveStaleTempFiles deletes what
// this accepts, so loosening it puts other files at risk.
bool IsTempFileName(std::string_view name) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  return EndsWithHexSuffix(name, ".tmp-", 12) || EndsWithHexSuffix(name, ".part-", 8);
}

tu::Result<std::vector<fs::path>> RemoveStaleTempFiles(const fs::path& dir,
                                                       std::chrono::system_clock::time_point before,
                                                       bool recursive) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return removed;
  if (ec) return tu::Failf(tu::ErrorKind::Io, "listing files: {}: {}", dir.string(), ec.message());
  // Subdirectories are put aside and visited after this directory's own files. lstat reports a
  // link as a link, so linked directories are not entered and links are not removed.
  std::vector<fs::path> below;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      if (recursive) below.push_back(path);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsTempFileName(path.filename().string())) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // `before` guards files still being written by a running process: one modified at or after
    // that moment stays.
    if (modified >= before) continue;
    if (::unlink(path.c_str()) != 0) {
      if (errno != ENOENT)
        LogError("removing stale temporary file:", SysError("remove", path, errno));
      continue;
    }
    removed.push_back(path);
  }
  // A listing cut short keeps what it removed so far.
  if (ec)
    LogError("removing stale temporary files:",
             tu::Error(fmt::format("listing files: {}: {}", dir.string(), ec.message())));
  // Trouble in a subdirectory is logged and the others are still cleaned; only failing to open the
  // directory first passed in reaches the caller as an error.
  for (const fs::path& sub : below) {
    auto more = RemoveStaleTempFiles(sub, before, true);
    if (!more) {
      LogError("removing stale temporary files:", more.error());
      continue;
    }
    removed.insert(removed.end(), more->begin(), more->end());
  }
  return removed;
}

tu::Status CacheCleanup(const std::vector<std::string>& keep, const fs::path& dir) {
  auto names = ListFiles(dir);
  if (!names) return tu::Wrap("error listing cache files", names.error());
  for (const auto& name : *names) {
    // With keep = {"a.rules"}, "a.rules" and "b.rules.bak" stay and "b.rules" goes, since ".bak"
    // anywhere in a name protects it. An empty `keep` protects nothing, backups included.
    // Subdirectories are untouched, because ListFiles does not return them.
    bool kept = std::find(keep.begin(), keep.end(), name) != keep.end() ||
                (!keep.empty() && name.find(".bak") != std::string::npos);
    if (kept) continue;
    fs::path p = dir / name;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      LogError("error removing old cache", SysError("remove", p, errno));
  }
  return {};
}

// ---- Text -------------------------------------------------------------------

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // The most negative int64_t has no positive counterpart, so negating it directly would overflow.
  // Adding 1 first, negating, and adding the 1 back as unsigned gives the right magnitude.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  auto frac = [](uint64_t value, uint64_t unit, int digits) {
    // "whole[.fraction]" with trailing zeros of the fraction removed.
    std::string s = std::to_string(value / unit);
    uint64_t rest = value % unit;
    if (rest != 0) {
      // Zero padding keeps the fraction's place value, so `digits` must equal the number of zeros
      // in `unit`. 2050 ns with unit 1000 gives rest 50, padded to "050", trimmed to "05", and so
      // "2.05µs".
      std::string f = fmt::format("{:0{}}", rest, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    if (u < 1000ULL) return sign + std::to_string(u) + "ns";
    if (u < 1000000ULL) return sign + frac(u, 1000ULL, 3) + "µs";
    return sign + frac(u, 1000000ULL, 6) + "ms";
  }
  uint64_t hours = u / 3600000000000ULL;
  uint64_t rest = u % 3600000000000ULL;
  uint64_t minutes = rest / 60000000000ULL;
  rest %= 60000000000ULL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once there are hours, minutes are written even when zero: 3600 s gives "1h0m0s", and 90 s
  // gives "1m30s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += frac(rest, 1000000000ULL, 9) + "s";
  return out;
}

namespace {

// An integer part of a version: the shared integer syntax, with the error
// texts this function has always given.
tu::Result<int64_t> ParseIntBase0(std::string_view s) {
  auto parsed = ParseInt(s);
  if (!parsed) return tu::Wrap("strconv.ParseInt", parsed.error());
  return parsed;
}

}  // namespace

tu::Result<Version> VersionFloat(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    size_t dot = text.find('.', pos);
    parts.push_back(
        text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // At least two parts are needed; further ones are ignored, so "7.0.3" is read as major 7, minor
  // 0 and value 7.0.
  if (parts.size() < 2)
    return tu::Failf("converting to float: version \"{}\" has no minor part", text);
  auto major = ParseIntBase0(parts[0]);
  if (!major) return tu::Wrap("converting to float", major.error());
  auto minor = ParseIntBase0(parts[1]);
  if (!minor) return tu::Wrap("converting to float", minor.error());
  std::string joined = fmt::format("{}.{}", parts[0], parts[1]);
  std::string_view f = joined;
  // std::from_chars does not accept a leading "+", so it is removed first.
  if (!f.empty() && f[0] == '+') f.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
  // from_chars stops quietly at the first character it cannot use; comparing `ptr` with the end
  // refuses text that was only partly read.
  if (ec != std::errc() || ptr != f.data() + f.size())
    return tu::Failf("converting to float: strconv.ParseFloat: parsing \"{}\": invalid syntax",
                     joined);
  // The value is a decimal number, not an ordering of versions: "6.10" gives 6.1, below the 6.9 of
  // "6.9". Major and minor hold the exact parts, here 6 and 10.
  return Version{*major, *minor, value};
}

namespace {
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  // `from` must not be empty: find would match at `start` each time and the loop would not
  // advance. Replacements go to `out` and are not searched again.
  for (size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(s, start, pos - start);
    out.append(to);
  }
  out.append(s, start, std::string::npos);
  return out;
}
}  // namespace

// Works on escapes spelled out as a backslash and a letter, not on real control characters: the
// characters \n vanish, while a true line break stays. An escaped quote loses only its backslash.
// Each pass sees the result of the one before.
std::string RemoveEscapeCharacters(std::string_view text) {
  std::string s(text);
  s = ReplaceAll(std::move(s), "\\r", "");
  s = ReplaceAll(std::move(s), "\\n", "");
  s = ReplaceAll(std::move(s), "\\t", "");
  s = ReplaceAll(std::move(s), "\\\"", "\"");
  return s;
}

// Makes addresses comparable as text: "AA-BB-01" becomes "aa:bb:01". Nothing is validated, and
// other separators stay as they are.
std::string NormalizeMAC(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-') c = ':';
  }
  return s;
}

tu::Result<std::string> PrettyJSON(const nlohmann::json& value) {
  try {
    // dump throws when a string in the value is not valid UTF-8; the catch turns that into an
    // error value like those of the other functions.
    return value.dump(4);
  } catch (const std::exception& e) {
    return tu::Failf("marshaling JSON: {}", e.what());
  }
}

bool IsCmdAvailable(std::string_view name) {
  // The name goes to the shell as a positional argument, never as script text.
  auto r = tu::RunProcess({"/bin/sh", "-c", "command -v \"$1\"", "sh", std::string(name)});
  // The word "sh" fills $0, so the name arrives as $1. `command -v` also succeeds for shell
  // built-ins, so true does not prove that a program file exists. A shell that could not be run,
  // or timed out, counts as not available.
  return r && r->exit_status == 0 && !r->timed_out;
}

std::string TimestampedName(std::string_view name, std::chrono::system_clock::time_point when) {
  static constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Uses local time and, through the table, English month names in any locale: "x" at 14:07 on 5
  // March 2025 gives "x_05-Mar-2025-14:07". Seconds are left out, so two calls for one name within
  // the same minute give the same result.
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{}_{:02}-{}-{:04}-{:02}:{:02}", name, tm.tm_mday, kMonthNames[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
}

}  // namespace helpers
