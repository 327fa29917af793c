/*
 * Implements the command line that manages API users. UserToolMain parses the arguments and calls
 * one function per command, which opens the user database, does its work and returns the exit
 * status. Adding a user and rotating a secret both read the user-secret key from its file and use
 * it to encrypt a fresh signing secret, so the database receives only the encrypted form. Notices,
 * prompts and errors go to standard error, which leaves standard output to the results: a public
 * key, the list or the requested help.
 */
#include "users/provision.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "helpers/files.h"
#include "helpers/paths.h"
#include "users/password.h"
#include "users/user_db.h"

namespace users {

// Draws two independent random values: 32 bytes become the secret and 16 bytes the public key,
// which is written as 32 hexadecimal digits. The key is thus a lookup name and reveals nothing
// about the secret.
tu::Result<SigningSecret> NewSigningSecret(const encryption::Key& user_secret_key) {
  unsigned char secret[32];
  unsigned char id[16];
  if (RAND_bytes(secret, sizeof(secret)) != 1 || RAND_bytes(id, sizeof(id)) != 1) {
    return tu::Fail("reading random bytes failed");
  }
  auto encrypted = encryption::EncryptWithKey(
      user_secret_key, std::string_view(reinterpret_cast<const char*>(secret), sizeof(secret)));
  // The plain secret is wiped before the result is tested, so a failed encryption does not leave
  // it on the stack.
  OPENSSL_cleanse(secret, sizeof(secret));
  if (!encrypted) return tu::Wrap("encrypting the signing secret", encrypted.error());
  SigningSecret out;
  out.public_key =
      encryption::HexEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof(id)));
  out.encrypted_secret = std::move(*encrypted);
  return out;
}

namespace {

// Exit statuses: 1 means the command was understood but failed, 2 that the command line itself was
// wrong.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "Usage: tessarine-user COMMAND [ARGUMENTS]\n"
    "\n"
    "Provisions the users of the REST API in the user database.\n"
    "\n"
    "Commands:\n"
    "  add NAME [-role ROLE]    add a user (role \"admin\" unless given); the password is\n"
    "                           read from the terminal, or as one line of standard input\n"
    "                           when that is not a terminal; prints the public key\n"
    "  remove NAME              remove a user\n"
    "  list                     list name, role, public key and creation time of every user\n"
    "  set-role NAME ROLE       change a user's role\n"
    "  rotate-secret NAME       give a user a new signing secret and public key (every\n"
    "                           token issued before stops working); prints the public key\n"
    "\n"
    "Files (under $TESSARINE_UPDATE_ROOT when set): /etc/tessarine-update/user.db and the\n"
    "user-secret key /etc/tessarine-update/user_secret.key (created when missing).\n";

// An empty problem prints the usage text alone. The length is passed to the format because a
// string_view need not end in a NUL.
int Usage(std::string_view problem) {
  if (!problem.empty())
    std::fprintf(stderr, "tessarine-user: %.*s\n\n", static_cast<int>(problem.size()),
                 problem.data());
  std::fputs(kUsageText, stderr);
  return kUsage;
}

int Failed(const tu::Error& e) {
  std::fprintf(stderr, "tessarine-user: %s\n", e.What().c_str());
  return kFailed;
}

// A name or role: not empty, no blank or control character.
tu::Status CheckWord(std::string_view word, std::string_view what) {
  if (word.empty()) return tu::Failf(tu::ErrorKind::InvalidInput, "the {} is empty", what);
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 letters, would be negative in a
  // signed char and be refused as control characters. Refusing tabs and line feeds also keeps the
  // columns of List intact.
  for (unsigned char c : word) {
    if (c <= ' ' || c == 0x7f) {
      return tu::Failf(tu::ErrorKind::InvalidInput, "the {} holds a blank or control character",
                       what);
    }
  }
  return {};
}

// Reads one line from `fd` (without its line end). False at end of input
// before any character.
bool ReadLine(int fd, std::string& out) {
  out.clear();
  bool any = false;
  char c;
  for (;;) {
    // Reading single bytes leaves whatever follows the line unread, for the next call or another
    // reader of the descriptor.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the line just like end of input.
    if (n <= 0) break;
    // Set even for a bare line feed, so an empty line returns true and only real end of input
    // returns false.
    any = true;
    if (c == '\n') break;
    out += c;
  }
  // Drops the carriage return of a line that ended in "\r\n".
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return any;
}

// The password from the terminal (asked twice, without echo) or from one line
// of standard input.
tu::Result<std::string> ReadPassword() {
  std::string password;
  // Piped input is read once, with no prompt and no repetition.
  if (!::isatty(STDIN_FILENO)) {
    ReadLine(STDIN_FILENO, password);
  } else {
    termios old{};
    if (::tcgetattr(STDIN_FILENO, &old) != 0) return tu::Fail("cannot read the terminal settings");
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the line feed, so the next prompt starts on a new line although the typed text
    // stays hidden.
    quiet.c_lflag |= ECHONL;
    // Switches echo off for one line only and restores the old settings afterwards. The flushing
    // mode discards input typed before the switch, so early keystrokes do not become part of the
    // password.
    auto ask = [&](const char* prompt, std::string& out) {
      std::fputs(prompt, stderr);
      std::fflush(stderr);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
      ReadLine(STDIN_FILENO, out);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    };
    std::string again;
    ask("Password: ", password);
    ask("Repeat password: ", again);
    // Compared first and kept as a flag, so the second copy can be wiped on both outcomes.
    const bool same = password == again;
    OPENSSL_cleanse(again.data(), again.size());
    if (!same) {
      OPENSSL_cleanse(password.data(), password.size());
      return tu::Fail("the passwords do not match", tu::ErrorKind::InvalidInput);
    }
  }
  // Also catches end of input, since ReadLine's return value is not looked at and the text is then
  // empty.
  if (password.empty()) return tu::Fail("refusing an empty password", tu::ErrorKind::InvalidInput);
  return password;
}

// The user-secret key, created when missing (never replaced).
tu::Result<encryption::Key> UserSecretKey(bool create) {
  const auto path = tu::GetPaths().UserSecretKeyFile();
  if (create) {
    TU_TRY(helpers::MakeDirs(path.parent_path()));
    auto created = encryption::EnsureKeyFile(path);
    if (!created) return tu::Wrap("creating the user-secret key", created.error());
    // True only when this call made the file, so the notice does not appear on later runs.
    if (*created)
      std::fprintf(stderr, "tessarine-user: created the user-secret key %s\n", path.c_str());
  }
  auto key = encryption::ReadKeyFile(path);
  if (!key) return tu::Wrap("reading the user-secret key", key.error());
  return key;
}

tu::Result<std::unique_ptr<UserDB>> OpenDB() {
  const auto path = tu::GetPaths().UserDB();
  TU_TRY(helpers::MakeDirs(path.parent_path()));
  return UserDB::Open(path);
}

std::string FormatCreated(storage::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The text, such as "2024-01-02 03:04:05 UTC", takes 23 characters and a NUL, which fits.
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The cheap checks come first: a bad word or a name already taken ends the command before a key
// file is created or a password asked for. The user is stored last, once hash and secret both
// exist, so an earlier failure adds no user.
int Add(const std::string& name, const std::string& role) {
  if (auto st = CheckWord(name, "name"); !st) return Failed(st.error());
  if (auto st = CheckWord(role, "role"); !st) return Failed(st.error());
  auto db = OpenDB();
  if (!db) return Failed(db.error());
  auto existing = (*db)->FindByName(name);
  if (!existing) return Failed(existing.error());
  if (existing->has_value()) {
    return Failed(tu::Error(fmt::format("user {} already exists", LowerName(name))));
  }
  auto key = UserSecretKey(true);
  if (!key) return Failed(key.error());
  auto password = ReadPassword();
  if (!password) return Failed(password.error());
  auto hash = HashPassword(*password);
  // From here on only the hash is needed; it is checked after the wipe so that a hashing failure
  // does not skip it.
  OPENSSL_cleanse(password->data(), password->size());
  if (!hash) return Failed(hash.error());
  auto secret = NewSigningSecret(*key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!secret) return Failed(secret.error());

  User user;
  user.Name = name;
  user.Role = role;
  user.PasswordHash = std::move(*hash);
  user.PublicKey = secret->public_key;
  user.EncryptedSecretKey = secret->encrypted_secret;
  if (auto st = (*db)->Add(user); !st) return Failed(st.error());
  std::fprintf(stderr, "tessarine-user: added user %s with role %s; its public key:\n",
               user.Name.c_str(), user.Role.c_str());
  // The key stands alone on standard output, so a script can capture it while the notice above
  // goes to the terminal.
  std::printf("%s\n", user.PublicKey.c_str());
  return kOk;
}

int Remove(const std::string& name) {
  auto db = OpenDB();
  if (!db) return Failed(db.error());
  if (auto st = (*db)->Remove(name); !st) return Failed(st.error());
  std::fprintf(stderr, "tessarine-user: removed user %s\n", LowerName(name).c_str());
  return kOk;
}

int List() {
  auto db = OpenDB();
  if (!db) return Failed(db.error());
  auto all = (*db)->List();
  if (!all) return Failed(all.error());
  std::printf("NAME\tROLE\tPUBLIC KEY\tCREATED\n");
  for (const User& u : *all) {
    std::printf("%s\t%s\t%s\t%s\n", u.Name.c_str(), u.Role.c_str(), u.PublicKey.c_str(),
                FormatCreated(u.CreatedAt).c_str());
  }
  return kOk;
}

int SetRole(const std::string& name, const std::string& role) {
  // Only the role is checked, as it is the value being stored; the name merely selects a user.
  if (auto st = CheckWord(role, "role"); !st) return Failed(st.error());
  auto db = OpenDB();
  if (!db) return Failed(db.error());
  if (auto st = (*db)->SetRole(name, role); !st) return Failed(st.error());
  std::fprintf(stderr, "tessarine-user: user %s now has role %s\n", LowerName(name).c_str(),
               role.c_str());
  return kOk;
}

int RotateSecret(const std::string& name) {
  auto db = OpenDB();
  if (!db) return Failed(db.error());
  auto existing = (*db)->FindByName(name);
  if (!existing) return Failed(existing.error());
  // Tested before UserSecretKey, so a mistyped name does not create a key file.
  if (!existing->has_value()) {
    return Failed(tu::Error(fmt::format("no user named {}", LowerName(name))));
  }
  auto key = UserSecretKey(true);
  if (!key) return Failed(key.error());
  auto secret = NewSigningSecret(*key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!secret) return Failed(secret.error());
  // Public key and secret are passed in one call because they belong together: Authorize finds the
  // secret through the key. A token signed with the old secret fails against the new one.
  if (auto st = (*db)->SetSecret(name, secret->public_key, secret->encrypted_secret); !st) {
    return Failed(st.error());
  }
  std::fprintf(stderr, "tessarine-user: user %s has a new signing secret; its public key:\n",
               LowerName(name).c_str());
  std::printf("%s\n", secret->public_key.c_str());
  return kOk;
}

}  // namespace

int UserToolMain(int argc, char** argv) {
  // With an argc of 0 there is no program name to skip, and the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return Usage("a command is needed");
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (command == "add") {
    std::string role = "admin";
    std::vector<std::string> words;
    for (size_t i = 0; i < args.size(); ++i) {
      // Options may stand before or after NAME, and the last role given wins.
      if (args[i] == "-role" || args[i] == "--role") {
        if (i + 1 >= args.size()) return Usage("-role needs a value");
        // Steps over the value, so it is not taken for a NAME or tested as an option.
        role = args[++i];
      } else if (args[i].starts_with("-role=") || args[i].starts_with("--role=")) {
        // Must be tested before the general "-" case. "--role=ops" gives "ops", and "-role=" gives
        // an empty role that Add refuses with status 1.
        role = args[i].substr(args[i].find('=') + 1);
      } else if (args[i].starts_with("-")) {
        return Usage("unknown option " + args[i]);
      } else {
        words.push_back(args[i]);
      }
    }
    if (words.size() != 1) return Usage("add needs exactly one NAME");
    return Add(words[0], role);
  }
  if (command == "remove" || command == "rotate-secret") {
    // These commands do not parse options, so a word starting with "-" counts as the NAME.
    if (args.size() != 1) return Usage(command + " needs exactly one NAME");
    return command == "remove" ? Remove(args[0]) : RotateSecret(args[0]);
  }
  if (command == "list") {
    if (!args.empty()) return Usage("list takes no arguments");
    return List();
  }
  if (command == "set-role") {
    if (args.size() != 2) return Usage("set-role needs NAME and ROLE");
    return SetRole(args[0], args[1]);
  }
  return Usage("unknown command " + command);
}

}  // namespace users
