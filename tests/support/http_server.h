// Local HTTP and HTTPS servers for tests, on 127.0.0.1 and a free port.
//
//   tutest::LocalServer server;                    // plain HTTP
//   server.Get("/a.rules", [](const auto& req, auto& res) { ... });
//   server.Start();
//   std::string url = server.Url("/a.rules");
//
//   tutest::TlsFiles tls(dir.path());              // self-signed certificate
//   tutest::LocalServer https(tls);                // HTTPS with it
//
// cpp-httplib comes through helpers/cpp_httplib.h, with the switches of
// Debian's compiled library.
//
// SilentServer accepts connections and never answers: a client's time-out
// path can be shown without any sleep in a handler.
#pragma once

#include "helpers/cpp_httplib.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tutest {

// A self-signed certificate for 127.0.0.1 and localhost, written as
// cert.pem and key.pem into `dir`.
class TlsFiles {
 public:
  explicit TlsFiles(const std::filesystem::path& dir)
      : cert_(dir / "cert.pem"), key_(dir / "key.pem") {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    if (pkey == nullptr) throw std::runtime_error("key generation failed");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x, pkey, EVP_sha256());

    FILE* f = std::fopen(cert_.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key_.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }

  const std::filesystem::path& cert() const { return cert_; }
  const std::filesystem::path& key() const { return key_; }

 private:
  std::filesystem::path cert_;
  std::filesystem::path key_;
};

class LocalServer {
 public:
  using Handler = httplib::Server::Handler;

  LocalServer() : server_(std::make_unique<httplib::Server>()) {}
  explicit LocalServer(const TlsFiles& tls)
      : server_(std::make_unique<httplib::SSLServer>(tls.cert().c_str(), tls.key().c_str())),
        tls_(true) {}
  ~LocalServer() { Stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& raw() { return *server_; }
  LocalServer& Get(const std::string& pattern, Handler h) {
    server_->Get(pattern, std::move(h));
    return *this;
  }
  LocalServer& Post(const std::string& pattern, Handler h) {
    server_->Post(pattern, std::move(h));
    return *this;
  }
  LocalServer& Put(const std::string& pattern, Handler h) {
    server_->Put(pattern, std::move(h));
    return *this;
  }

  // Binds 127.0.0.1 on a free port and serves on a background thread.
  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    listened_ = false;
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      listened_ = true;
    });
    WaitForLoop();
  }

  void Stop() {
    if (thread_.joinable()) {
      // httplib drops a stop that comes before its accept loop runs, and the
      // join would then wait forever.
      WaitForLoop();
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" followed by the path.
  std::string Url(const std::string& path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> listened_{false};  // the accept loop has ended

  void WaitForLoop() const {
    while (!server_->is_running() && !listened_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Listens on 127.0.0.1 without ever accepting: connections complete in the
// kernel's backlog and no byte is ever answered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tutest
