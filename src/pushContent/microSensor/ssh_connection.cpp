/*
 * Opens an SSH session, settles the server's identity and the login, and then serves uploads,
 * renames and remote commands on that one session. Open sets the options, connects, checks the
 * host key and authenticates in that order, and hands out an object only when all of it succeeded.
 * StartSftp must come before Upload and Rename, which share one SFTP channel and exchange
 * length-prefixed packets built by Writer and parsed by Reader. Run needs no SFTP and opens a
 * fresh channel per command. The lock around the known-hosts file is the only state that separate
 * connections share in the process.
 */
#include "pushContent/microSensor/ssh_connection.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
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
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// Uploads keep several SFTP write requests in flight, as OpenSSH's sftp
// does, so a round trip per request never stalls the stream. 64 KiB stays
// well below the 256 KiB message limit of OpenSSH's sftp-server.
constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kWritesInFlight = 16;
// Largest SFTP answer accepted (answers here are status and handle packets).
constexpr uint32_t kMaxAnswer = 256 * 1024;
// Upper bound for a remote command (an unbundle can take a while).
constexpr auto kCommandLimit = std::chrono::minutes(10);

// Recording a first-contact key is check-then-append; tasks pushing to
// several sensors at once must not interleave it.
std::mutex g_known_hosts_mu;

std::string Address(const SshTarget& t) {
  return SshAddress(t.host, t.port);
}

// "SHA256:..." of the server's host key, with its type.
std::string Fingerprint(ssh_session s) {
  // The text is used in messages only, so a failure gives a placeholder instead of an error.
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

// Must run under g_known_hosts_mu, after the lookup that found no entry; it does not look for
// duplicates itself.
tu::Status AppendKnownHost(ssh_session s, const fs::path& file) {
  char* entry = nullptr;
  if (ssh_session_export_known_hosts_entry(s, &entry) != SSH_OK)
    return tu::Failf("exporting host key: {}", ssh_get_error(s));
  std::string line = entry;
  ssh_string_free_char(entry);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the open below fails and
  // reports it.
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
  // Held from the lookup to the append: otherwise two tasks meeting the same new host could both
  // find no entry and both add one.
  std::lock_guard lock(g_known_hosts_mu);
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return tu::Ok();
    // NOT_FOUND means there is no known-hosts file yet, UNKNOWN that the file has no entry for
    // this host; both count as first contact.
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
    // OTHER means the host is recorded with a different type of key; it is refused like a changed
    // key, since accepting it would sidestep the recorded one.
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
  // The first call asks the server to begin; SSH_AUTH_INFO means that prompts are waiting. Each
  // later call submits the answers set in the round and fetches the next result, which can be a
  // further set of prompts. After five rounds the loop gives up with rc still SSH_AUTH_INFO, which
  // Authenticate reports through its default case.
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < 5; ++round) {
    int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      char echo = 0;
      ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      // A prompt with visible echo is not asking for a secret, so it gets an empty answer and the
      // password is never put there.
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
    // The list of methods is asked for only after the denial, as libssh learns it from the
    // server's refusal.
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

namespace {

// SFTP version 3 on a session channel, enough for uploads: open, pipelined
// writes, close, and the posix-rename@openssh.com extension (libssh's own
// client renames without it, which refuses an existing destination, and
// waits for each write's answer before sending the next).
class SftpChannel {
 public:
  explicit SftpChannel(ssh_session session) : session_(session) {}

  tu::Status Start() {
    channel_.reset(ssh_channel_new(session_));
    if (!channel_) return NetFail("opening SFTP channel");
    if (ssh_channel_open_session(channel_.get()) != SSH_OK) return NetFail("opening SFTP channel");
    if (ssh_channel_request_subsystem(channel_.get(), "sftp") != SSH_OK)
      return NetFail("starting SFTP");
    // INIT and its VERSION answer carry no request id, unlike the other packets, so the version
    // number is the first field in both.
    Writer init;
    init.U32(3);
    TU_TRY(Send(kInit, init));
    auto answer = Receive();
    if (!answer) return tu::Wrap("starting SFTP", answer.error());
    if (answer->type != kVersion)
      return tu::Fail("starting SFTP: unexpected answer", tu::ErrorKind::Network);
    Reader r{answer->body};
    uint32_t version = 0;
    if (!r.U32(version) || version < 3)
      return tu::Fail("starting SFTP: server speaks no SFTP version 3", tu::ErrorKind::Network);
    // The rest of the answer is a series of name and data strings, one pair per extension; the
    // loop ends when no whole pair is left. Only the rename extension in version "1" is
    // remembered, for PosixRename to test.
    for (std::string name, data; r.Str(name) && r.Str(data);) {
      if (name == "posix-rename@openssh.com" && data == "1") posix_rename_ = true;
    }
    return tu::Ok();
  }

  tu::Status Upload(const fs::path& local, const std::string& remote) {
    Fd in{::open(local.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
      return tu::Failf(tu::ErrorKind::Io, "opening {}: {}", local.string(), std::strerror(errno));
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // Field order of an open request: id, path, flags, then the attributes, which are a mask
    // telling what follows and here just the mode.
    Writer open;
    open.U32(NextId());
    open.Str(remote);
    open.U32(kOpenWrite | kOpenCreate | kOpenTruncate);
    open.U32(kAttrPermissions);
    open.U32(0644);
    TU_TRY(Send(kOpen, open));
    auto answer = Receive();
    if (!answer) return tu::Wrap("opening remote " + remote, answer.error());
    if (answer->type != kHandle) return StatusError("opening remote " + remote, *answer);
    Reader r{answer->body};
    uint32_t id = 0;
    std::string handle;
    if (!r.U32(id) || !r.Str(handle)) return tu::Fail("opening remote " + remote + ": bad answer");

    // Keep up to kWritesInFlight requests unanswered; each answer frees a
    // slot. A failed write is reported after the remaining answers are read,
    // so the channel stays in step for the close.
    std::vector<char> buf(kWriteChunk);
    uint64_t offset = 0;
    size_t in_flight = 0;
    bool eof = false;
    std::optional<tu::Error> failure;
    // A file of 150000 bytes goes out as writes of 65536, 65536 and 18928 bytes at offsets 0,
    // 65536 and 131072. The read after them returns 0 and sets eof, and the three answers are then
    // collected. With 20 full chunks, 16 are sent at once and each answer lets one more follow. An
    // empty file sends no write at all, as the open has already created it.
    while (!eof || in_flight > 0) {
      while (!eof && !failure && in_flight < kWritesInFlight) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failure = tu::Error(fmt::format("reading {}: {}", local.string(), std::strerror(errno)),
                              tu::ErrorKind::Io);
          break;
        }
        if (n == 0) {
          eof = true;
          break;
        }
        Writer w;
        w.U32(NextId());
        w.Str(handle);
        w.U64(offset);
        w.Str(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (auto st = Send(kWrite, w); !st) return tu::Wrap("writing remote " + remote, st.error());
        offset += static_cast<uint64_t>(n);
        ++in_flight;
      }
      // A failure, local or from the server, ends the reading too; the outer loop then runs on
      // only to collect the answers still due.
      if (failure) eof = true;
      if (in_flight == 0) break;
      auto status = Receive();
      if (!status) return tu::Wrap("writing remote " + remote, status.error());
      // Answers are counted, not matched by id, so their order does not matter: each one stands
      // for one finished write.
      --in_flight;
      if (auto st = CheckStatus(*status); !st && !failure)
        failure = st.error().Wrap("writing remote " + remote);
    }

    // The close answer also reports errors of the last writes (a full disk).
    Writer close;
    close.U32(NextId());
    close.Str(handle);
    // The handle is closed after a failure as well, so the server can release it; the earlier
    // failure then takes precedence over whatever the close reports.
    TU_TRY(Send(kClose, close));
    auto closed = Receive();
    if (failure) return std::unexpected(*failure);
    if (!closed) return tu::Wrap("closing remote " + remote, closed.error());
    TU_TRY_WRAP("closing remote " + remote, CheckStatus(*closed));
    return tu::Ok();
  }

  tu::Status PosixRename(const std::string& from, const std::string& to) {
    if (!posix_rename_)
      return tu::Fail(
          "the sensor's SFTP server offers no atomic rename (posix-rename@openssh.com)");
    Writer w;
    w.U32(NextId());
    w.Str("posix-rename@openssh.com");
    w.Str(from);
    w.Str(to);
    TU_TRY(Send(kExtended, w));
    auto answer = Receive();
    if (!answer) return tu::Wrap("renaming " + from + " to " + to, answer.error());
    TU_TRY_WRAP("renaming " + from + " to " + to, CheckStatus(*answer));
    return tu::Ok();
  }

 private:
  static constexpr uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kWrite = 6,
                           kStatus = 101, kHandle = 102, kExtended = 200;
  static constexpr uint32_t kOpenWrite = 0x02, kOpenCreate = 0x08, kOpenTruncate = 0x10;
  static constexpr uint32_t kAttrPermissions = 0x04;

  struct Packet {
    uint8_t type = 0;
    std::string body;
  };
  // A request under construction; the first five bytes are kept for the
  // length and type that Send fills in, so a request leaves in one write.
  struct Writer {
    std::string bytes = std::string(5, '\0');
    void U32(uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((v >> shift) & 0xff));
    }
    void U64(uint64_t v) {
      U32(static_cast<uint32_t>(v >> 32));
      U32(static_cast<uint32_t>(v));
    }
    void Str(std::string_view v) {
      U32(static_cast<uint32_t>(v.size()));
      bytes.append(v);
    }
  };
  // Takes fields off the front of a packet body and returns false when too few bytes are left,
  // without reading past the end. It only views the body, so the Packet must outlive it.
  struct Reader {
    std::string_view rest;
    bool U32(uint32_t& v) {
      if (rest.size() < 4) return false;
      v = 0;
      for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(rest[static_cast<size_t>(i)]);
      rest.remove_prefix(4);
      return true;
    }
    bool Str(std::string& v) {
      uint32_t n = 0;
      if (!U32(n) || rest.size() < n) return false;
      v.assign(rest.substr(0, n));
      rest.remove_prefix(n);
      return true;
    }
  };

  uint32_t NextId() { return next_id_++; }

  tu::Status NetFail(std::string_view what) {
    return tu::Failf(tu::ErrorKind::Network, "{}: {}", what, ssh_get_error(session_));
  }

  tu::Status Send(uint8_t type, Writer& request) {
    std::string& b = request.bytes;
    // The length field counts the type byte and the body but not itself, hence the 4 taken off.
    // For INIT the buffer holds 9 bytes: length 5, type 1 and the version 3 in four bytes.
    const auto len = static_cast<uint32_t>(b.size() - 4);
    for (int i = 0; i < 4; ++i)
      b[static_cast<size_t>(i)] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
    b[4] = static_cast<char>(type);
    const char* p = b.data();
    size_t left = b.size();
    while (left > 0) {
      int n = ssh_channel_write(channel_.get(), p, static_cast<uint32_t>(left));
      if (n <= 0) return NetFail("sending SFTP request");
      p += n;
      left -= static_cast<size_t>(n);
    }
    return tu::Ok();
  }

  // The channel is a byte stream that keeps no packet borders, so a read may end in the middle of
  // a packet; this goes on until size bytes are in. The time limit is given to each read, not to
  // the whole. A size of 0 succeeds without reading, as for a packet without a body.
  tu::Status ReadExactly(char* out, size_t size) {
    const int timeout_ms =
        static_cast<int>(std::chrono::milliseconds(std::chrono::seconds(30)).count());
    while (size > 0) {
      int n =
          ssh_channel_read_timeout(channel_.get(), out, static_cast<uint32_t>(size), 0, timeout_ms);
      if (n == SSH_ERROR) return NetFail("reading SFTP answer");
      if (n == 0) {
        if (ssh_channel_is_eof(channel_.get()))
          return tu::Fail("reading SFTP answer: the server closed the channel",
                          tu::ErrorKind::Network);
        return tu::Fail("reading SFTP answer: no answer within 30 s", tu::ErrorKind::Network);
      }
      out += n;
      size -= static_cast<size_t>(n);
    }
    return tu::Ok();
  }

  tu::Result<Packet> Receive() {
    char head[5];
    TU_TRY(ReadExactly(head, sizeof(head)));
    Reader r{std::string_view(head, 4)};
    uint32_t len = 0;
    r.U32(len);
    // len includes the type byte already read into head, so a body has len - 1 bytes. Refusing 0
    // keeps that subtraction from wrapping round to a huge size, and the upper bound limits what a
    // number sent by the server can make this allocate.
    if (len < 1 || len > kMaxAnswer)
      return tu::Fail("SFTP answer of bad length", tu::ErrorKind::Network);
    Packet p;
    p.type = static_cast<uint8_t>(head[4]);
    p.body.resize(len - 1);
    TU_TRY(ReadExactly(p.body.data(), p.body.size()));
    return p;
  }

  static tu::Status CheckStatus(const Packet& p) {
    if (p.type != kStatus) return tu::Fail("unexpected SFTP answer", tu::ErrorKind::Network);
    Reader r{p.body};
    uint32_t id = 0, code = 0;
    std::string message;
    if (!r.U32(id) || !r.U32(code))
      return tu::Fail("bad SFTP status answer", tu::ErrorKind::Network);
    if (code == 0) return tu::Ok();
    r.Str(message);
    return std::unexpected(StatusText(code, message));
  }

  // For an answer that should have been something else, such as a handle: even a status of success
  // is an error here, because the expected data is absent.
  static tu::Status StatusError(const std::string& context, const Packet& p) {
    auto st = CheckStatus(p);
    if (st) return tu::Fail(context + ": unexpected SFTP answer", tu::ErrorKind::Network);
    return tu::Wrap(context, st.error());
  }

  // Codes 0 to 8 index the table, higher ones are given as a number: 9 becomes "SFTP status 9".
  // Code 4 with the message "disk full" gives "failure reported by the server (disk full)"; codes
  // 2 and 3 drop the message, as the table text already names the cause.
  static tu::Error StatusText(uint32_t code, const std::string& message) {
    static const char* const kTexts[] = {"ok",
                                         "end of file",
                                         "no such file or directory",
                                         "permission denied",
                                         "failure reported by the server",
                                         "bad message",
                                         "no connection",
                                         "connection lost",
                                         "operation not supported by the server"};
    std::string text =
        code < std::size(kTexts) ? kTexts[code] : fmt::format("SFTP status {}", code);
    // The server's own words add the cause (OpenSSH: "Failure" alone adds none).
    if (!message.empty() && message != "Failure" && code != 2 && code != 3)
      text += " (" + message + ")";
    tu::ErrorKind kind = code == 2   ? tu::ErrorKind::NotFound
                         : code == 3 ? tu::ErrorKind::Unauthorized
                                     : tu::ErrorKind::Io;
    return tu::Error(text, kind);
  }

  ssh_session session_;
  Channel channel_;
  uint32_t next_id_ = 1;
  bool posix_rename_ = false;
};

}  // namespace

// The order of the members matters: they are destroyed in reverse, so sftp closes its channel
// before session is freed. Move assignment relies on this, as it drops the old Impl without
// calling StopSftp.
struct SshConnection::Impl {
  SshTarget target;
  Session session;
  std::unique_ptr<SftpChannel> sftp;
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
  // The chain stops at the first option that fails. The global known-hosts option points to the
  // same file so that libssh does not consult the system-wide one, which could vouch for a host
  // that the given file does not list.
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
  // The host key is settled before any credential is sent, so a server with a changed key never
  // gets the password.
  TU_TRY(CheckHostKey(s.get(), target));
  TU_TRY(Authenticate(s.get(), target));
  impl->session = std::move(s);
  return SshConnection(std::move(impl));
}

tu::Status SshConnection::StartSftp() {
  if (impl_->sftp) return tu::Ok();
  auto sftp = std::make_unique<SftpChannel>(impl_->session.get());
  // Stored only after Start succeeded: a non-null sftp therefore means a session ready for
  // requests, which is what Upload and Rename test.
  TU_TRY(sftp->Start());
  impl_->sftp = std::move(sftp);
  return tu::Ok();
}

void SshConnection::StopSftp() {
  impl_->sftp.reset();
}

tu::Status SshConnection::Upload(const fs::path& local, const std::string& remote) {
  if (!impl_->sftp) return tu::Fail("no SFTP session");
  return impl_->sftp->Upload(local, remote);
}

tu::Status SshConnection::Rename(const std::string& from, const std::string& to) {
  if (!impl_->sftp) return tu::Fail("no SFTP session");
  return impl_->sftp->PosixRename(from, to);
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
    // Waits for output at most 500 ms a round, so that error output and the deadline get their
    // turn even while the command prints nothing.
    int n = ssh_channel_read_timeout(ch.get(), buf, sizeof(buf), 0, 500);
    if (n == SSH_ERROR)
      return tu::Failf(tu::ErrorKind::Network, "reading command output: {}", ssh_get_error(s));
    if (n > 0) result.output.append(buf, static_cast<size_t>(n));
    // Error output has to be drained along the way: left unread, it would use up the channel's
    // window and the remote command would block on writing it.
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
