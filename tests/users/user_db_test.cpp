// The user database: one kept handle, names in lower case, changes by name.
#include "users/user_db.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "users_fixture.h"

namespace userstest {
namespace {

class UserDBTest : public UsersTest {};

TEST_F(UserDBTest, OneHandleIsKeptAndTheFileIsOwnerOnly) {
  auto first = users::GetDB();
  auto second = users::GetDB();
  ASSERT_TRUE(first && second);
  // The same address means that the second call returned the kept handle and did not open the file
  // again.
  EXPECT_EQ(first->get(), second->get());
  struct stat st {};
  ASSERT_EQ(::stat(tu::GetPaths().UserDB().c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another root (a test switching installations) gets its own file.
  tutest::TempDir other;
  fs::create_directories(other / "etc/tessarine-update");
  // The kept handle belongs to one path: after the switch GetDB must open the file under the new
  // root. The empty lookup of alice below confirms that it is not the old data.
  tu::SetPaths(tu::Paths(other.path()));
  auto third = users::GetDB();
  ASSERT_TRUE(third);
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ((*third)->Path(), other / "etc/tessarine-update/user.db");
  auto none = (*third)->FindByName("alice");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(UserDBTest, ChangesByNameInAnyCase) {
  auto db = *users::GetDB();
  users::User again = bob_.user;
  again.ID = 0;
  again.Name = "BOB";
  // The name is lowered before the duplicate check, so "BOB" collides with "bob" and the message
  // shows the stored form.
  auto dup = db->Add(again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Kind(), tu::ErrorKind::AlreadyExists);
  EXPECT_EQ(dup.error().What(), "user bob already exists");

  ASSERT_TRUE(db->SetRole("Bob", "auditor"));
  EXPECT_EQ((*db->FindByName("bob"))->Role, "auditor");
  ASSERT_TRUE(db->SetSecret("BOB", "new-key", "new-secret"));
  // Setting a secret replaces the public key as well, so the old key must stop finding the user.
  EXPECT_FALSE(db->FindByPublicKey("bob-public-key")->has_value());
  EXPECT_EQ((*db->FindByPublicKey("new-key"))->Name, "bob");

  // All three calls run while the list is built, before the first check. An unknown name is an
  // error for each, not a change of zero rows that counts as success.
  for (auto st :
       {db->Remove("nobody"), db->SetRole("nobody", "admin"), db->SetSecret("nobody", "k", "s")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Kind(), tu::ErrorKind::NotFound);
  }

  // Removing deletes the row for good: the name can be given again.
  ASSERT_TRUE(db->Remove("BOB"));
  EXPECT_FALSE(db->FindByName("bob")->has_value());
  ASSERT_TRUE(db->Add(again));
  EXPECT_EQ((*db->FindByName("bob"))->Name, "bob");
  auto all = db->List();
  ASSERT_TRUE(all);
  // Alice and the newly added bob: the failed duplicate and the removed row have left nothing
  // behind.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "alice");
}

TEST_F(UserDBTest, EmptyPublicKeyFindsNobody) {
  auto db = *users::GetDB();
  // Alice's stored key is made empty first, so a plain comparison would find her row. The lookup
  // has to treat an empty key as no match, and it reports this as an empty result, not as an
  // error.
  ASSERT_TRUE(db->SetSecret("alice", "", alice_.user.EncryptedSecretKey));
  auto found = db->FindByPublicKey("");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
}

}  // namespace
}  // namespace userstest
