// The indicator store: opening (tables, key, index, test row, unusable
// files), the two replace rules of inserting and their roll-back, expiry, the
// local query with its history window, scores, do-notice marks and type
// sets, the type table, and the conversion to intel rows written through the
// Zeek writer and read back.
#include "integrations/indicator_store.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/sqliteStorage/sqlite.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "zeek/input_data.h"

namespace integrations {
namespace {

namespace fs = std::filesystem;

// Days are plain 24-hour steps back from the clock, which is read on each call, so two calls with
// the same argument differ slightly.
storage::Time DaysAgo(int days) {
  return std::chrono::system_clock::now() - std::chrono::hours(24 * days);
}

// Callers name only what a test is about. A one-day-old ModifiedDate puts the row inside each
// history window queried here (7, 30 and 60 days) unless the caller sets an older one.
IntelIndicator Ind(std::string value, std::string source, std::string desc = "d",
                   std::string other_type = "ipv4") {
  IntelIndicator in;
  in.Indicator = std::move(value);
  in.MetaSource = std::move(source);
  in.MetaDesc = std::move(desc);
  in.OtherType = std::move(other_type);
  in.ModifiedDate = DaysAgo(1);
  return in;
}

using RowMap = std::map<std::pair<std::string, std::string>, std::string>;

// Every test gets its own folder and a new store file, so rows, triggers and log lines cannot
// carry over from one test to another.
class IndicatorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // Serves both the first opening and a reopening in the middle of a test, since path_ stays the
  // same.
  void Open() {
    // The old store is destroyed before the file is opened again, so a reopening test reads what
    // reached the file, not what a live object still holds.
    db_.reset();
    auto db = OpenIntelDB(path_);
    ASSERT_TRUE(db) << db.error().What();
    db_.emplace(std::move(*db));
  }

  // Stored (indicator, meta_source) -> meta_desc.
  RowMap Rows() {
    // Keyed by the same pair as the table's primary key, so no stored row can hide another. The
    // map's sorted keys keep the comparisons independent of the order in which SQLite returns
    // rows.
    RowMap rows;
    auto st = db_->IntelDB().Prepare("SELECT indicator, meta_source, meta_desc FROM indicators");
    EXPECT_TRUE(st);
    while (st && st->Step().value_or(false)) rows[{st->Text(0), st->Text(1)}] = st->Text(2);
    return rows;
  }

  // First column of the first row. The marker text stands for a query that yields no row as well
  // as one that cannot run, so callers can tell both from an empty value. The streamed error is
  // read only when the expectation fails.
  std::string Text(const std::string& sql) {
    auto st = db_->IntelDB().Prepare(sql);
    EXPECT_TRUE(st) << st.error().What();
    if (!st || !st->Step().value_or(false)) return "<no row>";
    return st->Text(0);
  }

  // Keeps the order of the rows, so comparing the result with a list checks order as well as
  // content. A record lacking the column makes at() throw.
  static std::vector<std::string> Column(const zeek::InputData& data, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& r : data.data) out.push_back(r.at(name));
    return out;
  }

  // Declared before path_, which is built from it, and destroyed after db_, so the store is gone
  // before its folder is.
  tutest::TempDir dir_;
  fs::path path_ = dir_ / "mandiantthreatintel.db";
  // Optional because the store is opened in SetUp, where ASSERT macros can be used, and because
  // tests drop or replace it.
  std::optional<SqliteDBIntel> db_;
  tutest::CaptureLog log_{/*verbose=*/true};
};

TEST_F(IndicatorStoreTest, OpenCreatesSchemaAndRewritesTheTestRow) {
  // SQLite reports pk as 0 for a column outside the key and otherwise as its position counted from
  // 1. Sorting by it checks the order of the key columns, not just which they are.
  EXPECT_EQ(Text("SELECT group_concat(name, ',') FROM (SELECT name FROM "
                 "pragma_table_info('indicators') WHERE pk > 0 ORDER BY pk)"),
            "indicator,meta_source");
  EXPECT_EQ(Text("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND "
                 "name = 'idx_indicators_modified_date'"),
            "indicators");
  // Kept for the comparison after the reopen, where a new stamp has to sort after this one as
  // text.
  const std::string opened = Text("SELECT last_opened FROM test_write WHERE id = 1");
  ASSERT_NE(opened, "<no row>");

  ASSERT_TRUE(db_->AddIntelIndicatorData({Ind("1.2.3.4", "s")}));
  Open();
  // Still one row: opening again rewrites the row with id 1 instead of adding another.
  EXPECT_EQ(Text("SELECT count(*) FROM test_write"), "1");
  EXPECT_EQ(Rows().size(), 1u);  // rows survive a reopen
  EXPECT_GT(Text("SELECT last_opened FROM test_write WHERE id = 1"), opened);
}

TEST_F(IndicatorStoreTest, OlderFileGainsMissingColumns) {
  db_.reset();
  const fs::path old = dir_ / "old.db";
  {
    // SQLite takes a zero-length file as an empty database, so the old table can be created in it.
    tutest::WriteFile(old, "");
    auto raw = sqliteStorage::Database::Open(old);
    ASSERT_TRUE(raw);
    // Only the two key columns and the date exist here. The later insert also carries a
    // description and a type, so it can succeed only if opening has added the columns it needs.
    ASSERT_TRUE(
        (*raw)->Exec("CREATE TABLE indicators (indicator text, meta_source text, "
                     "modified_date datetime, PRIMARY KEY (indicator, meta_source))"));
    // With a row already present, the columns have to be added to a filled table; the NULL date
    // must not get in the way either.
    ASSERT_TRUE((*raw)->Exec("INSERT INTO indicators VALUES ('a', 's', NULL)"));
  }
  auto db = OpenIntelDB(old);
  ASSERT_TRUE(db) << db.error().What();
  auto added = db->AddIntelIndicatorData({Ind("b", "s", "new")});
  ASSERT_TRUE(added) << added.error().What();
  EXPECT_EQ(*added, 1);
}

TEST_F(IndicatorStoreTest, UnusableFileFailsNamingIt) {
  db_.reset();
  const fs::path corrupt = dir_ / "corrupt.db";
  // These bytes lack the SQLite header. SQLite reads the header on first use rather than on
  // opening, which is why the error comes from the step that creates the tables.
  tutest::WriteFile(corrupt, std::string(8192, 'x'));
  auto bad = OpenIntelDB(corrupt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("creating Intel tables: " + corrupt.string() + ": "))
      << bad.error().What();

  // SQLite can create a missing file but not a missing folder, so creating the database fails
  // here.
  const fs::path nowhere = dir_ / "missing-dir" / "x.db";
  auto missing = OpenIntelDB(nowhere);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("creating missing db: "))
      << missing.error().What();
  EXPECT_NE(missing.error().What().find(nowhere.string()), std::string::npos);
}

TEST_F(IndicatorStoreTest, AddReplacesByValueAndSourceFirstCopyOfABatchWins) {
  // The second row is not in the next batch and must survive it: this call replaces single rows,
  // never everything from a source.
  ASSERT_EQ(db_->AddIntelIndicatorData({Ind("1.1.1.1", "A", "old"), Ind("2.2.2.2", "A", "keep")}),
            2);
  auto added = db_->AddIntelIndicatorData({
      Ind("1.1.1.1", "A", "new"),    // replaces the stored row
      Ind("1.1.1.1", "B", "other"),  // another source: its own row
      Ind("3.3.3.3", "A", "first"),  // repeated in this batch: first copy stays
      Ind("3.3.3.3", "A", "second"),
  });
  ASSERT_TRUE(added) << added.error().What();
  // Four were passed and three stored: the count leaves out the second copy of 3.3.3.3.
  EXPECT_EQ(*added, 3);
  EXPECT_EQ(Rows(), (RowMap{{{"1.1.1.1", "A"}, "new"},
                            {{"1.1.1.1", "B"}, "other"},
                            {{"2.2.2.2", "A"}, "keep"},
                            {{"3.3.3.3", "A"}, "first"}}));
}

TEST_F(IndicatorStoreTest, AddByGroupReplacesTheWholeGroupAndKeepsOtherGroupsRows) {
  // Stamps one group id on a whole list. All rows use the source "otx", so the same value in two
  // groups meets on the primary key.
  auto pulse = [](std::string id, std::vector<IntelIndicator> list) {
    for (auto& in : list) in.OtherID = id;
    return list;
  };
  // An empty batch has no group to replace; it succeeds with a count of 0.
  EXPECT_EQ(db_->AddIntelIndicatorDataOtherID({}), 0);
  ASSERT_EQ(db_->AddIntelIndicatorDataOtherID(
                pulse("p1", {Ind("x", "otx", "p1"), Ind("y", "otx", "p1")})),
            2);
  // p1 again without x: x goes; y is listed twice: stored once.
  ASSERT_EQ(db_->AddIntelIndicatorDataOtherID(pulse(
                "p1", {Ind("y", "otx", "p1b"), Ind("y", "otx", "dup"), Ind("z", "otx", "p1b")})),
            2);
  // p2 lists z, which p1 holds: skipped, p1's row stays; w is still stored.
  auto p2 = db_->AddIntelIndicatorDataOtherID(
      pulse("p2", {Ind("z", "otx", "p2"), Ind("w", "otx", "p2")}));
  ASSERT_TRUE(p2) << p2.error().What();
  EXPECT_EQ(*p2, 1);
  // Group p1 went from x, y to y, z, and p2 added only w. A value held by another group is skipped
  // here, whereas AddIntelIndicatorData replaces the row whatever its group.
  EXPECT_EQ(Rows(), (RowMap{{{"y", "otx"}, "p1b"}, {{"z", "otx"}, "p1b"}, {{"w", "otx"}, "p2"}}));
}

TEST_F(IndicatorStoreTest, FailedBatchChangesNothing) {
  ASSERT_EQ(db_->AddIntelIndicatorData({Ind("1.1.1.1", "A", "stored")}), 1);
  // RAISE(ABORT) undoes only the statement that fired it. Bringing back rows changed earlier in
  // the batch is therefore up to the store's own roll-back, which is what this test looks at.
  ASSERT_TRUE(db_->IntelDB().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON indicators WHEN NEW.indicator = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The second pass relies on the first having left the stored row untouched.
  for (bool by_group : {false, true}) {
    SCOPED_TRACE(by_group);
    // The acceptable row comes first, so the stored one may already have been replaced when 'bad'
    // is refused. Without a roll-back the check below would find "replacement", or no row.
    std::vector<IntelIndicator> batch = {Ind("1.1.1.1", "A", "replacement"), Ind("bad", "A")};
    auto added =
        by_group ? db_->AddIntelIndicatorDataOtherID(batch) : db_->AddIntelIndicatorData(batch);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().What().starts_with("adding Intel to DB: adding indicators: " +
                                                 path_.string()))
        << added.error().What();
    EXPECT_EQ(Rows(), (RowMap{{{"1.1.1.1", "A"}, "stored"}}));
  }
}

// A download's stores in one transaction: into an empty store (the index is
// rebuilt after the rows) and into a filled one; a failure leaves the store
// and its index as they were; a page that fails alone leaves the others.
TEST_F(IndicatorStoreTest, BulkTransactionKeepsTheIndexAndRollsBackAsAWhole) {
  // Reads the index's defining statement, so an index that was dropped and built again must come
  // back with the same definition.
  const std::string index_query =
      "SELECT sql FROM sqlite_master WHERE name = 'idx_indicators_modified_date'";
  const std::string index_sql = Text(index_query);
  ASSERT_NE(index_sql, "<no row>");
  // INDEXED BY makes SQLite reject the query when the index is missing or unusable, instead of
  // quietly scanning the table. The count thus comes from the index and would show rows it lacks.
  auto window = [&](int days) {
    return Text(
        "SELECT count(*) FROM indicators INDEXED BY idx_indicators_modified_date "
        "WHERE modified_date > '" +
        sqliteStorage::FormatTime(DaysAgo(days)) + "'");
  };
  ASSERT_TRUE(db_->IntelDB().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON indicators WHEN NEW.indicator = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));

  // Each inner list of pages is one insert call; want is the full content of the store after the
  // case, not only what the case added.
  struct Case {
    std::string name;
    std::vector<std::vector<IntelIndicator>> pages;
    bool fail_at_end;
    RowMap want;
  };
  // The only row older than seven days; the window check at the end of the loop counts on there
  // being exactly one.
  IntelIndicator old = Ind("9.9.9.9", "s", "old");
  old.ModifiedDate = DaysAgo(30);
  // The cases share one store and run in order: the second and third start from the three rows the
  // first leaves, so reordering them changes what is expected.
  const std::vector<Case> cases = {
      {"into an empty store, a refused page left out",
       {{Ind("1.1.1.1", "s", "one"), old}, {Ind("bad", "s")}, {Ind("2.2.2.2", "s", "two")}},
       false,
       {{{"1.1.1.1", "s"}, "one"}, {{"9.9.9.9", "s"}, "old"}, {{"2.2.2.2", "s"}, "two"}}},
      {"a failure at the end undoes every page",
       {{Ind("3.3.3.3", "s")}, {Ind("1.1.1.1", "s", "changed")}},
       true,
       {{{"1.1.1.1", "s"}, "one"}, {{"9.9.9.9", "s"}, "old"}, {{"2.2.2.2", "s"}, "two"}}},
      {"into a filled store",
       {{Ind("3.3.3.3", "s", "three")}},
       false,
       {{{"1.1.1.1", "s"}, "one"},
        {{"9.9.9.9", "s"}, "old"},
        {{"2.2.2.2", "s"}, "two"},
        {{"3.3.3.3", "s"}, "three"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = db_->BulkTransaction([&]() -> tu::Status {
      // The result is dropped on purpose: a refused page undoes only its own rows, and the
      // callback goes on to the next. Only the status returned from the callback decides whether
      // the whole transaction stays.
      for (const auto& page : c.pages) (void)db_->AddIntelIndicatorData(page);
      if (c.fail_at_end) return tu::Fail("download failed");
      return tu::Ok();
    });
    EXPECT_EQ(done.has_value(), !c.fail_at_end);
    EXPECT_EQ(Rows(), c.want);
    EXPECT_EQ(Text(index_query), index_sql);
    // The index answers for every row, the old one outside a 7-day window.
    EXPECT_EQ(window(7), std::to_string(c.want.size() - 1));
  }
}

TEST_F(IndicatorStoreTest, ExpiryByPublishDateAndByModifiedDate) {
  std::vector<IntelIndicator> batch;
  // 400 rows with 200-byte descriptions come to at least 80,000 bytes of text, enough to fill many
  // pages, so the shrinking checked below is visible.
  for (int i = 0; i < 400; ++i) {
    IntelIndicator in = Ind("old" + std::to_string(i), "s", std::string(200, 'o'));
    // The publish date is stored as whole seconds since the epoch and the modified date as a time,
    // hence the two delete calls. Both are set ten days back so the same rows serve either.
    in.PublishedDate =
        std::chrono::duration_cast<std::chrono::seconds>(DaysAgo(10).time_since_epoch()).count();
    in.ModifiedDate = DaysAgo(10);
    batch.push_back(in);
  }
  IntelIndicator fresh = Ind("fresh", "s");
  fresh.PublishedDate =
      std::chrono::duration_cast<std::chrono::seconds>(DaysAgo(1).time_since_epoch()).count();
  batch.push_back(fresh);
  ASSERT_EQ(db_->AddIntelIndicatorData(batch), 401);

  // Ten-day-old rows are younger than the 20-day limit, so nothing goes; with a limit of 5 the 400
  // old rows go and the fresh one stays.
  EXPECT_EQ(db_->DeleteIndicatorData("publish_date", 20), 0);
  auto by_seconds = db_->DeleteIndicatorData("publish_date", 5);
  ASSERT_TRUE(by_seconds) << by_seconds.error().What();
  EXPECT_EQ(*by_seconds, 400);
  EXPECT_EQ(Rows().size(), 1u);

  // New names keep the second insert from replacing the "fresh" row still stored. The store then
  // holds 402 rows, and deleting 400 leaves "fresh" and "fresh-again".
  for (auto& in : batch) in.Indicator += "-again";
  ASSERT_EQ(db_->AddIntelIndicatorData(batch), 401);
  const std::string pages_before = Text("PRAGMA page_count");
  auto by_time = db_->DeleteIndicatorDataAsTime("modified_date", 5);
  ASSERT_TRUE(by_time) << by_time.error().What();
  EXPECT_EQ(*by_time, 400);
  EXPECT_EQ(Rows().size(), 2u);
  // The file was shrunk: no free pages left, fewer pages than before.
  EXPECT_EQ(Text("PRAGMA freelist_count"), "0");
  // Compared as numbers, since as text "9" would sort after "10".
  EXPECT_LT(std::stoi(Text("PRAGMA page_count")), std::stoi(pages_before));

  // A column argument that is more than a column name has to come back as an error.
  auto refused = db_->DeleteIndicatorDataAsTime("modified_date; DROP TABLE indicators", 5);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().What().starts_with("deleting records: ")) << refused.error().What();
}

TEST_F(IndicatorStoreTest, LocalQueryWindowScoresAndDoNotice) {
  auto with = [](std::string value, std::string type, std::string confidence, std::string threat,
                 int age_days) {
    IntelIndicator in = Ind(std::move(value), "src", "d", std::move(type));
    in.MetaConfidence = std::move(confidence);
    in.MetaThreatScore = std::move(threat);
    in.ModifiedDate = DaysAgo(age_days);
    return in;
  };
  // Scores are stored as text, and these are picked so that text order and number order disagree:
  // "9" sorts after "60", and "100" before it. The last row has top scores but is 40 days old, so
  // only the window can keep it out.
  ASSERT_EQ(db_->AddIntelIndicatorData({
                with("c100", "ipv4", "100", "5", 3),
                with("c9", "ipv4", "9", "70", 2),
                with("cempty", "domain", "", "", 1),
                with("cword", "domain", "abc", "", 1),
                with("outside", "ipv4", "100", "100", 40),
            }),
            5);

  struct Case {
    int64_t min_score;
    bool threat;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, false, {"c100", "c9", "cempty", "cword"}},  // minimum 0 keeps every row of the window
      {60, false, {"c100"}},                          // "100" >= 60, "9" is not
      {60, true, {"c9"}},                             // threat score instead of confidence
      {1, false, {"c100", "c9"}},                     // empty and non-numeric text count as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min_score << " threat=" << c.threat);
    LocalIndicatorQuery q{.historyDays = 30,
                          .minScore = c.min_score,
                          .sourceName = "Mandiant",
                          .useThreatScore = c.threat};
    auto got = db_->GetLocalIndicators(q);
    ASSERT_TRUE(got) << got.error().What();
    // The order counts too: rows are expected as they were inserted.
    EXPECT_EQ(Column(*got, "indicator"), c.want);
  }

  // Do-notice: types in the set compare their confidence with the minimum;
  // a confidence that is not a number counts as 0 and is logged.
  LocalIndicatorQuery notice{.historyDays = 30,
                             .doNoticeMin = 50,
                             .sourceName = "Mandiant",
                             .doNoticeTypes = {"ipv4", "domain"}};
  auto got = db_->GetLocalIndicators(notice);
  ASSERT_TRUE(got);
  // Only c100 reaches 50. The 9 is too low, and the empty and non-numeric confidences count as 0.
  EXPECT_EQ(Column(*got, "meta.do_notice"), (std::vector<std::string>{"T", "F", "F", "F"}));
  EXPECT_TRUE(
      log_.Contains("[ERROR] converting string to integer: parsing \"abc\": invalid syntax"));
  EXPECT_TRUE(log_.Contains("[INFO] Querying the local db to build the intel file."));
  EXPECT_TRUE(log_.Contains("[INFO] Using 4 indicators from Mandiant"));

  // With a minimum of 0 even a confidence of 0 is enough, so now the type decides alone: the ipv4
  // rows get F, c100 included, and both domains get T.
  notice.doNoticeMin = 0;
  notice.doNoticeTypes = {"domain"};
  got = db_->GetLocalIndicators(notice);
  ASSERT_TRUE(got);
  EXPECT_EQ(Column(*got, "meta.do_notice"), (std::vector<std::string>{"F", "F", "T", "T"}));

  // Type sets: none keeps every type, an empty set keeps nothing.
  notice.includeTypes = TypeSet{"domain"};
  EXPECT_EQ(Column(*db_->GetLocalIndicators(notice), "indicator"),
            (std::vector<std::string>{"cempty", "cword"}));
  notice.includeTypes = TypeSet{};
  EXPECT_TRUE(db_->GetLocalIndicators(notice)->data.empty());
  // A 60-day window lets in the 40-day-old row. It comes last although it is the oldest, so the
  // rows are not in date order.
  notice.historyDays = 60;
  notice.includeTypes.reset();
  EXPECT_EQ(Column(*db_->GetLocalIndicators(notice), "indicator").back(), "outside");
}

TEST(IndicatorTypeTable, HasTheThirtyTwoNamesCaseSensitive) {
  const auto& table = IndicatorTypeTable();
  EXPECT_EQ(table.size(), 32u);
  // A map drops repeated keys, so equal sizes prove that no name is listed twice.
  std::map<std::string_view, std::string_view> unique(table.begin(), table.end());
  EXPECT_EQ(unique.size(), 32u);
  // "IPV4" and "cidr" differ from known names only in case and must find nothing, as must the
  // empty name.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"ip_address", "Intel::ADDR"},
      {"IPv6", "Intel::ADDR"},
      {"CIDR", "Intel::SUBNET"},
      {"httpRequest", "Intel::URL"},
      {"email_address", "Intel::EMAIL"},
      {"fqdn", "Intel::DOMAIN"},
      {"x509_subject", "Intel::DOMAIN"},
      {"FuzzyHash", "Intel::FILE_HASH"},
      {"file", "Intel::FILE_HASH"},
      {"file_name", "Intel::FILE_NAME"},
      {"JA3", "Intel::JA3"},
      {"SSLCertFingerprint", "Intel::CERT_HASH"},
      {"username", "Intel::USER_NAME"},
      {"IPV4", std::nullopt},
      {"cidr", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ZeekIntelType(name), want);
  }
}

TEST(ConvertIntelIndicatorToZeek, ColumnsTypesDashesAndTypeSets) {
  // The message about a skipped type is logged at verbose level, so the capture has to include
  // that level.
  tutest::CaptureLog log(/*verbose=*/true);
  // Every field gets a value of its own, so two columns swapped in the conversion would show up in
  // the full comparison below.
  IntelIndicator full = Ind("1.2.3.4", "S", "desc", "ipv4");
  full.MetaUrl = "u";
  full.MetaDoNotice = "T";
  full.MetaConfidence = "1";
  full.MetaThreatScore = "2";
  full.MetaRiskScore = "3";
  full.MetaVerdict = "v";
  full.MetaVerdictSource = "vs";
  full.MetaFirstSeen = "f";
  full.MetaLastSeen = "l";
  full.MetaAssociated = "a";
  full.MetaCategory = "c";
  full.MetaCampaigns = "cp";
  full.MetaKillChain = "k";
  full.MetaReports = "r";
  IntelIndicator own_type = Ind("10.0.0.0/8", "S", "", "range");  // unknown, own type kept
  own_type.IndicatorType = "Intel::SUBNET";
  IntelIndicator unknown = Ind("x", "S", "", "weird");  // unknown, no type: skipped
  const std::vector<IntelIndicator> in = {full, own_type, unknown};

  // No type set means no filter: the third indicator is dropped only because no Zeek type can be
  // found for it.
  auto all = ConvertIntelIndicatorToZeek(in, "STIXTAXII", std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->fields, IntelColumns());
  ASSERT_EQ(all->fields.size(), 18u);
  ASSERT_EQ(all->data.size(), 2u);
  EXPECT_EQ(all->data[0], (zeek::Record{{"indicator", "1.2.3.4"},
                                        {"indicator_type", "Intel::ADDR"},
                                        {"meta.source", "S"},
                                        {"meta.desc", "desc"},
                                        {"meta.url", "u"},
                                        {"meta.do_notice", "T"},
                                        {"meta.confidence", "1"},
                                        {"meta.threat_score", "2"},
                                        {"meta.risk_score", "3"},
                                        {"meta.verdict", "v"},
                                        {"meta.verdict_source", "vs"},
                                        {"meta.firstseen", "f"},
                                        {"meta.lastseen", "l"},
                                        {"meta.associated", "a"},
                                        {"meta.category", "c"},
                                        {"meta.campaigns", "cp"},
                                        {"meta.kill_chain", "k"},
                                        {"meta.reports", "r"}}));
  EXPECT_EQ(all->data[1].at("indicator_type"), "Intel::SUBNET");
  EXPECT_EQ(all->data[1].at("meta.desc"), "-");
  EXPECT_EQ(all->data[1].at("meta.do_notice"), "");  // as stored, not "-"
  EXPECT_TRUE(log.Contains(
      "[VERBOSE] Skipping indicator type 'weird', does not have a Zeek indicator type"));
  EXPECT_TRUE(log.Contains("[INFO] Using 2 indicators from STIXTAXII"));

  // The set is matched against the indicator's own type name, here "range", not against the Zeek
  // type it ends up with.
  EXPECT_EQ(ConvertIntelIndicatorToZeek(in, "s", TypeSet{"range"})->data.size(), 1u);
  EXPECT_TRUE(ConvertIntelIndicatorToZeek(in, "s", TypeSet{})->data.empty());
}

TEST_F(IndicatorStoreTest, ExportWritesTheQueryThroughTheZeekWriter) {
  // The line feed and the tab are the characters that end a row and a column in a Zeek input file.
  IntelIndicator tricky = Ind("evil.example", "src", "line\none\ttab", "domain");
  tricky.MetaConfidence = "80";
  IntelIndicator plain = Ind("5.6.7.8", "src", "", "ipv4");
  plain.ModifiedDate = DaysAgo(2);
  ASSERT_EQ(db_->AddIntelIndicatorData({tricky, plain}), 2);
  LocalIndicatorQuery q{
      .historyDays = 7, .doNoticeMin = 50, .sourceName = "OTX", .doNoticeTypes = {"domain"}};

  // The "intel" folder does not exist yet, so writing has to create it.
  const fs::path out = dir_ / "intel" / "otx.dat";
  auto written = db_->WriteLocalIndicators(q, out);
  ASSERT_TRUE(written) << written.error().What();
  EXPECT_EQ(*written, 2);
  auto expected = db_->GetLocalIndicators(q);
  ASSERT_TRUE(expected);

  auto read = zeek::ReadInputFile(out);
  ASSERT_TRUE(read) << read.error().What();
  EXPECT_EQ(read->input.fields, IntelColumns());
  ASSERT_EQ(read->input.data.size(), 2u);
  // The plain row must come back from the file exactly as the query gives it; the other is checked
  // by column because its description changes on the way.
  EXPECT_EQ(read->input.data[1], expected->data[1]);
  // A tab or line feed from a service cannot add rows or columns.
  EXPECT_EQ(read->input.data[0].at("meta.desc"), "line one tab");
  // A domain with confidence 80 against a minimum of 50, so the mark has to survive the trip
  // through the file.
  EXPECT_EQ(read->input.data[0].at("meta.do_notice"), "T");
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace integrations
