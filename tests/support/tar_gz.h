// Archives made by tests: gzip-compressed tar (sources, local rule archives)
// and zip (the Falcon API's rule files).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tutest {

// (member name, content); a name ending in "/" is a directory.
using ArchiveMembers = std::vector<std::pair<std::string, std::string>>;

// The bytes of the archive `a` (a new writer with its format and filters
// set) writes of the members in order; `a` is freed.
inline std::string WriteArchive(struct archive* a, const ArchiveMembers& members) {
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* sink, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool dir = name.ends_with("/");
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The bytes of a .tar.gz holding the members in order.
inline std::string TarGz(const ArchiveMembers& members) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // No padding after the gzip stream: the file ends with its gzip trailer, as
  // a real .tar.gz does.
  archive_write_set_bytes_in_last_block(a, 1);
  return WriteArchive(a, members);
}

// The bytes of a zip archive holding the members in order.
inline std::string Zip(const ArchiveMembers& members) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  return WriteArchive(a, members);
}

// Writes that archive to a file, creating its parent folders.
inline void WriteTarGz(const std::filesystem::path& path, const ArchiveMembers& members) {
  WriteFile(path, TarGz(members));
}

}  // namespace tutest
