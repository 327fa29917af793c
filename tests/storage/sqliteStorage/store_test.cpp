// The configuration store's contract with its callers: errors carry a kind
// that a caller can branch on, and what an operation gets past comes back as
// notices instead of log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "storage/document.h"
#include "storage/manage_policy.h"
#include "storage/sqliteStorage/db_fixture.h"
#include "support/capture_log.h"

namespace {

namespace fs = std::filesystem;
using storage::Notice;
using storage::Notices;
using tutest::DbTest;
using Names = std::optional<std::vector<std::string>>;
constexpr storage::ApplyMode kMerge = storage::ApplyMode::kMerge;

// Binary mode keeps the bytes as written, line endings included. A file that cannot be opened
// gives an empty string, so a missing document shows up later as a failed parse.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(DbTest, ErrorKindsTellCallersWhatWentWrong) {
  storage::ManagePolicy& store = *db_;
  Notices n;
  // No name filter asks for every policy. With none stored that is an error, unlike a filter
  // naming an unknown policy, which succeeds with an empty result and a notice.
  auto none = store.Get(std::nullopt, n);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Kind(), tu::ErrorKind::NotFound);

  // p1 has to exist before the table below is built, because the "existing" cases collide with it.
  ASSERT_TRUE(store.Add("p1", true, n));
  struct Case {
    const char* what;
    tu::Status result;
    tu::ErrorKind kind;
  };
  // Import and Update return a value on success while Add and Remove return a plain status. This
  // drops the value and keeps the error, so one Case type holds them all.
  auto status = [](auto r) -> tu::Status {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The store calls run here, in the order written, while the array is filled; the loop only reads
  // their results. The unreadable import uses the unused name p2, so a name collision cannot be
  // what refuses it.
  const Case cases[] = {
      {"add existing", store.Add("p1", true, n), tu::ErrorKind::AlreadyExists},
      {"add bad name", store.Add("../x", true, n), tu::ErrorKind::InvalidInput},
      {"remove missing", store.Remove("ghost"), tu::ErrorKind::NotFound},
      {"import existing",
       status(store.Import("p1", "yaml", "fireeye:\n  enabled: true\n", false, n, kMerge)),
       tu::ErrorKind::AlreadyExists},
      {"import unreadable", status(store.Import("p2", "json", "{\"fireeye\": [", false, n, kMerge)),
       tu::ErrorKind::InvalidInput},
      {"update missing",
       status(store.Update("ghost", "yaml", "fireeye:\n  enabled: true\n", n, kMerge)),
       tu::ErrorKind::NotFound},
      {"global integrations table", store.UpdateGlobalConf("yaml", "integrations:\n  - a\n", n),
       tu::ErrorKind::InvalidInput},
  };
  // The assertion has to stop the test on an unexpected success, since error() may only be read
  // from a failed result.
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().Kind(), c.kind) << c.what << ": " << c.result.error().What();
  }
  // The refused import created nothing.
  EXPECT_TRUE(store.Get(Names{{"p2"}}, n)->empty());
}

// The capture is in place before the first store call and stays to the end, so the empty-log check
// covers Get, the settings, Add and Update together. Only then does LogNotices write anything.
TEST_F(DbTest, OperationsReportNoticesAndLogNothing) {
  storage::ManagePolicy& store = *db_;
  tutest::CaptureLog log;

  Notices get;
  auto got = store.Get(Names{{"ghost"}}, get);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].level, Notice::Level::kInfo);
  EXPECT_EQ(get[0].error.What(), "skipping policy ghost, it does not exists");

  Notices settings;
  // An unusable setting does not fail the call; it returns success and leaves an error notice. The
  // three calls share one list, and the valid third adds nothing, hence two notices.
  ASSERT_TRUE(store.UpdateGlobalSetting("no_such_key=1", settings));
  ASSERT_TRUE(store.UpdateGlobalSetting("webserver.port=abc", settings));
  ASSERT_TRUE(store.UpdateGlobalSetting("webserver.port=0x1bb", settings));
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].level, Notice::Level::kError);
  EXPECT_EQ(settings[0].context, "Global config setting \"no_such_key\" does not exists");
  EXPECT_EQ(settings[0].error.What(), "invalid option");
  EXPECT_EQ(settings[1].context, "cannot convert \"abc\" to a number");
  // 0x1bb is 256 + 176 + 11 = 443, so the setting after the two bad ones was stored.
  EXPECT_EQ(store.GetGlobal()->WebServer.Port, 443);

  Notices update;
  ASSERT_TRUE(store.Add("p1", true, update));
  // Drops whatever Add reported, so that the count below belongs to Update alone.
  update.clear();
  auto advised =
      store.Update("p1", "yaml", "settings:\n  x: 1\nfireeye:\n  enabled: true\n", update, kMerge);
  ASSERT_TRUE(advised);
  EXPECT_TRUE(*advised);
  // The outdated settings section is advised against but does not stop the update, which still
  // returns true.
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].level, Notice::Level::kWarning);
  EXPECT_TRUE(update[0].error.What().starts_with("** The Settings table is no longer used."));

  EXPECT_EQ(log.Text(), "");
  // The caller's LogNotices writes the lines the user sees.
  storage::LogNotices(get);
  storage::LogNotices(settings);
  EXPECT_NE(log.Text().find("skipping policy ghost, it does not exists"), std::string::npos);
  // The line is the notice's context, a space, then its error text: "... does not exists" followed
  // by "invalid option".
  EXPECT_NE(log.Text().find("Global config setting \"no_such_key\" does not exists invalid option"),
            std::string::npos)
      << log.Text();
}

// A new policy's document is written in the format of the configured file
// name, so that the next reload can read it.
TEST_F(DbTest, AddWritesTheDocumentInTheFormatOfItsName) {
  Notices n;
  // The file name has to be set before Add, which takes the format from it. The stored default is
  // a .yaml name, so JSON output shows that the new name was used.
  ASSERT_TRUE(db_->UpdateGlobalSetting("auto_update_policies.filename=policy.json", n));
  ASSERT_TRUE(n.empty());
  ASSERT_TRUE(db_->Add("p1", true, n));
  const std::string text = Slurp(tu::GetPaths().PolicyConfigDir("p1") / "policy.json");
  storage::PolicyCFG back;
  ASSERT_TRUE(storage::FromJson(text, back)) << text;
  EXPECT_EQ(back.Name, "p1");
  EXPECT_TRUE(text.ends_with("}\n"));
}

}  // namespace
