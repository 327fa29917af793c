// Zeek's tab-separated files (intel files and input files): a "#fields" header
// line naming the columns, then one record per line with its values separated
// by tabs. This header reads such files into InputData, writes InputData back
// in the two forms the sensors read, and merges several files into one.
//
// Reading rules (shared by every reader in this module):
//   - a line feed ends a line and a carriage return just before it is dropped;
//     a line (with its line feed) may be at most kMaxLineBytes long;
//   - the first line must begin with "#fields" and a tab ("missing zeek
//     header"); an empty first line gives no column names; names are trimmed;
//   - every further line is split at every tab (no quoting) and must have as
//     many values as there are names ("parsing line N, expected E values,
//     received R", N counting the header as line 1); a later "#" line is an
//     ordinary record;
//   - with a remove set, a record whose "indicator" value is in the set is
//     dropped and counted;
//   - a header with no further line fails with "no records" (IsNoRecords);
//     an empty file gives no names, no records and no error.
//
// Thread use: all functions are reentrant; nothing is shared.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "helpers/error.h"

namespace zeek {

// One record: column name -> value.
using Record = std::map<std::string, std::string>;

// One parsed Zeek tab-separated file.
struct InputData {
  std::vector<std::string> fields;  // column names in header order
  std::vector<Record> data;         // one map per record, in file order

  std::size_t RecordCount() const { return data.size(); }
  bool operator==(const InputData&) const = default;
};

// Indicators whose records are dropped while reading. Looked up with
// string_view, so no string is built per record.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using RemoveSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// What a read returns: the file's names and records, and how many records the
// remove set dropped.
struct ReadResult {
  InputData input;
  std::size_t removed = 0;
};

// Longest line accepted, its line feed included.
inline constexpr std::size_t kMaxLineBytes = 102400;

// Reads the file at `path` ("opening file: <cause>" when it cannot be opened or
// read) and parses it with ParseTSVFile. `remove` may be null.
tu::Result<ReadResult> ReadInputFile(const std::filesystem::path& path,
                                     const RemoveSet* remove = nullptr);

// Parses an open stream from its start ("seek to start failed: <cause>").
tu::Result<ReadResult> ParseTSVFile(std::istream& in, const RemoveSet* remove = nullptr);

// Parses text that is already in memory.
tu::Result<ReadResult> ParseTSV(std::string_view text, const RemoveSet* remove = nullptr);

// Column names of a header line split at `separator`: empty for an empty
// line, else the line must begin with "#fields" and the separator ("missing
// zeek header"). The "#fields" marker is dropped and every name is trimmed.
tu::Result<std::vector<std::string>> ExtractInputHeaders(std::string_view line, char separator);

// True for the error of a file that holds a header and nothing else.
bool IsNoRecords(const tu::Error& err);

// Plain writer: "#fields", a tab, the names joined by tabs, a line feed; then
// per record its values in name order joined by tabs and a line feed, a
// missing value written as empty. A tab, carriage return or line feed inside a
// name or value is written as a blank, so no value can add rows or columns.
// Errors: "writing headers: <cause>", "writing row: <cause>".
tu::Status WriteTSVFile(std::ostream& out, const std::vector<std::string>& fields,
                        const std::vector<Record>& data);

// Quoting writer (the integrations' intel files): "#fields" and a tab, then
// the names and each record as tab-separated values in the CSV convention: a
// value that contains a tab, a double quote, a carriage return or a line feed,
// that begins with a white-space character, or that is exactly "\." is
// enclosed in double quotes with inner quotes doubled. Lines end with a line
// feed. Errors: "writing header: <cause>", "writing row: <cause>".
tu::Status WriteInput(std::ostream& out, const std::vector<std::string>& fields,
                      const std::vector<Record>& data);

// Writes a file row by row in one of the two forms above, for content too
// large to hold as records (an indicator store exported as intel): Header
// once, Row per record (as many values as names), Finish to flush. Output is
// buffered and handed to the stream in pieces of about 4 KiB. Errors are the
// writers' texts: "writing headers: <cause>" ("writing header: <cause>" in
// the quoting form) and "writing row: <cause>"; a failing Finish is reported
// as the header's when no row was written.
class TsvWriter {
 public:
  enum class Style { Plain, Quoting };  // WriteTSVFile's form, WriteInput's form
  TsvWriter(std::ostream& out, Style style);

  tu::Status Header(std::span<const std::string> fields);
  tu::Status Row(std::span<const std::string_view> values);
  tu::Status Finish();

 private:
  static constexpr std::size_t kChunk = 65536;  // bytes gathered per write
  void Append(std::string_view value);
  std::string_view HeaderContext() const;
  tu::Status MaybeFlush();
  tu::Status Flush();

  std::ostream& out_;
  Style style_;
  std::string buf_;
  std::size_t rows_ = 0;
};

// Writes `path` with WriteTSVFile: creates the parent folder (set-group-id,
// 0775; "creating directory: <cause>"), creates or truncates the file (0666
// before the umask; "creating <path>: <cause>"), writes ("writing inputData:
// <cause>", which includes a failed flush or close: a full disk is reported).
tu::Status InputWriter(const std::vector<std::string>& fields, const std::vector<Record>& data,
                       const std::filesystem::path& path);

// The same file written row by row without holding records: `rows` calls
// Row on the plain writer once per record (as many values as `fields`), and
// its error is returned wrapped as above ("writing inputData: <cause>").
tu::Status InputWriter(const std::vector<std::string>& fields,
                       const std::function<tu::Status(TsvWriter&)>& rows,
                       const std::filesystem::path& path);

// Merges parsed files into one. No input gives nothing; one input is returned
// unchanged. With several, the names are the union in order of first
// appearance, the records are those of all inputs in input order, a record
// lacking a name gets "-" (Zeek's unset marker), and records equal in every
// name and value are kept once, at their first position.
InputData MergeIntelData(std::vector<InputData> inputs);

}  // namespace zeek
