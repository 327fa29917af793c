// A JSON answer read once, as a stream, into a flat list of values: the
// decoding of large vendor pages without a tree of maps and strings per
// value.
//
//   auto doc = integrations::JsonDoc::Parse(body);
//   if (!doc) return tu::Wrap("decoding page", doc.error());
//   for (integrations::JsonValue item : doc->Root()["indicators"]) {
//     std::string value = item["value"].Text();
//     for (integrations::JsonValue hash : item["associated_hashes"]) ...
//   }
//
// Reading never fails and never throws: a missing member, a member of a
// value that is not an object or an element of a value that is not an
// array reads as a missing value, which is null for every question, empty
// as text, 0 as a number and has no elements. Of a member named twice the
// last is read, as a document tree keeps it.
//
// A JsonValue points into its JsonDoc: it stays valid while the document
// lives (also when the document is moved) and must not outlive it.
//
// Thread use: a document and its values are read-only after Parse and may
// be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"

namespace integrations {

namespace json_detail {
struct Store;
}

class JsonValue {
 public:
  enum class Kind : uint8_t { Missing, Null, Bool, Int, Unsigned, Float, String, Array, Object };

  JsonValue() = default;  // a missing value

  Kind GetKind() const;
  bool Exists() const { return GetKind() != Kind::Missing; }
  bool IsNull() const { return GetKind() == Kind::Missing || GetKind() == Kind::Null; }
  bool IsObject() const { return GetKind() == Kind::Object; }
  bool IsArray() const { return GetKind() == Kind::Array; }
  bool IsString() const { return GetKind() == Kind::String; }

  // The (last) member named `key` of an object; missing otherwise.
  JsonValue operator[](std::string_view key) const;

  // The value as text: a string as it is (unescaped), an integer in decimal,
  // a fraction in its shortest decimal form, a boolean as "true"/"false",
  // anything else (null, missing, arrays, objects) as "".
  std::string Text() const;
  // A string's text without copying; "" for every other kind.
  std::string_view Str() const;
  // An integer as it is, a fraction truncated, a string of decimal digits
  // parsed; anything else 0.
  int64_t Int() const;
  // The Text of each element of an array; empty for every other kind.
  std::vector<std::string> Texts() const;

  // Elements of an array or members of an object; 0 for every other kind.
  std::size_t Size() const;
  bool Empty() const { return Size() == 0; }
  // The key of this value when it is an object's member; "" otherwise.
  std::string_view Key() const;

  // Iterates the elements of an array or the members of an object (their
  // names through Key()); nothing for every other kind.
  class Iterator {
   public:
    JsonValue operator*() const { return {store_, index_}; }
    Iterator& operator++();
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    friend class JsonValue;
    Iterator(const json_detail::Store* store, uint32_t index) : store_(store), index_(index) {}
    const json_detail::Store* store_;
    uint32_t index_;
  };
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class JsonDoc;
  JsonValue(const json_detail::Store* store, uint32_t index) : store_(store), index_(index) {}

  const json_detail::Store* store_ = nullptr;
  uint32_t index_ = 0;
};

class JsonDoc {
 public:
  // Reads one JSON text (nothing but white space may follow it). Errors:
  // "not a JSON document: <where and why>", "document too large" (beyond 4
  // GiB of text).
  static tu::Result<JsonDoc> Parse(std::string_view text);

  JsonDoc();
  ~JsonDoc();
  JsonDoc(JsonDoc&&) noexcept;
  JsonDoc& operator=(JsonDoc&&) noexcept;

  // The document's top value (missing for a default-constructed document).
  JsonValue Root() const;

 private:
  std::unique_ptr<json_detail::Store> store_;
};

}  // namespace integrations
