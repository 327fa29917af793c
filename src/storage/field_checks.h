// Checks on the text a configuration document brings in before any of it is
// stored.
//
// Names, URLs, file names and paths end up in log lines, request lines, file
// names and remote commands; a control character in one of them (a NUL, a
// line feed, an escape) would forge log lines or cut a request or a name in
// two. Such text is refused, never stored.
//
// Thread-safe (no shared state).
#pragma once

#include <string_view>

#include "helpers/error.h"
#include "storage/record.h"

namespace storage {

// Whether a document key names a field checked by CheckControlCharacters:
// "name", "filename", "url", "file", "path", "directory", or one of them after
// an underscore ("bundle_name", "hosts_filename", "taxii_server_url",
// "manifest_file", "intel_path", "database_directory").
bool IsNameOrLocationKey(std::string_view key);

// Walks the record with its sections and list items and fails
// (ErrorKind::InvalidInput) at the first such text field that holds a
// control character (below 0x20, or 0x7f): `invalid sources[1].url
// "http://a\x0ab": control characters are not allowed`, the field named by
// its document keys and the characters shown escaped.
tu::Status CheckControlCharacters(const RecordDesc& d, const void* record);

template <class T>
tu::Status CheckControlCharacters(const T& record) {
  return CheckControlCharacters(T::Desc(), &record);
}

}  // namespace storage
