/*
 * Checks logins and tokens over HTTP. ApiAuth reads a name and password from JSON or a form and
 * passes them to Login; Authorize takes a token and a public key from the headers, fetches the
 * secret of the key's owner and checks the token against it. The detailed cause of a failed login
 * or token check goes to the log, while the client gets a fixed short text. The handlers keep
 * their working data in locals, and AuthRouter binds the socket and then blocks while serving.
 */
#include "users/auth_service.h"

#include <cctype>
#include <chrono>

#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "helpers/log.h"
#include "users/token.h"
#include "users/user_db.h"
#include "users/users.h"

namespace users {

namespace {

constexpr const char* kJson = "application/json";

// "Bearer abc" has its blank at 6 and gives "abc". With two blanks the second ends the word at
// once (7 - 6 - 1 = 0 characters), so the result is an empty string and not an error; Authorize
// tests for that itself.
tu::Result<std::string> HeaderWord(const httplib::Request& req, const char* header,
                                   const char* missing) {
  if (!req.has_header(header)) return tu::Fail(missing, tu::ErrorKind::Unauthorized);
  const std::string value = req.get_header_value(header);
  const size_t blank = value.find(' ');
  if (blank == std::string::npos) return value;
  const size_t end = value.find(' ', blank + 1);
  return value.substr(blank + 1, end == std::string::npos ? std::string::npos : end - blank - 1);
}

void AnswerText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void AnswerJson(httplib::Response& res, int status, const AuthResponse& answer) {
  res.status = status;
  res.set_content(ToJson(answer), kJson);
}

void AnswerError(httplib::Response& res, int status, const std::string& error) {
  AuthResponse answer;
  answer.error = error;
  AnswerJson(res, status, answer);
}

// The string value of `key` in a JSON object, matching the key without regard
// to letter case when it is not there as written; "" when absent. Fails for a
// value that is not a string.
bool ReadJsonText(const nlohmann::json& body, std::string_view key, std::string& out) {
  auto it = body.find(key);
  // An exact match wins over one that differs in case. The caller must have checked that the body
  // is an object, because key() is only valid on object iterators.
  if (it == body.end()) {
    for (auto i = body.begin(); i != body.end(); ++i) {
      const std::string& k = i.key();
      if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        it = i;
        break;
      }
    }
  }
  // Absent and null both leave `out` as it was, so a login without a password reaches Login with
  // an empty one and is judged there.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The signing secret of the user whose public key is `key`.
tu::Result<std::string> LookUpSecret(const std::string& key, uint64_t& user_id) {
  auto db = GetDB();
  if (!db) return tu::Fail("connection error, " + db.error().What(), db.error().Kind());
  auto user = (*db)->FindByPublicKey(key);
  if (!user) return tu::Fail("connection error, " + user.error().What(), user.error().Kind());
  if (!user->has_value()) {
    return tu::Fail("error user not found, record not found", tu::ErrorKind::NotFound);
  }
  user_id = (*user)->ID;
  return UserSecret(**user);
}

}  // namespace

tu::Result<std::string> ExtractJWTToken(const httplib::Request& req) {
  return HeaderWord(req, "Authorization", "missing Authorization Header");
}

tu::Result<std::string> ExtractPublicKey(const httplib::Request& req) {
  return HeaderWord(req, "Public-Key", "missing Public-Key Header");
}

void ApiAuth(const httplib::Request& req, httplib::Response& res) {
  helpers::Verbose("Login and Generate Auth Token endpoint");
  std::string name;
  std::string password;
  bool read = false;
  const char* cause = nullptr;
  // The comparison is exact: "application/json; charset=utf-8" takes the multipart branch and ends
  // in 400.
  if (req.get_header_value("Content-Type") == kJson) {
    // With exceptions off, malformed JSON gives a discarded value, which is_object() turns down.
    auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    read = body.is_object() && ReadJsonText(body, "Username", name) &&
           ReadJsonText(body, "Password", password);
    cause = "error decoding json request";
  } else {
    read = req.is_multipart_form_data();
    if (read) {
      name = req.get_file_value("Username").content;
      password = req.get_file_value("Password").content;
    }
    cause = "error decoding multipart request";
  }
  if (!read) {
    helpers::LogError("Invalid Request:", tu::Error(cause));
    AnswerText(res, 400, "Invalid Request");
    return;
  }
  auto answer = Login(name, password);
  // Done before the result is examined, so that success and failure both leave the local copy
  // wiped.
  OPENSSL_cleanse(password.data(), password.size());
  if (!answer) {
    helpers::LogError("Authentication Failed:", answer.error());
    AnswerText(res, 401, "Authentication Failed");
    return;
  }
  AnswerJson(res, 200, *answer);
}

void Authorize(const httplib::Request& req, httplib::Response& res) {
  helpers::Verbose("Authorize endpoint hit");
  helpers::Verbose("Authorize public key: {}", req.get_header_value("Public-Key"));
  auto token = ExtractJWTToken(req);
  if (!token) {
    helpers::Error(" extracting JWT token: {}", token.error());
    AnswerText(res, 401, token.error().What());
    return;
  }
  auto key = ExtractPublicKey(req);
  if (!key) {
    helpers::Error(" extracting Public Key: {}", key.error());
    AnswerText(res, 401, key.error().What());
    return;
  }
  // Filled in by LookUpSecret and compared with the token's own user id further down.
  uint64_t user_id = 0;
  auto secret = LookUpSecret(*key, user_id);
  // Unknown key, database failure and unusable secret share one answer; only the log tells them
  // apart.
  if (!secret) {
    helpers::Error(" looking up Secret Key: {}", secret.error());
    AnswerError(res, 400, "Secret Key Not Found");
    return;
  }
  // Tested after the lookup, so an unknown key answers 400 even when the token is empty. This path
  // leaves early and must wipe the secret itself.
  if (token->empty()) {
    OPENSSL_cleanse(secret->data(), secret->size());
    AnswerError(res, 401, "Not Authorized");
    return;
  }
  auto claims = CheckToken(*token, *secret, std::chrono::system_clock::now());
  OPENSSL_cleanse(secret->data(), secret->size());
  // A token is good only together with the key of the user it was issued to.
  if (claims && claims->user_id != user_id) {
    // Replacing the claims with an error sends this case through the same "Invalid Token" answer
    // as a failed check.
    claims = tu::Fail("token was not issued to the owner of this public key",
                      tu::ErrorKind::Unauthorized);
  }
  if (!claims) {
    helpers::Error("Invalid Token: {}", claims.error());
    AnswerError(res, 400, "Invalid Token");
    return;
  }
  AuthResponse answer;
  answer.valid_token = true;
  answer.role = claims->role;
  AnswerJson(res, 200, answer);
}

// Blocks the calling thread until the server stops, so a caller that needs to go on should run it
// in a thread of its own and use `on_listening` to learn the port.
tu::Status AuthRouter(httplib::Server& server, const std::string& host, int port,
                      const std::function<void(int)>& on_listening) {
  server.Get("/auth", Authorize);
  const std::string where = host + ":" + std::to_string(port);
  int bound = port;
  // Any port is asked for only with 0; a fixed port that is taken is an error, not a reason to
  // pick another. Both failures end up as a bound value of -1.
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound <= 0) {
    return tu::Fail("error starting internal Auth Web Service, cannot listen on " + where,
                    tu::ErrorKind::Network);
  }
  // Must come between binding and serving: before it the real port is unknown, and the next call
  // does not return until the stop.
  if (on_listening) on_listening(bound);
  if (!server.listen_after_bind()) {
    return tu::Fail("error starting internal Auth Web Service, serving on " + host + ":" +
                        std::to_string(bound) + " failed",
                    tu::ErrorKind::Network);
  }
  return {};
}

}  // namespace users
