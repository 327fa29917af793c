// Key files other than the master key, and encryption under a given key.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "encryption/encryption.h"
#include "support/temp_dir.h"

namespace encryption {
namespace {

namespace fs = std::filesystem;

TEST(KeyFileTest, CreatedOnceOwnerOnlyAndNeverReplaced) {
  tutest::TempDir dir;
  const fs::path path = dir / "user_secret.key";
  auto created = EnsureKeyFile(path);
  ASSERT_TRUE(created) << created.error().What();
  EXPECT_TRUE(*created);
  const std::string text = tutest::ReadFile(path);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1) << "temporary file left";

  auto again = EnsureKeyFile(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(tutest::ReadFile(path), text);

  // An operator's own key is kept as well, also when it is not a valid key.
  tutest::WriteFile(path, "not a key");
  ASSERT_TRUE(EnsureKeyFile(path));
  EXPECT_EQ(tutest::ReadFile(path), "not a key");

  EXPECT_FALSE(EnsureKeyFile(dir / "missing" / "key")) << "folder must exist";
}

TEST(KeyFileTest, ReadsExactly32BytesOfHex) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  struct Case {
    const char* what;
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {"64 digits, both cases", hex, true},
      {"trailing line end", hex + "\n", true},
      {"trailing CR LF", hex + "\r\n", true},
      {"62 digits", hex.substr(2), false},
      {"66 digits", hex + "00", false},
      {"not hex", hex.substr(0, 63) + "g", false},
      {"empty", "", false},
      {"blank inside", hex.substr(0, 32) + " " + hex.substr(32), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tutest::TempDir dir;
    tutest::WriteFile(dir / "k", c.content);
    auto key = ReadKeyFile(dir / "k");
    ASSERT_EQ(key.has_value(), c.ok) << (key ? "" : key.error().What());
    if (c.ok) {
      EXPECT_EQ(key->front(), 0x00);
      EXPECT_EQ((*key)[9], 0x99);
      EXPECT_EQ(key->back(), 0xff) << "the key is used as written, not altered";
    } else {
      // The key text itself never shows in an error.
      EXPECT_EQ(key.error().What().find(hex.substr(0, 16)), std::string::npos)
          << key.error().What();
    }
  }
  tutest::TempDir dir;
  auto missing = ReadKeyFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What().rfind("open ", 0), 0u) << missing.error().What();
}

TEST(KeyFileTest, EncryptsUnderTheGivenKeyOnly) {
  Key a{};
  Key b{};
  a.fill(0x11);
  b.fill(0x11);
  b[31] = 0x12;
  const std::string secret("\x00\x01secret\xff", 9);
  auto enc = EncryptWithKey(a, secret);
  ASSERT_TRUE(enc) << enc.error().What();
  EXPECT_EQ(enc->size(), 12 + secret.size() + 16) << "nonce, ciphertext, tag";
  EXPECT_EQ(enc->find("secret"), std::string::npos);
  EXPECT_EQ(DecryptWithKey(a, *enc).value_or("<failed>"), secret);
  auto other = DecryptWithKey(b, *enc);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(), "message authentication failed");
  auto cut = DecryptWithKey(a, enc->substr(0, 11));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().What(), "malformed encrypted key");
  // A fresh nonce each time.
  EXPECT_NE(*EncryptWithKey(a, secret), *enc);
}

}  // namespace
}  // namespace encryption
