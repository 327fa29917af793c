// The generic table code and the SQLite wrapper under it.
#include "storage/sqliteStorage/orm.h"

#include <gtest/gtest.h>

#include "storage/config_records.h"
#include "storage/sqliteStorage/db_fixture.h"

namespace {

using namespace sqliteStorage;
using storage::GlobalConfig;
using storage::SensorCFG;
using storage::Source;
using tutest::DbTest;

// Runs the typed record functions, nested transactions and statement reuse against a real
// database, and checks the text form of times without one. The database tests write through raw(),
// then count rows or read records back, so they test what was stored and not only what a call
// returned.
TEST_F(DbTest, TransactionsCommitOrUndoWhole) {
  auto failed = raw().Transaction([&]() -> tu::Status {
    Source a;
    a.URL = "https://a";
    TU_TRY(Insert(raw(), a));
    // The insert above has succeeded by now, so the row count of 0 below can only come from the
    // undo. The error text reaches the caller unchanged.
    return tu::Fail("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "stop");
  EXPECT_EQ(Rows(Source::Desc()), 0);

  // A failing inner step undoes only itself.
  ASSERT_TRUE(raw().Transaction([&]() -> tu::Status {
    Source b;
    b.URL = "https://b";
    TU_TRY(Insert(raw(), b));
    auto inner = raw().Transaction([&]() -> tu::Status {
      Source dup;
      dup.URL = "https://c";
      TU_TRY(Insert(raw(), dup));
      Source clash;
      clash.URL = "https://b";
      return Insert(raw(), clash);  // unique url
    });
    EXPECT_FALSE(inner);
    return tu::Ok();
  }));
  auto urls = Find<Source>(raw());
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 1u);
  EXPECT_EQ((*urls)[0].URL, "https://b");
  EXPECT_FALSE(raw().InTransaction());
}

TEST_F(DbTest, UpdateOverwritesAllButKeysAndTimesOfCreation) {
  SensorCFG s;
  s.PolicyID = 3;
  s.Name = "s";
  s.Intel = true;
  ASSERT_TRUE(Insert(raw(), s));
  EXPECT_EQ(s.ID, 1u);
  EXPECT_TRUE(s.Suricata);  // default filled on insertion, in memory too

  SensorCFG changed;  // all zero apart from the name
  changed.Name = "s";
  // The conditions choose the row, not the record's key: the row with ID 1 is updated although
  // changed.ID is 0.
  auto n = Update(raw(), changed, {{"policy_id", uint64_t{3}}, {"name", std::string("s")}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto back = First<SensorCFG>(raw(), {{"id", uint64_t{1}}});
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->PolicyID, 3u);  // condition column kept
  EXPECT_FALSE((*back)->Intel);      // zero written as it is: no defaults on update
  EXPECT_FALSE((*back)->Suricata);
  EXPECT_EQ((*back)->IntelPath, "");
  EXPECT_EQ((*back)->CreatedAt, s.CreatedAt);
  EXPECT_GE((*back)->UpdatedAt, s.UpdatedAt);

  // No match is a success with a count of 0, so a caller has to look at the number to learn
  // whether a row was there.
  auto none = Update(raw(), changed, {{"policy_id", uint64_t{99}}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(DbTest, SoftDeletedRowsAreInvisible) {
  auto g = db_->GetGlobal();
  ASSERT_TRUE(g);
  auto n = Delete(raw(), GlobalConfig::Desc(), {{"id", uint64_t{1}}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // Rows leaves out what AllRows still counts: 0 against 1 shows that the row is marked, not
  // removed.
  EXPECT_EQ(Rows(GlobalConfig::Desc()), 0);
  EXPECT_EQ(AllRows("global_config"), 1);
  auto gone = First<GlobalConfig>(raw(), {{"id", uint64_t{1}}});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  ASSERT_TRUE(Delete(raw(), GlobalConfig::Desc(), {{"id", uint64_t{1}}}, /*hard=*/true));
  EXPECT_EQ(AllRows("global_config"), 0);
}

TEST_F(DbTest, AStatementInUseIsNotHandedOutTwice) {
  for (const char* url : {"https://1", "https://2", "https://3"}) {
    Source s;
    s.URL = url;
    ASSERT_TRUE(Insert(raw(), s));
  }
  // Iterate one query while running the same text again inside the loop.
  const std::string sql = "SELECT url FROM sources ORDER BY id";
  auto outer = raw().Prepare(sql);
  ASSERT_TRUE(outer);
  std::vector<std::string> seen;
  while (true) {
    auto row = outer->Step();
    ASSERT_TRUE(row);
    if (!*row) break;
    seen.push_back(outer->Text(0));
    // Same text while `outer` is halfway through its rows. If both shared one statement, the inner
    // Step would disturb the outer position and `seen` would miss or repeat URLs.
    auto inner = raw().Prepare(sql);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->Step());
    EXPECT_EQ(inner->Text(0), "https://1");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"https://1", "https://2", "https://3"}));
}

TEST(StoredTime, FormatAndParse) {
  using namespace std::chrono;
  const storage::Time t = sys_days{2025y / March / 5} + 14h + 7min + 9s + 123456us;
  EXPECT_EQ(FormatTime(t), "2025-03-05 14:07:09.123456+00:00");
  EXPECT_EQ(ParseTime(FormatTime(t)), t);
  const struct {
    storage::Time time;
    const char* text;
  } formatted[] = {
      {storage::Time{}, "1970-01-01 00:00:00.000000+00:00"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999us + 900ns,
       "2024-02-29 23:59:59.999999+00:00"},
      {sys_days{1999y / December / 31} + 1h + 2min + 3s + 40us, "1999-12-31 01:02:03.000040+00:00"},
      {sys_days{2200y / January / 1} + 10h, "2200-01-01 10:00:00.000000+00:00"},
  };
  // The leap day case carries 900 ns past its last microsecond. They are cut off, since rounding
  // up would turn the text into 1 March.
  for (const auto& c : formatted) EXPECT_EQ(FormatTime(c.time), c.text) << c.text;
  const struct {
    const char* text;
    storage::Time expected;
  } cases[] = {
      {"2025-03-05T14:07:09Z", sys_days{2025y / March / 5} + 14h + 7min + 9s},
      {"2025-03-05 15:07:09.5+01:00", sys_days{2025y / March / 5} + 14h + 7min + 9s + 500ms},
      {"2025-03-05 09:07:09-05:00", sys_days{2025y / March / 5} + 14h + 7min + 9s},
      {"not a time", storage::Time{}},
      {"", storage::Time{}},
  };
  // The offset is taken off to reach UTC: 15:07:09.5+01:00 is 14:07:09.5, and 09:07:09-05:00 is
  // 14:07:09. Text that is no time gives the epoch, not an error.
  for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text), c.expected) << c.text;
}

}  // namespace
