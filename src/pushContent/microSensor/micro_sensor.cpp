/*
 * Delivers files to a sensor over SSH. PushContent opens a connection, uploads to a temporary name
 * over SFTP, renames it and has ReadBack compare checksums on the same connection. PushPackage and
 * PushSuricata then start a remote command through RunRemote, which opens a second connection.
 * Delivery failures fail the push, whereas failures of these later commands are only logged.
 * Connect holds the login rules for both paths, and paths put into a command line first go through
 * QuoteForRemoteShell.
 */
#include "pushContent/microSensor/micro_sensor.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "encryption/encryption.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "pushContent/microSensor/ssh_connection.h"

namespace pushContent {

namespace fs = std::filesystem;

namespace {

// A sensor whose password is exactly this text logs in with a key; Connect makes the comparison.
constexpr std::string_view kKeyPassword = "ssh-key";
constexpr std::string_view kReloadCommand = "sudo killall -SIGUSR2 Suricata-Main";

// "context, cause": the micro sensor's Suricata wrap uses a comma.
tu::Error WrapComma(std::string_view context, const tu::Error& e) {
  return tu::Error(fmt::format("{}, {}", context, e.What()), e.Kind());
}

// Adds a slash only where one is needed: "/opt/in" and "/opt/in/" both give "/opt/in/a.tsv" for
// "a.tsv". An empty folder leaves the bare name, a relative path.
std::string JoinRemote(const std::string& dir, const std::string& base) {
  if (dir.empty()) return base;
  if (dir.back() == '/') return dir + base;
  return dir + "/" + base;
}

// The folder of the default keys: $HOME decides, as for an OpenSSH client.
fs::path DefaultSshDir() {
  const char* home = std::getenv("HOME");
  // Without HOME the result is an empty path, not a folder relative to the working directory.
  if (home == nullptr || *home == '\0') return {};
  return fs::path(home) / ".ssh";
}

class MicroSensor final : public Sensor {
 public:
  MicroSensor(storage::SensorCFG cfg, const PushSettings& settings)
      : CFG(std::move(cfg)), settings_(settings) {}

  tu::Status PushContent(const std::string& source, const std::string& destination) override {
    helpers::Info("Upload {} to {} with {}", source, CFG.Name, CFG.Username);
    helpers::Info("Uploading {} to {}", destination, CFG.Name);
    // Tested before connecting; an empty destination would otherwise turn into a file named
    // ".tmp".
    if (destination.empty() || destination.find('\0') != std::string::npos)
      return tu::Fail("while copying file: destination path is empty or holds a NUL character",
                      tu::ErrorKind::InvalidInput);
    auto conn = Connect();
    if (!conn) return std::unexpected(conn.error());
    if (auto st = conn->StartSftp(); !st) {
      helpers::LogError("getting SFTP client", st.error());
      return tu::Wrap("while copying file", st.error());
    }
    auto sent = helpers::Sha256Hex(source);
    if (!sent) return tu::Wrap("while copying file", sent.error());
    // Uploading under another name keeps a broken transfer from touching the destination, which
    // changes only at the rename.
    const std::string tmp = destination + ".tmp";
    TU_TRY_WRAP("while copying file", conn->Upload(source, tmp));
    TU_TRY_WRAP("while renaming temp file", conn->Rename(tmp, destination));
    // SFTP is finished here, but the connection stays open because ReadBack still runs its command
    // on it.
    conn->StopSftp();
    auto delivered = ReadBack(*conn, destination, *sent);
    if (!delivered) return std::unexpected(delivered.error());
    // Reached only when ReadBack returned a record, so a failed push keeps the record of the
    // delivery before it. That record may still be marked as not verifiable.
    last_delivery_ = std::move(*delivered);
    return tu::Ok();
  }

  tu::Status PushInput(const std::string& local_path) override {
    TU_TRY_WRAP("push Input failed",
                PushContent(local_path,
                            JoinRemote(CFG.InputPath, fs::path(local_path).filename().string())));
    return tu::Ok();
  }

  tu::Status PushIntel(const std::string& local_path) override {
    TU_TRY_WRAP("push Intel failed", PushContent(local_path, CFG.IntelPath));
    return tu::Ok();
  }

  tu::Status PushPackage(const std::string& local_path) override {
    // Refused before anything is sent: a bundle that cannot be installed
    // must not replace the one on the sensor.
    auto quoted = QuoteForRemoteShell(CFG.BundlePath);
    if (!quoted) return tu::Wrap("push package bundle failed", quoted.error().Wrap("bundle_path"));
    TU_TRY_WRAP("push package bundle failed", PushContent(local_path, CFG.BundlePath));
    // Runs after the bundle has arrived, on the same path that was quoted above. Its failure is
    // logged and the push still succeeds, so success means delivered, not installed.
    auto out = RunRemote("sudo zkg unbundle --force " + *quoted);
    if (!out)
      helpers::LogError("unbundling package bundle:", out.error());
    else if (!out->empty())
      helpers::Info("zkg unbundle results: \n{}", *out);
    return tu::Ok();
  }

  tu::Status PushSuricata(const std::string& local_path) override {
    const std::string base = fs::path(local_path).filename().string();
    std::string destination;
    if (base == "suricata.rules") {
      destination = CFG.SuricataPath;
    } else if (base == "suricata.yaml" || base == "reference.config" ||
               base == "threshold.config" || base == "classification.config") {
      destination = JoinRemote(CFG.SuricataConfigPath, base);
    } else {
      // Returns before PushContent, so an unknown name opens no connection.
      return std::unexpected(WrapComma("updating Suricata file",
                                       tu::Error(fmt::format("not a Suricata file name: {}", base),
                                                 tu::ErrorKind::InvalidInput)));
    }
    if (auto st = PushContent(local_path, destination); !st)
      return std::unexpected(WrapComma("updating Suricata file", st.error()));
    // The reload must follow the rename, or Suricata would read the old files again. It runs for
    // the configuration files as well as for the rules.
    auto out = RunRemote(std::string(kReloadCommand));
    if (!out) {
      helpers::LogError(fmt::format("reloading ruleset on {}:", CFG.Name), out.error());
      return tu::Ok();
    }
    if (settings_.verbose)
      helpers::Log(helpers::Level::Verbose, fmt::format("Reloaded rules on {}", CFG.Name));
    if (!out->empty()) helpers::Info("Sensor {}: {}", CFG.Name, *out);
    return tu::Ok();
  }

  tu::Status PushYARA(const std::string&) override { return tu::Ok(); }

 private:
  // The password rule, then connect, check the host key and authenticate.
  tu::Result<SshConnection> Connect() {
    // Comes before the choice between key and password, so a resolution error stops sensors that
    // use a key too.
    auto password = encryption::ResolvePassword(CFG.Password, CFG.EncryptedPass);
    if (!password) return std::unexpected(password.error());
    SshTarget target;
    target.sensor_name = CFG.Name;
    target.host = CFG.IP;
    target.user = CFG.Username;
    // Compares the configured password, not the resolved one: the marker text inside EncryptedPass
    // does not select key login.
    target.use_key = CFG.Password == kKeyPassword;
    // With a key, target.password keeps its default and the marker text is not handed on as a
    // password.
    if (!target.use_key) target.password = std::move(*password);
    target.known_hosts = tu::GetPaths().KnownHostsFile();
    target.ssh_dir = DefaultSshDir();
    if (settings_.verbose)
      helpers::Log(helpers::Level::Verbose,
                   target.use_key ? fmt::format("using ssh-key for {}", CFG.Name)
                                  : fmt::format("using username & password for {}", CFG.Name));
    auto conn = SshConnection::Open(target);
    if (!conn)
      return tu::Wrap("couldn't establish a connection to the remote server", conn.error());
    return conn;
  }

  // The delivery check over the push's own connection: `sha256sum` of the
  // destination on the sensor. A sensor without sha256sum (status 127) or a
  // path no remote shell can carry is recorded as not verifiable.
  tu::Result<Delivery> ReadBack(SshConnection& conn, const std::string& destination,
                                const std::string& sent) {
    // A path that cannot be quoted does not fail the push, since the file is already in place; the
    // record carries the reason instead.
    auto quoted = QuoteForRemoteShell(destination);
    if (!quoted)
      return Delivery{sent, false, fmt::format("not verifiable: {}", quoted.error().What())};
    // The "--" ends the options, so a path starting with "-" is still read as a file name.
    auto result = conn.Run("sha256sum -- " + *quoted);
    if (!result) return tu::Wrap("delivery check failed", result.error());
    // 127 is the shell's status for a command it cannot find. It has to be tested before the
    // general non-zero case, which fails the push.
    if (result->exit_status == 127)
      return Delivery{sent, false, "not verifiable: the sensor has no sha256sum"};
    if (result->exit_status != 0) {
      std::string err = result->error_output;
      while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
      return tu::Failf(tu::ErrorKind::Io,
                       "delivery check failed: sha256sum exited with status {}{}{}",
                       result->exit_status, err.empty() ? "" : ": ", err);
    }
    // "<64 hex digits>  <path>"; GNU sha256sum puts a "\\" before the line
    // when it had to escape a backslash in the path.
    std::string_view out = result->output;
    if (out.starts_with('\\')) out.remove_prefix(1);
    // Takes the text up to the first blank, tab or newline. Without a separator find_first_of
    // gives npos, and min cuts that to the whole length; empty output gives an empty hash for
    // CheckDelivery to judge.
    const std::string held(out.substr(0, std::min(out.find_first_of(" \t\n"), out.size())));
    return CheckDelivery(destination, sent, held);
  }

  // Runs a command on a connection of its own; a non-zero exit status is an
  // error carrying the command's error output. Returns standard output.
  tu::Result<std::string> RunRemote(const std::string& command) {
    // Uses a fresh login because PushContent's connection ended with that call.
    auto conn = Connect();
    if (!conn) return std::unexpected(conn.error());
    auto result = conn->Run(command);
    if (!result) return std::unexpected(result.error());
    if (result->exit_status != 0) {
      std::string err = result->error_output;
      while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
      return tu::Failf("remote command exited with status {}{}{}", result->exit_status,
                       err.empty() ? "" : ": ", err);
    }
    return std::move(result->output);
  }

  storage::SensorCFG CFG;
  PushSettings settings_;
};

}  // namespace

// Wraps the argument in single quotes, inside which a POSIX shell expands nothing. A quote within
// it closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
tu::Result<std::string> QuoteForRemoteShell(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    auto u = static_cast<unsigned char>(c);
    // Needs the unsigned value: as a negative char, bytes of 0x80 and above would count as below
    // 0x20, and UTF-8 names would be refused. A newline (0x0a) is refused, a space (0x20) passes.
    if (u < 0x20 || u == 0x7f)
      return tu::Failf(tu::ErrorKind::InvalidInput,
                       "path holds a control character (0x{:02x}), refused", u);
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::unique_ptr<Sensor> NewMicroSensor(storage::SensorCFG cfg, const PushSettings& settings) {
  return std::make_unique<MicroSensor>(std::move(cfg), settings);
}

}  // namespace pushContent
