// The built program as a service with its web server on: users provisioned
// with tessarine-user, login, the API over HTTPS, published files, and the
// refusals, against a private root on loopback ports.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encryption/encryption.h"
#include "helpers/process.h"
#include "support/background_binary.h"
#include "support/curl_tool.h"
#include "support/http_server.h"
#include "support/lab_system.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// ---- Tokens built here, independently of the program -----------------------------

std::string B64Url(std::string_view bytes) {
  // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a closing NUL, hence the extra 1. A 32-byte MAC needs 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off. The padding goes next, as JWT
  // parts carry none: the 44 characters of a 32-byte MAC become 43.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL alphabet differs from plain Base64 in these two characters only.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Reverses B64Url: restores the plain alphabet and the padding that EVP_DecodeBlock requires. Text
// that does not decode gives an empty string.
std::string B64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // A length of 43 needs one "=", 42 needs two. The outer % 4 turns the 4 that a length of 44
  // would give into 0.
  const size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. "QQ" is
  // padded to "QQ==", n is 3 and pad is 2, which leaves the single byte "A". A negative n means
  // failure.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
  return out;
}

// "<header>.<claims>" signed with HS256 under `secret`.
std::string SignHs256(const json& header, const json& claims, std::string_view secret) {
  // The signature covers the encoded text, not the JSON, so the same string has to be signed and
  // sent.
  const std::string part = B64Url(header.dump()) + "." + B64Url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(part.data()), part.size(), mac, &len);
  // HMAC stores the real length in `len`, 32 for SHA-256. The buffer is larger, and the bytes
  // after that are not part of the signature.
  return part + "." + B64Url(std::string_view(reinterpret_cast<char*>(mac), len));
}

// Whole seconds since the Unix epoch, the unit of a JWT's "exp" claim.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- The service on a private root ---------------------------------------------------

class WebServiceTest : public ::testing::Test {
 protected:
  // Prepares the root, certificate, ports and files but starts no service: a test calls Configure,
  // adds its users and then calls StartService. The tls folder has to exist before TlsFiles is
  // given its path.
  void SetUp() override {
    fs::create_directories(root_ / "tls");
    tls_ = std::make_unique<tutest::TlsFiles>(root_ / "tls");
    web_port_ = tutest::FreeLoopbackPort();
    auth_port_ = tutest::FreeLoopbackPort();
    // StartService and the failure test pass on env_[0], so this entry must stay the first one.
    env_ = {"TESSARINE_UPDATE_AUTH_URL=http://127.0.0.1:" + std::to_string(auth_port_) + "/auth"};
    ASSERT_EQ(Run({"-version"}).status, 0);
    tutest::WriteFile(root_ / "var/tessarine-update/files/lab/intel/intel.dat",
                      "#fields\tindicator\n198.51.100.7\n");
    // Lies inside the root but outside the folders the server publishes. Its text in an answer
    // would show that a path had escaped, which the refusal test looks for in each case.
    tutest::WriteFile(root_ / "outside/secret.txt", "TOP-SECRET\n");
  }

  // Runs one command to its end on the private root. The long-running service goes through
  // StartService instead.
  tutest::BinaryRun Run(const std::vector<std::string>& args) {
    return tutest::RunPlain(root_.path(), args, env_);
  }
  // The web server's settings, the run cycle on or off.
  void Configure(bool process_feeds, const std::string& cert) {
    // The certificate is a parameter so that a test can name an absent file while the key stays
    // valid. The license key is a marker that the API test searches for in the returned
    // configuration. A failed ASSERT here leaves only this function, not the calling test.
    auto set = Run({"update", "-global-setting", "webserver.enable=true", "webserver.tls=true",
                    "webserver.tls_cert=" + cert, "webserver.tls_key=" + tls_->key().string(),
                    "webserver.port=" + std::to_string(web_port_),
                    std::string("process_feeds=") + (process_feeds ? "true" : "false"),
                    "geoip.license_key=LIC-SECRET-123"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
  }
  // Adds a user with tessarine-user; its public key.
  std::string AddUser(const std::string& name, const std::string& role,
                      const std::string& password) {
    tu::ProcessOptions options;
    options.extra_env = {"TESSARINE_UPDATE_ROOT=" + root_.path().string()};
    // The tool takes the password as a line on standard input, so the newline belongs to the input
    // and not to the password.
    options.input = password + "\n";
    options.timeout = std::chrono::seconds(60);
    auto run = tu::RunProcess({TU_USER_TOOL, "add", name, "-role", role}, options);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. On
    // failure the key stays empty or incomplete and the test goes on.
    EXPECT_TRUE(run && run->exit_status == 0) << (run ? run->error_output : "");
    std::string key = run ? run->output : "";
    while (!key.empty() && key.back() == '\n') key.pop_back();
    // The key goes into a header line, so the newlines after the tool's output have to be gone by
    // here.
    return key;
  }
  void StartService() {
    service_ = std::make_unique<tutest::BackgroundBinary>(
        TU_BINARY, std::vector<std::string>{},
        std::vector<std::string>{"TESSARINE_UPDATE_ROOT=" + root_.path().string(), env_[0]},
        root_ / "service.log");
    ASSERT_TRUE(service_->started());
    // Polls until the server answers over TLS, with up to 300 pauses of 50 ms, about 15 seconds
    // plus the requests. Any status but 200, a refused connection included, counts as not ready
    // yet. If the process has ended, the wait stops at once and shows its output.
    for (int i = 0; i < 300; ++i) {
      if (Send({.url = "/api/v1/version"}).status == 200) return;
      ASSERT_TRUE(service_->Running()) << service_->Output();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the web server did not answer:\n" << service_->Output();
  }
  // Callers give only the path. The request is taken by value because the address and the CA file
  // are filled in here. The test's own certificate serves as the CA, so curl can verify the
  // server.
  tutest::CurlAnswer Send(tutest::CurlRequest request) {
    request.url = "https://127.0.0.1:" + std::to_string(web_port_) + request.url;
    request.ca_file = tls_->cert();
    return tutest::Curl(request, scratch_.path());
  }
  // Logs in; the token.
  std::string Login(const std::string& name, const std::string& password) {
    auto got = Send({.method = "POST",
                     .url = "/api/v1/login",
                     .headers = {"Content-Type: application/json"},
                     .body = json{{"Username", name}, {"Password", password}}.dump()});
    EXPECT_EQ(got.status, 200) << got.body;
    const json answer = json::parse(got.body, nullptr, false);
    EXPECT_EQ(answer.value("valid-token", false), true) << got.body;
    return answer.is_object() ? answer.value("Token", "") : "";
  }
  // Sends the two headers a logged-in request needs. They have to belong to the same user: one
  // user's token with another's key is answered with 401.
  tutest::CurlAnswer As(const std::string& token, const std::string& key, const std::string& method,
                        const std::string& path) {
    return Send({.method = method,
                 .url = path,
                 .headers = {"Authorization: Bearer " + token, "Public-Key: " + key}});
  }
  // The user's signing secret, read from the user database and decrypted
  // with the installation's user-secret key.
  std::string SecretOf(const std::string& name) {
    // hex() makes the encrypted blob printable, since its raw bytes could hold a NUL or a newline
    // and would not survive as text output.
    auto hex =
        tu::RunProcess({"sqlite3", (root_ / "etc/tessarine-update/user.db").string(),
                        "SELECT hex(encrypted_secret_key) FROM users WHERE name='" + name + "';"});
    EXPECT_TRUE(hex && hex->exit_status == 0);
    std::string bytes;
    const std::string& h = hex ? hex->output : "";
    // Takes two hex digits per byte and stops at the newline: "4A6F" gives the bytes 0x4A and
    // 0x6F. The i + 1 bound keeps a lone last digit from being read as a pair.
    for (size_t i = 0; i + 1 < h.size() && h[i] != '\n'; i += 2)
      bytes += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    auto key = encryption::ReadKeyFile(root_ / "etc/tessarine-update/user_secret.key");
    EXPECT_TRUE(key);
    if (!key) return "";
    auto secret = encryption::DecryptWithKey(*key, bytes);
    EXPECT_TRUE(secret) << (secret ? "" : secret.error().What());
    // An empty result means that decryption failed. The caller asserts on it, since a token signed
    // with an empty secret would be refused for the wrong reason.
    return secret.value_or("");
  }

  tutest::TempDir root_;
  tutest::TempDir scratch_;
  std::unique_ptr<tutest::TlsFiles> tls_;
  int web_port_ = 0;
  int auth_port_ = 0;
  std::vector<std::string> env_;
  // Declared last and so destroyed first, before root_, the folder the service works in.
  std::unique_ptr<tutest::BackgroundBinary> service_;
};

// Follows one administrator through login, the masked configuration, the life of a policy and a
// published file. Feeds are off, so the web server is the only thing the service runs.
TEST_F(WebServiceTest, ServesTheApiToALoggedInUser) {
  Configure(/*process_feeds=*/false, tls_->cert().string());
  const std::string key = AddUser("alice", "admin", "correct horse");
  StartService();
  EXPECT_THAT(service_->Output(), HasSubstr("Enabling Internal Auth Service"));
  const std::string token = Login("alice", "correct horse");
  ASSERT_FALSE(token.empty());

  auto config = As(token, key, "GET", "/api/v1/config");
  EXPECT_EQ(config.status, 200);
  // The key set by Configure has to come back masked. Its real text must not occur anywhere in the
  // body.
  EXPECT_THAT(config.body, HasSubstr("\"license_key\": \"********\""));
  EXPECT_THAT(config.body, Not(HasSubstr("LIC-SECRET-123")));

  EXPECT_EQ(As(token, key, "POST", "/api/v1/policy/edge").body, "edge policy successfully added");
  // Adding the same name again is a conflict, and the list that follows still holds one policy,
  // with ID 1.
  EXPECT_EQ(As(token, key, "POST", "/api/v1/policy/edge").status, 409);
  EXPECT_EQ(json::parse(As(token, key, "GET", "/api/v1/policies").body),
            json::parse(R"([{"ID": 1, "Name": "edge"}])"));
  auto backup = As(token, key, "GET", "/api/v1/backup/policy/edge");
  EXPECT_EQ(backup.status, 200);
  EXPECT_EQ(json::parse(backup.body)["name"], "edge");
  // Adding a policy also makes its configuration folder and deleting it removes that folder, so
  // both the disk and the API answers are checked.
  EXPECT_TRUE(fs::exists(root_ / "etc/tessarine-update/configs/edge"));
  EXPECT_EQ(As(token, key, "DELETE", "/api/v1/policy/edge").body,
            "edge policy successfully removed");
  EXPECT_FALSE(fs::exists(root_ / "etc/tessarine-update/configs/edge"));
  EXPECT_EQ(As(token, key, "GET", "/api/v1/policy/edge").status, 404);

  // Sent without a token or key: published files are served without a login.
  auto file = Send({.url = "/files/lab/intel/intel.dat"});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "#fields\tindicator\n198.51.100.7\n");

  // SIGTERM ends the web-only service cleanly.
  EXPECT_EQ(service_->Stop(SIGTERM), 0) << service_->Output();
}

// Sends requests that must be refused, each with one thing wrong, then checks that nothing was
// added and that the service still runs. The first user's token and signing secret are the raw
// material for the forged tokens.
TEST_F(WebServiceTest, RefusesEverySecurityCase) {
  Configure(/*process_feeds=*/false, tls_->cert().string());
  const std::string key_a = AddUser("alice", "admin", "alice pw");
  const std::string key_b = AddUser("bob", "viewer", "bob pw");
  StartService();
  const std::string token_a = Login("alice", "alice pw");
  ASSERT_FALSE(token_a.empty());
  // The good token passes: every refusal below is the case's own.
  ASSERT_EQ(As(token_a, key_a, "GET", "/api/v1/policies").status, 200);

  const std::string secret_a = SecretOf("alice");
  ASSERT_FALSE(secret_a.empty());
  // Cuts out the part between the first and last dot: in "aa.bbbb.cc" the dots are at 2 and 7, so
  // it takes 4 characters from position 3.
  const json claims = json::parse(B64UrlDecode(
      token_a.substr(token_a.find('.') + 1, token_a.rfind('.') - token_a.find('.') - 1)));
  const json hs256 = {{"alg", "HS256"}, {"typ", "JWT"}};
  // Signed below with the user's real secret, so the expiry, one minute ago, is the only reason
  // left for refusing it.
  json expired_claims = claims;
  expired_claims["exp"] = Now() - 60;
  // Sent with the signature of the unchanged claims, which no longer fits the changed payload.
  json raised = claims;
  raised["role"] = "superuser";
  // Keeps the leading dot, so it can be appended directly to a header and payload.
  const std::string signature_a = token_a.substr(token_a.rfind('.'));
  // The last dot is followed by nothing: the token has its three parts, but the signature is
  // empty.
  const std::string alg_none =
      B64Url(json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." + B64Url(claims.dump()) + ".";

  struct Case {
    std::string what;
    std::string method, path;
    std::vector<std::string> headers;
    int status;
    std::string body;  // "" : not compared
  };
  auto bearer = [](const std::string& t) { return "Authorization: Bearer " + t; };
  const std::string pk_a = "Public-Key: " + key_a;
  // Paths with ".." or its encoded form "%2e%2e" expect 400. Double-encoded ones expect 404:
  // decoding "%252e" once gives "%2e", which is then part of an ordinary name that does not exist.
  const std::vector<Case> cases = {
      {"no header", "GET", "/api/v1/config", {}, 401, "missing Authorization Header\n"},
      {"malformed header",
       "GET",
       "/api/v1/config",
       {bearer("not-a-jwt"), pk_a},
       401,
       "Invalid Token\n"},
      {"alg none", "GET", "/api/v1/config", {bearer(alg_none), pk_a}, 401, "Invalid Token\n"},
      {"wrong signature",
       "GET",
       "/api/v1/config",
       {bearer(SignHs256(hs256, claims, "not the secret")), pk_a},
       401,
       "Invalid Token\n"},
      {"expired",
       "GET",
       "/api/v1/config",
       {bearer(SignHs256(hs256, expired_claims, secret_a)), pk_a},
       401,
       "Invalid Token\n"},
      {"A's token with B's key",
       "GET",
       "/api/v1/config",
       {bearer(token_a), "Public-Key: " + key_b},
       401,
       "Invalid Token\n"},
      {"tampered payload",
       "GET",
       "/api/v1/config",
       {bearer(B64Url(hs256.dump()) + "." + B64Url(raised.dump()) + signature_a), pk_a},
       401,
       "Invalid Token\n"},
      {"traversal /files/", "GET", "/files/../../../../outside/secret.txt", {}, 400, ""},
      {"traversal /docs/", "GET", "/docs/../../../../outside/secret.txt", {}, 400, ""},
      {"traversal /tessarine-recommended/",
       "GET",
       "/tessarine-recommended/../../../outside/secret.txt",
       {},
       400,
       ""},
      {"encoded /files/",
       "GET",
       "/files/%2e%2e/%2e%2e/%2e%2e/%2e%2e/outside/secret.txt",
       {},
       400,
       ""},
      {"encoded /docs/",
       "GET",
       "/docs/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2foutside/secret.txt",
       {},
       400,
       ""},
      {"encoded /tessarine-recommended/",
       "GET",
       "/tessarine-recommended/%2E%2E/%2E%2E/%2E%2E/outside/secret.txt",
       {},
       400,
       ""},
      {"double-encoded /files/",
       "GET",
       "/files/%252e%252e/%252e%252e/%252e%252e/%252e%252e/outside/secret.txt",
       {},
       404,
       ""},
      {"double-encoded /docs/",
       "GET",
       "/docs/%252e%252e%252f%252e%252e%252foutside/secret.txt",
       {},
       404,
       ""},
      {"double-encoded /tessarine-recommended/",
       "GET",
       "/tessarine-recommended/%252e%252e/%252e%252e/%252e%252e/outside/secret.txt",
       {},
       404,
       ""},
      {"policy name escaping on POST",
       "POST",
       "/api/v1/policy/..%2F..%2Foutside",
       {bearer(token_a), pk_a},
       400,
       ""},
      {"policy name .. on POST", "POST", "/api/v1/policy/..", {bearer(token_a), pk_a}, 400, ""},
      {"policy name escaping on DELETE",
       "DELETE",
       "/api/v1/policy/..%2F..%2Fetc",
       {bearer(token_a), pk_a},
       400,
       ""},
      {"policy name .. on DELETE",
       "DELETE",
       "/api/v1/policy/%2e%2e",
       {bearer(token_a), pk_a},
       400,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Send({.method = c.method, .url = c.path, .headers = c.headers});
    EXPECT_EQ(got.status, c.status) << got.body << got.error;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
    // Checked for every case, also where the body is not compared, so a refusal status cannot hide
    // a leaked file.
    EXPECT_THAT(got.body, Not(HasSubstr("TOP-SECRET")));
  }
  // A 50 MB body.
  const fs::path big = scratch_.path() / "big.bin";
  {
    // The block closes the stream, so all 50 chunks of 1048576 bytes, 52428800 in total, are on
    // disk before curl reads the file.
    std::ofstream out(big, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) out << chunk;
  }
  auto oversized = Send({.method = "POST",
                         .url = "/api/v1/policy/bulk",
                         .headers = {bearer(token_a), pk_a},
                         .body_file = big});
  EXPECT_EQ(oversized.status, 413) << oversized.error;
  // Nothing was added or escaped, and the service is still there.
  EXPECT_EQ(json::parse(As(token_a, key_a, "GET", "/api/v1/policies").body), json::array());
  // Where "../../outside" would lead from etc/tessarine-update/configs, had the name been used as
  // a path.
  EXPECT_FALSE(fs::exists(root_ / "etc/outside"));
  EXPECT_TRUE(service_->Running());
}

// With feeds on, the run cycle and the web server share one process. Login and the API must work
// while the cycle runs, and SIGINT must end both with status 0.
TEST_F(WebServiceTest, RunsBesideTheRunCycleWithItsAuthorizationService) {
  Configure(/*process_feeds=*/true, tls_->cert().string());
  const std::string key = AddUser("carol", "admin", "carol pw");
  StartService();
  const std::string token = Login("carol", "carol pw");
  EXPECT_EQ(As(token, key, "GET", "/api/v1/policies").status, 200);
  // The loop ran its first run meanwhile.
  auto log = [this] { return tutest::StripColors(service_->Output()); };
  // Waits up to 200 times 50 ms, about 10 seconds. Running out of time is not an error here: the
  // check below then fails and shows the log.
  for (int i = 0; i < 200 && !log().contains("Start Global Tasks"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(log(), HasSubstr("Start Global Tasks"));
  EXPECT_EQ(service_->Stop(SIGINT), 0) << service_->Output();
}

// Started bare, a web server failure is an error line; started for named
// policies, a fatal one. Neither ends the run cycle beside it.
TEST_F(WebServiceTest, WebServerFailureIsFatalOnlyWhenStartedForNamedPolicies) {
  const std::string missing = (root_ / "tls/absent.pem").string();
  struct Case {
    std::vector<std::string> args;
    std::string line, not_line;
  };
  // Both rows hold the line they expect and the other row's line, so a failure reported at both
  // levels is caught too.
  const std::vector<Case> cases = {
      {{}, "[ERROR] failed to run webserver:", "[FATAL] fatal error: failed to run webserver:"},
      {{"edge"},
       "[FATAL] fatal error: failed to run webserver:",
       "[ERROR] failed to run webserver:"},
  };
  // The server alone ends with status 1.
  Configure(/*process_feeds=*/false, missing);
  // RunBinary waits for the process to end, which it does by itself here: without the run cycle,
  // nothing is left to do once the server has failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "alone, bare" : "alone, for a policy");
    auto run = tutest::RunBinary(TU_BINARY, root_.path(), c.args, env_, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 1);
    const std::string out = tutest::StripColors(run.out + run.err);
    // The added space requires something to follow the colon on the same line, the cause of the
    // failure.
    EXPECT_THAT(out, HasSubstr(c.line + " "));
    EXPECT_THAT(out, Not(HasSubstr(c.not_line)));
  }
  // Beside the loop the runs go on after the line.
  Configure(/*process_feeds=*/true, missing);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "beside the loop, bare" : "beside the loop, for a policy");
    // A local object, so each case gets a process of its own and the first is gone before the
    // second starts.
    tutest::BackgroundBinary service(
        TU_BINARY, c.args,
        std::vector<std::string>{"TESSARINE_UPDATE_ROOT=" + root_.path().string(), env_[0]},
        root_ / "beside.log");
    ASSERT_TRUE(service.started());
    auto log = [&] { return tutest::StripColors(service.Output()); };
    // Allows about 20 seconds, 400 pauses of 50 ms, for the first run to start. Reaching it shows
    // that the failed server did not take the run cycle down.
    for (int i = 0; i < 400 && !log().contains("Start Global Tasks"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_THAT(log(), HasSubstr(c.line + " "));
    EXPECT_THAT(log(), Not(HasSubstr(c.not_line)));
    EXPECT_THAT(log(), HasSubstr("Start Global Tasks"));
    // Even after the fatal line the process stops cleanly on SIGINT, whereas the server alone
    // ended with 1.
    EXPECT_EQ(service.Stop(SIGINT), 0) << service.Output();
  }
}

// Beyond the failure line checked above, the output has to name the absent certificate's path, so
// that the wrong setting can be found.
TEST_F(WebServiceTest, MissingCertificateEndsStartUpNamingTheFile) {
  const std::string missing = (root_ / "tls/absent.pem").string();
  Configure(/*process_feeds=*/false, missing);
  auto run = tutest::RunBinary(TU_BINARY, root_.path(), {}, env_, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(tutest::StripColors(run.out + run.err), HasSubstr("failed to run webserver:"));
  EXPECT_THAT(run.out + run.err, HasSubstr(missing));
}

}  // namespace
