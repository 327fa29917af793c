/*
 * Reads a JSON text into one flat vector of nodes plus one string that holds the keys and strings,
 * and answers questions about it through small cursors. JsonDoc::Parse lets nlohmann's event
 * parser drive Builder, which appends a node per value in document order and fills in a
 * container's end when it closes. A JsonValue is a store pointer and a node index, so lookup and
 * iteration walk the vector and jump from sibling to sibling by `end`. Nothing changes the store
 * after Parse, and it lives on the heap, so cursors survive a move of the document.
 */
#include "integrations/json_stream.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace integrations {

namespace json_detail {

// One value in document order. A container's elements follow it directly;
// `end` is the index one past its last descendant, so a reader skips a
// whole value by jumping to its `end`.
struct Node {
  JsonValue::Kind kind = JsonValue::Kind::Missing;
  bool boolean = false;
  // For [1,[2,3]] the nodes are the outer array (0, end 5), 1 (1, end 2), the inner array (2, end
  // 5), 2 (3, end 4) and 3 (4, end 5). Walking the outer array visits 1 and 2, then reaches 5 and
  // stops.
  uint32_t end = 0;
  uint32_t key_off = 0, key_len = 0;  // the member's key in `text`
  uint32_t str_off = 0, str_len = 0;  // a string in `text`; containers: str_len = size
  // `kind` tells which member was written: i for Int, u for Unsigned, d for Float. The other kinds
  // do not use it.
  union {
    int64_t i;
    uint64_t u;
    double d;
  } number{0};
};

// Nodes refer to `text` by offset, not by pointer, because the string may move while it grows.
struct Store {
  std::vector<Node> nodes;
  std::string text;  // keys and strings, unescaped, back to back
};

}  // namespace json_detail

namespace {

using json_detail::Node;
using json_detail::Store;
using Kind = JsonValue::Kind;
using nlohmann::json;

// Builds the node list from the parser's events.
class Builder final : public nlohmann::json_sax<json> {
 public:
  explicit Builder(Store& store) : store_(store) {}

  bool null() override {
    Add(Kind::Null);
    return true;
  }
  bool boolean(bool v) override {
    Node& n = Add(Kind::Bool);
    n.boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) override {
    Add(Kind::Int).number.i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    Add(Kind::Unsigned).number.u = v;
    return true;
  }
  // The literal's own spelling is dropped, so Text() prints the double, not the digits as they
  // were sent.
  bool number_float(number_float_t v, const string_t&) override {
    Add(Kind::Float).number.d = v;
    return true;
  }
  bool string(string_t& v) override {
    const uint32_t off = Append(v);
    Node& n = Add(Kind::String);
    n.str_off = off;
    n.str_len = static_cast<uint32_t>(v.size());
    return true;
  }
  // JSON text has no binary values; the interface demands the method all the same.
  bool binary(binary_t&) override {
    Add(Kind::Null);
    return true;
  }
  // The key arrives before its value, so it is parked here until the next Add takes it.
  bool key(string_t& k) override {
    key_off_ = Append(k);
    key_len_ = static_cast<uint32_t>(k.size());
    return true;
  }
  bool start_object(std::size_t) override { return Open(Kind::Object); }
  bool start_array(std::size_t) override { return Open(Kind::Array); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  // Returning false stops the parser; Parse puts the kept message into its error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  uint32_t Append(std::string_view s) {
    const auto off = static_cast<uint32_t>(store_.text.size());
    store_.text.append(s);
    return off;
  }
  // Counts the new value in the innermost open container and gives it the parked key, which is
  // then cleared so that array elements do not inherit it. `end` starts as the next index, which
  // is final for a scalar. The returned reference holds until the next Add, which may reallocate
  // the vector.
  Node& Add(Kind kind) {
    if (!open_.empty()) ++store_.nodes[open_.back()].str_len;
    Node& n = store_.nodes.emplace_back();
    n.kind = kind;
    n.end = static_cast<uint32_t>(store_.nodes.size());
    n.key_off = key_off_;
    n.key_len = key_len_;
    key_off_ = key_len_ = 0;
    return n;
  }
  bool Open(Kind kind) {
    // Add must run before the push, or the container would be counted as its own element.
    Add(kind);
    open_.push_back(static_cast<uint32_t>(store_.nodes.size() - 1));
    return true;
  }
  bool Close() {
    // All descendants have been appended by now, so the current size is one past the last of them.
    // An empty container gets its own index plus 1.
    store_.nodes[open_.back()].end = static_cast<uint32_t>(store_.nodes.size());
    open_.pop_back();
    return true;
  }

  Store& store_;
  // Kept as indices because growth of the node vector would invalidate pointers.
  std::vector<uint32_t> open_;  // the containers being read, outermost first
  uint32_t key_off_ = 0, key_len_ = 0;
  std::string error_;
};

}  // namespace

// ---- JsonValue -----------------------------------------------------------

JsonValue::Kind JsonValue::GetKind() const {
  return store_ == nullptr ? Kind::Missing : store_->nodes[index_].kind;
}

JsonValue JsonValue::operator[](std::string_view key) const {
  JsonValue found;
  if (!IsObject()) return found;
  // The loop runs on after a match so that the last duplicate wins: {"a":1,"a":2} gives 2 for "a".
  // The cost grows with the number of direct members; nested ones are jumped over.
  for (auto it = begin(); it != end(); ++it) {
    if ((*it).Key() == key) found = *it;
  }
  return found;
}

std::string JsonValue::Text() const {
  if (store_ == nullptr) return {};
  const Node& n = store_->nodes[index_];
  switch (n.kind) {
    case Kind::String:
      return std::string(Str());
    case Kind::Int:
      return fmt::format("{}", n.number.i);
    case Kind::Unsigned:
      return fmt::format("{}", n.number.u);
    case Kind::Float:
      return fmt::format("{}", n.number.d);
    case Kind::Bool:
      return n.boolean ? "true" : "false";
    default:
      return {};
  }
}

std::string_view JsonValue::Str() const {
  if (!IsString()) return {};
  const Node& n = store_->nodes[index_];
  return std::string_view(store_->text).substr(n.str_off, n.str_len);
}

int64_t JsonValue::Int() const {
  if (store_ == nullptr) return 0;
  const Node& n = store_->nodes[index_];
  switch (n.kind) {
    case Kind::Int:
      return n.number.i;
    // The parser reports integers without a minus sign as unsigned, so this is the usual path for
    // counts and ids.
    case Kind::Unsigned:
      return static_cast<int64_t>(n.number.u);
    case Kind::Float:
      // A cast from outside the int64_t range would be undefined, so such numbers read as 0, for
      // example 1e19. The maximum rounds up to 2^63 as a double, hence the strict comparison. 2.9
      // gives 2.
      if (!(n.number.d > static_cast<double>(std::numeric_limits<int64_t>::min()) &&
            n.number.d < static_cast<double>(std::numeric_limits<int64_t>::max())))
        return 0;
      return static_cast<int64_t>(n.number.d);
    case Kind::String: {
      const std::string_view s = Str();
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole string must be a number in range: "12" gives 12 and "-5" gives -5, while "12a",
      // " 5" and "" give 0.
      return ec == std::errc() && ptr == s.data() + s.size() && !s.empty() ? v : 0;
    }
    default:
      return 0;
  }
}

std::vector<std::string> JsonValue::Texts() const {
  std::vector<std::string> out;
  if (!IsArray()) return out;
  out.reserve(Size());
  for (JsonValue v : *this) out.push_back(v.Text());
  return out;
}

std::size_t JsonValue::Size() const {
  return IsArray() || IsObject() ? store_->nodes[index_].str_len : 0;
}

std::string_view JsonValue::Key() const {
  if (store_ == nullptr) return {};
  const Node& n = store_->nodes[index_];
  return std::string_view(store_->text).substr(n.key_off, n.key_len);
}

JsonValue::Iterator& JsonValue::Iterator::operator++() {
  index_ = store_->nodes[index_].end;
  return *this;
}

JsonValue::Iterator JsonValue::begin() const {
  // A scalar starts at its own end, so a range loop over it does nothing.
  if (!IsArray() && !IsObject()) return end();
  return {store_, index_ + 1};
}

JsonValue::Iterator JsonValue::end() const {
  if (store_ == nullptr) return {nullptr, 0};
  if (!IsArray() && !IsObject()) return {store_, index_};
  return {store_, store_->nodes[index_].end};
}

// ---- JsonDoc -------------------------------------------------------------

JsonDoc::JsonDoc() = default;
// The destructor and the moves are defined here because unique_ptr needs the complete Store, which
// the header just declares.
JsonDoc::~JsonDoc() = default;
JsonDoc::JsonDoc(JsonDoc&&) noexcept = default;
JsonDoc& JsonDoc::operator=(JsonDoc&&) noexcept = default;

tu::Result<JsonDoc> JsonDoc::Parse(std::string_view text) {
  // Node indices and text offsets are 32 bits wide, and neither can exceed the length of the
  // input.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return tu::Fail("document too large");
  JsonDoc doc;
  doc.store_ = std::make_unique<Store>();
  // Roughly one value per 24 bytes of text, and less text than was read.
  doc.store_->nodes.reserve(text.size() / 24 + 1);
  doc.store_->text.reserve(text.size() / 2 + 1);
  Builder builder(*doc.store_);
  if (!json::sax_parse(text, &builder) || doc.store_->nodes.empty()) {
    return tu::Failf("not a JSON document: {}",
                     builder.Error().empty() ? std::string("no value") : builder.Error());
  }
  return doc;
}

JsonValue JsonDoc::Root() const {
  if (store_ == nullptr || store_->nodes.empty()) return {};
  return {store_.get(), 0};
}

}  // namespace integrations
