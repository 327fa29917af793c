#include "zeek/intel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "helpers/compare_writer.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/publish.h"
#include "zeek/paths.h"
#include "zeek/tsv_scan.h"

namespace zeek {

namespace fs = std::filesystem;

namespace {

// ---- Disable list: tab-separated records, CSV quoting with lenient quotes ----

// Reads records the way the CSV convention does, with a tab as separator and
// lenient quotes: a quoted field may span lines and may hold a lone quote, a
// quote inside an unquoted field is an ordinary character. "\r\n" counts as a
// line feed and empty lines are skipped.
class TabCsvReader {
 public:
  explicit TabCsvReader(std::string_view text) : rest_(text) {}

  // Reads the next record into `fields`; false at the end. `line` receives
  // the number of the line on which the record began.
  bool Next(std::vector<std::string>& fields, std::size_t& line) {
    std::string_view current;
    while (true) {
      if (!ReadLine(current)) return false;
      if (current != "\n") break;  // empty line
    }
    line = line_;
    fields.clear();
    while (true) {
      if (current.empty() || current.front() != '"') {
        std::size_t tab = current.find('\t');
        if (tab != std::string_view::npos) {
          fields.emplace_back(current.substr(0, tab));
          current.remove_prefix(tab + 1);
          continue;
        }
        if (current.ends_with('\n')) current.remove_suffix(1);
        fields.emplace_back(current);
        return true;
      }
      // Quoted field.
      current.remove_prefix(1);
      std::string field;
      while (true) {
        std::size_t quote = current.find('"');
        if (quote != std::string_view::npos) {
          field.append(current.substr(0, quote));
          current.remove_prefix(quote + 1);
          if (current.starts_with('"')) {
            field.push_back('"');
            current.remove_prefix(1);
          } else if (current.starts_with('\t')) {
            current.remove_prefix(1);
            fields.push_back(std::move(field));
            break;  // next field
          } else if (current.empty() || current == "\n") {
            fields.push_back(std::move(field));
            return true;
          } else {
            field.push_back('"');  // a lone quote is kept
          }
        } else if (!current.empty()) {
          field.append(current);  // the field goes on on the next line
          if (!ReadLine(current)) current = {};
        } else {
          fields.push_back(std::move(field));  // end of text inside quotes
          return true;
        }
      }
    }
  }

 private:
  // The next physical line with its line feed ("\r\n" becomes "\n"; a last
  // line without one gets one, minus a trailing "\r"). Normalised lines are
  // kept in storage_ so that views stay valid until the next call.
  bool ReadLine(std::string_view& out) {
    if (rest_.empty()) return false;
    ++line_;
    std::size_t nl = rest_.find('\n');
    std::string_view raw = rest_.substr(0, nl == std::string_view::npos ? rest_.size() : nl + 1);
    rest_.remove_prefix(raw.size());
    storage_.assign(raw);
    if (storage_.ends_with("\r\n")) {
      storage_.erase(storage_.size() - 2, 1);
    } else if (!storage_.ends_with('\n')) {
      if (storage_.ends_with('\r')) storage_.pop_back();
      storage_.push_back('\n');
    }
    out = storage_;
    return true;
  }

  std::string_view rest_;
  std::string storage_;
  std::size_t line_ = 0;
};

// ---- Streaming merge ----------------------------------------------------

// The rows already written, as views, in one flat open-addressing table
// (linear probing, at most half full): no allocation per row, and growing
// moves slots without hashing any row again.
class RowSet {
 public:
  // `hint`: about how many distinct rows to expect.
  explicit RowSet(std::size_t hint) {
    std::size_t capacity = 16;
    while (capacity < hint) capacity <<= 1;
    slots_.resize(capacity);
  }

  // True when `row` was not in the set yet; it is added. `row` must stay
  // valid as long as the set, and its data pointer must not be null.
  bool Insert(std::string_view row) {
    const std::size_t full = std::hash<std::string_view>{}(row);
    const auto hash = static_cast<std::uint32_t>(full ^ (full >> 32));
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.data == nullptr) {
        slot = {row.data(), static_cast<std::uint32_t>(row.size()), hash};
        if (++used_ * 2 > slots_.size()) Grow();
        return true;
      }
      if (slot.hash == hash && slot.size == row.size() &&
          std::memcmp(slot.data, row.data(), row.size()) == 0)
        return false;
    }
  }

 private:
  struct Slot {
    const char* data = nullptr;  // null: free
    std::uint32_t size = 0;      // rows are far shorter than 4 GiB (kMaxLineBytes)
    std::uint32_t hash = 0;
  };

  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.data == nullptr) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].data != nullptr) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// One intel file that parsed: its text, its names and the views of the lines
// it keeps (each a whole line of `text`, without its line end).
struct ParsedIntel {
  std::string text;
  std::vector<std::string> fields;
  std::vector<std::string_view> rows;
};

class LineCollector : public detail::RowSink {
 public:
  explicit LineCollector(std::vector<std::string_view>& rows) : rows_(rows) {}
  void Row(std::span<const std::string_view> values) override {
    const char* begin = values.front().data();
    const char* end = values.back().data() + values.back().size();
    rows_.emplace_back(begin, static_cast<std::size_t>(end - begin));
  }

 private:
  std::vector<std::string_view>& rows_;
};

// Output lines that differ from their input line are built here; the storage
// grows by whole blocks so that views into it stay valid.
class Arena {
 public:
  std::string_view Keep(std::string_view s) {
    if (blocks_.empty() || used_ + s.size() > size_) {
      size_ = std::max<std::size_t>(kBlock, s.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return {at, s.size()};
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
};

// Reads and checks every file; a file that fails is skipped with the warning
// and an error line. Rows removed by the disable list are counted. Each file
// stays where it was parsed (the row views point into its text).
std::vector<std::unique_ptr<ParsedIntel>> ReadIntelFiles(const std::vector<fs::path>& paths,
                                                         const RemoveSet* remove,
                                                         IntelMergeCounts& counts) {
  std::vector<std::unique_ptr<ParsedIntel>> files;
  for (const fs::path& path : paths) {
    auto file = std::make_unique<ParsedIntel>();
    auto text = detail::ReadWholeFile(path.string());
    tu::Result<std::size_t> parsed = 0;
    if (text) {
      file->text = std::move(*text);
      LineCollector sink(file->rows);
      parsed = detail::ParseRows(file->text, remove, file->fields, sink);
    } else {
      parsed = tu::Wrap("opening file", text.error());
    }
    if (!parsed) {
      helpers::Warning("----------SKIPPING INTEL FILE---------");
      helpers::LogError(fmt::format("Skipping {}:", path.string()), parsed.error());
      counts.per_file.emplace_back(path.filename().string(), 0);
      continue;
    }
    counts.removed += *parsed;
    counts.per_file.emplace_back(path.filename().string(), file->rows.size());
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

tu::Result<RemoveSet> ParseRemoveListReader(std::string_view text) {
  TabCsvReader reader(text);
  RemoveSet set;
  std::vector<std::string> fields;
  std::size_t line = 0;
  std::size_t expected = 0;
  bool any = false;
  while (reader.Next(fields, line)) {
    if (!any) {
      expected = fields.size();
      any = true;
    } else if (fields.size() != expected) {
      return tu::Failf(tu::ErrorKind::InvalidInput,
                       "parsing remove Intel file: record on line {}: wrong number of fields",
                       line);
    }
    set.insert(std::move(fields.front()));
  }
  if (!any) return tu::Fail("too few records", tu::ErrorKind::InvalidInput);
  return set;
}

tu::Result<std::optional<RemoveSet>> GenerateDisableIntelList(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    helpers::Info("no disable.intel file - skipping");
    return std::optional<RemoveSet>();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tu::Failf("opening disable.intel file {}, skipping", path.string());
  ::close(fd);
  auto text = detail::ReadWholeFile(path.string());
  tu::Result<RemoveSet> set =
      text ? ParseRemoveListReader(*text) : tu::Wrap("opening remove Intel file", text.error());
  if (!set) {
    return tu::Failf(set.error().Kind(), "parsing disable.intel {}, skipping {}",
                     set.error().What(), path.string());
  }
  return std::optional<RemoveSet>(std::move(*set));
}

tu::Result<std::vector<fs::path>> ListWorkingIntelFiles(std::string_view policy,
                                                        std::string_view disable_filename) {
  const fs::path dir = WorkingIntelDir(policy);
  std::vector<fs::path> paths;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    helpers::LogError("Skipping processing Intel files - No Intel files",
                      tu::Error(fmt::format("stat {}: {}", dir.string(), std::strerror(ENOENT))));
    return paths;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tu::Failf("listing Intel files: open {}: {}", dir.string(), ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    std::string name = it->path().filename().string();
    if (it->is_regular_file(sec) && name != disable_filename) names.push_back(std::move(name));
  }
  if (ec) return tu::Failf("listing Intel files: read {}: {}", dir.string(), ec.message());
  std::sort(names.begin(), names.end());
  if (names.empty()) helpers::Info("Skipping processing Intel files - No Intel files");
  for (const std::string& name : names) paths.push_back(dir / name);
  return paths;
}

namespace {

// Merges into `out` (open) and ends it; the counts are logged.
tu::Result<IntelMergeCounts> MergeInto(const std::vector<fs::path>& paths,
                                       helpers::CompareWriter& out, const RemoveSet* remove,
                                       bool& same) {
  IntelMergeCounts counts;
  auto files = ReadIntelFiles(paths, remove, counts);

  // Names: the union in order of first appearance.
  std::vector<std::string> fields;
  {
    std::unordered_set<std::string_view> known;
    for (const auto& f : files) {
      for (const std::string& name : f->fields) {
        if (known.insert(name).second) fields.push_back(name);
      }
    }
  }

  std::string line;
  line.append("#fields\t");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line.push_back('\t');
    detail::AppendPlainValue(line, fields[i]);
  }
  line.push_back('\n');
  TU_TRY(out.Write(line));

  // One file is written as it is; several are de-duplicated on their rows
  // in merged-name order.
  const bool dedupe = files.size() > 1;
  std::size_t total = 0;
  for (const auto& f : files) total += f->rows.size();
  // Started for a part of the rows (repeated feeds are common) and grown as
  // distinct rows come.
  RowSet seen(dedupe ? total / 2 : 0);
  Arena arena;
  std::vector<std::string_view> values;
  std::string written;

  for (const auto& fp : files) {
    const ParsedIntel& f = *fp;
    // Column of the file for each merged name, or -1 for "-".
    std::vector<std::ptrdiff_t> column(fields.size(), -1);
    for (std::size_t j = 0; j < fields.size(); ++j) {
      for (std::size_t i = 0; i < f.fields.size(); ++i) {
        if (f.fields[i] == fields[j]) {
          column[j] = static_cast<std::ptrdiff_t>(i);
          break;
        }
      }
    }
    const bool identity = f.fields == fields;
    for (std::string_view row : f.rows) {
      // The row in merged-name order with its values as read; only a
      // carriage return can differ from what is written (values hold no
      // tab or line feed), and the writer turns it into a blank.
      std::string_view key = row;
      if (!identity) {
        detail::SplitTabs(row, values);
        line.clear();
        for (std::size_t j = 0; j < fields.size(); ++j) {
          if (j > 0) line.push_back('\t');
          if (column[j] < 0) {
            line.push_back('-');
          } else {
            line.append(values[column[j]]);
          }
        }
        key = dedupe ? arena.Keep(line) : std::string_view(line);
      }
      if (dedupe && !seen.Insert(key)) continue;
      ++counts.added;
      if (key.find('\r') != std::string_view::npos) {
        written.assign(key);
        std::replace(written.begin(), written.end(), '\r', ' ');
        written.push_back('\n');
        TU_TRY(out.Write(written));
      } else {
        TU_TRY(out.Write(key));
        TU_TRY(out.Write("\n"));
      }
    }
  }
  auto finished = out.Finish();
  if (!finished) return std::unexpected(finished.error());
  same = *finished;
  helpers::Info("Added {} records to intel file", counts.added);
  helpers::Info("Removed {} records from intel file", counts.removed);
  return counts;
}

}  // namespace

tu::Result<IntelMergeCounts> MergeIntelFiles(const std::vector<fs::path>& paths,
                                             const fs::path& target, const RemoveSet* remove) {
  auto merged = MergeIntelFilesUnlessSame(paths, target, fs::path(), remove);
  if (!merged) return std::unexpected(merged.error());
  return merged->counts;
}

tu::Result<IntelMergeOutcome> MergeIntelFilesUnlessSame(const std::vector<fs::path>& paths,
                                                        const fs::path& target,
                                                        const fs::path& published,
                                                        const RemoveSet* remove) {
  IntelMergeOutcome outcome;
  helpers::CompareWriter out(published, target);
  auto merged = [&]() -> tu::Result<IntelMergeCounts> {
    TU_TRY(out.Open());
    return MergeInto(paths, out, remove, outcome.same);
  }();
  outcome.compare_error = out.CompareError();
  if (!merged) {
    std::error_code ec;
    fs::remove(target, ec);
    return tu::Wrap("intelMerger", merged.error());
  }
  outcome.counts = *merged;
  return outcome;
}

tu::Result<IntelMergeResult> IntelMerger(std::string_view policy, std::string_view disable_filename,
                                         const IntelApproval& approve) {
  helpers::Verbose("Merging Intel files");
  const auto now = std::chrono::system_clock::now();
  TU_TRY(helpers::CheckPolicyName(policy));
  TU_TRY(helpers::CheckPathComponent(disable_filename, "intel disable file name"));

  auto remove = GenerateDisableIntelList(WorkingIntelDir(policy) / disable_filename);
  if (!remove) return tu::Wrap("generating disable intel list", remove.error());

  auto paths = ListWorkingIntelFiles(policy, disable_filename);
  if (!paths) return tu::Wrap("listing intel files", paths.error());
  std::vector<std::string> shown;
  for (const fs::path& p : *paths) shown.push_back(p.string());
  helpers::Verbose("File list: [{}]", fmt::join(shown, " "));

  const fs::path dir = PublishedIntelDir(policy);
  const fs::path published = dir / kIntelFileName;
  const fs::path tmp = dir / fmt::format("{}.tmp", kIntelFileName);
  if (auto st = helpers::MakeDirs(dir); !st) {
    return tu::Wrap("merging intel files", st.error().Wrap("intelMerger: creating directory"));
  }
  // The merge is compared with the published file as it is written: an
  // unchanged result writes no temporary file at all.
  auto merged =
      MergeIntelFilesUnlessSame(*paths, tmp, published, remove->has_value() ? &**remove : nullptr);
  if (!merged) return tu::Wrap("merging intel files", merged.error());

  helpers::Verbose("Comparing Intel Files");
  if (merged->compare_error) helpers::LogError("comparing files:", *merged->compare_error);
  if (merged->same) return IntelMergeResult{};
  if (approve && !approve(IntelCandidate{tmp, published, merged->counts})) {
    std::error_code ec;
    fs::remove(tmp, ec);
    IntelMergeResult held;
    held.held = true;
    held.counts = merged->counts;
    return held;
  }

  auto fresh = helpers::Publish({.fresh = tmp,
                                 .published = published,
                                 .fresh_is_temp = true,
                                 .compare = false,
                                 .stamp_name = kIntelFileName,
                                 .when = now},
                                {.stamp = "creating timestamp copy of new intel file",
                                 .place = "renaming temp copy of intel file"});
  if (!fresh) return std::unexpected(fresh.error());
  IntelMergeResult result{true, published};
  result.counts = std::move(merged->counts);
  result.when = now;
  return result;
}

}  // namespace zeek
