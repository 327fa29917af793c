/*
 * Keeps threat indicators in a SQLite file and turns them into Zeek intel rows. OpenIntelDB
 * creates or upgrades the tables and proves the file writable before handing out a SqliteDBIntel.
 * Both add methods open a transaction and pass their rows to InsertAll, which writes them in
 * multi-row statements. Reading goes through SelectLocal, which filters by age and score and sets
 * the do-notice flag; GetLocalIndicators collects its rows in memory, while WriteLocalIndicators
 * streams them to a temporary file that is renamed into place.
 */
#include "integrations/indicator_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "helpers/files.h"
#include "helpers/log.h"
#include "storage/sqliteStorage/sqlite.h"

namespace integrations {

namespace fs = std::filesystem;
using sqliteStorage::Database;

namespace {

// The order matters: InsertSql builds the column list from it and BindIndicator binds values by
// position in the same order. It also lists the columns CreateTable adds to older files and the
// names the delete methods accept, so a new column needs an entry here, in kCreateIndicators and
// in BindIndicator.
constexpr std::string_view kColumnDefs[][2] = {
    {"indicator", "text"},         {"indicator_type", "text"},  {"other_type", "text"},
    {"meta_source", "text"},       {"meta_desc", "text"},       {"meta_url", "text"},
    {"meta_do_notice", "text"},    {"meta_confidence", "text"}, {"meta_threat_score", "text"},
    {"meta_risk_score", "text"},   {"meta_verdict", "text"},    {"meta_verdict_source", "text"},
    {"meta_first_seen", "text"},   {"meta_last_seen", "text"},  {"meta_associated", "text"},
    {"meta_category", "text"},     {"meta_reports", "text"},    {"meta_campaigns", "text"},
    {"meta_kill_chain", "text"},   {"publish_date", "integer"}, {"created_date", "datetime"},
    {"modified_date", "datetime"}, {"other_id", "text"},        {"date_added", "datetime"},
};

constexpr std::string_view kTestWriteDefs[][2] = {
    {"id", "integer"},
    {"created_at", "datetime"},
    {"updated_at", "datetime"},
    {"last_opened", "datetime"},
};

// The primary key on value and source is what both inserts rely on: OR IGNORE skips on it, and the
// upsert names it as its conflict target.
constexpr std::string_view kCreateIndicators =
    "CREATE TABLE IF NOT EXISTS `indicators` (`indicator` text,`indicator_type` text,"
    "`other_type` text,`meta_source` text,`meta_desc` text,`meta_url` text,"
    "`meta_do_notice` text,`meta_confidence` text,`meta_threat_score` text,"
    "`meta_risk_score` text,`meta_verdict` text,`meta_verdict_source` text,"
    "`meta_first_seen` text,`meta_last_seen` text,`meta_associated` text,"
    "`meta_category` text,`meta_reports` text,`meta_campaigns` text,`meta_kill_chain` text,"
    "`publish_date` integer,`created_date` datetime,`modified_date` datetime,"
    "`other_id` text,`date_added` datetime,PRIMARY KEY (`indicator`,`meta_source`))";
// BulkTransaction drops and recreates this index, so the name here and in kDropModifiedIndex must
// stay the same.
constexpr std::string_view kCreateModifiedIndex =
    "CREATE INDEX IF NOT EXISTS `idx_indicators_modified_date` ON `indicators`(`modified_date`)";
constexpr std::string_view kDropModifiedIndex =
    "DROP INDEX IF EXISTS `idx_indicators_modified_date`";
// A partial index: rows without a group id take no space in it. SQLite uses such an index only
// when the query implies its condition, which is why kDeleteGroup repeats the test for a non-empty
// other_id.
constexpr std::string_view kCreateOtherIdIndex =
    "CREATE INDEX IF NOT EXISTS `idx_indicators_other_id` ON `indicators`(`other_id`) "
    "WHERE `other_id` != ''";
constexpr std::string_view kCreateTestWrite =
    "CREATE TABLE IF NOT EXISTS `test_write` (`id` integer PRIMARY KEY AUTOINCREMENT,"
    "`created_at` datetime,`updated_at` datetime,`last_opened` datetime)";
// Keeps a single row with id 1. The first open inserts it; later opens change only updated_at and
// last_opened, so created_at stays the time of the first one.
constexpr std::string_view kTestWrite =
    "INSERT INTO `test_write` (`id`,`created_at`,`updated_at`,`last_opened`) VALUES (1,?,?,?) "
    "ON CONFLICT(`id`) DO UPDATE SET `updated_at`=excluded.`updated_at`,"
    "`last_opened`=excluded.`last_opened`";

// Rows written by one insert statement: one statement per row would spend
// most of a bulk insert on running statements rather than storing rows.
constexpr std::size_t kRowsPerInsert = 32;
// 24 columns, so a full statement binds 32 * 24 = 768 parameters. Raising either number must keep
// the product within SQLite's limit on bound parameters, which is 999 by default in older builds.
constexpr std::size_t kColumnCount = std::size(kColumnDefs);

// The insert of `rows` indicators: each kept out when its value and source
// are already stored (a group insert), or replacing the stored row in place.
std::string InsertSql(bool replace, std::size_t rows) {
  std::string columns, row, updates;
  for (const auto& def : kColumnDefs) {
    if (!columns.empty()) {
      columns += ',';
      row += ',';
    }
    columns += fmt::format("`{}`", def[0]);
    row += '?';
    // The two key columns are equal on both sides of a conflict, so only the others are updated.
    // All of those are overwritten, including date_added and other_id, so a replaced row takes
    // over the new row's group.
    if (def[0] == "indicator" || def[0] == "meta_source") continue;
    if (!updates.empty()) updates += ',';
    updates += fmt::format("`{0}`=excluded.`{0}`", def[0]);
  }
  std::string values;
  // Repeats the placeholder group per row: two rows give "(?,...),(?,...)", with parameters
  // numbered on from one group to the next.
  for (std::size_t i = 0; i < rows; ++i) values += fmt::format("{}({})", i > 0 ? "," : "", row);
  if (!replace)
    return fmt::format("INSERT OR IGNORE INTO `indicators` ({}) VALUES {}", columns, values);
  return fmt::format(
      "INSERT INTO `indicators` ({}) VALUES {} ON CONFLICT(`indicator`,`meta_source`) DO "
      "UPDATE SET {}",
      columns, values, updates);
}

// Value and source of an indicator, the store's key.
struct KeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    // The hash of the value is shifted into that of the source, so a pair and its swapped twin
    // usually get different hashes. A collision costs only time, as the set still compares the
    // texts.
    const std::size_t h = std::hash<std::string_view>{}(k.first);
    return h ^
           (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Only grouped rows are indexed (and so deleted) by group: an indicator without
// a group id never belongs to one.
constexpr std::string_view kDeleteGroup =
    "DELETE FROM `indicators` WHERE `other_id` = ? AND `other_id` != ''";

// The selection of GetLocalIndicators, per score column. The table is read
// in storage order rather than through the modification index: a history
// window covers most of a store, which a scan reads in file order instead of
// one row lookup per index entry; equal stores still give equal files.
constexpr std::string_view kSelectColumns =
    "SELECT `indicator`,`indicator_type`,`other_type`,`meta_source`,`meta_desc`,`meta_url`,"
    "`meta_do_notice`,`meta_confidence`,`meta_threat_score`,`meta_risk_score`,`meta_verdict`,"
    "`meta_verdict_source`,`meta_first_seen`,`meta_last_seen`,`meta_associated`,"
    "`meta_category`,`meta_reports`,`meta_campaigns`,`meta_kill_chain` FROM `indicators` "
    "WHERE +`modified_date` > ? AND ";
// Completes kSelectColumns after the score expression. The unary plus before modified_date there
// keeps SQLite from using the index on it, and rowid order is the order of the table scan, so no
// sort is needed.
constexpr std::string_view kSelectOrder = " >= ? ORDER BY rowid";

// Settings of an indicator database. A store has one user, the integration
// run, and is written in large transactions: a rollback journal (truncated,
// not deleted, at commit) writes about half of what write-ahead logging does
// for a bulk insert and a VACUUM, and full sync keeps the file sound across a
// power loss. The page cache is larger than the default 2 MiB because a bulk
// insert touches the key index at random.
constexpr std::string_view kSettings[] = {
    "PRAGMA journal_mode=TRUNCATE",
    "PRAGMA synchronous=FULL",
    "PRAGMA cache_size=-65536",
};

// Matched exactly and with case, so each spelling needs its own entry ("IPv4" and "ipv4"). Both
// columns are views of string literals, so a view returned from the table stays valid.
const std::vector<std::pair<std::string_view, std::string_view>> kTypeTable = {
    {"ip_address", "Intel::ADDR"},
    {"ip", "Intel::ADDR"},
    {"IPv4", "Intel::ADDR"},
    {"ipv4", "Intel::ADDR"},
    {"IPv6", "Intel::ADDR"},
    {"ipv6", "Intel::ADDR"},
    {"CIDR", "Intel::SUBNET"},
    {"ip_address_block", "Intel::SUBNET"},
    {"url", "Intel::URL"},
    {"URL", "Intel::URL"},
    {"httpRequest", "Intel::URL"},
    {"email", "Intel::EMAIL"},
    {"email_address", "Intel::EMAIL"},
    {"hostname", "Intel::DOMAIN"},
    {"domain", "Intel::DOMAIN"},
    {"fqdn", "Intel::DOMAIN"},
    {"FileHash-MD5", "Intel::FILE_HASH"},
    {"FileHash-SHA1", "Intel::FILE_HASH"},
    {"FileHash-SHA256", "Intel::FILE_HASH"},
    {"md5", "Intel::FILE_HASH"},
    {"sha1", "Intel::FILE_HASH"},
    {"sha256", "Intel::FILE_HASH"},
    {"hash_md5", "Intel::FILE_HASH"},
    {"hash_sha256", "Intel::FILE_HASH"},
    {"FuzzyHash", "Intel::FILE_HASH"},
    {"FileHash-IMPHASH", "Intel::FILE_HASH"},
    {"file", "Intel::FILE_HASH"},
    {"file_name", "Intel::FILE_NAME"},
    {"JA3", "Intel::JA3"},
    {"SSLCertFingerprint", "Intel::CERT_HASH"},
    {"username", "Intel::USER_NAME"},
    {"x509_subject", "Intel::DOMAIN"},
};

storage::Time Now() {
  return std::chrono::system_clock::now();
}

// Times are bound as text, the zero time as the epoch (see the header).
std::string TimeText(storage::Time t) {
  return sqliteStorage::FormatTime(t);
}

// Days of exactly 24 hours counted back from this moment, not calendar days; 0 gives the present
// time.
storage::Time DaysAgo(int64_t days) {
  return Now() - std::chrono::hours(24 * days);
}

// A column name cannot be a bound parameter, so the delete methods put it into the SQL text. This
// check must come first: only exact names from kColumnDefs pass.
bool IsIndicatorColumn(std::string_view column) {
  for (const auto& def : kColumnDefs) {
    if (def[0] == column) return true;
  }
  return false;
}

// Creates the table (by `create`) and adds the columns that an older file
// lacks; existing rows and columns stay.
template <std::size_t N>
tu::Status CreateTable(Database& db, std::string_view table, std::string_view create,
                       const std::string_view (&defs)[N][2]) {
  // Does nothing to a table that exists, whatever its columns, so the columns actually present are
  // read back next.
  TU_TRY(db.Exec(create));
  std::unordered_set<std::string> have;
  {
    // The inner block ends this statement before the table is altered below.
    auto info = db.Prepare(fmt::format("PRAGMA table_info(`{}`)", table));
    if (!info) return std::unexpected(info.error());
    while (true) {
      auto row = info->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // Field 1 of table_info is the column name; field 0 is its number.
      have.insert(info->Text(1));
    }
  }
  for (const auto& def : defs) {
    if (have.contains(std::string(def[0]))) continue;
    // Existing rows hold NULL in an added column. A comparison with NULL is never true, so a row
    // without modified_date is neither selected by SelectLocal nor deleted by age until it is
    // written again.
    TU_TRY(db.Exec(fmt::format("ALTER TABLE `{}` ADD COLUMN `{}` {}", table, def[0], def[1])));
  }
  return tu::Ok();
}

// The intel row of an indicator, as views into it and into the type table;
// false when the indicator is skipped.
using IntelRow = std::array<std::string_view, 18>;

// The views in `row` point into `in`, so they must be used before the indicator changes or goes
// away. SelectLocal reuses one indicator for all its rows.
bool ToIntelRow(const IntelIndicator& in, const std::optional<TypeSet>& include_types,
                IntelRow& row) {
  std::string_view type = in.IndicatorType;
  // A stored Zeek type wins; the type table is asked only when it is empty. After this block
  // `type` is never empty and so needs no dash below.
  if (type.empty()) {
    auto zeek_type = ZeekIntelType(in.OtherType);
    if (!zeek_type) {
      helpers::Verbose("Skipping indicator type '{}', does not have a Zeek indicator type",
                       in.OtherType);
      return false;
    }
    type = *zeek_type;
  }
  // The filter compares the service's own type name, not the Zeek type. No set means no filter,
  // while an empty set skips every indicator.
  if (include_types && !include_types->contains(in.OtherType)) return false;
  auto dash = [](const std::string& s) -> std::string_view {
    return s.empty() ? std::string_view("-") : std::string_view(s);
  };
  // The order is that of IntelColumns, not of the database: reports come last here but before
  // campaigns in the table. MetaDoNotice is passed as it is, so an empty one stays empty;
  // SelectLocal sets it to T or F.
  row = {dash(in.Indicator),         type,
         dash(in.MetaSource),        dash(in.MetaDesc),
         dash(in.MetaUrl),           in.MetaDoNotice,
         dash(in.MetaConfidence),    dash(in.MetaThreatScore),
         dash(in.MetaRiskScore),     dash(in.MetaVerdict),
         dash(in.MetaVerdictSource), dash(in.MetaFirstSeen),
         dash(in.MetaLastSeen),      dash(in.MetaAssociated),
         dash(in.MetaCategory),      dash(in.MetaCampaigns),
         dash(in.MetaKillChain),     dash(in.MetaReports)};
  return true;
}

// A decimal integer as the confidence is parsed for the do-notice flag: an
// optional sign and digits, nothing else.
tu::Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes a leading minus but no plus, so one plus is removed by hand: "+5" gives
  // 5, while "++5" is refused below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // On overflow from_chars still moves past all the digits, so twenty nines get through to the
  // range error, while "12a" stops at the "a" and is a syntax error.
  if (digits.empty() || digits.front() == '+' || ec == std::errc::invalid_argument || ptr != end) {
    return tu::Failf("parsing \"{}\": invalid syntax", text);
  }
  if (ec == std::errc::result_out_of_range)
    return tu::Failf("parsing \"{}\": value out of range", text);
  return value;
}

// Times as bound text, formatted once per distinct value in a row: the
// indicators of one download mostly share their times.
class TimeTexts {
 public:
  const std::string& Of(storage::Time t) {
    // Without valid_, a first time equal to the default value of last_ would match it and return
    // the empty text.
    if (!valid_ || t != last_) {
      text_ = TimeText(t);
      last_ = t;
      valid_ = true;
    }
    // The reference shows the new text as soon as another time is asked for, so a caller that
    // needs it longer must copy it, as BindIndicator does.
    return text_;
  }

 private:
  storage::Time last_{};
  std::string text_;
  bool valid_ = false;
};

// The time texts of the rows of one insert statement, which must stay in
// place until it has run: created, modified, added per row.
struct ChunkTimes {
  // One cache per column: the created and modified times of a row usually differ, and a shared
  // cache would format them anew for each row.
  TimeTexts created, modified, added;
  // Sized once and never grown, so bound views of these strings stay valid. The row passed to
  // BindIndicator must be below kRowsPerInsert.
  std::vector<std::array<std::string, 3>> rows{kRowsPerInsert};
};

// Binds indicator `row` of a statement (parameters from row * columns + 1).
tu::Status BindIndicator(sqliteStorage::Statement& st, std::size_t row, const IntelIndicator& in,
                         ChunkTimes& times, const std::string& now_text) {
  // Parameters count from 1: row 0 starts at 1, row 1 at 1 * 24 + 1 = 25.
  int i = static_cast<int>(row * kColumnCount) + 1;
  // Must follow kColumnDefs position by position. All of these columns are text, so two swapped
  // entries would be stored without an error.
  for (const std::string* s :
       {&in.Indicator, &in.IndicatorType, &in.OtherType, &in.MetaSource, &in.MetaDesc, &in.MetaUrl,
        &in.MetaDoNotice, &in.MetaConfidence, &in.MetaThreatScore, &in.MetaRiskScore,
        &in.MetaVerdict, &in.MetaVerdictSource, &in.MetaFirstSeen, &in.MetaLastSeen,
        &in.MetaAssociated, &in.MetaCategory, &in.MetaReports, &in.MetaCampaigns,
        &in.MetaKillChain}) {
    TU_TRY(st.BindTextView(i++, *s));
  }
  auto& texts = times.rows[row];
  // Copied into the row's own slot, because the cached text changes with the next different time
  // while this view stays bound until the statement runs.
  texts[0] = times.created.Of(in.CreatedDate);
  texts[1] = times.modified.Of(in.ModifiedDate);
  // An indicator without a date gets the time of the insert call. An upsert writes this column
  // too, so adding a stored indicator again moves its date_added.
  texts[2] = storage::IsZeroTime(in.DateAdded) ? now_text : times.added.Of(in.DateAdded);
  TU_TRY(st.Bind(i++, in.PublishedDate));
  TU_TRY(st.BindTextView(i++, texts[0]));
  TU_TRY(st.BindTextView(i++, texts[1]));
  TU_TRY(st.BindTextView(i++, in.OtherID));
  return st.BindTextView(i, texts[2]);
}

// Writes the temporary file of an export and renames it into place; removes
// it when anything fails.
class TempIntelFile {
 public:
  explicit TempIntelFile(fs::path target) : target_(std::move(target)) {
    std::random_device rd;
    // In the target's own folder, so the rename stays within one file system and replaces the
    // target in a single step. The random part keeps two exports of the same target from sharing a
    // file.
    temp_ = target_.parent_path() / fmt::format(".{}.tmp-{:06x}{:06x}", target_.filename().string(),
                                                rd() & 0xffffff, rd() & 0xffffff);
  }
  ~TempIntelFile() {
    if (!done_) {
      std::error_code ec;
      // The error_code form does not throw, as a destructor must not. A failure to remove the file
      // goes unreported.
      fs::remove(temp_, ec);
    }
  }
  const fs::path& Temp() const { return temp_; }
  tu::Status Commit() {
    // Replaces an existing target. On failure done_ stays false, so the destructor removes the
    // temporary file and the old target remains.
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
      return tu::Failf(tu::ErrorKind::Io, "rename {} {}: {}", temp_.string(), target_.string(),
                       std::strerror(errno));
    }
    done_ = true;
    return tu::Ok();
  }

 private:
  fs::path target_;
  fs::path temp_;
  bool done_ = false;
};

}  // namespace

// Searches the table from the top. For an unknown name there is no default type; ToIntelRow then
// skips the indicator.
std::optional<std::string_view> ZeekIntelType(std::string_view service_type) {
  for (const auto& [name, type] : kTypeTable) {
    if (name == service_type) return type;
  }
  return std::nullopt;
}

const std::vector<std::pair<std::string_view, std::string_view>>& IndicatorTypeTable() {
  return kTypeTable;
}

// Position i names field i of an IntelRow, so a change here needs the same change in ToIntelRow.
// The names are those of the Zeek file and differ from the database columns: "meta.firstseen" is
// stored as meta_first_seen.
const std::vector<std::string>& IntelColumns() {
  static const std::vector<std::string> columns = {
      "indicator",       "indicator_type",  "meta.source",         "meta.desc",
      "meta.url",        "meta.do_notice",  "meta.confidence",     "meta.threat_score",
      "meta.risk_score", "meta.verdict",    "meta.verdict_source", "meta.firstseen",
      "meta.lastseen",   "meta.associated", "meta.category",       "meta.campaigns",
      "meta.kill_chain", "meta.reports"};
  return columns;
}

// Skipped indicators leave no gap: the rows keep the input order, and the logged count covers only
// those converted.
tu::Result<zeek::InputData> ConvertIntelIndicatorToZeek(
    const std::vector<IntelIndicator>& in, std::string_view source_name,
    const std::optional<TypeSet>& include_types) {
  zeek::InputData out;
  out.fields = IntelColumns();
  IntelRow row;
  for (const IntelIndicator& indicator : in) {
    if (!ToIntelRow(indicator, include_types, row)) continue;
    zeek::Record& record = out.data.emplace_back();
    for (std::size_t i = 0; i < row.size(); ++i) record.emplace(out.fields[i], row[i]);
  }
  helpers::Info("Using {} indicators from {}", out.data.size(), source_name);
  return out;
}

// ---- SqliteDBIntel ---------------------------------------------------------------

SqliteDBIntel::SqliteDBIntel(std::unique_ptr<Database> db) : db_(std::move(db)) {}
SqliteDBIntel::~SqliteDBIntel() = default;
SqliteDBIntel::SqliteDBIntel(SqliteDBIntel&&) noexcept = default;
SqliteDBIntel& SqliteDBIntel::operator=(SqliteDBIntel&&) noexcept = default;

tu::Result<SqliteDBIntel> OpenIntelDB(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing counts as present and
  // is left to Database::Open. When the status cannot be read, the open below reports the cause.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // Creating the file here sets its mode, 0664 less the umask. SQLite takes a file of zero
    // length as an empty database.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) {
      return tu::Failf(tu::ErrorKind::Io, "creating missing db: open {}: {}", path.string(),
                       std::strerror(errno));
    }
    ::close(fd);
  }
  auto db = Database::Open(path);
  if (!db) return tu::Wrap("creating Intel database", db.error());
  // A file that cannot take a setting (not a database) keeps its own; the
  // first real statement below reports why.
  for (std::string_view setting : kSettings) (void)(*db)->Exec(setting);

  // Everything runs in one transaction. The columns must be complete before the indexes are made,
  // since an older file may lack modified_date or other_id.
  auto tables = (*db)->Transaction([&]() -> tu::Status {
    TU_TRY(CreateTable(**db, "test_write", kCreateTestWrite, kTestWriteDefs));
    TU_TRY(CreateTable(**db, "indicators", kCreateIndicators, kColumnDefs));
    TU_TRY((*db)->Exec(kCreateModifiedIndex));
    return (*db)->Exec(kCreateOtherIdIndex);
  });
  if (!tables) return tu::Wrap("creating Intel tables", tables.error());

  const std::string now = TimeText(Now());
  // A real write, so a database that cannot be written is reported on opening rather than after a
  // download.
  if (auto st = (*db)->Exec(kTestWrite, {now, now, now}); !st) {
    return tu::Wrap("test write to db", st.error());
  }
  return SqliteDBIntel(std::move(*db));
}

// Opens no transaction of its own: both callers wrap it in one, so a failure in a later statement
// does not leave earlier ones committed. The pointers in `rows` refer to the caller's list.
tu::Result<int64_t> SqliteDBIntel::InsertAll(const std::vector<IntelIndicator>& indicators,
                                             bool replace) {
  // With `replace`, a value and source repeated in the list keeps its first
  // copy: later copies are left out before anything is written.
  std::vector<const IntelIndicator*> rows;
  rows.reserve(indicators.size());
  if (replace) {
    std::unordered_set<std::pair<std::string_view, std::string_view>, KeyHash> seen;
    seen.reserve(indicators.size());
    for (const IntelIndicator& in : indicators) {
      // Only the first copy of a key gets in. Without this the upsert would let the last copy win,
      // as each later one would overwrite the row before it.
      if (seen.emplace(in.Indicator, in.MetaSource).second) rows.push_back(&in);
    }
  } else {
    // Repeats may stay in here: OR IGNORE keeps the first copy and drops the others.
    for (const IntelIndicator& in : indicators) rows.push_back(&in);
  }
  const std::string now = TimeText(Now());
  ChunkTimes times;
  int64_t inserted = 0;
  for (std::size_t start = 0; start < rows.size(); start += kRowsPerInsert) {
    // 70 rows run as statements of 32, 32 and 6. The two full-size texts are built once and
    // reused; only a shorter last statement needs its own.
    const std::size_t count = std::min(kRowsPerInsert, rows.size() - start);
    static const std::string full[2] = {InsertSql(false, kRowsPerInsert),
                                        InsertSql(true, kRowsPerInsert)};
    const std::string sql =
        count == kRowsPerInsert ? full[replace ? 1 : 0] : InsertSql(replace, count);
    auto st = db_->Prepare(sql);
    if (!st) return tu::Wrap("adding indicators", st.error());
    for (std::size_t r = 0; r < count; ++r) {
      if (auto bound = BindIndicator(*st, r, *rows[start + r], times, now); !bound) {
        return tu::Wrap("adding indicators", bound.error());
      }
    }
    if (auto run = st->Run(); !run) return tu::Wrap("adding indicators", run.error());
    // Added up after each statement. In SQLite an upserted row counts as changed even if it was
    // already stored, while a row skipped by OR IGNORE does not, so with `replace` the sum is of
    // rows written, not of new ones.
    inserted += db_->Changes();
  }
  return inserted;
}

// The transaction body can return only a status, so the count leaves it through `inserted`. An
// empty list writes nothing and gives 0.
tu::Result<int64_t> SqliteDBIntel::AddIntelIndicatorData(
    const std::vector<IntelIndicator>& indicators) {
  int64_t inserted = 0;
  auto done = db_->Transaction([&]() -> tu::Status {
    auto count = InsertAll(indicators, /*replace=*/true);
    if (!count) return std::unexpected(count.error());
    inserted = *count;
    return tu::Ok();
  });
  if (!done) return tu::Wrap("adding Intel to DB", done.error());
  return inserted;
}

// Replaces a whole group: its stored rows are deleted and the list inserted in one transaction.
// The group is that of the first indicator, so all of them should carry the same OtherID; stored
// rows of any other id are not cleared. A key held by another group keeps its stored row, as this
// insert ignores conflicts.
tu::Result<int64_t> SqliteDBIntel::AddIntelIndicatorDataOtherID(
    const std::vector<IntelIndicator>& indicators) {
  // An empty list names no group, so nothing is deleted and stored groups stay as they are.
  if (indicators.empty()) return 0;
  int64_t inserted = 0;
  auto done = db_->Transaction([&]() -> tu::Status {
    if (auto st = db_->Exec(kDeleteGroup, {indicators.front().OtherID}); !st) {
      return tu::Wrap("clearing existing indicators", st.error());
    }
    auto count = InsertAll(indicators, /*replace=*/false);
    if (!count) return std::unexpected(count.error());
    inserted = *count;
    return tu::Ok();
  });
  if (!done) return tu::Wrap("adding Intel to DB", done.error());
  return inserted;
}

// Runs `body` in one transaction and, when the table starts out empty, without the modification
// index. A filled table keeps its index, since rebuilding it would mean sorting all stored rows
// again for a possibly small addition.
tu::Status SqliteDBIntel::BulkTransaction(const std::function<tu::Status()>& body) {
  return db_->Transaction([&]() -> tu::Status {
    bool empty = false;
    {
      // Asks for one row instead of a count, which would read the whole table. The inner block
      // finishes this statement before the index is dropped.
      auto any = db_->Prepare("SELECT 1 FROM `indicators` LIMIT 1");
      if (!any) return std::unexpected(any.error());
      auto row = any->Step();
      if (!row) return std::unexpected(row.error());
      empty = !*row;
    }
    // An index built from the sorted rows at the end costs a fraction of one
    // kept up to date through random inserts.
    if (empty) TU_TRY(db_->Exec(kDropModifiedIndex));
    // A failing body returns before the rebuild. The drop belongs to the same transaction, so a
    // rollback brings the index back too.
    TU_TRY(body());
    if (empty) TU_TRY_WRAP("rebuilding the modification index", db_->Exec(kCreateModifiedIndex));
    return tu::Ok();
  });
}

tu::Result<int64_t> SqliteDBIntel::DeleteIndicatorData(std::string_view column, int64_t days) {
  if (!IsIndicatorColumn(column)) {
    return tu::Failf(tu::ErrorKind::InvalidInput, "deleting records: unknown column \"{}\"",
                     column);
  }
  // Whole seconds since the epoch, bound as an integer. This fits publish_date, the one integer
  // column; columns that hold time texts go through DeleteIndicatorDataAsTime.
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(DaysAgo(days).time_since_epoch()).count();
  auto st = db_->Exec(fmt::format("DELETE FROM indicators WHERE {} < ?", column), {cutoff});
  if (!st) return tu::Wrap("deleting records", st.error());
  return db_->Changes();
}

// Compares texts, so it relies on FormatTime giving texts that sort in time order. It must not be
// called inside BulkTransaction, because SQLite refuses VACUUM within a transaction.
tu::Result<int64_t> SqliteDBIntel::DeleteIndicatorDataAsTime(std::string_view column,
                                                             int64_t days) {
  if (!IsIndicatorColumn(column)) {
    return tu::Failf(tu::ErrorKind::InvalidInput, "deleting records: unknown column \"{}\"",
                     column);
  }
  auto st = db_->Exec(fmt::format("DELETE FROM indicators WHERE {} < ?", column),
                      {TimeText(DaysAgo(days))});
  if (!st) return tu::Wrap("deleting records", st.error());
  // Read before the VACUUM, so the count is that of the DELETE. If the VACUUM fails the call
  // returns an error although the rows are already gone.
  const int64_t deleted = db_->Changes();
  if (auto vacuum = db_->Exec("VACUUM;"); !vacuum)
    return tu::Wrap("VACUUM database", vacuum.error());
  return deleted;
}

// Calls `row` for each indicator changed within the history window whose score reaches the
// minimum. The indicator passed is overwritten by the next row, so a callback that keeps it must
// copy it. An error from the callback ends the scan and is returned as it is.
tu::Status SqliteDBIntel::SelectLocal(const LocalIndicatorQuery& query,
                                      const std::function<tu::Status(const IntelIndicator&)>& row) {
  // Scores are stored as text and cast for the comparison: "85" gives 85, "85.5" also 85, and a
  // text without leading digits 0, which still passes when minScore is 0 or less.
  const std::string sql =
      fmt::format("{}CAST({} AS INTEGER){}", kSelectColumns,
                  query.useThreatScore ? "`meta_threat_score`" : "`meta_confidence`", kSelectOrder);
  auto st = db_->Prepare(sql);
  if (!st) return tu::Wrap("querying database", st.error());
  TU_TRY_WRAP("querying database", st->Bind(1, TimeText(DaysAgo(query.historyDays))));
  TU_TRY_WRAP("querying database", st->Bind(2, query.minScore));
  IntelIndicator in;
  // In the order of kSelectColumns, which the loop below reads by position. Members not listed
  // here, such as OtherID and the dates, keep their defaults.
  std::string* const fields[] = {
      &in.Indicator,       &in.IndicatorType, &in.OtherType,      &in.MetaSource,
      &in.MetaDesc,        &in.MetaUrl,       &in.MetaDoNotice,   &in.MetaConfidence,
      &in.MetaThreatScore, &in.MetaRiskScore, &in.MetaVerdict,    &in.MetaVerdictSource,
      &in.MetaFirstSeen,   &in.MetaLastSeen,  &in.MetaAssociated, &in.MetaCategory,
      &in.MetaReports,     &in.MetaCampaigns, &in.MetaKillChain};
  while (true) {
    auto more = st->Step();
    if (!more) return tu::Wrap("querying database", more.error());
    if (!*more) return tu::Ok();
    // Assigned in place: the fields keep their buffers from row to row.
    for (int i = 0; i < static_cast<int>(std::size(fields)); ++i)
      fields[i]->assign(st->TextView(i));
    bool notice = false;
    // The flag is worked out afresh and overwrites the stored one. With doNoticeMin 75, a listed
    // type with confidence "80" gets T and one with "70" gets F; types not listed get F whatever
    // their confidence.
    if (query.doNoticeTypes.contains(in.OtherType)) {
      auto confidence = ParseDecimal(in.MetaConfidence);
      if (!confidence) helpers::LogError("converting string to integer:", confidence.error());
      // A confidence that does not parse is logged and counts as 0, so it still raises the flag if
      // doNoticeMin is 0 or less.
      notice = confidence.value_or(0) >= query.doNoticeMin;
    }
    in.MetaDoNotice.assign(1, notice ? 'T' : 'F');
    TU_TRY(row(in));
  }
}

tu::Result<zeek::InputData> SqliteDBIntel::GetLocalIndicators(const LocalIndicatorQuery& query) {
  helpers::Info("Querying the local db to build the intel file.");
  std::vector<IntelIndicator> selected;
  TU_TRY(SelectLocal(query, [&](const IntelIndicator& in) -> tu::Status {
    // A copy, since SelectLocal reuses its indicator. The whole selection is held in memory here,
    // unlike in WriteLocalIndicators.
    selected.push_back(in);
    return tu::Ok();
  }));
  auto converted = ConvertIntelIndicatorToZeek(selected, query.sourceName, query.includeTypes);
  if (!converted) return tu::Wrap("converting indicators to Zeek", converted.error());
  return converted;
}

// Converts and writes row by row, so memory use does not grow with the selection. When nothing
// matches, the file holds only the header and the result is 0.
tu::Result<int64_t> SqliteDBIntel::WriteLocalIndicators(const LocalIndicatorQuery& query,
                                                        const fs::path& path) {
  helpers::Info("Querying the local db to build the intel file.");
  if (path.has_parent_path()) {
    TU_TRY_WRAP("creating directory", helpers::MakeDirs(path.parent_path()));
  }
  // Declared before the stream, so on an early return the stream is closed first and the temporary
  // file removed after it.
  TempIntelFile file(path);
  // A stream need not set errno when it fails. Clearing it keeps an older value out of the
  // message, and EIO stands in when none was set.
  errno = 0;
  std::ofstream out(file.Temp(), std::ios::binary | std::ios::trunc);
  if (!out) {
    return tu::Failf(tu::ErrorKind::Io, "creating intel file: open {}: {}", file.Temp().string(),
                     std::strerror(errno != 0 ? errno : EIO));
  }
  zeek::TsvWriter writer(out, zeek::TsvWriter::Style::Plain);
  TU_TRY_WRAP("writing indicator data to intel file", writer.Header(IntelColumns()));
  int64_t written = 0;
  IntelRow row;
  tu::Status write_error;
  auto selected = SelectLocal(query, [&](const IntelIndicator& in) -> tu::Status {
    // Returning Ok for a skipped indicator lets the scan go on; it is not counted.
    if (!ToIntelRow(in, query.includeTypes, row)) return tu::Ok();
    ++written;
    if (auto st = writer.Row(row); !st) {
      write_error = tu::Wrap("writing indicator data to intel file", st.error());
      return write_error;
    }
    return tu::Ok();
  });
  if (!write_error) return std::unexpected(write_error.error());
  if (!selected) return std::unexpected(selected.error());
  // The order of the last steps matters: the writer finishes, the stream is closed, and only then
  // is the file renamed. Buffered data may reach the disk only at the close, so a full disk can
  // first show there, and the old target must still be in place then.
  TU_TRY_WRAP("writing indicator data to intel file", writer.Finish());
  errno = 0;
  out.close();
  if (out.fail()) {
    return tu::Failf(tu::ErrorKind::Io, "writing indicator data to intel file: close {}: {}",
                     file.Temp().string(), std::strerror(errno != 0 ? errno : EIO));
  }
  TU_TRY_WRAP("writing indicator data to intel file", file.Commit());
  helpers::Info("Using {} indicators from {}", written, query.sourceName);
  return written;
}

}  // namespace integrations
