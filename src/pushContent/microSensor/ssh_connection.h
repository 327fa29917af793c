// One SSH connection to a sensor over libssh: connect with host-key checking,
// authenticate, then upload files over SFTP and run remote commands.
//
// Host keys are checked against one known-hosts file (OpenSSH format): a host
// that has no entry yet gets its key recorded (first contact, logged at info
// level with the key's SHA-256 fingerprint); a host whose key differs from the
// recorded one is refused, and the error tells which line to remove to accept
// the new key. Secrets given here never reach a log line or an error text.
//
// Ownership: the connection, every SFTP session, remote file and channel are
// owned by RAII handles and closed on every path. Thread use: one object per
// thread; different objects may be used at once (recording a new host key is
// serialised inside the process).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/error.h"

namespace pushContent {

struct SshTarget {
  std::string sensor_name;  // for messages only
  std::string host;         // host name or address, IPv6 without brackets
  int port = 22;
  std::string user;
  // Public-key authentication with the user's default keys (the agent, then
  // id_ed25519, id_ecdsa, id_rsa in ssh_dir) instead of the password.
  bool use_key = false;
  std::string password;  // secret
  std::filesystem::path known_hosts;
  // Folder of the default keys; empty leaves libssh's own choice.
  std::filesystem::path ssh_dir;
  std::chrono::seconds timeout{30};
};

// "host:port", or "[addr]:port" for an IPv6 address (one that contains ":").
std::string SshAddress(std::string_view host, int port = 22);

// What a remote command left behind. A non-zero exit status is a result.
struct RemoteResult {
  int exit_status = 0;
  std::string output;
  std::string error_output;
};

class SshConnection {
 public:
  // Connects, checks the host key and authenticates. The error text says
  // which step failed ("connecting to [fe80::1]:22: ...", "host key of
  // sensor ... changed ...", "authentication as ... refused ...").
  static tu::Result<SshConnection> Open(const SshTarget& target);

  SshConnection(SshConnection&&) noexcept;
  SshConnection& operator=(SshConnection&&) noexcept;
  ~SshConnection();

  // Opens an SFTP (version 3) session on this connection for the calls
  // below; fails when the sensor has no SFTP subsystem.
  tu::Status StartSftp();
  // Streams the local file to the remote path (created or truncated, mode
  // 0644) over the SFTP session, in 64 KiB write requests with up to 16 in
  // flight. Write errors and the server's close answer (a full disk) are
  // reported. A failed upload may leave a partial remote file.
  tu::Status Upload(const std::filesystem::path& local, const std::string& remote);
  // Renames over the SFTP session, replacing an existing destination
  // atomically (posix-rename@openssh.com); fails when the server does not
  // offer that extension, rather than fall back to a non-atomic replace.
  tu::Status Rename(const std::string& from, const std::string& to);
  // Closes the SFTP session (also done by the destructor).
  void StopSftp();

  // Runs the command text through the remote user's shell on a channel of
  // its own and collects its output (ended after 10 minutes); the caller
  // quotes every argument.
  tu::Result<RemoteResult> Run(const std::string& command);

 private:
  struct Impl;
  explicit SshConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pushContent
