// Reading the rules files of a tar archive (plain, or compressed with any
// filter libarchive knows, such as gzip) as one merged stream, without
// unpacking it to disk.
//
// Members are taken in archive order: regular files whose last path element
// ends with ".rules" and is not excluded by FileNameMatches (filter.h) with
// the given file-name patterns. A line feed is added after a member whose
// last byte is not one, as when rules files are merged. Other members are
// skipped. (Archive order is not name order: where the same rule key occurs
// in two files, which copy survives de-duplication can differ from a merge
// of the unpacked files in name order.)
//
// The source decompresses on a thread of its own, a few 256 KiB blocks ahead
// of the reader, so unpacking and parsing overlap. Destroying the source
// stops and joins that thread.
//
// Thread use: the source itself is used by one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "helpers/error.h"
#include "suricataRules/byte_source.h"

namespace suricataRules {

struct ArchiveMembers {
  std::vector<std::string> read;      // base names of the members merged
  std::vector<std::string> excluded;  // .rules members excluded by a pattern
};

// Opens the archive. Errors: "opening archive <path>: <cause>". A corrupt
// archive found later ends the stream with "reading archive <path>: <cause>"
// (the read failure of ByteSource::Read). `members`, when given, is filled in
// by the reading thread and must outlive the source; read it only once Read
// has returned end of input or a failure.
tu::Result<std::unique_ptr<ByteSource>> OpenRulesArchive(const std::filesystem::path& path,
                                                         std::vector<std::string> exclude_patterns,
                                                         ArchiveMembers* members = nullptr);

}  // namespace suricataRules
