// The record layer: every stored or documented record is a plain struct with
// one descriptor list beside it. The descriptor names each field once: its
// field name, document key (YAML, and JSON where it differs), column (derived
// from the field name by the storage naming rule unless given), type, declared
// default and flags. Generic code in storage/document.h (YAML and JSON) and in
// storage/sqliteStorage/orm.h (tables, rows, associations) works from these
// descriptors alone; no record has SQL or document code of its own.
//
// A record type T provides `static const storage::RecordDesc& Desc();`, built
// once on first use from the builders below in the .cpp named after the
// record's header (vendor_records.h -> vendor_records.cpp), e.g.
//
//   const RecordDesc& Source::Desc() {
//     using T = Source;
//     static const RecordDesc d = StoredRecord("Source", {
//         TU_FIELD(ID).AutoIncrement(),
//         TU_FIELD(Name, "name"),
//         TU_FIELD(SourceType, "source_type").Default("suricata"),
//         ...}, "sources");
//     return d;
//   }
//
// Thread use: descriptors are immutable after their first use and may be read
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace storage {

// Timestamps of rows and integration runs. The zero time (the clock's epoch)
// stands for "never" and is stored as NULL.
using Time = std::chrono::system_clock::time_point;
inline bool IsZeroTime(Time t) {
  return t.time_since_epoch().count() == 0;
}

// One scalar value on its way between a record, a document and a row.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, std::string, Time>;

enum class FieldKind : uint8_t {
  Bool,
  Int,       // int64_t
  UInt,      // uint64_t
  Text,      // std::string
  Time,      // storage::Time
  NullTime,  // std::optional<storage::Time>
  Embedded,  // a sub-record whose fields are columns of this table, under a prefix
  HasOne,    // a sub-record in its own table, linked by a column of the child
  HasMany,   // a list of records in their own table, linked by a column of each item
  Many2Many  // a list of shared records, linked through a join table
};

inline bool IsScalar(FieldKind k) {
  return k <= FieldKind::NullTime;
}

enum FieldFlag : uint32_t {
  kPrimaryKey = 1u << 0,
  kAutoIncrement = 1u << 1,
  kCreatedAt = 1u << 2,  // set to now on insert
  kUpdatedAt = 1u << 3,  // set to now on insert and update
  kDeletedAt = 1u << 4,  // soft-delete marker: rows with it set are invisible
  kLink = 1u << 5,       // the column that links this row to its owner
  kSecret = 1u << 6,     // password, key, token or secret: masked in log renderings
  kOmitEmpty = 1u << 7,  // left out of written documents when zero
  kOmitSectionInYamlWhenEmpty = 1u << 8,  // section left out of YAML when all zero
  kUnique = 1u << 9,                      // single-column unique index
  kIndexed = 1u << 10,                    // single-column plain index
  kNotNull = 1u << 11,
  // An age, count, limit, time-out or interval: a document or setting that
  // gives it a negative value is refused, naming the key.
  kNonNegative = 1u << 12,
};
// Header fields: row identity, times and owner link. They never count for
// "all fields zero" and are never overwritten by a full update.
inline constexpr uint32_t kHeaderFlags = kPrimaryKey | kCreatedAt | kUpdatedAt | kDeletedAt | kLink;

struct RecordDesc;
using DescFn = const RecordDesc& (*)();

// Type-erased access to a std::vector<Item> member.
struct ListOps {
  size_t (*size)(const void* list) = nullptr;
  void* (*at)(void* list, size_t i) = nullptr;
  void* (*append)(void* list) = nullptr;  // default-constructed item at the end
  void (*clear)(void* list) = nullptr;
};

struct FieldDesc {
  std::string name;      // field name, e.g. "TLSHandshakeSec"
  std::string key;       // document key; empty: not in documents
  std::string json_key;  // JSON key; empty: same as `key`
  // Scalars: the column name (derived from `name` unless given).
  // Embedded: the column prefix. HasOne/HasMany: the child's column that holds
  // this record's primary key. Many2Many: unused.
  std::string column;
  FieldKind kind = FieldKind::Text;
  uint32_t flags = 0;
  Value def;        // declared default (monostate: none)
  Value new_value;  // value of a new record where it differs from `def` (monostate: none)
  void* (*member)(void* record) = nullptr;
  DescFn sub = nullptr;  // record descriptor of Embedded/HasOne/HasMany/Many2Many
  ListOps list;
  std::string join_table, join_owner, join_item;  // Many2Many only
  bool column_given = false;

  const std::string& JsonKey() const { return json_key.empty() ? key : json_key; }
  bool Has(uint32_t f) const { return (flags & f) != 0; }
  const void* Member(const void* record) const { return member(const_cast<void*>(record)); }

  // Chained modifiers for the builders below.
  FieldDesc Column(std::string c) && {
    column = std::move(c);
    column_given = true;
    return std::move(*this);
  }
  FieldDesc Json(std::string k) && {
    json_key = std::move(k);
    return std::move(*this);
  }
  // The declared default: what the insertion rule fills in (storage/record.h
  // ApplyDefaults) and what a new record starts with.
  template <class V>
  FieldDesc Default(V v) && {
    def = ToValue(std::move(v));
    return std::move(*this);
  }
  // What a newly created record (NewPolicy, NewGlobalConfig) starts with where
  // that differs from the declared default.
  template <class V>
  FieldDesc New(V v) && {
    new_value = ToValue(std::move(v));
    return std::move(*this);
  }
  FieldDesc Flags(uint32_t f) && {
    flags |= f;
    return std::move(*this);
  }
  FieldDesc PrimaryKey() && { return std::move(*this).Flags(kPrimaryKey); }
  FieldDesc AutoIncrement() && { return std::move(*this).Flags(kPrimaryKey | kAutoIncrement); }
  FieldDesc Secret() && { return std::move(*this).Flags(kSecret); }
  FieldDesc OmitEmpty() && { return std::move(*this).Flags(kOmitEmpty); }
  FieldDesc Unique() && { return std::move(*this).Flags(kUnique); }
  FieldDesc Indexed() && { return std::move(*this).Flags(kIndexed); }
  FieldDesc NotNull() && { return std::move(*this).Flags(kNotNull); }
  FieldDesc Link() && { return std::move(*this).Flags(kLink); }
  FieldDesc NonNegative() && { return std::move(*this).Flags(kNonNegative); }

 private:
  static Value ToValue(bool v) { return v; }
  static Value ToValue(int v) { return int64_t{v}; }
  static Value ToValue(int64_t v) { return v; }
  static Value ToValue(const char* v) { return std::string(v); }
  static Value ToValue(std::string v) { return v; }
};

// One flattened column of a table: embedded fields contribute their columns
// under their prefix.
struct ColumnDesc {
  std::string name;
  const FieldDesc* field = nullptr;             // the scalar field itself
  std::vector<const FieldDesc*> embedded_path;  // embedded fields leading to it
  void* Member(void* record) const;
  const void* Member(const void* record) const { return Member(const_cast<void*>(record)); }
};

struct IndexDesc {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct RecordDesc {
  RecordDesc() = default;
  RecordDesc(RecordDesc&&) = default;
  RecordDesc& operator=(RecordDesc&&) = default;
  RecordDesc(const RecordDesc&) = delete;  // columns point into fields
  RecordDesc& operator=(const RecordDesc&) = delete;

  std::string name;   // record name, e.g. "GlobalConfig"
  std::string table;  // empty: not stored in a table of its own
  std::vector<FieldDesc> fields;
  std::vector<IndexDesc> indexes;       // every index, single-column ones included
  std::vector<ColumnDesc> columns;      // scalar columns in table order
  const ColumnDesc* primary = nullptr;  // single-column primary key, if any
  bool soft_delete = false;             // has a kDeletedAt column

  const FieldDesc* Field(std::string_view field_name) const;
  const ColumnDesc* Column(std::string_view column_name) const;
};

// Builds the descriptor of a record stored in its own table. The table name is
// the record name under the storage naming rule unless `table` is given.
RecordDesc StoredRecord(std::string name, std::vector<FieldDesc> fields, std::string table = "",
                        std::vector<IndexDesc> indexes = {});
// A record that is only embedded in others or lives in memory and documents.
RecordDesc PlainRecord(std::string name, std::vector<FieldDesc> fields);

// ---- Field builders -------------------------------------------------------

namespace detail {
template <class>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Type = V;
};
template <class>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <auto M>
void* Access(void* record) {
  using Tr = MemberOf<decltype(M)>;
  return &(static_cast<typename Tr::Class*>(record)->*M);
}

template <class V>
constexpr FieldKind ScalarKind() {
  if constexpr (std::is_same_v<V, bool>)
    return FieldKind::Bool;
  else if constexpr (std::is_same_v<V, int64_t>)
    return FieldKind::Int;
  else if constexpr (std::is_same_v<V, uint64_t>)
    return FieldKind::UInt;
  else if constexpr (std::is_same_v<V, std::string>)
    return FieldKind::Text;
  else if constexpr (std::is_same_v<V, Time>)
    return FieldKind::Time;
  else if constexpr (std::is_same_v<V, std::optional<Time>>)
    return FieldKind::NullTime;
  else
    static_assert(sizeof(V) == 0, "unsupported scalar field type");
}

template <class L>
ListOps MakeListOps() {
  using Item = typename L::value_type;
  return ListOps{
      [](const void* l) { return static_cast<const L*>(l)->size(); },
      [](void* l, size_t i) -> void* { return &(*static_cast<L*>(l))[i]; },
      [](void* l) -> void* { return &static_cast<L*>(l)->emplace_back(Item{}); },
      [](void* l) { static_cast<L*>(l)->clear(); },
  };
}

FieldDesc MakeField(std::string name, std::string key, FieldKind kind, void* (*member)(void*));
}  // namespace detail

// A scalar field; `key` empty: not in documents.
template <auto M>
FieldDesc Col(std::string name, std::string key = "") {
  using V = typename detail::MemberOf<decltype(M)>::Type;
  return detail::MakeField(std::move(name), std::move(key), detail::ScalarKind<V>(),
                           &detail::Access<M>);
}

// A sub-record whose fields become columns of this table under `prefix`.
template <auto M>
FieldDesc Embed(std::string name, std::string key, std::string prefix) {
  using V = typename detail::MemberOf<decltype(M)>::Type;
  FieldDesc f =
      detail::MakeField(std::move(name), std::move(key), FieldKind::Embedded, &detail::Access<M>);
  f.column = std::move(prefix);
  f.sub = &V::Desc;
  return f;
}

// A one-to-one sub-record in its own table; `link` is the child's column that
// holds this record's primary key ("policy_id", or "id" when the child shares
// the owner's ID).
template <auto M>
FieldDesc One(std::string name, std::string key, std::string link) {
  using V = typename detail::MemberOf<decltype(M)>::Type;
  FieldDesc f =
      detail::MakeField(std::move(name), std::move(key), FieldKind::HasOne, &detail::Access<M>);
  f.column = std::move(link);
  f.sub = &V::Desc;
  return f;
}

// A list of records in their own table, each linked by its `link` column.
template <auto M>
FieldDesc Many(std::string name, std::string key, std::string link) {
  using L = typename detail::MemberOf<decltype(M)>::Type;
  static_assert(detail::IsVector<L>::value, "Many needs a std::vector member");
  FieldDesc f =
      detail::MakeField(std::move(name), std::move(key), FieldKind::HasMany, &detail::Access<M>);
  f.column = std::move(link);
  f.sub = &L::value_type::Desc;
  f.list = detail::MakeListOps<L>();
  return f;
}

// A list of shared records linked through `join_table` (owner column, item
// column).
template <auto M>
FieldDesc Join(std::string name, std::string key, std::string join_table, std::string owner,
               std::string item) {
  using L = typename detail::MemberOf<decltype(M)>::Type;
  static_assert(detail::IsVector<L>::value, "Join needs a std::vector member");
  FieldDesc f =
      detail::MakeField(std::move(name), std::move(key), FieldKind::Many2Many, &detail::Access<M>);
  f.sub = &L::value_type::Desc;
  f.list = detail::MakeListOps<L>();
  f.join_table = std::move(join_table);
  f.join_owner = std::move(owner);
  f.join_item = std::move(item);
  return f;
}

// Name a member once. Inside a descriptor, with `T` the record type in scope,
// TU_FIELD(IntervalHours, "interval_hours") is
// Col<&T::IntervalHours>("IntervalHours", "interval_hours"): the field name is
// the member's name and the column follows from it by the storage naming rule
// (`.Column("...")` overrides it). TU_EMBED, TU_ONE, TU_MANY and TU_JOIN do the
// same for Embed, One, Many and Join.
#define TU_FIELD(member, ...) ::storage::Col<&T::member>(#member __VA_OPT__(, ) __VA_ARGS__)
#define TU_EMBED(member, ...) ::storage::Embed<&T::member>(#member, __VA_ARGS__)
#define TU_ONE(member, ...) ::storage::One<&T::member>(#member, __VA_ARGS__)
#define TU_MANY(member, ...) ::storage::Many<&T::member>(#member, __VA_ARGS__)
#define TU_JOIN(member, ...) ::storage::Join<&T::member>(#member, __VA_ARGS__)

// The two headers of stored records. Model header: ID (auto-increment),
// CreatedAt, UpdatedAt, DeletedAt (soft delete). Per-policy sub-record
// header: PolicyID (primary key, not auto-assigned), CreatedAt, UpdatedAt.
template <class T>
std::vector<FieldDesc> ModelHeader() {
  std::vector<FieldDesc> h;
  h.push_back(TU_FIELD(ID).AutoIncrement());
  h.push_back(TU_FIELD(CreatedAt).Flags(kCreatedAt));
  h.push_back(TU_FIELD(UpdatedAt).Flags(kUpdatedAt));
  h.push_back(TU_FIELD(DeletedAt).Flags(kDeletedAt | kIndexed));
  return h;
}
template <class T>
std::vector<FieldDesc> PolicyHeader() {
  std::vector<FieldDesc> h;
  h.push_back(TU_FIELD(PolicyID).PrimaryKey().Link());
  h.push_back(TU_FIELD(CreatedAt).Flags(kCreatedAt));
  h.push_back(TU_FIELD(UpdatedAt).Flags(kUpdatedAt));
  return h;
}
// Joins header and own fields into one list.
std::vector<FieldDesc> Fields(std::vector<FieldDesc> header, std::vector<FieldDesc> own);

// ---- Generic value access -------------------------------------------------

Value GetValue(const FieldDesc& f, const void* member);
// Sets a scalar member from a value of a compatible kind (ints convert).
void SetValue(const FieldDesc& f, void* member, const Value& v);
bool IsZeroValue(const FieldDesc& f, const void* member);
bool IsZeroValue(const Value& v);

// ---- Keys present in a document ------------------------------------------

// Which keys a document held, per field name, for a record and its sections
// and list items. Filled by the document readers; read by the insertion rule
// (defaults fill only absent keys) and by "list present" checks.
class Presence {
 public:
  bool Has(std::string_view field) const { return keys_.contains(field); }
  // The presence of an embedded or one-to-one section; nullptr when the
  // document did not hold it.
  const Presence* Section(std::string_view field) const;
  // The presence of each item of a list; nullptr when the document did not
  // hold the list's key.
  const std::vector<Presence>* List(std::string_view field) const;
  const Presence* Item(std::string_view field, size_t i) const;

  void AddKey(std::string_view field) { keys_.emplace(field); }
  Presence& AddSection(std::string_view field);
  std::vector<Presence>& AddList(std::string_view field);
  bool Empty() const { return keys_.empty(); }

 private:
  std::set<std::string, std::less<>> keys_;
  std::map<std::string, Presence, std::less<>> sections_;
  std::map<std::string, std::vector<Presence>, std::less<>> lists_;
};

// The insertion rule: every scalar field with a declared default that holds
// its zero value takes the default, unless `present` says the document wrote
// that key (an explicit false or 0 is kept). With `present` null every zero
// field takes its default. Embedded sub-records follow; associations do not
// (they are inserted on their own).
void ApplyDefaults(const RecordDesc& d, void* record, const Presence* present);
// A new record: every scalar field takes its new-record value or else its
// declared default, embedded sub-records follow; associations are left as
// they are (their owners decide which sections a new record has).
void ApplyNewValues(const RecordDesc& d, void* record);
// True when every non-header scalar field (embedded ones included) is zero
// and every list is empty.
bool IsZero(const RecordDesc& d, const void* record);

template <class T>
void ApplyDefaults(T& record, const Presence* present = nullptr) {
  ApplyDefaults(T::Desc(), &record, present);
}
template <class T>
void ApplyNewValues(T& record) {
  ApplyNewValues(T::Desc(), &record);
}
template <class T>
bool IsZero(const T& record) {
  return IsZero(T::Desc(), &record);
}

}  // namespace storage
