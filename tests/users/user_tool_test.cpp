// The tessarine-user tool driven as a process on a private root, with the
// server side (login, authorization) reading what it wrote.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/process.h"
#include "users/users.h"
#include "users_fixture.h"

namespace userstest {
namespace {

using nlohmann::json;

// The fixture sets the paths of this process to the same root that the tool receives as
// TESSARINE_UPDATE_ROOT. What the tool writes as a separate process can therefore be read back
// here through users::Login, users::GetDB and AuthService.
class UserToolTest : public ::testing::Test {
 protected:
  void SetUp() override { tu::SetPaths(tu::Paths(root_.path())); }
  void TearDown() override { tu::SetPaths(previous_); }

  // Runs the tool with `args`, `input` on its standard input.
  tu::ProcessResult Tool(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {TU_USER_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    tu::ProcessOptions options;
    options.extra_env = {"TESSARINE_UPDATE_ROOT=" + root_.path().string()};
    options.input = input;
    options.timeout = std::chrono::seconds(60);
    // A run that fails is recorded with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a
    // function that returns a value. The caller then goes on with a placeholder result.
    auto r = tu::RunProcess(argv, options);
    EXPECT_TRUE(r) << r.error().What();
    return r.value_or(tu::ProcessResult{-1});
  }

  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
  // regular file of mode 0100600 gives 0600. A failed stat gives -1, which equals no expected
  // mode.
  static int Mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  // GET /auth with a token and key: the status and the answer's error.
  std::pair<int, std::string> Authorize(AuthService& service, const std::string& token,
                                        const std::string& key) {
    auto res = service.Get({{"Authorization", "Bearer " + token}, {"Public-Key", key}});
    if (!res) return {-1, ""};
    return {res->status, json::parse(res->body)["error"]};
  }

  // Initialised while the fixture is constructed, before SetUp replaces the paths, so TearDown can
  // put the earlier ones back.
  tu::Paths previous_ = tu::GetPaths();
  tutest::TempDir root_;
};

// Follows one user from creation to removal. Each step relies on the state the earlier ones left,
// so the order matters.
TEST_F(UserToolTest, UserLifecycle) {
  // regex_match must cover the whole output, so the tool may print nothing but 32 lower-case hex
  // digits and a newline.
  const std::regex public_key("[0-9a-f]{32}\n");
  auto add = Tool({"add", "Alice", "-role", "viewer"}, "first pw\nsecond line\n");
  ASSERT_EQ(add.exit_status, 0) << add.error_output;
  ASSERT_TRUE(std::regex_match(add.output, public_key)) << add.output;
  const std::string key1 = add.output.substr(0, 32);
  const fs::path key_file = tu::GetPaths().UserSecretKeyFile();
  const std::string key_text = tutest::ReadFile(key_file);
  EXPECT_TRUE(std::regex_match(key_text, std::regex("[0-9a-f]{64}"))) << key_text;
  EXPECT_EQ(Mode(key_file), 0600);
  EXPECT_EQ(Mode(tu::GetPaths().UserDB()), 0600);

  // Only the first line of standard input is the password.
  auto login = users::Login("alice", "first pw");
  // The user was added as "Alice" and logs in as "alice", so the tool stores the name in lower
  // case.
  ASSERT_TRUE(login) << login.error().What();
  EXPECT_EQ(login->role, "viewer");
  EXPECT_FALSE(users::Login("alice", "second line"));
  AuthService service;
  EXPECT_EQ(Authorize(service, login->token, key1), (std::pair<int, std::string>{200, ""}));

  auto dup = Tool({"add", "ALICE"}, "other pw\n");
  EXPECT_EQ(dup.exit_status, 1);
  EXPECT_NE(dup.error_output.find("user alice already exists"), std::string::npos)
      << dup.error_output;

  auto list = Tool({"list"});
  ASSERT_EQ(list.exit_status, 0) << list.error_output;
  EXPECT_TRUE(std::regex_match(
      list.output, std::regex("NAME\tROLE\tPUBLIC KEY\tCREATED\nalice\tviewer\t" + key1 +
                              "\t\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC\n")))
      << list.output;

  // The role is read at login: the next login reports admin with the password unchanged.
  ASSERT_EQ(Tool({"set-role", "alice", "admin"}).exit_status, 0);
  auto as_admin = users::Login("alice", "first pw");
  ASSERT_TRUE(as_admin);
  EXPECT_EQ(as_admin->role, "admin");

  // A new secret and key: every older token stops working.
  auto rotate = Tool({"rotate-secret", "alice"});
  ASSERT_EQ(rotate.exit_status, 0) << rotate.error_output;
  ASSERT_TRUE(std::regex_match(rotate.output, public_key)) << rotate.output;
  const std::string key2 = rotate.output.substr(0, 32);
  EXPECT_NE(key2, key1);
  // The old public key no longer leads to a user, which gives one error. With the new key the user
  // is found, but the token was signed with the replaced secret, which gives the other.
  EXPECT_EQ(Authorize(service, login->token, key1),
            (std::pair<int, std::string>{400, "Secret Key Not Found"}));
  EXPECT_EQ(Authorize(service, login->token, key2),
            (std::pair<int, std::string>{400, "Invalid Token"}));
  // Rotation leaves the password alone, so a new login yields a token that works with the new key.
  auto fresh = users::Login("alice", "first pw");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Authorize(service, fresh->token, key2), (std::pair<int, std::string>{200, ""}));

  // The key file was never rewritten.
  EXPECT_EQ(tutest::ReadFile(key_file), key_text);

  ASSERT_EQ(Tool({"remove", "Alice"}).exit_status, 0);
  EXPECT_FALSE(users::Login("alice", "first pw"));
  // With no users left the list still prints its header line and nothing below it.
  EXPECT_EQ(Tool({"list"}).output, "NAME\tROLE\tPUBLIC KEY\tCREATED\n");
  auto again = Tool({"remove", "alice"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_NE(again.error_output.find("no user named alice"), std::string::npos);
}

TEST_F(UserToolTest, KeepsAnExistingUserSecretKey) {
  // The tool writes its own key file without a newline, as the lifecycle test shows. The newline
  // added here would be lost if the tool rewrote the file.
  tutest::WriteFile(tu::GetPaths().UserSecretKeyFile(), std::string(kUserSecretKeyHex) + "\n");
  // The password has no newline after it: the end of the input ends the line too.
  auto add = Tool({"add", "op"}, "pw");
  ASSERT_EQ(add.exit_status, 0) << add.error_output;
  EXPECT_EQ(tutest::ReadFile(tu::GetPaths().UserSecretKeyFile()),
            std::string(kUserSecretKeyHex) + "\n");
  // The stored secret is encrypted under that key, and the role defaults to admin.
  auto db = users::GetDB();
  ASSERT_TRUE(db);
  auto user = (*db)->FindByName("op");
  // Two layers are checked: the lookup itself succeeded, and it found a user.
  ASSERT_TRUE(user && user->has_value());
  EXPECT_EQ((*user)->Role, "admin");
  auto key = encryption::ReadKeyFile(tu::GetPaths().UserSecretKeyFile());
  auto secret = encryption::DecryptWithKey(*key, (*user)->EncryptedSecretKey);
  ASSERT_TRUE(secret) << secret.error().What();
  EXPECT_EQ(secret->size(), 32u);
  // The prefix marks a bcrypt hash of cost 12, unlike the cost 4 that the fixture in
  // users_fixture.h uses.
  EXPECT_TRUE((*user)->PasswordHash.starts_with("$2b$12$"));
}

TEST_F(UserToolTest, RefusesBadUsageAndBadInput) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;
  };
  // Status 2 stands for a command line that cannot be understood, status 1 for a well-formed
  // command that is refused. So "-role" without a value gives 2, while "-role=" with an empty
  // value gives 1.
  const std::vector<Case> cases = {
      {{}, "", 2, "a command is needed"},
      {{"frobnicate"}, "", 2, "unknown command frobnicate"},
      {{"add"}, "pw\n", 2, "add needs exactly one NAME"},
      {{"add", "a", "b"}, "pw\n", 2, "add needs exactly one NAME"},
      {{"add", "a", "-role"}, "pw\n", 2, "-role needs a value"},
      {{"add", "a", "-x"}, "pw\n", 2, "unknown option -x"},
      {{"remove"}, "", 2, "remove needs exactly one NAME"},
      {{"set-role", "a"}, "", 2, "set-role needs NAME and ROLE"},
      {{"list", "x"}, "", 2, "list takes no arguments"},
      {{"add", "a"}, "", 1, "refusing an empty password"},
      {{"add", "a"}, "\n", 1, "refusing an empty password"},
      {{"add", "a", "-role="}, "pw\n", 1, "the role is empty"},
      {{"add", "a b"}, "pw\n", 1, "the name holds a blank or control character"},
      {{"set-role", "nobody", "admin"}, "", 1, "no user named nobody"},
      {{"rotate-secret", "nobody"}, "", 1, "no user named nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Tool(c.args, c.input);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_NE(r.error_output.find(c.message), std::string::npos) << r.error_output;
    // Messages go to standard error only, so a script reading the output never takes one for a
    // public key.
    EXPECT_EQ(r.output, "");
  }
  // Nothing was added by any of them.
  EXPECT_EQ(Tool({"list"}).output, "NAME\tROLE\tPUBLIC KEY\tCREATED\n");
}

}  // namespace
}  // namespace userstest
