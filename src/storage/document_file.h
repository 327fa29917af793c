// DocumentFile: one configuration document on disk (a policy's document in
// configs/<policy>/, the global document in global/, a file given to import,
// update or show). It knows the document's format from the file name, reads
// the whole text, and writes through a temporary file in the same folder
// renamed into place, so no reader (the next run, the web server) ever sees
// half a document.
//
// Format: a name ending in ".json" or ".JSON" is JSON; any other name is
// YAML. Written JSON has four-space indentation and ends with a line feed;
// written YAML takes the layout its writer asks for (storage/document.h:
// kStore, two spaces, for the documents the store writes; kDisplay, four
// spaces, for the display and settings commands). Written files are 0664
// under the process mask.
//
// Thread use: no shared state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "storage/document.h"
#include "storage/record.h"

namespace storage {

enum class DocumentFormat { kYaml, kJson };

class DocumentFile {
 public:
  explicit DocumentFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& Path() const { return path_; }
  DocumentFormat Format() const;
  // The format word the store's document readers take ("json", "yaml", ...):
  // the text after the last "." of the file name, or "".
  std::string FormatWord() const;
  // Whether the program writes a document of this name itself: ".json",
  // ".yaml" or ".yml" in any case. Any other name (policy.conf) is an
  // operator's hand-written file, whose comments and layout a rewrite would
  // lose.
  bool ProgramWritten() const;

  // The whole text. Error: "readFileContentType: <cause>".
  tu::Result<std::string> Read() const;
  // Replaces the file with `text`. The folder must exist; on failure the
  // old file stays as it was.
  tu::Status WriteText(std::string_view text) const;
  // The record rendered in this document's format, and written.
  std::string Render(const RecordDesc& d, const void* record, YamlStyle style) const;
  tu::Status Write(const RecordDesc& d, const void* record, YamlStyle style) const;

  template <class T>
  std::string Render(const T& record, YamlStyle style) const {
    return Render(T::Desc(), &record, style);
  }
  template <class T>
  tu::Status Write(const T& record, YamlStyle style) const {
    return Write(T::Desc(), &record, style);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace storage
