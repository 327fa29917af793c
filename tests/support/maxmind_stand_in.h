// A local stand-in for MaxMind's database update service on 127.0.0.1:
//   GET /geoip/databases/<edition>/update?db_md5=<md5>
// with basic authentication. It answers 401 with a body for wrong
// credentials, 404 for an unknown edition, 304 when db_md5 is the MD5 of its
// database, and otherwise 200 with the database gzip-compressed, the
// X-Database-MD5 header and a Last-Modified time. A fault can be set for the
// next answers: a gzip body cut short, a connection dropped half-way, a
// wrong checksum, or a 500. Every request is recorded. It also answers as
// an HTTP proxy would be asked (absolute-form targets), so a client's proxy
// setting can be shown with it.
//
//   tutest::MaxmindStandIn maxmind(42, "good-key");
//   maxmind.SetDatabase("GeoLite2-City", bytes);
//   ... Host <maxmind.Url()> in GeoIP.conf ...
#pragma once

#include <zlib.h>

#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/http_server.h"

namespace tutest {

inline std::string Md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

inline std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class MaxmindStandIn {
 public:
  enum class Fault { None, TruncatedGzip, DroppedConnection, WrongChecksum, ServerError };

  struct Request {
    std::string edition;
    std::string db_md5;
    std::string authorization;
    std::string proxy_authorization;
    bool through_proxy = false;  // asked in a proxy's absolute form
  };

  // The Last-Modified time of every database answer.
  static constexpr char kLastModified[] = "Wed, 05 Mar 2025 14:07:09 GMT";
  static constexpr long kLastModifiedEpoch = 1741183629;

  MaxmindStandIn(long account, std::string key) : account_(account), key_(std::move(key)) {
    server_.raw().Get(
        R"((http://[^/]+)?/geoip/databases/([^/]+)/update)",
        [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    server_.Start();
  }

  void SetDatabase(const std::string& edition, std::string bytes) {
    std::lock_guard lock(mu_);
    databases_[edition] = std::move(bytes);
  }
  // The fault of the next `count` answers to a known edition.
  void SetFault(Fault fault, int count = 1000) {
    std::lock_guard lock(mu_);
    fault_ = fault;
    fault_count_ = count;
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "http://127.0.0.1:<port>": the Host of GeoIP.conf.
  std::string Url() const { return server_.Url(); }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    const std::string edition = req.matches[2];
    requests_.push_back({edition, req.get_param_value("db_md5"),
                         req.get_header_value("Authorization"),
                         req.get_header_value("Proxy-Authorization"), req.matches[1].matched});
    std::string expected = fmt::format("{}:{}", account_, key_);
    if (!Authorized(req.get_header_value("Authorization"), expected)) {
      res.status = 401;
      res.set_content("Invalid account ID or license key", "text/plain");
      return;
    }
    auto db = databases_.find(edition);
    if (db == databases_.end()) {
      res.status = 404;
      res.set_content("Database edition not found", "text/plain");
      return;
    }
    const std::string md5 = Md5Hex(db->second);
    Fault fault = fault_count_ > 0 ? fault_ : Fault::None;
    if (fault_count_ > 0) --fault_count_;
    if (fault == Fault::ServerError) {
      res.status = 500;
      res.set_content("internal error", "text/plain");
      return;
    }
    if (req.get_param_value("db_md5") == md5) {
      res.status = 304;
      return;
    }
    std::string body = Gzip(db->second);
    res.set_header("X-Database-MD5", fault == Fault::WrongChecksum ? std::string(32, 'f') : md5);
    res.set_header("Last-Modified", kLastModified);
    if (fault == Fault::TruncatedGzip) body.resize(body.size() / 2);
    if (fault == Fault::DroppedConnection) {
      // Announces the whole length, sends half, then drops the connection.
      auto shared = std::make_shared<std::string>(std::move(body));
      res.set_content_provider(shared->size(), "application/gzip",
                               [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= shared->size() / 2) return false;
                                 sink.write(shared->data(), shared->size() / 2);
                                 return true;
                               });
      return;
    }
    res.set_content(body, "application/gzip");
  }

  static bool Authorized(const std::string& header, const std::string& user_password) {
    unsigned char encoded[512];
    const int n =
        EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(user_password.data()),
                        static_cast<int>(user_password.size()));
    return header == "Basic " + std::string(reinterpret_cast<char*>(encoded), n);
  }

  mutable std::mutex mu_;
  long account_;
  std::string key_;
  std::map<std::string, std::string> databases_;
  Fault fault_ = Fault::None;
  int fault_count_ = 0;
  std::vector<Request> requests_;
  LocalServer server_;
};

}  // namespace tutest
