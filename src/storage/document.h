// Configuration documents: records read from and written as YAML or JSON,
// driven by the record descriptors (storage/record.h).
//
// Writing: keys appear in the field order of the records and every key is
// written with its current value, except keys marked omit-empty (left out when
// zero) and sections marked "left out of YAML when empty". Fields without a
// document key (row headers, run-time state) never appear. YAML comes in two
// layouts: kStore (two-space indentation, list items "- " at the indentation
// of their key; used for the documents the configuration store writes) and
// kDisplay (four-space indentation, list items indented under their key; used
// by the display and settings commands). JSON uses the JSON keys where they
// differ (stix_taxii_threat_intel).
//
// Reading: keys that no field knows are ignored; a value of the wrong type
// fails with its key and line, and so does a negative value of a field
// flagged non-negative (storage/record.h). Reading fills only what the document holds and
// records in `present` which keys it held (a null value counts as absent for
// scalars and sections, and as present for lists). Lists named in the
// document replace the list of the record.
//
// All functions are thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "helpers/error.h"
#include "storage/record.h"

namespace storage {

enum class YamlStyle {
  kStore,    // two-space indentation, list items at the indentation of their key
  kDisplay,  // four-space indentation, list items indented under their key
};

std::string ToYaml(const RecordDesc& d, const void* record, YamlStyle style);
// `indent` < 0: compact. With mask_secrets every non-empty secret field
// (passwords, keys, tokens, secrets) is written as "********": use it for
// everything that goes to a log line.
std::string ToJson(const RecordDesc& d, const void* record, int indent, bool mask_secrets);

tu::Status FromYaml(std::string_view text, const RecordDesc& d, void* record,
                    Presence* present = nullptr);
// Decodes the first JSON value of the text; later text is not read, and an
// empty text leaves the record unchanged without error.
tu::Status FromJson(std::string_view text, const RecordDesc& d, void* record,
                    Presence* present = nullptr);

// "JSON" or "json" selects JSON, anything else YAML.
bool IsJsonFormat(std::string_view format);
tu::Status FromDocument(std::string_view format, std::string_view text, const RecordDesc& d,
                        void* record, Presence* present = nullptr);

template <class T>
std::string ToYaml(const T& record, YamlStyle style = YamlStyle::kStore) {
  return ToYaml(T::Desc(), &record, style);
}
template <class T>
std::string ToJson(const T& record, int indent = 2) {
  return ToJson(T::Desc(), &record, indent, false);
}
// The JSON rendering for log lines, with secrets masked.
template <class T>
std::string MaskedJson(const T& record, int indent = 2) {
  return ToJson(T::Desc(), &record, indent, true);
}
template <class T>
tu::Status FromYaml(std::string_view text, T& record, Presence* present = nullptr) {
  return FromYaml(text, T::Desc(), &record, present);
}
template <class T>
tu::Status FromJson(std::string_view text, T& record, Presence* present = nullptr) {
  return FromJson(text, T::Desc(), &record, present);
}
template <class T>
tu::Status FromDocument(std::string_view format, std::string_view text, T& record,
                        Presence* present = nullptr) {
  return FromDocument(format, text, T::Desc(), &record, present);
}

// The text as a YAML scalar: plain when YAML reads it back as the same text,
// otherwise double-quoted with escapes.
std::string YamlScalar(std::string_view text);

}  // namespace storage
