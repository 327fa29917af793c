// A throw-away OpenSSH server for tests: /usr/sbin/sshd with its own
// configuration, host key, authorized_keys and log, all under a test's
// temporary folder, listening on port 22 of a loopback address other than
// 127.0.0.1 (port 22 is fixed for sensors, so each test takes its own
// address: TestAddress()).
//
//   tutest::SshdServer sshd(dir.path() / "sshd", tutest::TestAddress());
//   if (!sshd.Start()) GTEST_SKIP() << sshd.SkipReason();
//   sshd.Authorize(MakeKeyPair(home / ".ssh/id_ed25519"));
//
// Sessions get a PATH that starts with BinDir(), where stand-in `sudo`,
// `zkg` and `killall` scripts append their arguments, one "[arg]" each, as a
// line to CallsFile(). `killall` fails ("Suricata-Main: no process found",
// status 1) while FailKillall(true) is in force.
//
// Binding port 22 needs root; sshd as root also needs /run/sshd, which is
// made on a private tmpfs in a mount namespace of its own when the machine
// has none. Where that is impossible Start() fails and SkipReason() says why.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tutest {

// An address of 127.0.0.0/8 derived from the running test's full name, so
// that tests run at once by ctest never share one.
std::string TestAddress();

// Generates an ed25519 key pair (no passphrase) at `private_key` and
// `private_key`.pub; returns the public key line.
std::string MakeKeyPair(const std::filesystem::path& private_key);

class SshdServer {
 public:
  SshdServer(std::filesystem::path dir, std::string address);
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  // Starts sshd and waits until it accepts connections; false (with a
  // reason) when it cannot run here.
  bool Start();
  // Stops it (SIGTERM, then waits for it).
  void Stop();
  // A new host key; takes effect at the next Start().
  void NewHostKey();

  // Appends a public key line to the server's authorized_keys.
  void Authorize(const std::string& public_key_line);
  void FailKillall(bool fail);

  const std::string& SkipReason() const { return skip_reason_; }
  const std::string& Address() const { return address_; }
  // The account the tests log in as (the user running them).
  std::string User() const;
  std::filesystem::path BinDir() const { return dir_ / "bin"; }
  std::filesystem::path CallsFile() const { return dir_ / "calls"; }
  // What sshd wrote to its standard error (-e).
  std::string Log() const;

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
  std::string skip_reason_;
};

}  // namespace tutest
