// The local indicator store of the threat-intelligence integrations, and the
// conversion of indicators into rows of a Zeek intel file.
//
// Every indicator a service returns is reduced to one IntelIndicator. The
// integrations that keep their downloads (FireEye, AlienVault OTX, Mandiant)
// store them in one SQLite file per policy and integration,
// <integration dir>/<name in lower case>.db, and rebuild their intel file
// from it with the policy's current thresholds and type choices.
//
// The file holds two tables, created by fixed statements (not the record
// layer: the key is the pair (indicator, meta_source) and the statements are
// written for bulk use):
//   indicators  one row per indicator value and source; indexed by
//               modified_date (expiry) and by other_id where it is set (an
//               OTX pulse replaced as a whole);
//   test_write  one row, ID 1, whose last_opened is rewritten at every open,
//               which proves the file is writable.
// Times are stored as UTC text ("2025-03-05 14:07:00.000000+00:00"), so they
// compare in time order as text; the zero time is stored as the epoch, so an
// indicator without a modification time falls before every history window.
//
// Thread use: a SqliteDBIntel belongs to one thread at a time (one
// integration run). Different integrations use different files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "storage/record.h"
#include "zeek/input_data.h"

namespace sqliteStorage {
class Database;
}

namespace integrations {

// One indicator, as the services' answers are reduced to it. All text fields
// are stored as text; the scores are decimal numbers written as text.
struct IntelIndicator {
  std::string Indicator;      // value as Zeek matches it; key with MetaSource
  std::string IndicatorType;  // Zeek intel type; empty: taken from OtherType
  std::string OtherType;      // the service's own type name; the type filter's key
  std::string MetaSource;     // meta.source; key with Indicator
  std::string MetaDesc;
  std::string MetaUrl;
  std::string MetaDoNotice;  // "T" or "F"
  std::string MetaConfidence;
  std::string MetaThreatScore;
  std::string MetaRiskScore;
  std::string MetaVerdict;
  std::string MetaVerdictSource;
  std::string MetaFirstSeen;
  std::string MetaLastSeen;
  std::string MetaAssociated;
  std::string MetaCategory;
  std::string MetaReports;
  std::string MetaCampaigns;
  std::string MetaKillChain;
  int64_t PublishedDate = 0;  // publication time, Unix seconds (column publish_date)
  storage::Time CreatedDate{};
  storage::Time ModifiedDate{};  // drives the history window and expiry
  std::string OtherID;           // the service's grouping key (the OTX pulse id)
  storage::Time DateAdded{};     // when stored; the zero time is stored as now

  bool operator==(const IntelIndicator&) const = default;
};

using TypeSet = std::set<std::string, std::less<>>;

// The Zeek intel type of a service type name (case-sensitive), or nullopt.
std::optional<std::string_view> ZeekIntelType(std::string_view service_type);
// The whole service type table: 32 names, each with its Zeek intel type.
const std::vector<std::pair<std::string_view, std::string_view>>& IndicatorTypeTable();

// The 18 columns of an intel file, in header order: indicator,
// indicator_type, meta.source, meta.desc, meta.url, meta.do_notice,
// meta.confidence, meta.threat_score, meta.risk_score, meta.verdict,
// meta.verdict_source, meta.firstseen, meta.lastseen, meta.associated,
// meta.category, meta.campaigns, meta.kill_chain, meta.reports.
const std::vector<std::string>& IntelColumns();

// Converts indicators into intel rows (IntelColumns), in input order. An
// indicator is skipped when it has no IndicatorType and its OtherType has no
// Zeek type (logged in verbose mode: "Skipping indicator type '<type>', does
// not have a Zeek indicator type"), or when `include_types` is given and its
// OtherType is not in it (silently; an empty set keeps nothing, no set keeps
// every type). An empty IndicatorType is taken from the type table. Empty
// fields are written as "-", except meta.do_notice, which is written as
// stored. Logs "Using <n> indicators from <source_name>".
tu::Result<zeek::InputData> ConvertIntelIndicatorToZeek(
    const std::vector<IntelIndicator>& in, std::string_view source_name,
    const std::optional<TypeSet>& include_types);

// What GetLocalIndicators selects and how it marks rows.
struct LocalIndicatorQuery {
  int64_t historyDays = 0;              // rows modified within this many days
  int64_t minScore = 0;                 // minimum score (threat score or confidence)
  int64_t doNoticeMin = 0;              // minimum confidence for "T" in meta.do_notice
  std::string sourceName;               // for the log line of the conversion
  std::optional<TypeSet> includeTypes;  // OtherType names kept; none: every type
  TypeSet doNoticeTypes;                // OtherType names that may notice
  bool useThreatScore = false;          // score column: meta_threat_score, else meta_confidence
};

// One open indicator database.
class SqliteDBIntel {
 public:
  ~SqliteDBIntel();
  SqliteDBIntel(SqliteDBIntel&&) noexcept;
  SqliteDBIntel& operator=(SqliteDBIntel&&) noexcept;

  // Replaces stored rows by value and source, in one transaction: a stored
  // row with the value and source of an indicator of the list is replaced by
  // it, and a value and source repeated in the list keeps its first copy.
  // Returns the rows inserted (replaced ones included). Error: "adding Intel
  // to DB: adding indicators: <cause>"; on error nothing is changed.
  tu::Result<int64_t> AddIntelIndicatorData(const std::vector<IntelIndicator>& indicators);

  // Replaces one group (OTX pulse) as a whole, in one transaction: every
  // stored row whose other_id is the first indicator's OtherID is removed
  // (none when that OtherID is empty: ungrouped rows belong to no group),
  // then the list is inserted. An indicator whose value and source are
  // already stored (under another group, or earlier in the list) is skipped
  // and the stored row stays. An empty list returns 0. Errors: "adding Intel
  // to DB: clearing existing indicators: <cause>", "adding Intel to DB:
  // adding indicators: <cause>"; on error nothing is changed.
  tu::Result<int64_t> AddIntelIndicatorDataOtherID(const std::vector<IntelIndicator>& indicators);

  // Runs `body` (the stores of one download) in one transaction: committed
  // when it succeeds, rolled back, with the store as it was, when it fails;
  // the operations above run inside it as savepoints of their own. When the
  // store holds no indicator at the start, the modification-time index is
  // built once after `body` instead of row by row (a first download into an
  // empty store). Error: the body's, or "rebuilding the modification index:
  // <cause>".
  tu::Status BulkTransaction(const std::function<tu::Status()>& body);

  // Removes rows whose integer `column` (publish_date) is before now minus
  // `days` days, compared in Unix seconds. Returns the rows removed. Error:
  // "deleting records: <cause>"; a column that is not an indicator column
  // is refused.
  tu::Result<int64_t> DeleteIndicatorData(std::string_view column, int64_t days);

  // Removes rows whose time `column` (modified_date) is before now minus
  // `days` days, then shrinks the file ("VACUUM;"). Returns the rows
  // removed. Errors: "deleting records: <cause>", "VACUUM database: <cause>".
  tu::Result<int64_t> DeleteIndicatorDataAsTime(std::string_view column, int64_t days);

  // Logs "Querying the local db to build the intel file.", selects the rows
  // modified after now minus historyDays days whose score (the threat score
  // with useThreatScore, else the confidence; text read as SQLite reads text
  // as an integer, so empty or non-numeric text is 0) is at least minScore,
  // sets meta.do_notice ("T" when the OtherType is in doNoticeTypes and the
  // confidence, parsed as a decimal integer, is at least doNoticeMin; a
  // confidence that does not parse logs "converting string to integer:" and
  // counts as 0; "F" otherwise) and converts them with
  // ConvertIntelIndicatorToZeek. Rows come in the order they were first stored. Errors:
  // "querying database: <cause>", "converting indicators to Zeek: <cause>".
  tu::Result<zeek::InputData> GetLocalIndicators(const LocalIndicatorQuery& query);

  // The same selection written straight to an intel file at `path` with the
  // plain Zeek writer, row by row, without holding the rows: the export of a
  // large store. The file is written beside `path` under a temporary name and
  // renamed over it when whole; the parent folder is created (set-group-id,
  // 0775). Returns the rows written. Errors: "querying database: <cause>",
  // "creating directory: <cause>", "creating intel file: <cause>", "writing
  // indicator data to intel file: <cause>".
  tu::Result<int64_t> WriteLocalIndicators(const LocalIndicatorQuery& query,
                                           const std::filesystem::path& path);

  // The connection, for callers that need more than the operations above.
  sqliteStorage::Database& IntelDB() { return *db_; }

 private:
  friend tu::Result<SqliteDBIntel> OpenIntelDB(const std::filesystem::path& path);
  explicit SqliteDBIntel(std::unique_ptr<sqliteStorage::Database> db);
  tu::Result<int64_t> InsertAll(const std::vector<IntelIndicator>& indicators, bool replace);
  // Runs the selection of GetLocalIndicators; `row` receives each indicator
  // after its do-notice flag is set.
  tu::Status SelectLocal(const LocalIndicatorQuery& query,
                         const std::function<tu::Status(const IntelIndicator&)>& row);

  std::unique_ptr<sqliteStorage::Database> db_;
};

// Opens the indicator database at `path`, creating the file (0664 under the
// process mask) and its tables when missing, and rewrites the test row. A
// file that is not an indicator database, or cannot be read or written,
// fails with an error that names the file. Errors: "creating missing db:
// <cause>", "creating Intel database: <cause>", "creating Intel tables:
// <cause>", "test write to db: <cause>".
tu::Result<SqliteDBIntel> OpenIntelDB(const std::filesystem::path& path);

}  // namespace integrations
