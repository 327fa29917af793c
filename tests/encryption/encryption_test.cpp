#include "encryption/encryption.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/paths.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace encryption {
namespace {

namespace fs = std::filesystem;

// A private installation root with its /var/tessarine-update folder; the
// master key file starts missing.
class EncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "var/tessarine-update");
    tu::SetPaths(tu::Paths(root_.path()));
  }
  void TearDown() override { tu::SetPaths(previous_); }

  fs::path KeyFile() const { return tu::GetPaths().MasterKeyFile(); }
  std::string Bytes(std::string_view hex) { return *HexDecode(hex); }

  tu::Paths previous_ = tu::GetPaths();
  tutest::TempDir root_;
};

TEST_F(EncryptionTest, FirstUseCreatesAnOwnerOnlyKeyThatLaterCallsReuse) {
  ASSERT_FALSE(fs::exists(KeyFile()));
  auto first = Encrypt("s3cret");
  ASSERT_TRUE(first) << first.error().What();
  const std::string key = tutest::ReadFile(KeyFile());
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the key file is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyFile().parent_path()), {}), 1);

  auto second = Encrypt("other");
  ASSERT_TRUE(second);
  EXPECT_EQ(tutest::ReadFile(KeyFile()), key);
  EXPECT_EQ(Decrypt(*first).value_or("<failed>"), "s3cret");
}

TEST_F(EncryptionTest, ConcurrentFirstUsesAgreeOnOneKey) {
  // Several first uses at once must not each install their own key: every
  // value made here decrypts under the key that stayed.
  constexpr int kThreads = 8;
  std::vector<std::string> values(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&values, i] {
      values[i] = Encrypt(std::string("p").append(std::to_string(i))).value_or("");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(Decrypt(values[i]).value_or("<failed>"), std::string("p").append(std::to_string(i)));
  }
}

TEST_F(EncryptionTest, RoundTripsAnyBytesWithFreshNonces) {
  for (const std::string& plain :
       std::vector<std::string>{std::string(), std::string("pass word"),
                                std::string("\0\xff\n\x01", 4), std::string(5000, 'x')}) {
    SCOPED_TRACE(plain.size());
    auto a = Encrypt(plain);
    auto b = Encrypt(plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 12 + plain.size() + 16);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(Decrypt(*a).value_or("<failed>"), plain);
    EXPECT_EQ(Decrypt(*b).value_or("<failed>"), plain);
  }
}

TEST_F(EncryptionTest, ReadsValuesOfExistingInstallations) {
  // Key bytes 00..1f; the working key has byte 31 doubled (0x3e). The value
  // was made with an independent AES-256-GCM implementation under that key.
  tutest::WriteFile(KeyFile(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto key = getSecret();
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[30], 0x1e);
  EXPECT_EQ((*key)[31], 0x3e);
  EXPECT_EQ(Decrypt(Bytes("a0a1a2a3a4a5a6a7a8a9aaabb91d2e845adc76acf4659c9b5d286a53f54a46a0f3afe40"
                          "79c36b6"))
                .value_or("<failed>"),
            "s3cret pass");
  // Doubling wraps around modulo 256; bytes after the 32nd are ignored.
  tutest::WriteFile(KeyFile(), std::string(62, '0') + "81" + "ffff");
  key = getSecret();
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[31], 0x02);
}

TEST_F(EncryptionTest, ChangedOrCutValuesAreRefused) {
  auto value = Encrypt("s3cret");
  ASSERT_TRUE(value);
  struct Case {
    const char* what;
    std::string input;
    std::string error;
  };
  auto flipped = [&](size_t at) {
    std::string v = *value;
    v[at] = static_cast<char>(v[at] ^ 0x01);
    return v;
  };
  const Case cases[] = {
      {"11 bytes", value->substr(0, 11), "malformed encrypted key"},
      {"empty", "", "malformed encrypted key"},
      {"nonce only", value->substr(0, 12), "message authentication failed"},
      {"tag cut short", value->substr(0, value->size() - 1), "message authentication failed"},
      {"nonce changed", flipped(0), "message authentication failed"},
      {"ciphertext changed", flipped(12), "message authentication failed"},
      {"tag changed", flipped(value->size() - 1), "message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Decrypt(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.error);
  }
  // A new master key locks values made under the old one.
  ASSERT_TRUE(GenMasterKey());
  auto r = Decrypt(*value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "message authentication failed");
}

TEST_F(EncryptionTest, UnusableKeyFileIsRefusedAndLogged) {
  struct Case {
    const char* what;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"short key", std::string(32, 'a'),
       "getting secret: master key holds 16 bytes, 32 are needed"},
      {"empty key", "", "getting secret: master key holds 0 bytes, 32 are needed"},
      {"trailing line end", std::string(64, 'a') + "\n",
       "getting secret: invalid hex digit at offset 64"},
      {"not hex", std::string(63, 'a') + "g", "getting secret: invalid hex digit at offset 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tutest::WriteFile(KeyFile(), c.content);
    tutest::CaptureLog log;
    auto enc = Encrypt("s3cret");
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().What(), "error, " + c.error);
    auto dec = Decrypt(std::string(40, 'x'));
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().What(), "error, " + c.error);
    // The file is left as it was: never replaced behind the operator's back.
    EXPECT_EQ(tutest::ReadFile(KeyFile()), c.content);
    EXPECT_TRUE(log.Contains("[FATAL] fatal error: getting secret: ")) << log.Text();
    EXPECT_FALSE(log.Contains("s3cret"));
  }
}

TEST_F(EncryptionTest, MissingKeyFolderIsAnError) {
  fs::remove_all(root_ / "var");
  tutest::CaptureLog log;
  auto r = Encrypt("s3cret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("error, getting master key: open ", 0), 0u) << r.error().What();
  EXPECT_TRUE(log.Contains("[FATAL] fatal error: getting master key: open ")) << log.Text();
}

TEST_F(EncryptionTest, ClearPasswordWinsOverTheEncryptedOne) {
  auto enc = Encrypt("from-store");
  ASSERT_TRUE(enc);
  const std::string hex = HexEncode(*enc);
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string password, encrypted_pass;
    std::string want;   // when it succeeds
    std::string error;  // when it fails
  };
  const Case cases[] = {
      {"clear", hex, "clear", ""},
      {"clear", "not hex at all", "clear", ""},
      {"", hex, "from-store", ""},
      {"", upper, "from-store", ""},
      {"", "", "", ""},
      {"", "abc", "", "decoding hex: odd length hex text"},
      {"", "zz" + hex, "", "decoding hex: invalid hex digit at offset 0"},
      {"", hex.substr(0, 22), "", "decrypting password: malformed encrypted key"},
      {"", hex.substr(0, hex.size() - 2), "", "decrypting password: message authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password + "/" + c.encrypted_pass);
    auto r = ResolvePassword(c.password, c.encrypted_pass);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
}

TEST(HexTest, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(HexEncode(std::string("\x00\x9f\xff", 3)), "009fff");
  EXPECT_EQ(HexDecode("009FfF").value_or("?"), std::string("\x00\x9f\xff", 3));
  EXPECT_EQ(HexDecode("").value_or("?"), "");
  EXPECT_EQ(HexDecode("0").error().What(), "odd length hex text");
  EXPECT_EQ(HexDecode("0 ").error().What(), "invalid hex digit at offset 1");
  EXPECT_EQ(HexDecode("00g").error().What(), "invalid hex digit at offset 2");
}

}  // namespace
}  // namespace encryption
