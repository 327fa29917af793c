#include "pushContent/microSensor/ssh_connection.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "helpers/log.h"

namespace pushContent {

namespace fs = std::filesystem;

namespace {

struct SessionFree {
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
struct SftpFree {
  void operator()(sftp_session s) const { sftp_free(s); }
};
struct SftpFileClose {
  void operator()(sftp_file f) const { sftp_close(f); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using Session = std::unique_ptr<ssh_session_struct, SessionFree>;
using Sftp = std::unique_ptr<sftp_session_struct, SftpFree>;
using SftpFile = std::unique_ptr<sftp_file_struct, SftpFileClose>;
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// Each SFTP write is one request answered before the next one: large
// requests keep the round trips few. OpenSSH's sftp-server refuses messages
// above 256 KiB, request header included.
constexpr size_t kWriteChunk = 192 * 1024;
// Upper bound for a remote command (an unbundle can take a while).
constexpr auto kCommandLimit = std::chrono::minutes(10);

// Recording a first-contact key is check-then-append; tasks pushing to
// several sensors at once must not interleave it.
std::mutex g_known_hosts_mu;

std::string Address(const SshTarget& t) {
  return SshAddress(t.host, t.port);
}

std::string SftpErrorText(sftp_session sftp, ssh_session session) {
  switch (sftp_get_error(sftp)) {
    case SSH_FX_EOF:
      return "end of file";
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return "no such file or directory";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FAILURE:
      return "failure reported by the server";
    case SSH_FX_BAD_MESSAGE:
      return "bad message";
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST:
      return "connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "operation not supported by the server";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    case SSH_FX_WRITE_PROTECT:
      return "write-protected file system";
    default:
      return ssh_get_error(session);
  }
}

// "SHA256:..." of the server's host key, with its type.
std::string Fingerprint(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) return "(unknown key)";
  Key key(raw);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0)
    return "(unknown key)";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  ssh_clean_pubkey_hash(&hash);
  std::string out = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key.get())),
                                text != nullptr ? text : "(unknown key)");
  ssh_string_free_char(text);
  return out;
}

tu::Status AppendKnownHost(ssh_session s, const fs::path& file) {
  char* entry = nullptr;
  if (ssh_session_export_known_hosts_entry(s, &entry) != SSH_OK)
    return tu::Failf("exporting host key: {}", ssh_get_error(s));
  std::string line = entry;
  ssh_string_free_char(entry);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  Fd fd{::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640)};
  if (fd.fd < 0)
    return tu::Failf(tu::ErrorKind::Io, "opening {}: {}", file.string(), std::strerror(errno));
  // One write of a whole line with O_APPEND: readers never see half a line.
  if (::write(fd.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return tu::Failf(tu::ErrorKind::Io, "writing {}: {}", file.string(), std::strerror(errno));
  return tu::Ok();
}

tu::Status CheckHostKey(ssh_session s, const SshTarget& t) {
  std::lock_guard lock(g_known_hosts_mu);
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return tu::Ok();
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN: {
      std::string fp = Fingerprint(s);
      if (auto st = AppendKnownHost(s, t.known_hosts); !st)
        return tu::Wrap(fmt::format("recording the host key of sensor {}", t.sensor_name),
                        st.error());
      helpers::Info("SSH host key of sensor {} ({}) seen for the first time and recorded in {}: {}",
                    t.sensor_name, t.host, t.known_hosts.string(), fp);
      return tu::Ok();
    }
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return tu::Failf(
          tu::ErrorKind::Unauthorized,
          "host key of sensor {} ({}) has changed, now {}: refusing to connect; if the "
          "sensor's key was changed on purpose, remove the line for {} from {} and "
          "push again",
          t.sensor_name, t.host, Fingerprint(s), t.host, t.known_hosts.string());
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return tu::Failf("checking the host key of sensor {} against {}: {}", t.sensor_name,
                       t.known_hosts.string(), ssh_get_error(s));
  }
}

// Answers keyboard-interactive prompts that hide their echo with the
// password (servers that offer no plain "password" method).
int KeyboardInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < 5; ++round) {
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), echo ? "" : password.c_str());
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

tu::Status Authenticate(ssh_session s, const SshTarget& t) {
  int rc;
  if (t.use_key) {
    rc = ssh_userauth_publickey_auto(s, nullptr, nullptr);
  } else {
    rc = ssh_userauth_password(s, nullptr, t.password.c_str());
    if (rc == SSH_AUTH_DENIED && (ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_INTERACTIVE))
      rc = KeyboardInteractive(s, t.password);
  }
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return tu::Ok();
    case SSH_AUTH_DENIED:
      if (t.use_key)
        return tu::Failf(tu::ErrorKind::Unauthorized,
                         "authentication as {} refused: no default key in {} was accepted", t.user,
                         t.ssh_dir.empty() ? std::string("~/.ssh") : t.ssh_dir.string());
      return tu::Failf(tu::ErrorKind::Unauthorized, "authentication as {} with password refused",
                       t.user);
    case SSH_AUTH_PARTIAL:
      return tu::Failf(tu::ErrorKind::Unauthorized,
                       "authentication as {}: the sensor asks for a further method", t.user);
    default:
      return tu::Failf(tu::ErrorKind::Network, "authentication as {}: {}", t.user,
                       ssh_get_error(s));
  }
}

}  // namespace

std::string SshAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct SshConnection::Impl {
  SshTarget target;
  Session session;
  Sftp sftp;
};

SshConnection::SshConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshConnection::SshConnection(SshConnection&&) noexcept = default;
SshConnection& SshConnection::operator=(SshConnection&&) noexcept = default;
SshConnection::~SshConnection() {
  if (impl_) StopSftp();  // before the session it runs on
}

tu::Result<SshConnection> SshConnection::Open(const SshTarget& target) {
  auto impl = std::make_unique<Impl>();
  impl->target = target;
  Session s(ssh_new());
  if (!s) return tu::Fail("creating SSH session");
  long timeout = static_cast<long>(target.timeout.count());
  bool process_config = false;  // no ssh_config: host, port and keys are ours alone
  int port = target.port;
  std::string kh = target.known_hosts.string();
  std::string dir = target.ssh_dir.string();
  if (ssh_options_set(s.get(), SSH_OPTIONS_HOST, target.host.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_USER, target.user.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_KNOWNHOSTS, kh.c_str()) != SSH_OK ||
      ssh_options_set(s.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, kh.c_str()) != SSH_OK ||
      (!dir.empty() && ssh_options_set(s.get(), SSH_OPTIONS_SSH_DIR, dir.c_str()) != SSH_OK))
    return tu::Failf(tu::ErrorKind::InvalidInput, "setting SSH options for {}: {}", Address(target),
                     ssh_get_error(s.get()));
  if (ssh_connect(s.get()) != SSH_OK)
    return tu::Failf(tu::ErrorKind::Network, "connecting to {}: {}", Address(target),
                     ssh_get_error(s.get()));
  TU_TRY(CheckHostKey(s.get(), target));
  TU_TRY(Authenticate(s.get(), target));
  impl->session = std::move(s);
  return SshConnection(std::move(impl));
}

tu::Status SshConnection::StartSftp() {
  if (impl_->sftp) return tu::Ok();
  ssh_session s = impl_->session.get();
  Sftp sftp(sftp_new(s));
  if (!sftp) return tu::Failf(tu::ErrorKind::Network, "opening SFTP channel: {}", ssh_get_error(s));
  if (sftp_init(sftp.get()) != SSH_OK)
    return tu::Failf(tu::ErrorKind::Network, "starting SFTP: {}", SftpErrorText(sftp.get(), s));
  impl_->sftp = std::move(sftp);
  return tu::Ok();
}

void SshConnection::StopSftp() {
  impl_->sftp.reset();
}

tu::Status SshConnection::Upload(const fs::path& local, const std::string& remote) {
  if (!impl_->sftp) return tu::Fail("no SFTP session");
  sftp_session sftp = impl_->sftp.get();
  ssh_session s = impl_->session.get();
  Fd in{::open(local.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0)
    return tu::Failf(tu::ErrorKind::Io, "opening {}: {}", local.string(), std::strerror(errno));
  ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  SftpFile out(sftp_open(sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!out)
    return tu::Failf(tu::ErrorKind::Io, "opening remote {}: {}", remote, SftpErrorText(sftp, s));
  std::vector<char> buf(kWriteChunk);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return tu::Failf(tu::ErrorKind::Io, "reading {}: {}", local.string(), std::strerror(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = sftp_write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w <= 0)
        return tu::Failf(tu::ErrorKind::Io, "writing remote {}: {}", remote,
                         SftpErrorText(sftp, s));
      done += w;
    }
  }
  // The close answer reports errors of the last writes (a full disk).
  if (sftp_close(out.release()) != SSH_OK)
    return tu::Failf(tu::ErrorKind::Io, "closing remote {}: {}", remote, SftpErrorText(sftp, s));
  return tu::Ok();
}

tu::Status SshConnection::Rename(const std::string& from, const std::string& to) {
  if (!impl_->sftp) return tu::Fail("no SFTP session");
  sftp_session sftp = impl_->sftp.get();
  // libssh renames with posix-rename@openssh.com when the server offers it;
  // the plain SFTP v3 rename would refuse an existing destination.
  if (sftp_extension_supported(sftp, "posix-rename@openssh.com", "1") == 0)
    return tu::Fail("the sensor's SFTP server has no atomic rename (posix-rename@openssh.com)");
  if (sftp_rename(sftp, from.c_str(), to.c_str()) != SSH_OK)
    return tu::Failf(tu::ErrorKind::Io, "renaming {} to {}: {}", from, to,
                     SftpErrorText(sftp, impl_->session.get()));
  return tu::Ok();
}

tu::Result<RemoteResult> SshConnection::Run(const std::string& command) {
  ssh_session s = impl_->session.get();
  Channel ch(ssh_channel_new(s));
  if (!ch) return tu::Failf(tu::ErrorKind::Network, "opening channel: {}", ssh_get_error(s));
  if (ssh_channel_open_session(ch.get()) != SSH_OK)
    return tu::Failf(tu::ErrorKind::Network, "opening session channel: {}", ssh_get_error(s));
  if (ssh_channel_request_exec(ch.get(), command.c_str()) != SSH_OK)
    return tu::Failf(tu::ErrorKind::Network, "starting remote command: {}", ssh_get_error(s));
  RemoteResult result;
  char buf[16 * 1024];
  const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  for (;;) {
    int n = ssh_channel_read_timeout(ch.get(), buf, sizeof(buf), 0, 500);
    if (n == SSH_ERROR)
      return tu::Failf(tu::ErrorKind::Network, "reading command output: {}", ssh_get_error(s));
    if (n > 0) result.output.append(buf, static_cast<size_t>(n));
    for (int e; (e = ssh_channel_read_nonblocking(ch.get(), buf, sizeof(buf), 1)) > 0;)
      result.error_output.append(buf, static_cast<size_t>(e));
    if (n == 0 && ssh_channel_is_eof(ch.get())) break;
    if (std::chrono::steady_clock::now() > deadline)
      return tu::Failf(tu::ErrorKind::Network, "remote command still running after {} minutes",
                       std::chrono::duration_cast<std::chrono::minutes>(kCommandLimit).count());
  }
  result.exit_status = ssh_channel_get_exit_status(ch.get());
  return result;
}

}  // namespace pushContent
