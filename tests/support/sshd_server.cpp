/*
 * Runs a real OpenSSH server as a child process on port 22 of a loopback address, with its keys,
 * configuration, log and recording scripts tied to one folder. The constructor prepares the files,
 * Start spawns sshd and polls until a TCP connection succeeds, and Stop, which the destructor also
 * calls, ends and reaps it. Scripts in place of sudo, zkg and killall append their arguments to
 * one calls file. A positive pid_ marks a child not yet reaped; when Start returns false,
 * skip_reason_ says why.
 */
#include "support/sshd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "helpers/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tutest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// A script that records its name and arguments, one "[arg]" each.
std::string RecorderScript(const fs::path& calls, const std::string& name,
                           const std::string& rest) {
  // With name "sudo" and arguments zkg and list, the line appended is "sudo [zkg] [list]"; `rest`
  // runs after it is written. The name and path stand inside single quotes, so neither may contain
  // one.
  return "#!/bin/sh\n{ printf '%s' '" + name +
         "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> '" + calls.string() +
         "'\n" + rest;
}

void WriteExecutable(const fs::path& p, const std::string& text) {
  WriteFile(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

bool Accepts(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(22);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  // Only the TCP handshake is tested; no SSH exchange takes place.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string TestAddress() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  size_t h = std::hash<std::string>{}(name);
  // 127.22.x.y with y in 1..254: away from 127.0.0.1 and broadcast-like ends.
  return "127.22." + std::to_string((h >> 8) % 256) + "." + std::to_string(1 + h % 254);
}

std::string MakeKeyPair(const fs::path& private_key) {
  fs::create_directories(private_key.parent_path());
  std::error_code ec;
  // ssh-keygen asks before overwriting an existing key, so the old pair has to go first.
  fs::remove(private_key, ec);
  fs::remove(private_key.string() + ".pub", ec);
  auto r = tu::RunProcess(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tu-test", "-f", private_key.string()});
  if (!r || r->exit_status != 0) throw std::runtime_error("ssh-keygen failed");
  return ReadFile(private_key.string() + ".pub");
}

SshdServer::SshdServer(fs::path dir, std::string address)
    : dir_(std::move(dir)), address_(std::move(address)) {
  fs::create_directories(dir_);
  MakeKeyPair(dir_ / "host_key");
  WriteFile(dir_ / "authorized_keys", "");
  // sudo executes its arguments after recording them, so a zkg run through it leaves two lines,
  // sudo's first.
  WriteExecutable(BinDir() / "sudo", RecorderScript(CallsFile(), "sudo", "exec \"$@\"\n"));
  WriteExecutable(BinDir() / "zkg", RecorderScript(CallsFile(), "zkg", "echo \"unbundled $3\"\n"));
  // The marker file is looked up on each run, so FailKillall takes effect without restarting sshd.
  WriteExecutable(
      BinDir() / "killall",
      RecorderScript(CallsFile(), "killall",
                     "if [ -e '" + (dir_ / "fail-killall").string() +
                         "' ]; then echo 'Suricata-Main: no process found' >&2; exit 1; fi\n"));
  // StrictModes is off because sshd would otherwise reject authorized_keys under a folder with
  // loose modes. BinDir leads PATH so that sessions find the recording scripts before the real
  // programs.
  WriteFile(dir_ / "sshd_config",
            "ListenAddress " + address_ + ":22\n" +                                      //
                "HostKey " + (dir_ / "host_key").string() + "\n" +                       //
                "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n" +     //
                "StrictModes no\nUsePAM no\nPidFile none\nPasswordAuthentication yes\n"  //
                "KbdInteractiveAuthentication no\nPermitRootLogin yes\n"                 //
                "Subsystem sftp internal-sftp\n"                                         //
                "SetEnv PATH=" +
                BinDir().string() + ":/usr/sbin:/usr/bin:/sbin:/bin\n");
}

SshdServer::~SshdServer() {
  Stop();
}

std::string SshdServer::User() const {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

void SshdServer::Authorize(const std::string& public_key_line) {
  // No newline is added, so the line must bring its own, as the text returned by MakeKeyPair does.
  std::ofstream(dir_ / "authorized_keys", std::ios::app) << public_key_line;
}

void SshdServer::FailKillall(bool fail) {
  if (fail)
    WriteFile(dir_ / "fail-killall", "");
  else
    fs::remove(dir_ / "fail-killall");
}

void SshdServer::NewHostKey() {
  MakeKeyPair(dir_ / "host_key");
}

std::string SshdServer::Log() const {
  return ReadFile(dir_ / "sshd.log");
}

bool SshdServer::Start() {
  if (pid_ > 0) return true;
  if (::geteuid() != 0) {
    skip_reason_ = "sshd must run as root to bind port 22 on " + address_;
    return false;
  }
  if (!fs::exists(kSshd)) {
    skip_reason_ = "no OpenSSH server at /usr/sbin/sshd";
    return false;
  }
  const std::string config = (dir_ / "sshd_config").string();
  std::vector<std::string> argv;
  // Both forms keep sshd in the foreground (-D) and replace the launching process by exec, so pid_
  // is sshd itself and Stop's signal reaches it.
  if (fs::is_directory("/run/sshd")) {
    argv = {kSshd, "-f", config, "-D", "-e"};
  } else {
    // sshd insists on its privilege-separation folder; make it on a tmpfs
    // seen only by this sshd rather than on the machine.
    argv = {"unshare",
            "-m",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec " + std::string(kSshd) +
                " -f '" + config + "' -D -e"};
  }
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir_ / "sshd.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Actions run in the order added: descriptor 1 must already be the log when 2 is copied from it,
  // since -e logs to standard error.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int rc = ::posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    skip_reason_ = "cannot start " + argv[0];
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A match means the child has exited and is now reaped, so pid_ is cleared lest Stop signal a
    // reused process id.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      skip_reason_ = "sshd could not serve " + address_ + ":22 here: " + Log();
      return false;
    }
    if (Accepts(address_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopping first lets the log be read after sshd has finished writing.
  Stop();
  skip_reason_ = "sshd did not accept connections on " + address_ + ":22 within 10 s: " + Log();
  return false;
}

void SshdServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace tutest
