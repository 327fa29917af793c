/*
 * Derives a document's format from the last extension of its file name and lets that choice drive
 * rendering. Write passes the output of Render to WriteText, so records and ready-made text reach
 * the disk through the same atomic replacement.
 */
#include "storage/document_file.h"

#include <cctype>

#include "helpers/files.h"

namespace storage {

namespace {
// The dot is dropped: "a.b.json" gives "json", while "policy" and "policy." both give "", which
// Format takes as YAML.
std::string Extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}
}  // namespace

DocumentFormat DocumentFile::Format() const {
  return IsJsonFormat(Extension(path_)) ? DocumentFormat::kJson : DocumentFormat::kYaml;
}

std::string DocumentFile::FormatWord() const {
  return Extension(path_);
}

bool DocumentFile::ProgramWritten() const {
  std::string ext = Extension(path_);
  // tolower is undefined for negative values, so a byte above 0x7f in the name needs the unsigned
  // cast.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "json" || ext == "yaml" || ext == "yml";
}

tu::Result<std::string> DocumentFile::Read() const {
  auto doc = helpers::ReadFileContentType(path_);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->content);
}

tu::Status DocumentFile::WriteText(std::string_view text) const {
  return helpers::WriteFileAtomic(path_, text, 0664);
}

std::string DocumentFile::Render(const RecordDesc& d, const void* record, YamlStyle style) const {
  if (Format() == DocumentFormat::kJson) return ToJson(d, record, 4, false) + "\n";
  return ToYaml(d, record, style);
}

tu::Status DocumentFile::Write(const RecordDesc& d, const void* record, YamlStyle style) const {
  return WriteText(Render(d, record, style));
}

}  // namespace storage
