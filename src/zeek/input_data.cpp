/*
 * Turns tab-separated text with a "#fields" header into records, writes records in a plain or a
 * quoting form, and merges parsed inputs. Reading takes the whole text in memory: LineScanner cuts
 * lines, SplitTabs cuts values, and ParseRows checks them and hands each kept line to a RowSink.
 * Writing goes through TsvWriter, which gathers bytes in a buffer, so the order is Header, then
 * Row per record, then Finish, without which the last bytes stay behind. Stream errors take their
 * cause from errno, which is therefore zeroed before the stream operation.
 */
#include "zeek/input_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helpers/files.h"
#include "helpers/log.h"
#include "zeek/tsv_scan.h"

namespace zeek {

namespace fs = std::filesystem;

namespace detail {

// Returns false at the end of the text, otherwise the next line as a view into that text. A final
// line feed starts no further line: "a\n" gives one line, "a\n\n" gives two, the second one empty.
tu::Result<bool> LineScanner::Next(std::string_view& line) {
  if (rest_.empty()) return false;
  std::size_t end = rest_.find('\n');
  std::size_t length = end == std::string_view::npos ? rest_.size() : end;
  // The 1 stands for the line feed and is added even when the last line has none: 102399 bytes
  // pass, 102400 fail. A carriage return counts too, because it is dropped only further down.
  if (length + 1 > kMaxLineBytes) {
    return tu::Failf("reading line {}: line longer than {} bytes", lines_, kMaxLineBytes);
  }
  line = rest_.substr(0, length);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
  ++lines_;
  return true;
}

// Gives one value more than there are tabs, so `out` is never left empty: "a\t\tb" gives "a", ""
// and "b", and an empty line gives one empty value. The values are views into `line`.
void SplitTabs(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      out.push_back(line.substr(start));
      return;
    }
    out.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

// `fields` is filled from the header before the sink gets its first row, so a sink may look up
// names in it. The views given to Row point into `text` and their vector is overwritten by the
// next line; a sink that keeps values must copy them or rely on `text` outliving it. On an error,
// rows already delivered stay with the sink.
tu::Result<std::size_t> ParseRows(std::string_view text, const RemoveSet* remove,
                                  std::vector<std::string>& fields, RowSink& sink) {
  fields.clear();
  LineScanner scanner(text);
  std::string_view line;
  std::vector<std::string_view> values;
  std::size_t removed = 0;
  // Stays -1 when no column is called "indicator", and the remove set is then not consulted. If
  // the name occurs twice, the first column counts.
  std::ptrdiff_t indicator = -1;
  while (true) {
    auto more = scanner.Next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (scanner.LinesRead() == 1) {
      auto names = ExtractInputHeaders(line, '\t');
      if (!names) return std::unexpected(names.error());
      fields = std::move(*names);
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "indicator") {
          indicator = static_cast<std::ptrdiff_t>(i);
          break;
        }
      }
      continue;
    }
    SplitTabs(line, values);
    // After an empty first line there are no names, while a split line has at least one value, so
    // a further line fails here. Equal counts also keep values[indicator] below and fields[i] in
    // RecordSink within range.
    if (values.size() != fields.size()) {
      return tu::Failf("parsing line {}, expected {} values, received {}", scanner.LinesRead(),
                       fields.size(), values.size());
    }
    if (remove != nullptr && indicator >= 0 && remove->contains(values[indicator])) {
      ++removed;
      helpers::Verbose("removed record: [{}]", fmt::join(values, " "));
      continue;
    }
    sink.Row(values);
  }
  // This counts lines, not kept records: a file whose records were all removed still succeeds, and
  // an empty text has 0 lines read and returns 0.
  if (scanner.LinesRead() == 1) return tu::Fail("no records");
  return removed;
}

void AppendPlainValue(std::string& out, std::string_view value) {
  // One copy, then one pass over the copied bytes: cheaper than searching
  // the value for three characters before each piece is copied.
  const std::size_t at = out.size();
  out.append(value);
  // Starts at the old end, so separators already in `out` survive: "x\t" plus the value "a\tb"
  // gives "x\ta b".
  for (auto it = out.begin() + static_cast<std::ptrdiff_t>(at); it != out.end(); ++it) {
    if (*it == '\t' || *it == '\r' || *it == '\n') *it = ' ';
  }
}

tu::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tu::Failf("open {}: {}", path, std::strerror(errno));
  std::string content;
  struct stat st {};
  // The size only saves reallocations. The loop reads until read() returns 0, so a file that
  // reports size 0 but has content is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may change errno.
      int err = errno;
      ::close(fd);
      return tu::Failf("read {}: {}", path, std::strerror(err));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace detail

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Collects parsed rows as records.
class RecordSink : public detail::RowSink {
 public:
  explicit RecordSink(InputData& data) : data_(data) {}
  void Row(std::span<const std::string_view> values) override {
    Record record;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // A map holds a name once, so when the header repeats a name the first value stays. The end
      // hint saves a search only when columns come in ascending name order.
      record.emplace_hint(record.end(), data_.fields[i], values[i]);
    }
    data_.data.push_back(std::move(record));
  }

 private:
  InputData& data_;
};

// A stream write failure as an error text, using errno when the library left
// one (a full disk gives "No space left on device").
tu::Error StreamError(int saved_errno) {
  return tu::Error(saved_errno != 0 ? std::strerror(saved_errno) : "stream write failed",
                   tu::ErrorKind::Io);
}

// True when a value must be quoted by the quoting writer: it holds a tab, a
// quote, CR or LF, is exactly "\.", or begins with a white-space character
// (Unicode white space included, as the CSV convention of the readers does).
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return false;
  if (v == "\\.") return true;
  if (v.find_first_of("\t\"\r\n") != std::string_view::npos) return true;
  // A plain char may be signed, and a byte such as 0xc2 would then be negative and match none of
  // the constants below.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(v[i]); };
  unsigned char c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return true;
  // From here on the first character is recognised by its UTF-8 bytes; the size tests keep a
  // cut-off sequence from being read past its end. c2 85 is U+0085 and c2 a0 is U+00A0.
  if (c0 == 0xc2 && v.size() >= 2) return b(1) == 0x85 || b(1) == 0xa0;
  if (c0 == 0xe1 && v.size() >= 3) return b(1) == 0x9a && b(2) == 0x80;  // U+1680
  if (c0 == 0xe2 && v.size() >= 3) {
    if (b(1) == 0x80) {
      unsigned char c2 = b(2);
      // The last byte selects U+2000 to U+200A, U+2028, U+2029 or U+202F; e2 80 8a, for example,
      // is U+200A.
      return (c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf;
    }
    if (b(1) == 0x81) return b(2) == 0x9f;  // U+205F
  }
  if (c0 == 0xe3 && v.size() >= 3) return b(1) == 0x80 && b(2) == 0x80;  // U+3000
  return false;
}

// The value a"b becomes "a""b", while ab is copied as it is and an empty value stays empty,
// without quotes.
void AppendQuotedValue(std::string& out, std::string_view v) {
  if (!NeedsQuotes(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

TsvWriter::TsvWriter(std::ostream& out, Style style) : out_(out), style_(style) {
  // The size is checked only after a whole line is in, so the buffer can pass kChunk by nearly a
  // line; the extra 1024 bytes absorb a short one without reallocating.
  buf_.reserve(kChunk + 1024);
}

void TsvWriter::Append(std::string_view value) {
  if (style_ == Style::Plain) {
    detail::AppendPlainValue(buf_, value);
  } else {
    AppendQuotedValue(buf_, value);
  }
}

std::string_view TsvWriter::HeaderContext() const {
  return style_ == Style::Plain ? "writing headers" : "writing header";
}

tu::Status TsvWriter::Header(std::span<const std::string> fields) {
  // Added raw, because Append would turn the marker's tab into a blank in the plain form and put
  // quotes around it in the quoting form.
  buf_.append("#fields\t");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) buf_.push_back('\t');
    Append(fields[i]);
  }
  buf_.push_back('\n');
  if (auto st = MaybeFlush(); !st) return tu::Wrap(HeaderContext(), st.error());
  return tu::Ok();
}

tu::Status TsvWriter::Row(std::span<const std::string_view> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) buf_.push_back('\t');
    Append(values[i]);
  }
  buf_.push_back('\n');
  // Counts rows put into the buffer, not rows that reached the stream; Finish uses it only to
  // choose its error text.
  ++rows_;
  TU_TRY_WRAP("writing row", MaybeFlush());
  return tu::Ok();
}

tu::Status TsvWriter::Finish() {
  if (auto st = Flush(); !st) {
    return tu::Wrap(rows_ == 0 ? HeaderContext() : "writing row", st.error());
  }
  return tu::Ok();
}

// Called only after a complete line, so a piece sent from here ends with a line feed.
tu::Status TsvWriter::MaybeFlush() {
  return buf_.size() >= kChunk ? Flush() : tu::Ok();
}

// The buffer is emptied even on failure, so those bytes are not sent again. The stream keeps its
// failed state, so later calls fail as well unless someone clears it.
tu::Status TsvWriter::Flush() {
  errno = 0;
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  out_.flush();
  buf_.clear();
  if (!out_) return std::unexpected(StreamError(errno));
  return tu::Ok();
}

namespace {

// Writes the header and the records in the writer's style.
tu::Status WriteRecords(std::ostream& out, const std::vector<std::string>& fields,
                        const std::vector<Record>& data, TsvWriter::Style style) {
  TsvWriter w(out, style);
  TU_TRY(w.Header(fields));
  // One vector serves all records. Its views point into the current record, and Row copies the
  // bytes into the buffer before the next record overwrites them.
  std::vector<std::string_view> values(fields.size());
  for (const Record& record : data) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = record.find(fields[i]);
      values[i] = it != record.end() ? std::string_view(it->second) : std::string_view();
    }
    TU_TRY(w.Row(values));
  }
  return w.Finish();
}

}  // namespace

tu::Result<std::vector<std::string>> ExtractInputHeaders(std::string_view line, char separator) {
  std::vector<std::string> names;
  if (line.empty()) return names;
  std::string prefix = std::string("#fields") + separator;
  if (!line.starts_with(prefix))
    return tu::Fail("missing zeek header", tu::ErrorKind::InvalidInput);
  std::size_t start = prefix.size();
  // Names are cut first and trimmed afterwards: "#fields\ta\t b " gives "a" and "b". A line with
  // nothing after the marker and its separator gives one empty name.
  while (true) {
    std::size_t sep = line.find(separator, start);
    std::string_view name =
        line.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    names.emplace_back(Trim(name));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return names;
}

bool IsNoRecords(const tu::Error& err) {
  // Compares the whole text with the one ParseRows returns, so test the error before adding a
  // prefix to it; ReadInputFile passes parse errors on unwrapped for this reason.
  return err.What() == "no records";
}

tu::Result<ReadResult> ParseTSV(std::string_view text, const RemoveSet* remove) {
  ReadResult result;
  // The sink must refer to the same InputData whose `fields` ParseRows fills, since it takes its
  // column names from there.
  RecordSink sink(result.input);
  auto removed = detail::ParseRows(text, remove, result.input.fields, sink);
  if (!removed) return std::unexpected(removed.error());
  result.removed = *removed;
  return result;
}

tu::Result<ReadResult> ParseTSVFile(std::istream& in, const RemoveSet* remove) {
  // Drops an end-of-file or failure state left by earlier use, which could make the seek fail.
  in.clear();
  errno = 0;
  in.seekg(0);
  if (!in) return tu::Wrap("seek to start failed", StreamError(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tu::Wrap("reading line 0", StreamError(errno));
  return ParseTSV(text, remove);
}

tu::Result<ReadResult> ReadInputFile(const fs::path& path, const RemoveSet* remove) {
  auto text = detail::ReadWholeFile(path.string());
  if (!text) return tu::Wrap("opening file", text.error());
  return ParseTSV(*text, remove);
}

tu::Status WriteTSVFile(std::ostream& out, const std::vector<std::string>& fields,
                        const std::vector<Record>& data) {
  return WriteRecords(out, fields, data, TsvWriter::Style::Plain);
}

tu::Status WriteInput(std::ostream& out, const std::vector<std::string>& fields,
                      const std::vector<Record>& data) {
  return WriteRecords(out, fields, data, TsvWriter::Style::Quoting);
}

tu::Status InputWriter(const std::vector<std::string>& fields,
                       const std::function<tu::Status(TsvWriter&)>& rows, const fs::path& path) {
  if (path.has_parent_path()) {
    TU_TRY_WRAP("creating directory", helpers::MakeDirs(path.parent_path()));
  }
  errno = 0;
  // Truncation happens before the first row is produced, so rows that come from this same path
  // must have been read completely beforehand, as InputMerger does.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return tu::Wrap(fmt::format("creating {}", path.string()), StreamError(errno));
  // Wrapped in a lambda so that each early return passes through the single "writing inputData"
  // prefix below.
  auto written = [&]() -> tu::Status {
    TsvWriter w(out, TsvWriter::Style::Plain);
    TU_TRY(w.Header(fields));
    TU_TRY(rows(w));
    return w.Finish();
  }();
  if (!written) return tu::Wrap("writing inputData", written.error());
  errno = 0;
  // Closed by hand because the destructor would hide a failure of this last step.
  out.close();
  if (out.fail()) return tu::Wrap("writing inputData", StreamError(errno).Wrap("closing"));
  return tu::Ok();
}

tu::Status InputWriter(const std::vector<std::string>& fields, const std::vector<Record>& data,
                       const fs::path& path) {
  std::vector<std::string_view> values(fields.size());
  return InputWriter(
      fields,
      [&](TsvWriter& w) -> tu::Status {
        for (const Record& record : data) {
          for (std::size_t i = 0; i < fields.size(); ++i) {
            auto it = record.find(fields[i]);
            values[i] = it != record.end() ? std::string_view(it->second) : std::string_view();
          }
          TU_TRY(w.Row(values));
        }
        return tu::Ok();
      },
      path);
}

// Takes the inputs by value because it fills in missing names and moves records out of them.
InputData MergeIntelData(std::vector<InputData> inputs) {
  if (inputs.empty()) return {};
  // Returned without comparing records, so duplicates inside a single input remain.
  if (inputs.size() == 1) return std::move(inputs.front());

  InputData merged;
  std::unordered_set<std::string> known;
  for (const InputData& in : inputs) {
    for (const std::string& name : in.fields) {
      if (known.insert(name).second) merged.fields.push_back(name);
    }
  }

  // Records are compared by their values in merged-name order; each value is
  // length-prefixed in the key so that no two different records share one.
  std::unordered_set<std::string> seen;
  std::string key;
  for (InputData& in : inputs) {
    for (Record& record : in.data) {
      key.clear();
      for (const std::string& name : merged.fields) {
        // Filled in before the comparison, so a record lacking a name equals one that holds "-"
        // there. The lengths keep values apart: "ab","c" gives "2:ab1:c" and "a","bc" gives
        // "1:a2:bc", though both join to "abc".
        auto [it, added] = record.try_emplace(name, "-");
        key.append(std::to_string(it->second.size()));
        key.push_back(':');
        key.append(it->second);
      }
      if (seen.insert(key).second) merged.data.push_back(std::move(record));
    }
  }
  return merged;
}

}  // namespace zeek
