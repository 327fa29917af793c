/*
 * Builds record descriptors and uses them to read, write, default and test records through untyped
 * pointers. PlainRecord and StoredRecord derive column names, then flatten the field tree into a
 * column list whose entries point back at the fields. The value functions move single members in
 * and out of a Value, where monostate stands for null or "none given". The default and zero-test
 * walks at the end are built on them, and Presence tells the default walk which fields a document
 * named.
 */
#include "storage/record.h"

#include <stdexcept>

#include "storage/naming.h"

namespace storage {

namespace detail {
FieldDesc MakeField(std::string name, std::string key, FieldKind kind, void* (*member)(void*)) {
  FieldDesc f;
  f.name = std::move(name);
  f.key = std::move(key);
  f.kind = kind;
  f.member = member;
  return f;
}
}  // namespace detail

// Follows the embedded structs from the outermost inwards, each accessor taking the address the
// previous one returned. The record must be of the type the descriptor describes, since nothing
// checks the untyped pointer.
void* ColumnDesc::Member(void* record) const {
  void* p = record;
  for (const FieldDesc* e : embedded_path) p = e->member(p);
  return field->member(p);
}

const FieldDesc* RecordDesc::Field(std::string_view field_name) const {
  for (const FieldDesc& f : fields)
    if (f.name == field_name) return &f;
  return nullptr;
}

const ColumnDesc* RecordDesc::Column(std::string_view column_name) const {
  for (const ColumnDesc& c : columns)
    if (c.name == column_name) return &c;
  return nullptr;
}

// Header fields come first, and this order carries through to the column list.
std::vector<FieldDesc> Fields(std::vector<FieldDesc> header, std::vector<FieldDesc> own) {
  for (FieldDesc& f : own) header.push_back(std::move(f));
  return header;
}

namespace {

// Runs before Flatten, which copies the names into the columns. An embedded field gets no derived
// name, because its column text is the prefix for the fields inside it.
void DeriveColumnNames(std::vector<FieldDesc>& fields) {
  for (FieldDesc& f : fields)
    if (IsScalar(f.kind) && !f.column_given) f.column = ToStorageName(f.name);
}

// Depth-first walk that keeps field order. With the prefix "state_", a nested LastRun becomes
// state_last_run. Each column copies the current path, so popping it afterwards is harmless.
// Sections and lists yield no column.
void Flatten(const std::vector<FieldDesc>& fields, const std::string& prefix,
             std::vector<const FieldDesc*>& path, std::vector<ColumnDesc>& out) {
  for (const FieldDesc& f : fields) {
    if (IsScalar(f.kind)) {
      out.push_back(ColumnDesc{prefix + f.column, &f, path});
    } else if (f.kind == FieldKind::Embedded) {
      path.push_back(&f);
      Flatten(f.sub().fields, prefix + f.column, path, out);
      path.pop_back();
    }
  }
}

// Columns hold pointers into `fields` and `primary` into `columns`; moving the
// descriptor keeps both buffers, and copying is not allowed.
void FinishRecord(RecordDesc& d) {
  std::vector<const FieldDesc*> path;
  d.columns.clear();
  Flatten(d.fields, "", path, d.columns);
  int primary_count = 0;
  for (const ColumnDesc& c : d.columns) {
    if (c.field->Has(kPrimaryKey)) {
      ++primary_count;
      // The address stays valid because the column list is complete by now and does not grow
      // again.
      d.primary = &c;
    }
    if (c.field->Has(kDeletedAt)) d.soft_delete = true;
    // A record without a table gets no indexes, but its primary key and soft-delete flag are still
    // worked out.
    if (d.table.empty()) continue;
    if (c.field->Has(kUnique | kIndexed)) {
      std::string idx = "idx_" + d.table + "_" + c.name;
      bool exists = false;
      // An index the caller passed under the derived name, such as idx_output_file_policy_id, is
      // kept in place of a single-column one.
      for (const IndexDesc& i : d.indexes) exists = exists || i.name == idx;
      if (!exists) d.indexes.push_back(IndexDesc{idx, {c.name}, c.field->Has(kUnique)});
    }
  }
  // A key made of several columns, or no key at all, leaves this null, so callers must test it.
  if (primary_count != 1) d.primary = nullptr;
}

}  // namespace

RecordDesc PlainRecord(std::string name, std::vector<FieldDesc> fields) {
  RecordDesc d;
  d.name = std::move(name);
  d.fields = std::move(fields);
  DeriveColumnNames(d.fields);
  FinishRecord(d);
  return d;
}

// The table name and the caller's indexes must be set before FinishRecord, which builds index
// names from the one and looks for duplicates in the other.
RecordDesc StoredRecord(std::string name, std::vector<FieldDesc> fields, std::string table,
                        std::vector<IndexDesc> indexes) {
  RecordDesc d;
  d.name = std::move(name);
  d.fields = std::move(fields);
  DeriveColumnNames(d.fields);
  d.table = table.empty() ? ToStorageName(d.name) : std::move(table);
  d.indexes = std::move(indexes);
  FinishRecord(d);
  return d;
}

// ---- Values ----------------------------------------------------------------

Value GetValue(const FieldDesc& f, const void* m) {
  switch (f.kind) {
    case FieldKind::Bool:
      return *static_cast<const bool*>(m);
    case FieldKind::Int:
      return *static_cast<const int64_t*>(m);
    case FieldKind::UInt:
      return *static_cast<const uint64_t*>(m);
    case FieldKind::Text:
      return *static_cast<const std::string*>(m);
    case FieldKind::Time:
      return *static_cast<const Time*>(m);
    case FieldKind::NullTime: {
      const auto& t = *static_cast<const std::optional<Time>*>(m);
      // An unset time becomes monostate, which keeps it distinct from a stored zero time.
      return t ? Value(*t) : Value();
    }
    default:
      return Value();
  }
}

namespace {
// An unsigned value above the signed maximum turns negative here, and the cast back in SetValue
// restores it. Text, times and null give 0.
int64_t AsInt(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}
}  // namespace

// A value of an unsuitable type resets the member instead of leaving it alone: text "5" written to
// an Int field stores 0, and null written to a Text field stores an empty string.
void SetValue(const FieldDesc& f, void* m, const Value& v) {
  switch (f.kind) {
    case FieldKind::Bool:
      *static_cast<bool*>(m) = AsInt(v) != 0;
      break;
    case FieldKind::Int:
      *static_cast<int64_t*>(m) = AsInt(v);
      break;
    case FieldKind::UInt:
      *static_cast<uint64_t*>(m) = static_cast<uint64_t>(AsInt(v));
      break;
    case FieldKind::Text: {
      auto* s = std::get_if<std::string>(&v);
      *static_cast<std::string*>(m) = s ? *s : std::string();
      break;
    }
    case FieldKind::Time: {
      auto* t = std::get_if<Time>(&v);
      *static_cast<Time*>(m) = t ? *t : Time{};
      break;
    }
    case FieldKind::NullTime: {
      auto* t = std::get_if<Time>(&v);
      *static_cast<std::optional<Time>*>(m) = t ? std::optional<Time>(*t) : std::nullopt;
      break;
    }
    default:
      break;
  }
}

bool IsZeroValue(const Value& v) {
  struct {
    bool operator()(std::monostate) const { return true; }
    bool operator()(bool b) const { return !b; }
    bool operator()(int64_t i) const { return i == 0; }
    bool operator()(uint64_t u) const { return u == 0; }
    bool operator()(const std::string& s) const { return s.empty(); }
    bool operator()(Time t) const { return IsZeroTime(t); }
  } zero;
  return std::visit(zero, v);
}

bool IsZeroValue(const FieldDesc& f, const void* m) {
  return IsZeroValue(GetValue(f, m));
}

// ---- Presence ----------------------------------------------------------------

const Presence* Presence::Section(std::string_view field) const {
  auto it = sections_.find(field);
  return it == sections_.end() ? nullptr : &it->second;
}

const std::vector<Presence>* Presence::List(std::string_view field) const {
  auto it = lists_.find(field);
  return it == lists_.end() ? nullptr : &it->second;
}

// Null both when the list was not recorded and when the index is past its end.
const Presence* Presence::Item(std::string_view field, size_t i) const {
  const std::vector<Presence>* l = List(field);
  return l != nullptr && i < l->size() ? &(*l)[i] : nullptr;
}

// Also records the field as a key, so a section counts as named even if nothing is added to it. A
// repeated call returns the same entry.
Presence& Presence::AddSection(std::string_view field) {
  keys_.emplace(field);
  return sections_[std::string(field)];
}

std::vector<Presence>& Presence::AddList(std::string_view field) {
  keys_.emplace(field);
  return lists_[std::string(field)];
}

// ---- Insertion rule and zero test ----------------------------------------------

void ApplyDefaults(const RecordDesc& d, void* record, const Presence* present) {
  for (const FieldDesc& f : d.fields) {
    if (f.kind == FieldKind::Embedded) {
      // A section missing from the presence data passes null down, so every zero field below it
      // that has a default is filled.
      ApplyDefaults(f.sub(), f.member(record), present ? present->Section(f.name) : nullptr);
      continue;
    }
    if (!IsScalar(f.kind) || std::holds_alternative<std::monostate>(f.def)) continue;
    // Keeps a zero that was given on purpose: with a default of true, a false named in the
    // document stays false, while an unnamed false becomes true.
    if (present != nullptr && present->Has(f.name)) continue;
    void* m = f.member(record);
    if (IsZeroValue(f, m)) SetValue(f, m, f.def);
  }
}

// Unlike ApplyDefaults, this overwrites members that already hold a value. One-to-one sections and
// lists are not entered.
void ApplyNewValues(const RecordDesc& d, void* record) {
  for (const FieldDesc& f : d.fields) {
    void* m = f.member(record);
    if (f.kind == FieldKind::Embedded) {
      ApplyNewValues(f.sub(), m);
    } else if (IsScalar(f.kind)) {
      // The test is for monostate, not for zero, so a new-record value of false or 0 still wins
      // over a default of true or 5.
      const Value& v = std::holds_alternative<std::monostate>(f.new_value) ? f.def : f.new_value;
      if (!std::holds_alternative<std::monostate>(v)) SetValue(f, m, v);
    }
  }
}

// Header fields are left out, so a record with nothing but those set counts as zero. Embedded
// structs and one-to-one sections are searched recursively, whereas a list counts by size alone:
// one blank element makes the record non-zero.
bool IsZero(const RecordDesc& d, const void* record) {
  for (const FieldDesc& f : d.fields) {
    if (f.Has(kHeaderFlags)) continue;
    const void* m = f.Member(record);
    if (IsScalar(f.kind)) {
      if (!IsZeroValue(f, m)) return false;
    } else if (f.kind == FieldKind::Embedded || f.kind == FieldKind::HasOne) {
      if (!IsZero(f.sub(), m)) return false;
    } else if (f.list.size(m) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace storage
