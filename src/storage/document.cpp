/*
 * Turns records into YAML or JSON text and back, driven by field descriptors instead of code for
 * each record type. Writing walks the fields in descriptor order and recurses into sections and
 * lists, so that order is also the order of the keys. Reading walks the keys of the parsed
 * document, looks each up among the fields and overwrites just the members it finds; the rest of
 * the record keeps its values. An optional Presence tree grows alongside and tells the caller
 * which fields the text set. The public functions at the end turn parser exceptions and reader
 * errors into InvalidInput.
 */
#include "storage/document.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

namespace storage {

namespace {

using ojson = nlohmann::ordered_json;
// The length is fixed, so the masked output does not reveal how long a secret is.
constexpr std::string_view kMask = "********";

// An empty key marks a field that exists in the database row but not in documents. The readers
// make the same test, so such a field can be neither written nor set through a document.
bool InDocuments(const FieldDesc& f) {
  return !f.key.empty();
}

// ---- YAML writing ---------------------------------------------------------------

bool LooksLikeNumber(std::string_view s) {
  // Decides whether a plain scalar could be taken for a number by some YAML reader, including
  // older ones, so it accepts more than ParseYamlInt does. A false positive costs just a pair of
  // quotes.
  if (s.empty()) return false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  std::string_view b = s.substr(i);
  if (b == ".inf" || b == ".Inf" || b == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (b.size() > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'o' || b[1] == 'b')) return true;
  bool digits = false, dot = false, exp = false;
  for (size_t k = 0; k < b.size(); ++k) {
    char c = b[k];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
      // An underscore may separate digits but is none itself: "1_000" counts as a number, "_" does
      // not.
      digits = digits || c != '_';
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      // Steps over the sign of the exponent, so "1e+5" passes; a plus or minus anywhere else in
      // the body ends in the final else and makes the text no number.
      if (k + 1 < b.size() && (b[k + 1] == '+' || b[k + 1] == '-')) ++k;
    } else if (c == ':' && digits) {
      // Base-60 numbers of YAML 1.1 ("1:20").
    } else {
      return false;
    }
  }
  return digits;
}

bool LooksLikeDate(std::string_view s) {
  // The length test comes first because the others index up to position 7. It is a rough shape
  // test: "2024-01-05" matches, and so does any longer text that begins that way.
  return s.size() >= 10 && std::isdigit(static_cast<unsigned char>(s[0])) &&
         std::isdigit(static_cast<unsigned char>(s[3])) && s[4] == '-' && s[7] == '-';
}

// YAML 1.1 readers take words like "no" or "y" for booleans, so a text field holding one would
// change its type if written plain.
bool IsReservedWord(std::string_view s) {
  static constexpr std::string_view words[] = {
      "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES", "no",
      "No",   "NO",   "on",   "On",    "ON",    "off",   "Off", "OFF", "y",   "Y",
      "n",    "N",    "null", "Null",  "NULL",  "~",     "<<",  "=",
  };
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// Errs on the side of quoting. The empty case must stay first, since front() and back() below need
// at least one character.
bool NeedsQuotes(std::string_view s) {
  if (s.empty() || IsReservedWord(s) || LooksLikeNumber(s) || LooksLikeDate(s)) return true;
  // Characters with a meaning at the start of a YAML value. Some of them are legal there in
  // certain cases, but testing the first character alone keeps the rule simple.
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  // Inside a plain value ": " would start a nested key and " #" a comment that cuts off the rest;
  // "a:b" and "a#b" are harmless and stay plain.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps UTF-8 bytes from 0x80 up out of the control range, so they
  // are copied unchanged, while 0x07 becomes \x07.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

// The pointer carries no type, so f.kind must describe what m really points at; each cast relies
// on that.
std::string ScalarText(const FieldDesc& f, const void* m) {
  switch (f.kind) {
    case FieldKind::Bool:
      return *static_cast<const bool*>(m) ? "true" : "false";
    case FieldKind::Int:
      return std::to_string(*static_cast<const int64_t*>(m));
    case FieldKind::UInt:
      return std::to_string(*static_cast<const uint64_t*>(m));
    case FieldKind::Text:
      return YamlScalar(*static_cast<const std::string*>(m));
    default:
      return "null";  // times never appear in documents
  }
}

// Collects the output in one string while recursing through the record. One instance serves one
// document, as Take moves the text out.
class YamlWriter {
 public:
  // For a list under a top-level key, kStore puts dashes at column 0 and the item's further keys
  // at column 2; the other style puts them at columns 4 and 6.
  explicit YamlWriter(YamlStyle style)
      : step_(style == YamlStyle::kStore ? 2 : 4),
        item_offset_(style == YamlStyle::kStore ? 0 : 4) {}

  // Writes the fields of one mapping. The first line starts with
  // `first_prefix` (used for "- " of list items), the others with `indent`
  // spaces. Returns false when nothing was written.
  bool Mapping(const RecordDesc& d, const void* rec, size_t indent,
               const std::string& first_prefix) {
    bool first = true;
    for (const FieldDesc& f : d.fields) {
      if (!InDocuments(f)) continue;
      const void* m = f.Member(rec);
      // Left-out fields must be skipped before the prefix is used, or a list item whose first
      // field is omitted would lose its "- ".
      if (f.Has(kOmitEmpty) && IsScalar(f.kind) && IsZeroValue(f, m)) continue;
      if (f.Has(kOmitSectionInYamlWhenEmpty) && IsZero(f.sub(), m)) continue;
      std::string lead = first ? first_prefix : std::string(indent, ' ');
      first = false;
      out_ += lead;
      out_ += f.key;
      if (IsScalar(f.kind)) {
        out_ += ": " + ScalarText(f, m) + "\n";
      } else if (f.kind == FieldKind::Embedded || f.kind == FieldKind::HasOne) {
        // Whether a section has any content is known only after trying to write it. If nothing
        // came out, the text is cut back to just behind the key and finished as "{}", because a
        // bare "key:" would read as null.
        size_t mark = out_.size();
        out_ += ":\n";
        if (!Mapping(f.sub(), m, indent + step_, std::string(indent + step_, ' '))) {
          out_.resize(mark);
          out_ += ": {}\n";
        }
      } else {
        List(f, m, indent);
      }
    }
    return !first;
  }

  std::string Take() { return std::move(out_); }

 private:
  void List(const FieldDesc& f, const void* list, size_t indent) {
    size_t n = f.list.size(list);
    if (n == 0) {
      out_ += ": []\n";
      return;
    }
    out_ += ":\n";
    // The value dash + 2 in the loop is the column just behind "- ", where the item's first key
    // starts, so all keys of the item line up.
    size_t dash = indent + item_offset_;
    for (size_t i = 0; i < n; ++i) {
      const void* item = f.list.at(const_cast<void*>(list), i);
      std::string prefix = std::string(dash, ' ') + "- ";
      // An item with nothing to write still gets its line, which keeps the number and order of
      // items when the text is read back.
      if (!Mapping(f.sub(), item, dash + 2, prefix)) out_ += prefix + "{}\n";
    }
  }

  size_t step_;
  size_t item_offset_;
  std::string out_;
};

// ---- JSON writing ------------------------------------------------------------------

// The JSON value of a bool, integer or text field (read through the record
// layer's one value reader); null for any other kind.
ojson JsonScalar(const FieldDesc& f, const void* m) {
  switch (f.kind) {
    case FieldKind::Bool:
    case FieldKind::Int:
    case FieldKind::UInt:
    case FieldKind::Text:
      // The branch is chosen at compile time for each alternative of the variant, so types without
      // a JSON form here compile to null.
      return std::visit(
          [](const auto& v) -> ojson {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, int64_t> ||
                          std::is_same_v<V, uint64_t> || std::is_same_v<V, std::string>)
              return v;
            else
              return nullptr;
          },
          GetValue(f, m));
    default:
      return nullptr;
  }
}

// Uses the ordered JSON type to keep descriptor order, where the default type would sort the keys.
// JsonKey can differ from the YAML key, as with stix_taxii and stix_taxii_threat_intel.
ojson JsonMapping(const RecordDesc& d, const void* rec, bool mask) {
  ojson obj = ojson::object();
  for (const FieldDesc& f : d.fields) {
    if (!InDocuments(f)) continue;
    const void* m = f.Member(rec);
    const std::string& key = f.JsonKey();
    if (IsScalar(f.kind)) {
      if (f.Has(kOmitEmpty) && IsZeroValue(f, m)) continue;
      // An empty secret is written as it is, so a reader of the masked output can still tell
      // whether one is set.
      if (mask && f.Has(kSecret) && !IsZeroValue(f, m))
        obj[key] = kMask;
      else
        obj[key] = JsonScalar(f, m);
    } else if (f.kind == FieldKind::Embedded || f.kind == FieldKind::HasOne) {
      // Sections are written even when empty; kOmitSectionInYamlWhenEmpty has no effect on JSON.
      obj[key] = JsonMapping(f.sub(), m, mask);
    } else {
      ojson arr = ojson::array();
      for (size_t i = 0, n = f.list.size(m); i < n; ++i)
        arr.push_back(JsonMapping(f.sub(), f.list.at(const_cast<void*>(m), i), mask));
      obj[key] = std::move(arr);
    }
  }
  return obj;
}

// ---- YAML reading -------------------------------------------------------------------

std::string Where(const YAML::Node& n, std::string_view key) {
  // The parser counts lines from zero and gives a negative line when the position is unknown; then
  // the message names the key alone.
  YAML::Mark mark = n.Mark();
  if (mark.line >= 0) return fmt::format("line {}: key \"{}\"", mark.line + 1, key);
  return fmt::format("key \"{}\"", key);
}

tu::Status ReadYamlMapping(const YAML::Node& node, const RecordDesc& d, void* rec,
                           Presence* present);

// A YAML 1.2 integer: optional sign, then decimal digits or a 0x, 0o or 0b
// prefix with hexadecimal, octal or binary digits.
bool ParseYamlInt(const std::string& text, int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A leading zero alone does not mean octal: "010" is ten and "0o10" is eight.
  uint64_t base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // The magnitude may reach 2^63 for the most negative number.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = std::isdigit(static_cast<unsigned char>(c)) ? uint64_t(c - '0')
                     : (c >= 'a' && c <= 'f')                    ? uint64_t(c - 'a' + 10)
                     : (c >= 'A' && c <= 'F')                    ? uint64_t(c - 'A' + 10)
                                                                 : 99;
    // Tests for overflow before multiplying. With limit 9223372036854775807 and value
    // 922337203685477580, a next digit 7 still fits, since (limit - 7) / 10 equals value, but 8 is
    // refused. For a negative number the limit is one higher and 8 fits.
    if (digit >= base || value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  // Negating while still unsigned avoids signed overflow for a magnitude of 2^63, which has no
  // positive int64_t.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

tu::Status ReadYamlScalar(const YAML::Node& v, const FieldDesc& f, void* m) {
  if (!v.IsScalar()) return tu::Failf("{}: expected a single value", Where(v, f.key));
  try {
    switch (f.kind) {
      case FieldKind::Bool:
        *static_cast<bool*>(m) = v.as<bool>();
        break;
      case FieldKind::Int:
      case FieldKind::UInt: {
        int64_t n = 0;
        // Thrown on purpose so that bad integers end in the same catch, and get the same message,
        // as failed conversions by the library.
        if (!ParseYamlInt(v.Scalar(), n) || (f.kind == FieldKind::UInt && n < 0))
          throw YAML::BadConversion(v.Mark());
        if (n < 0 && f.Has(kNonNegative))
          return tu::Failf("{}: {} is negative, expected 0 or more", Where(v, f.key), n);
        SetValue(f, m, n);
        break;
      }
      case FieldKind::Text:
        *static_cast<std::string*>(m) = v.as<std::string>();
        break;
      default:
        break;
    }
  } catch (const YAML::Exception&) {
    const char* what = f.kind == FieldKind::Bool ? "true or false" : "a whole number";
    return tu::Failf("{}: cannot read \"{}\" as {}", Where(v, f.key), v.Scalar(), what);
  }
  return tu::Ok();
}

tu::Status ReadYamlField(const YAML::Node& v, const FieldDesc& f, void* rec, Presence* present) {
  void* m = f.member(rec);
  if (IsScalar(f.kind)) {
    // A key with no value leaves the member alone and is not recorded as present, so it acts as if
    // the key were missing.
    if (v.IsNull()) return tu::Ok();
    TU_TRY(ReadYamlScalar(v, f, m));
    // Recorded under the field's name rather than its key, so YAML and JSON input give the same
    // Presence although their keys may differ.
    if (present) present->AddKey(f.name);
    return tu::Ok();
  }
  if (f.kind == FieldKind::Embedded || f.kind == FieldKind::HasOne) {
    if (v.IsNull()) return tu::Ok();
    if (!v.IsMap()) return tu::Failf("{}: expected a section of keys", Where(v, f.key));
    // The section counts as present as soon as its key holds a mapping, even an empty one.
    Presence* sub = present ? &present->AddSection(f.name) : nullptr;
    return ReadYamlMapping(v, f.sub(), m, sub);
  }
  // A list: present even when empty or null.
  std::vector<Presence>* items = present ? &present->AddList(f.name) : nullptr;
  // The document's list replaces the old one. Clearing comes before the type check, so the list is
  // already empty when an error is returned for a value that is not a list.
  f.list.clear(m);
  if (v.IsNull()) return tu::Ok();
  if (!v.IsSequence()) return tu::Failf("{}: expected a list", Where(v, f.key));
  for (const YAML::Node& item : v) {
    void* it = f.list.append(m);
    Presence* p = nullptr;
    // Added before the null check so that entry i of the presence list belongs to item i. Both
    // pointers are used within this pass alone, as the next append may move the elements.
    if (items) p = &items->emplace_back();
    if (item.IsNull()) continue;
    if (!item.IsMap()) return tu::Failf("{}: expected list items with keys", Where(item, f.key));
    TU_TRY(ReadYamlMapping(item, f.sub(), it, p));
  }
  return tu::Ok();
}

tu::Status ReadYamlMapping(const YAML::Node& node, const RecordDesc& d, void* rec,
                           Presence* present) {
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    for (const FieldDesc& f : d.fields) {
      // A key that matches no field falls through the loop and is ignored without an error.
      if (f.key.empty() || f.key != key) continue;
      TU_TRY(ReadYamlField(kv.second, f, rec, present));
      break;
    }
  }
  return tu::Ok();
}

// ---- JSON reading -------------------------------------------------------------------

tu::Status ReadJsonMapping(const nlohmann::json& obj, const RecordDesc& d, void* rec,
                           Presence* present, const std::string& path);

tu::Status ReadJsonField(const nlohmann::json& v, const FieldDesc& f, void* rec, Presence* present,
                         const std::string& path) {
  void* m = f.member(rec);
  if (IsScalar(f.kind)) {
    if (v.is_null()) return tu::Ok();
    bool ok = true;
    switch (f.kind) {
      case FieldKind::Bool:
        ok = v.is_boolean();
        if (ok) *static_cast<bool*>(m) = v.get<bool>();
        break;
      case FieldKind::Int:
        // The library counts unsigned numbers as integers too, so values above INT64_MAX have to
        // be ruled out separately. A number written as 3.0 is a float and is refused.
        ok = v.is_number_integer() &&
             (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX));
        if (ok && f.Has(kNonNegative) && v.get<int64_t>() < 0)
          return tu::Failf("{} is negative for key \"{}\", expected 0 or more", v.get<int64_t>(),
                           path);
        if (ok) *static_cast<int64_t*>(m) = v.get<int64_t>();
        break;
      case FieldKind::UInt:
        // The parser stores integers without a minus sign as unsigned, so 5 passes and -5 does
        // not.
        ok = v.is_number_unsigned();
        if (ok) *static_cast<uint64_t*>(m) = v.get<uint64_t>();
        break;
      case FieldKind::Text:
        ok = v.is_string();
        if (ok) *static_cast<std::string*>(m) = v.get<std::string>();
        break;
      default:
        break;
    }
    if (!ok) {
      const char* want = f.kind == FieldKind::Bool   ? "true or false"
                         : f.kind == FieldKind::Text ? "a string"
                                                     : "a whole number";
      return tu::Failf("cannot read {} as {} for key \"{}\"", v.type_name(), want, path);
    }
    if (present) present->AddKey(f.name);
    return tu::Ok();
  }
  if (f.kind == FieldKind::Embedded || f.kind == FieldKind::HasOne) {
    if (v.is_null()) return tu::Ok();
    if (!v.is_object())
      return tu::Failf("cannot read {} as a section of keys for key \"{}\"", v.type_name(), path);
    Presence* sub = present ? &present->AddSection(f.name) : nullptr;
    return ReadJsonMapping(v, f.sub(), m, sub, path);
  }
  std::vector<Presence>* items = present ? &present->AddList(f.name) : nullptr;
  f.list.clear(m);
  if (v.is_null()) return tu::Ok();
  if (!v.is_array())
    return tu::Failf("cannot read {} as a list for key \"{}\"", v.type_name(), path);
  for (const auto& item : v) {
    void* it = f.list.append(m);
    Presence* p = nullptr;
    if (items) p = &items->emplace_back();
    if (item.is_null()) continue;
    if (!item.is_object())
      return tu::Failf("cannot read {} as a list item for key \"{}\"", item.type_name(), path);
    // Items are read with the path of their list and no index, so an error inside a source names
    // the key as "sources.url".
    TU_TRY(ReadJsonMapping(item, f.sub(), it, p, path));
  }
  return tu::Ok();
}

tu::Status ReadJsonMapping(const nlohmann::json& obj, const RecordDesc& d, void* rec,
                           Presence* present, const std::string& path) {
  for (const auto& [key, value] : obj.items()) {
    for (const FieldDesc& f : d.fields) {
      if (f.key.empty() || f.JsonKey() != key) continue;
      // Builds the dotted path for error messages, since parsed JSON values carry no line numbers:
      // port inside webserver becomes "webserver.port".
      TU_TRY(ReadJsonField(value, f, rec, present, path.empty() ? key : path + "." + key));
      break;
    }
  }
  return tu::Ok();
}

}  // namespace

std::string YamlScalar(std::string_view text) {
  return NeedsQuotes(text) ? Quote(text) : std::string(text);
}

std::string ToYaml(const RecordDesc& d, const void* record, YamlStyle style) {
  YamlWriter w(style);
  // A record with nothing to write must still give a valid mapping; empty text would read back as
  // null.
  if (!w.Mapping(d, record, 0, "")) return "{}\n";
  return w.Take();
}

std::string ToJson(const RecordDesc& d, const void* record, int indent, bool mask_secrets) {
  // Invalid UTF-8 in a text field becomes the replacement character; with the default handler dump
  // would throw.
  return JsonMapping(d, record, mask_secrets)
      .dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Overlays the text on what the record already holds. Empty text succeeds and changes nothing.
// After an error the record may be partly changed, because fields are set as they are met.
tu::Status FromYaml(std::string_view text, const RecordDesc& d, void* record, Presence* present) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return tu::Fail(e.what(), tu::ErrorKind::InvalidInput);
  }
  if (root.IsNull()) return tu::Ok();
  if (!root.IsMap())
    return tu::Fail("the document is not a mapping of keys", tu::ErrorKind::InvalidInput);
  // Conversions and walking the nodes can throw as well, so reading needs its own try besides the
  // one around parsing.
  try {
    if (auto st = ReadYamlMapping(root, d, record, present); !st)
      return tu::Fail(st.error().What(), tu::ErrorKind::InvalidInput);
  } catch (const YAML::Exception& e) {
    return tu::Fail(e.what(), tu::ErrorKind::InvalidInput);
  }
  return tu::Ok();
}

tu::Status FromJson(std::string_view text, const RecordDesc& d, void* record, Presence* present) {
  // The JSON parser rejects empty input, so blank text is accepted here first, which matches how
  // FromYaml treats an empty document.
  bool blank = true;
  for (char c : text) blank = blank && std::isspace(static_cast<unsigned char>(c));
  if (blank) return tu::Ok();
  nlohmann::json root;
  try {
    // Stream extraction reads one value and leaves the rest of the text.
    std::istringstream in{std::string(text)};
    in >> root;
  } catch (const nlohmann::json::exception& e) {
    return tu::Fail(e.what(), tu::ErrorKind::InvalidInput);
  }
  if (root.is_null()) return tu::Ok();
  if (!root.is_object())
    return tu::Failf(tu::ErrorKind::InvalidInput, "cannot read {} as a document of keys",
                     root.type_name());
  if (auto st = ReadJsonMapping(root, d, record, present, ""); !st)
    return tu::Fail(st.error().What(), tu::ErrorKind::InvalidInput);
  return tu::Ok();
}

// Just these two spellings select JSON; anything else, "Json" included, makes FromDocument read
// the text as YAML.
bool IsJsonFormat(std::string_view format) {
  return format == "JSON" || format == "json";
}

tu::Status FromDocument(std::string_view format, std::string_view text, const RecordDesc& d,
                        void* record, Presence* present) {
  return IsJsonFormat(format) ? FromJson(text, d, record, present)
                              : FromYaml(text, d, record, present);
}

}  // namespace storage
