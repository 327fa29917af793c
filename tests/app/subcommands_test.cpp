// The configuration subcommands run in the process: encrypt and the policy
// document loader. The system tests drive the rest through the program.
#include "app/subcommands.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encryption/encryption.h"
#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/notices.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class SubcommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first: the folders and the database below are all found through these global paths.
    tu::SetPaths(tu::Paths(root_.path()));
    fs::create_directories(tu::GetPaths().EtcDir());
    fs::create_directories(tu::GetPaths().VarDir());
    auto opened = sqliteStorage::OpenSqliteDB(tu::GetPaths().ConfigDB());
    ASSERT_TRUE(opened) << opened.error().What();
    db_ = std::move(*opened);
  }
  void TearDown() override {
    // Closes the database before the paths change and before its folder is removed.
    db_.reset();
    tu::SetPaths(tu::Paths::FromEnvironment());
  }
  int Run(const std::string& word, const std::vector<std::string>& args) {
    return app::RunSubcommand(word, args, "tessarine-update", *db_, app::RunContext{});
  }

  tutest::TempDir root_;
  // Declared after the folder, so it is destroyed before it even when SetUp stopped halfway.
  std::unique_ptr<sqliteStorage::SqliteDBPolicy> db_;
};

// The hex value of the "Encrypted Text:" line.
std::string EncryptedText(const std::string& log) {
  const std::string mark = "Encrypted Text: ";
  // Takes the last such line and gives "" when there is none, which the caller treats as a
  // failure.
  size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  // Ends at the line feed. Without one the length is too large and substr stops at the end of the
  // text.
  return log.substr(at, log.find('\n', at) - at);
}

TEST_F(SubcommandTest, EncryptPrintsAValueThatDecryptsToTheText) {
  std::vector<std::string> values;
  // The same text twice shows that values differ from call to call. The empty text is given as no
  // argument at all, which encrypts an empty string.
  for (const std::string plain : {"s3cret-Pass", "s3cret-Pass", ""}) {
    tutest::CaptureLog log;
    const std::vector<std::string> args =
        plain.empty() ? std::vector<std::string>{} : std::vector<std::string>{plain};
    EXPECT_EQ(Run("encrypt", args), 0);
    const std::string hex = EncryptedText(log.Text());
    ASSERT_FALSE(hex.empty()) << log.Text();
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    auto bytes = encryption::HexDecode(hex);
    ASSERT_TRUE(bytes);
    auto decrypted = encryption::Decrypt(*bytes);
    ASSERT_TRUE(decrypted) << decrypted.error().What();
    EXPECT_EQ(*decrypted, plain);
    // Every log contains the empty string, so the check that the text is not printed makes sense
    // only for the others.
    if (!plain.empty()) {
      EXPECT_FALSE(log.Contains(plain));
    }
    values.push_back(hex);
  }
  // Equal texts must not give equal values, or a reader could tell that two secrets are the same.
  EXPECT_NE(values[0], values[1]);
  struct stat st {};
  ASSERT_EQ(::stat(tu::GetPaths().MasterKeyFile().c_str(), &st), 0);
  // Encrypting has left a key file, which only its owner may read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SubcommandTest, UpdatePolicyFileAppliesTheDocumentAndNamesItWhenItFails) {
  ASSERT_TRUE(db_->Add("p", true, tutest::LogNoticesAfter()));
  const fs::path dir = tu::GetPaths().PolicyConfigDir("p");
  struct Case {
    std::string file, text;
    bool ok, advised;
    std::string error;  // start of the error
  };
  // The file's extension chooses the parser: YAML text under a .json name fails as JSON. The third
  // document changes a setting and returns true, while empty settings or another section return
  // false.
  const Case cases[] = {
      {"a.yaml", "fireeye:\n  enabled: true\n", true, false, ""},
      {"b.json", "{\"settings\": {}, \"fireeye\": {\"enabled\": true}}", true, false, ""},
      {"c.yaml", "settings:\n  test_mode: true\n", true, true, ""},
      {"d.json", "fireeye:\n  enabled: true\n", false, false,
       "updating policy: " + (dir / "d.json").string() + ": unmarshal JSON policy config: "},
      {"missing.yaml", "", false, false, "updatePolicyFile: readFileContentType: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // An empty text means the file is not written, so the last case meets a path that does not
    // exist.
    if (!c.text.empty()) tutest::WriteFile(dir / c.file, c.text);
    tutest::CaptureLog log;
    auto r = app::UpdatePolicyFile(*db_, "p", dir / c.file);
    // The error is read only when there is one, since a successful result holds none.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().What());
    if (c.ok) {
      EXPECT_EQ(*r, c.advised);
      EXPECT_TRUE(log.Contains("[INFO] Successfully updated policy p\n"));
    } else {
      // Searching backwards from position 0 can only match at the start, so this tests the prefix.
      // What follows it is the parser's own wording.
      EXPECT_EQ(r.error().What().rfind(c.error, 0), 0u) << r.error().What();
      EXPECT_FALSE(log.Contains("Successfully"));
    }
  }
}

}  // namespace
