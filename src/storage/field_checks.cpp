/*
 * Walks a record along its descriptor and refuses the first control character found in a text
 * field with a name-like or location-like key. Check recurses into sections and list items and
 * carries the document path in `where`, so the error can say "sources[1].url".
 */
#include "storage/field_checks.h"

#include <string>

#include <fmt/format.h>

namespace storage {

namespace {

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The text with control characters and backslashes escaped, safe for a log
// line.
std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (IsControl(c) || c == '\\')
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

std::string Join(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

tu::Status Check(const RecordDesc& d, const void* record, const std::string& where) {
  for (const FieldDesc& f : d.fields) {
    // An embedded section without a key must still be entered: its fields sit at the level of the
    // parent, which is why `where` is passed on unchanged for it.
    if (f.key.empty() && f.kind != FieldKind::Embedded) continue;
    const void* member = f.Member(record);
    switch (f.kind) {
      case FieldKind::Text: {
        const auto& text = *static_cast<const std::string*>(member);
        if (!IsNameOrLocationKey(f.key)) break;
        for (char c : text) {
          if (!IsControl(c)) continue;
          return tu::Failf(tu::ErrorKind::InvalidInput,
                           "invalid {} \"{}\": control characters are not allowed",
                           Join(where, f.key), Escaped(text));
        }
        break;
      }
      case FieldKind::Embedded:
      case FieldKind::HasOne:
        TU_TRY(Check(f.sub(), member, f.key.empty() ? where : Join(where, f.key)));
        break;
      case FieldKind::HasMany:
      case FieldKind::Many2Many: {
        // The list accessors take a plain void*, hence the cast; the list is only read here.
        void* list = const_cast<void*>(member);
        for (size_t i = 0; i < f.list.size(list); ++i)
          TU_TRY(Check(f.sub(), f.list.at(list, i), fmt::format("{}[{}]", Join(where, f.key), i)));
        break;
      }
      default:
        break;
    }
  }
  return tu::Ok();
}

}  // namespace

bool IsNameOrLocationKey(std::string_view key) {
  for (std::string_view word : {"name", "filename", "url", "file", "path", "directory"}) {
    if (key == word) return true;
    // The underscore must stand right before the word: "bundle_name" matches, "username" does not.
    // The size test comes first so that the index cannot wrap below zero.
    if (key.size() > word.size() && key.ends_with(word) && key[key.size() - word.size() - 1] == '_')
      return true;
  }
  return false;
}

tu::Status CheckControlCharacters(const RecordDesc& d, const void* record) {
  return Check(d, record, "");
}

}  // namespace storage
