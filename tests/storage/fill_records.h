// Test fixtures built from the record descriptors: a record with every field
// set to a distinct non-zero value (lists with two items), and a text dump of
// every field for comparing records whole.
#pragma once

#include <string>

#include <fmt/format.h>

#include "storage/record.h"

namespace tutest {

// Sets every scalar field that is not a row header to a distinct non-zero
// value (bools true, numbers from `counter`, texts "v<counter>"), recursing
// into sections; lists get two items. Fields without a document key are
// filled too unless `documents_only`.
inline void FillAll(const storage::RecordDesc& d, void* rec, int& counter, bool documents_only) {
  using storage::FieldKind;
  for (const storage::FieldDesc& f : d.fields) {
    if (f.Has(storage::kHeaderFlags)) continue;
    if (documents_only && f.key.empty()) continue;
    void* m = f.member(rec);
    ++counter;
    switch (f.kind) {
      case FieldKind::Bool:
        storage::SetValue(f, m, true);
        break;
      case FieldKind::Int:
        storage::SetValue(f, m, int64_t{counter});
        break;
      case FieldKind::UInt:
        storage::SetValue(f, m, uint64_t(counter));
        break;
      case FieldKind::Text:
        storage::SetValue(f, m, fmt::format("v{}", counter));
        break;
      case FieldKind::Embedded:
      case FieldKind::HasOne:
        FillAll(f.sub(), m, counter, documents_only);
        break;
      case FieldKind::HasMany:
      case FieldKind::Many2Many:
        f.list.clear(m);
        for (int i = 0; i < 2; ++i) FillAll(f.sub(), f.list.append(m), counter, documents_only);
        break;
      default:
        break;
    }
  }
}

template <class T>
T Filled(bool documents_only = true) {
  T rec{};
  int counter = 0;
  FillAll(T::Desc(), &rec, counter, documents_only);
  return rec;
}

// "Field=value" lines for every non-header field, with the record path.
inline std::string DumpAll(const storage::RecordDesc& d, const void* rec,
                           const std::string& path = "") {
  using storage::FieldKind;
  std::string out;
  for (const storage::FieldDesc& f : d.fields) {
    if (f.Has(storage::kHeaderFlags)) continue;
    const void* m = f.Member(rec);
    const std::string name = path + f.name;
    if (storage::IsScalar(f.kind)) {
      storage::Value v = storage::GetValue(f, m);
      std::string text;
      if (auto* b = std::get_if<bool>(&v))
        text = *b ? "true" : "false";
      else if (auto* i = std::get_if<int64_t>(&v))
        text = std::to_string(*i);
      else if (auto* u = std::get_if<uint64_t>(&v))
        text = std::to_string(*u);
      else if (auto* s = std::get_if<std::string>(&v))
        text = "\"" + *s + "\"";
      else if (auto* t = std::get_if<storage::Time>(&v))
        text = std::to_string(t->time_since_epoch().count());
      out += name + "=" + text + "\n";
    } else if (f.kind == FieldKind::Embedded || f.kind == FieldKind::HasOne) {
      out += DumpAll(f.sub(), m, name + ".");
    } else {
      for (size_t i = 0, n = f.list.size(m); i < n; ++i)
        out +=
            DumpAll(f.sub(), f.list.at(const_cast<void*>(m), i), fmt::format("{}[{}].", name, i));
    }
  }
  return out;
}

template <class T>
std::string DumpAll(const T& rec) {
  return DumpAll(T::Desc(), &rec);
}

}  // namespace tutest
