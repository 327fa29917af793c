/*
 * Turns a manifest of packages into one compressed tar archive and puts it in the output folder.
 * PackageManagement decides whether a build is due, resolves the package list and hands it to
 * Bundle, which clones each package into the clone area, adds the manifest text and has Tar pack
 * the whole folder. State between runs lives on disk in the working folder: the cached manifest,
 * the package index and, during a build, the clone area. The cached manifest is written last,
 * because its presence marks a finished build.
 */
#include "tessarinePackageManager/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#include "helpers/fd.h"
#include "helpers/files.h"
#include "helpers/log.h"

namespace tessarinePackageManager {

namespace fs = std::filesystem;

namespace {

// The leading 2 is the set-group-ID bit: on Linux, what is created inside such a folder takes the
// folder's group, not that of the creating process.
constexpr mode_t kBundleDirMode = 02770;

// Must be called before any other call can change errno.
std::string Errno() {
  return std::strerror(errno);
}

// archive_write_free also closes an archive that is still open, so an early return needs no
// cleanup of its own.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Regular files below `dir` in lexical order, as paths relative to it, and
// the empty folders (ending "/"): a git folder without its empty "refs" or
// "objects" folders is no repository any more.
tu::Status Walk(const fs::path& dir, const fs::path& rel, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir / rel, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    entries.push_back(*it);
  if (ec) return tu::Failf(tu::ErrorKind::Io, "reading bundle files: {}", ec.message());
  // An empty folder is passed on as a path ending in "/", the mark by which AddFile tells it from
  // a file. The top folder has an empty relative path and is left out, as it would otherwise be
  // listed as "/".
  if (entries.empty() && !rel.empty()) {
    out.push_back(rel.string() + "/");
    return tu::Ok();
  }
  // Directory iteration has no defined order, so each folder is sorted by name to give a
  // repeatable archive. The order holds per folder, not for whole paths: the contents of "a" come
  // before "a.b", though "a.b" sorts before "a/x" as plain text.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // The status of the entry itself, not of a link's target: a link to a folder is neither
    // followed nor listed, so the walk stays inside the tree and cannot loop.
    const auto st = e.symlink_status(ec);
    if (ec) return tu::Failf(tu::ErrorKind::Io, "getting file info: {}", ec.message());
    const fs::path child = rel / e.path().filename();
    if (fs::is_directory(st)) {
      TU_TRY(Walk(dir, child, out));
    } else if (fs::is_regular_file(st)) {
      out.push_back(child);
    }
  }
  return tu::Ok();
}

// Writes a header only, since a folder has no data. `rel` comes from Walk with its trailing slash,
// so "pkg/.git/refs/" is stored as "./pkg/.git/refs/".
tu::Status AddDir(archive* a, const fs::path& dir, const std::string& rel) {
  struct stat st {};
  if (::lstat((dir / rel).c_str(), &st) != 0)
    return tu::Failf(tu::ErrorKind::Io, "getting file info: {}", Errno());
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  if (!entry) return tu::Fail("creating header: out of memory");
  archive_entry_copy_stat(entry.get(), &st);
  const std::string name = "./" + rel;
  archive_entry_set_pathname(entry.get(), name.c_str());
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
    return tu::Failf(tu::ErrorKind::Io, "writing file header: {}", archive_error_string(a));
  return tu::Ok();
}

tu::Status AddFile(archive* a, const fs::path& dir, const fs::path& rel) {
  if (rel.string().ends_with('/')) return AddDir(a, dir, rel.string());
  // O_NOFOLLOW makes the open fail if the file has been replaced by a link since Walk listed it.
  helpers::UniqueFd fd(::open((dir / rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok())
    return tu::Failf(tu::ErrorKind::Io, "opening files for taring: {}: {}", rel.string(), Errno());
  struct stat st {};
  // Asks the open descriptor and not the path, so size and mode in the header belong to the very
  // file that is read below.
  if (::fstat(fd.get(), &st) != 0)
    return tu::Failf(tu::ErrorKind::Io, "getting file info: {}", Errno());
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  if (!entry) return tu::Fail("creating header: out of memory");
  archive_entry_copy_stat(entry.get(), &st);
  const std::string name = "./" + rel.string();
  archive_entry_set_pathname(entry.get(), name.c_str());
  helpers::Debug("header: {} {} bytes", name, static_cast<long long>(st.st_size));
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
    return tu::Failf(tu::ErrorKind::Io, "writing file header: {}", archive_error_string(a));
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tu::Failf(tu::ErrorKind::Io, "coping data into tar writer: {}", Errno());
    if (n == 0) break;
    // The header has already fixed the entry's size and libarchive takes no more data than that,
    // so a file that grew after fstat gives a short count and ends the build.
    if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) != n)
      return tu::Failf(tu::ErrorKind::Io, "coping data into tar writer: {}",
                       archive_error_string(a));
  }
  return tu::Ok();
}

// Two 24-bit draws, each padded to six hex digits, always give twelve characters: a draw of 0xab
// becomes "0000ab".
std::string TempSuffix() {
  std::random_device rd;
  return fmt::format("{:06x}{:06x}", rd() & 0xffffff, rd() & 0xffffff);
}

}  // namespace

fs::path DownloadAggregateMeta(helpers::HttpClient& client, std::string_view url,
                               const fs::path& directory) {
  auto pre = helpers::PreProcessFile(url, directory, "aggregate.meta");
  // Neither failure is returned. The caller gets a path and must test whether a file is there,
  // which lets an index from an earlier run serve when the download fails.
  if (!pre) {
    helpers::LogError("preprocessing aggregate.meta", pre.error());
    return directory / "aggregate.meta";
  }
  if (auto r = helpers::DownloadFile(client, url, pre->local_path, pre->if_modified_since); !r)
    helpers::LogError("downloading aggregate.meta", r.error());
  return pre->local_path;
}

std::string BundleManifestText(const std::vector<Package>& packages) {
  std::string text = "[bundle]\n";
  for (const auto& p : packages) text += fmt::format("{} = {}\n", p.URL, p.Version);
  return text;
}

tu::Status Tar(const fs::path& directory, const fs::path& target) {
  std::error_code ec;
  const bool is_dir = fs::is_directory(directory, ec);
  // A missing folder may set the error code too; it is let through here so that it is reported
  // below as NotFound and not as an I/O error.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return tu::Failf(tu::ErrorKind::Io, "checking for directory: {}", ec.message());
  if (!is_dir)
    return tu::Failf(tu::ErrorKind::NotFound, "bundle directory does not exists: {}",
                     directory.string());
  std::vector<fs::path> files;
  TU_TRY(Walk(directory, {}, files));

  helpers::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.ok())
    return tu::Failf(tu::ErrorKind::Io, "failed to create working config file {}: {}",
                     target.string(), Errno());
  // Declared after `out` and so destroyed before it: on an early return the archive can still
  // write its closing bytes to an open descriptor.
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a || archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), out.get()) != ARCHIVE_OK)
    return tu::Failf(tu::ErrorKind::Io, "creating header: {}",
                     a ? archive_error_string(a.get()) : "out of memory");
  for (const auto& rel : files) TU_TRY(AddFile(a.get(), directory, rel));
  // Closing writes the end of the tar and the last compressed data, so it has to succeed before
  // the sync. It leaves the descriptor open, which `out` still owns.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return tu::Failf(tu::ErrorKind::Io, "closing bundle: {}", archive_error_string(a.get()));
  // The data must be on disk before Bundle renames the file into place, or a crash could leave the
  // final name on an incomplete bundle.
  if (::fsync(out.get()) != 0 || out.Close() != 0)
    return tu::Failf(tu::ErrorKind::Io, "closing bundle: {}", Errno());
  return tu::Ok();
}

tu::Status Bundle(const std::vector<Package>& packages, const fs::path& clone_area,
                  std::string_view bundle_name, const fs::path& output_dir, const GitOptions& git) {
  // The name becomes part of two paths in output_dir, so it is checked before any work, also for
  // callers that do not come through PackageManagement.
  TU_TRY(helpers::CheckPathComponent(bundle_name, "bundle name"));
  for (const auto& p : packages) {
    helpers::Verbose("git checkout {}", p.Version);
    auto kind = CloneAtVersion(p.URL, p.Version, clone_area / p.Name, git);
    if (!kind)
      return tu::Wrap(fmt::format("cloning package {} at {}", p.URL, p.Version), kind.error());
    // Indexed by the enum's numeric value, so the names must stay in the order of VersionKind's
    // enumerators.
    static constexpr std::array<std::string_view, 3> kKinds{"Branch", "Tag", "Commit"};
    helpers::Verbose("{} Reference: {}", kKinds[static_cast<int>(*kind)], p.Version);
  }
  const std::string manifest = BundleManifestText(packages);
  helpers::Verbose("Bundle Manifest\n\n{}", manifest);
  // Placed in the clone area beside the package folders, so Tar packs it as "./manifest.txt"
  // without special treatment.
  TU_TRY_WRAP("writing manifest.txt",
              helpers::WriteFileAtomic(clone_area / "manifest.txt", manifest));

  const fs::path target = output_dir / bundle_name;
  // The temporary file sits in output_dir itself because rename replaces a file atomically only
  // within one file system. For "zeek.bundle" the name looks like ".zeek.bundle.tmp-0000ab12cdef".
  const fs::path tmp = output_dir / fmt::format(".{}.tmp-{}", bundle_name, TempSuffix());
  if (auto t = Tar(clone_area, tmp); !t) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return tu::Wrap("error creating bundle", t.error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, as removing the temporary file may overwrite errno.
    const std::string cause = Errno();
    std::error_code ec;
    fs::remove(tmp, ec);
    return tu::Failf(tu::ErrorKind::Io, "error creating bundle: publishing {}: {}", target.string(),
                     cause);
  }
  return tu::Ok();
}

tu::Result<BundleResult> PackageManagement(const BundleRequest& req) {
  std::error_code ec;
  if (!fs::exists(req.manifest, ec)) {
    helpers::Info("Missing manifest file - skipping bundle creation");
    return BundleResult{};
  }
  TU_TRY(helpers::CheckPathComponent(req.bundle_name, "bundle name"));
  const fs::path clone_area = req.working_dir / "packages";
  const fs::path cached = req.working_dir / "manifest";
  for (const auto& d : {req.output_dir, req.working_dir})
    if (auto m = helpers::MakeDirs(d, kBundleDirMode); !m)
      return tu::Wrap("failed to create directory", m.error());

  if (!req.force && fs::exists(cached, ec)) {
    auto same = helpers::CompareFiles(req.manifest, cached);
    // A failed comparison is only logged and the build goes on: an unneeded build costs time,
    // while a wrong skip would leave an outdated bundle.
    if (!same)
      helpers::LogError("comparing files:", same.error());
    else if (*same) {
      helpers::Info("No new manifest file - skipping bundle creation");
      return BundleResult{};
    }
  }
  helpers::Verbose("v- New Manifest File found, updating cache");

  auto manifest = LoadINIfile(req.manifest);
  if (!manifest) return tu::Wrap("loading manifest file", manifest.error());
  helpers::Verbose("Loaded Policy Manifest File");

  // Stays empty when offline; GeneratePackageList then receives a null index.
  std::optional<IniFile> index;
  if (!req.offline) {
    if (req.client == nullptr) return tu::Fail("no Zeek package index available: no client");
    const fs::path meta = DownloadAggregateMeta(*req.client, req.index_url, req.working_dir);
    if (!fs::exists(meta, ec)) return tu::Fail("no Zeek package index available");
    auto loaded = LoadINIfile(meta);
    if (!loaded) return tu::Wrap("loading zeek package index meta", loaded.error());
    index = std::move(*loaded);
    helpers::Verbose("Loaded Zeek Package Index");
  }
  auto packages = GeneratePackageList(*manifest, index ? &*index : nullptr, req.offline);
  if (!packages) return tu::Wrap("creating bundle", packages.error());

  // A clean clone area: leftovers of a killed run must not reach the bundle.
  if (auto d = helpers::DeleteFile(clone_area); !d)
    return tu::Wrap("removing package repos", d.error());
  if (auto m = helpers::MakeDirs(clone_area, kBundleDirMode); !m)
    return tu::Wrap("failed to create directory", m.error());
  helpers::Verbose("Cloning package repos");
  // The result is looked at only after the clone area is removed, so a failed build is cleaned up
  // as well. A failed cleanup is logged and does not spoil a published bundle.
  auto built = Bundle(*packages, clone_area, req.bundle_name, req.output_dir, req.git);
  helpers::Verbose("Cleaning up package repos");
  if (auto d = helpers::DeleteFile(clone_area); !d)
    helpers::LogError("removing package repos", d.error());
  if (!built) return tu::Wrap("creating bundle", built.error());

  BundleResult result{true, req.output_dir / req.bundle_name};
  helpers::Info("Generated New Package Bundle: {}", result.path.string());
  // The bundle is already published, so a failure here is not an error of the build; without an
  // updated copy, the next run sees a changed manifest and builds again.
  if (auto c = helpers::PublishFile(req.manifest, cached); !c)
    helpers::LogError("coping new manifest file", c.error());
  return result;
}

}  // namespace tessarinePackageManager
