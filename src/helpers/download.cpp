#include "helpers/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include <curl/curl.h>
#include <re2/re2.h>

#include "helpers/archive.h"
#include "helpers/fd.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/version.h"

namespace helpers {

namespace fs = std::filesystem;

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view StandardReason(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// ---- Redaction ---------------------------------------------------------------

bool SecretHeaderName(std::string_view name, const std::vector<std::string>& extra) {
  std::string n = Lower(name);
  for (const auto& e : extra)
    if (IEquals(n, e)) return true;
  static constexpr std::string_view kWords[] = {"authorization", "cookie", "token", "secret",
                                                "password",      "passwd", "key",   "session"};
  for (auto w : kWords)
    if (n.find(w) != std::string::npos) return true;
  return false;
}

// Secret field values in form-encoded and JSON bodies.
const RE2& JsonSecretRe() {
  static const RE2 re(
      R"re((?i)("(?:[a-z0-9_\-]*(?:password|passwd|secret|token|api_?key|apikey|private_key|credential)[a-z0-9_\-]*)"\s*:\s*)"(?:[^"\\]|\\.)*")re");
  return re;
}
const RE2& FormSecretRe() {
  static const RE2 re(
      R"re((?i)((?:^|&)[a-z0-9_\-]*(?:password|passwd|secret|token|api_?key|apikey|credential)[a-z0-9_\-]*=)[^&\s]*)re");
  return re;
}

std::string RedactBody(std::string_view body) {
  std::string s(body);
  RE2::GlobalReplace(&s, JsonSecretRe(), R"(\1"***")");
  RE2::GlobalReplace(&s, FormSecretRe(), R"(\1***)");
  return s;
}

// "Name: value" lines of a header block, with secret values hidden.
std::string RedactHeaderBlock(std::string_view block, const std::vector<std::string>& extra) {
  std::string out;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t eol = block.find('\n', pos);
    std::string_view line =
        block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? block.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0 && line.find(' ') > colon &&
        SecretHeaderName(line.substr(0, colon), extra)) {
      out += fmt::format("{}: ***\n", line.substr(0, colon));
    } else {
      out += RedactURL(line);
      out += '\n';
    }
  }
  return out;
}

// ---- Dates -------------------------------------------------------------------

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string HttpDate(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<time_t> ParseHttpDate(std::string_view text) {
  time_t t = curl_getdate(std::string(text).c_str(), nullptr);
  if (t < 0) return std::nullopt;
  return t;
}

// ---- URLs --------------------------------------------------------------------

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool IsLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string h = Lower(host);
  return h == "localhost" || h.starts_with("127.") || h == "::1" || h.ends_with(".localhost");
}

std::string Escape(CURL* curl, std::string_view s) {
  char* e = curl_easy_escape(curl, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (IEquals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string RedactURL(std::string_view url) {
  // scheme://user[:password]@host -> scheme://***@host, wherever it appears.
  std::string out;
  size_t pos = 0;
  while (pos < url.size()) {
    size_t sep = url.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t auth_start = sep + 3;
    size_t auth_end = url.find_first_of("/?# \t\"'<>", auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    size_t at = url.substr(auth_start, auth_end - auth_start).rfind('@');
    out.append(url.substr(pos, auth_start - pos));
    if (at != std::string_view::npos) {
      out.append("***");
      out.append(url.substr(auth_start + at, auth_end - auth_start - at));
    } else {
      out.append(url.substr(auth_start, auth_end - auth_start));
    }
    pos = auth_end;
  }
  out.append(url.substr(std::min(pos, url.size())));
  return out;
}

tu::Result<std::string> NormalizeBaseURL(std::string_view text) {
  GlobalInit();
  UrlHandle u;
  std::string t(text);
  if (t.find("://") == std::string::npos) t = "https://" + t;
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return tu::Failf(tu::ErrorKind::InvalidInput, "parsing URL: {}: {}", RedactURL(text),
                     curl_url_strerror(rc));
  std::string out = u.Get(CURLUPART_SCHEME).value_or("https") + "://";
  if (auto user = u.Get(CURLUPART_USER)) {
    out += *user;
    if (auto pw = u.Get(CURLUPART_PASSWORD)) out += ":" + *pw;
    out += "@";
  }
  out += u.Get(CURLUPART_HOST).value_or("");
  if (auto port = u.Get(CURLUPART_PORT)) out += ":" + *port;
  while (out.ends_with("/")) out.pop_back();
  return out;
}

// ---- HttpClient ----------------------------------------------------------------

struct HttpClient::Impl {
  ClientOptions options;
  CURL* curl = nullptr;
  std::string bearer;
  std::vector<HttpHeader> default_headers;

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  void Trace(std::string_view text) {
    if (text.empty()) return;
    if (options.trace) {
      options.trace(text);
    } else {
      Log(Level::Debug, text);
    }
  }

  tu::Result<HttpResponse> Once(const HttpRequest& req, std::string& traced_url);
};

namespace {

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* req = nullptr;
  HttpResponse* resp = nullptr;
  tu::Error sink_error;
  bool sink_failed = false;
  // Debug trace.
  bool trace = false;
  bool trace_bodies = false;
  std::string trace_out;  // request lines and headers, as sent
  std::string trace_in;   // response headers
  std::string body_in;    // response body for the trace (capped)
  std::vector<std::string> secret_headers;
};

constexpr size_t kMemoryCapWithSink = 1 << 20;
constexpr size_t kTraceBodyCap = 64 * 1024;

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  std::string_view trimmed = Trim(line);
  if (trimmed.starts_with("HTTP/")) {
    // A new status line (after a redirect or "100 Continue"): start over.
    t->resp->headers.clear();
    size_t sp = trimmed.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : Trim(trimmed.substr(sp + 1));
    size_t sp2 = rest.find(' ');
    std::string_view code = rest.substr(0, sp2);
    std::string_view reason = sp2 == std::string_view::npos ? "" : Trim(rest.substr(sp2 + 1));
    long c = std::strtol(std::string(code).c_str(), nullptr, 10);
    t->resp->status = c;
    t->resp->status_text = fmt::format("{} {}", c, reason.empty() ? StandardReason(c) : reason);
    t->resp->body.clear();
    return size * n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->resp->headers.push_back({std::string(Trim(trimmed.substr(0, colon))),
                                std::string(Trim(trimmed.substr(colon + 1)))});
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (t->trace && t->trace_bodies && t->body_in.size() < kTraceBodyCap)
    t->body_in.append(chunk.substr(0, kTraceBodyCap - t->body_in.size()));
  if (t->req->sink && code >= 200 && code < 300) {
    if (auto st = t->req->sink(chunk); !st) {
      t->sink_error = st.error();
      t->sink_failed = true;
      return 0;  // aborts the transfer
    }
    return chunk.size();
  }
  if (t->req->sink) {
    if (t->resp->body.size() < kMemoryCapWithSink)
      t->resp->body.append(chunk.substr(0, kMemoryCapWithSink - t->resp->body.size()));
  } else {
    t->resp->body.append(chunk);
  }
  return chunk.size();
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view text(data, size);
  switch (type) {
    case CURLINFO_TEXT:
      t->trace_out += "* " + RedactURL(Trim(text)) + "\n";
      break;
    case CURLINFO_HEADER_OUT:
      t->trace_out += RedactHeaderBlock(text, t->secret_headers);
      break;
    case CURLINFO_HEADER_IN:
      t->trace_in += RedactHeaderBlock(text, t->secret_headers);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->curl = curl_easy_init();
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

void HttpClient::SetVerifyTLS(bool verify) {
  impl_->options.verify_tls = verify;
}
void HttpClient::SetTraceBodies(bool on) {
  impl_->options.trace_bodies = on;
}
void HttpClient::SetBearerToken(std::string token) {
  impl_->bearer = std::move(token);
}
void HttpClient::AddDefaultHeader(std::string name, std::string value) {
  impl_->default_headers.push_back({std::move(name), std::move(value)});
}
const ClientOptions& HttpClient::Options() const {
  return impl_->options;
}

tu::Result<HttpResponse> HttpClient::Impl::Once(const HttpRequest& req, std::string& traced_url) {
  if (curl == nullptr) return tu::Fail("curl initialisation failed", tu::ErrorKind::Network);
  curl_easy_reset(curl);  // keeps the connection cache

  // The full URL: base + relative path, then the query parameters.
  std::string url = req.url;
  if (url.find("://") == std::string::npos && !options.base_url.empty()) {
    url = options.base_url + (url.starts_with("/") || url.empty() ? "" : "/") + url;
  }
  if (!req.query.empty()) {
    std::string q;
    for (const auto& [k, v] : req.query) {
      if (!q.empty()) q += '&';
      q += Escape(curl, k) + "=" + Escape(curl, v);
    }
    url += (url.find('?') == std::string::npos ? "?" : "&") + q;
  }
  traced_url = RedactURL(url);
  auto fail = [&](std::string_view reason) {
    return tu::Failf(tu::ErrorKind::Network, "{} \"{}\": {}", req.method, traced_url, reason);
  };

  UrlHandle parsed;
  if (CURLUcode rc = curl_url_set(parsed.h, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  std::string host = parsed.Get(CURLUPART_HOST).value_or("");

  const DownloadTimeouts& to = options.timeouts;
  HttpResponse resp;
  Transfer t;
  t.curl = curl;
  t.req = &req;
  t.resp = &resp;
  t.trace = options.debug;
  t.trace_bodies = options.trace_bodies;
  t.secret_headers = req.secret_headers;
  const std::string token_header =
      req.auth.token_header.empty() ? "Authorization" : req.auth.token_header;
  if (!req.auth.token.empty()) t.secret_headers.push_back(token_header);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, UserAgent().c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  // libcurl's connect phase covers both the TCP set-up and the TLS handshake.
  if (to.transport_dialer_seconds > 0 || to.tls_handshake_seconds > 0)
    curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>((to.transport_dialer_seconds + to.tls_handshake_seconds) * 1000));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(to.http_seconds * 1000));
  if (to.idle_conn_seconds > 0)
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(to.idle_conn_seconds));
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(to.expect_continue_seconds * 1000));
  // Proxies come from the environment (libcurl reads it; loopback is direct)
  // unless the client names one.
  if (!options.proxy.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (!options.proxy_user_password.empty())
      curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, options.proxy_user_password.c_str());
  } else if (IsLoopbackHost(host)) {
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());

  // Headers: the client's defaults, then the request's (a later one of the
  // same name wins in libcurl).
  struct curl_slist* headers = nullptr;
  auto add_header = [&](const std::string& name, const std::string& value) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  };
  for (const auto& h : default_headers) add_header(h.name, h.value);
  std::string token = req.bearer_token.empty() ? bearer : req.bearer_token;
  if (!token.empty()) add_header("Authorization", "Bearer " + token);
  for (const auto& h : req.headers) add_header(h.name, h.value);
  if (!req.auth.token.empty()) add_header(token_header, req.auth.token);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                           curl_slist_free_all);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (!req.auth.username.empty() && !req.auth.password.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, req.auth.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, req.auth.password.c_str());
  }

  // Body.
  std::string form_body;
  curl_mime* mime = nullptr;
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime_guard(nullptr, curl_mime_free);
  std::string traced_body;
  if (!req.body.empty() || !req.form.empty()) {
    const std::string* body = &req.body;
    if (req.body.empty()) {
      for (const auto& [k, v] : req.form) {
        if (!form_body.empty()) form_body += '&';
        form_body += Escape(curl, k) + "=" + Escape(curl, v);
      }
      body = &form_body;
    }
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (options.trace_bodies) traced_body = RedactBody(*body);
  } else if (!req.multipart.empty()) {
    mime = curl_mime_init(curl);
    mime_guard.reset(mime);
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      if (!p.file.empty()) {
        if (curl_mime_filedata(part, p.file.c_str()) != CURLE_OK)
          return fail(fmt::format("opening {}: {}", p.file.string(), std::strerror(errno)));
        curl_mime_filename(part,
                           p.filename.empty() ? p.file.filename().c_str() : p.filename.c_str());
        traced_body += fmt::format("[part {}: file {}]\n", p.name, p.file.string());
      } else {
        curl_mime_data(part, p.value.data(), p.value.size());
        traced_body += fmt::format("[part {}: {}]\n", p.name, RedactBody(p.value));
      }
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!options.trace_bodies) traced_body.clear();
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (options.debug) {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &t);
  }

  CURLcode rc = curl_easy_perform(curl);

  if (options.debug) {
    std::string trace = fmt::format("--> {} {}\n{}", req.method, traced_url, t.trace_out);
    if (!traced_body.empty()) trace += traced_body + "\n";
    trace += fmt::format("<-- {}\n{}", resp.status_text, t.trace_in);
    if (options.trace_bodies && !t.body_in.empty()) trace += RedactBody(t.body_in) + "\n";
    Trace(trace);
  }

  if (t.sink_failed) return std::unexpected(t.sink_error);
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
    return fail(RedactURL(reason));
  }
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  resp.status = code;
  if (resp.status_text.empty()) resp.status_text = fmt::format("{} {}", code, StandardReason(code));
  return resp;
}

tu::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  int attempts = request.sink ? 1 : std::max(0, impl_->options.retries) + 1;
  std::chrono::milliseconds wait = impl_->options.retry_wait_min;
  tu::Result<HttpResponse> last = tu::Fail("no attempt made");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::string traced_url;
    last = impl_->Once(request, traced_url);
    bool retry = !last || (last->status >= 400 && last->status != 401);
    if (!retry || attempt == attempts) break;
    std::chrono::milliseconds pause = std::min(wait, impl_->options.retry_wait_max);
    if (last) {
      if (auto ra = last->Header("Retry-After")) {
        char* end = nullptr;
        long secs = std::strtol(ra->c_str(), &end, 10);
        if (end != ra->c_str() && *end == '\0' && secs >= 0)
          pause = std::min<std::chrono::milliseconds>(std::chrono::seconds(secs),
                                                      impl_->options.retry_wait_max);
      }
    }
    Debug("{} {}: retrying in {} ({} left)", request.method, traced_url, FormatDuration(pause),
          attempts - attempt);
    std::this_thread::sleep_for(pause);
    wait *= 2;
  }
  return last;
}

HttpClient GetClient(bool debug, const DownloadTimeouts& timeouts) {
  ClientOptions options;
  options.debug = debug;
  options.timeouts = timeouts;
  return HttpClient(std::move(options));
}

// ---- Conditional file downloads ------------------------------------------------

tu::Result<std::string> DownloadFileName(std::string_view url, std::string_view name) {
  GlobalInit();
  UrlHandle u;
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return tu::Failf(tu::ErrorKind::InvalidInput, "invalid URL format: parse \"{}\": {}",
                     RedactURL(url), curl_url_strerror(rc));
  if (!name.empty()) {
    TU_TRY(CheckPathComponent(name, "file name"));
    return std::string(name);
  }
  std::string path = u.Get(CURLUPART_PATH, CURLU_URLDECODE).value_or("");
  while (path.size() > 1 && path.ends_with("/")) path.pop_back();
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!CheckPathComponent(base, "file name"))
    return tu::Failf(tu::ErrorKind::InvalidInput, "invalid URL format: no file name in \"{}\"",
                     RedactURL(url));
  return base;
}

tu::Result<PreProcessed> PreProcessFile(std::string_view url, const fs::path& directory,
                                        std::string_view name) {
  if (auto made = MakeDirs(directory, kTargetDirMode); !made)
    return tu::Wrap("error creating directory", made.error());
  auto file_name = DownloadFileName(url, name);
  if (!file_name) return std::unexpected(file_name.error());
  PreProcessed out;
  out.file_name = std::move(*file_name);
  out.local_path = directory / out.file_name;
  struct stat st {};
  if (::lstat(out.local_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return tu::Failf(tu::ErrorKind::Io, "failed to stat file: {}\n Error:stat {}: {}",
                     out.local_path.string(), out.local_path.string(), std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return out;
  out.if_modified_since = HttpDate(st.st_mtim.tv_sec);
  return out;
}

namespace {

// Whether the text begins, after blanks and a byte-order mark, like an HTML
// document.
bool LooksLikeHtml(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front())))
    head.remove_prefix(1);
  std::string lower = Lower(head.substr(0, 16));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    if (lower.starts_with(tag)) return true;
  }
  return false;
}

}  // namespace

tu::Status CheckDownloadedBody(const fs::path& body, std::string_view name,
                               std::string_view content_type) {
  std::error_code ec;
  auto size = fs::file_size(body, ec);
  if (ec) return tu::Failf(tu::ErrorKind::Io, "stat {}: {}", body.string(), ec.message());
  if (size == 0) return tu::Fail("empty body", tu::ErrorKind::InvalidInput);
  if (name.ends_with(".gz") || name.ends_with(".tgz") || name.ends_with(".zip"))
    return VerifyArchive(body, name);

  std::string type = Lower(Trim(content_type.substr(0, content_type.find(';'))));
  if (type == "text/html" || type == "application/xhtml+xml")
    return tu::Failf(tu::ErrorKind::InvalidInput, "an HTML page instead of {} (Content-Type {})",
                     name, type);
  int fd = ::open(body.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return tu::Failf(tu::ErrorKind::Io, "open {}: {}", body.string(), std::strerror(errno));
  char buf[4096];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof(buf), 0);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return tu::Failf(tu::ErrorKind::Io, "read {}: {}", body.string(), std::strerror(err));
  std::string_view head(buf, static_cast<size_t>(n));
  if (LooksLikeHtml(head))
    return tu::Failf(tu::ErrorKind::InvalidInput, "an HTML page instead of {}", name);
  if (head.starts_with("\x1f\x8b") || head.find('\0') != std::string_view::npos)
    return tu::Failf(tu::ErrorKind::InvalidInput, "not text: {} holds binary data", name);
  return {};
}

namespace {

// A temporary file beside the cached file that replaces it once complete.
class PartFile {
 public:
  explicit PartFile(const fs::path& target) : target_(target) {}
  ~PartFile() { Discard(); }

  bool IsOpen() const { return fd_ >= 0; }
  const fs::path& Path() const { return path_; }

  // Checks the body written so far (whole by now), then commits it; a body
  // that fails the check is discarded.
  tu::Status CheckAndCommit(std::string_view content_type) {
    if (!IsOpen())
      return tu::Fail("checking downloaded body: empty body", tu::ErrorKind::InvalidInput);
    if (auto ok = CheckDownloadedBody(path_, target_.filename().string(), content_type); !ok) {
      Discard();
      return tu::Wrap("checking downloaded body", ok.error());
    }
    return Commit();
  }

  tu::Status Open() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tried;
    for (int i = 0; i < 100; ++i) {
      tried = target_.parent_path() /
              fmt::format(".{}.part-{:08x}", target_.filename().string(), rng() & 0xffffffffULL);
      fd_ = ::open(tried.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        path_ = std::move(tried);
        return {};
      }
      if (errno != EEXIST) break;
    }
    // Nothing was created: Discard must not remove a file of that name.
    return tu::Failf(tu::ErrorKind::Io, "open {}: {}", tried.string(), std::strerror(errno));
  }

  tu::Status Write(std::string_view chunk) {
    if (int err = WriteAll(fd_, chunk))
      return tu::Failf(tu::ErrorKind::Io, "write {}: {}", path_.string(), std::strerror(err));
    return {};
  }

  // Flushes, closes and renames over the target.
  tu::Status Commit() {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return tu::Failf(tu::ErrorKind::Io, "close {}: {}", path_.string(), std::strerror(errno));
    }
    fd_ = -1;
    if (::rename(path_.c_str(), target_.c_str()) != 0)
      return tu::Failf(tu::ErrorKind::Io, "rename {}: {}", path_.string(), std::strerror(errno));
    path_.clear();
    return {};
  }

  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  fs::path target_;
  fs::path path_;
  int fd_ = -1;
};

// file:// sources: the same caching rule, by the source file's time.
tu::Result<bool> DownloadLocalFile(std::string_view url, const fs::path& local_path,
                                   std::string_view if_modified_since) {
  UrlHandle u;
  std::string text(url);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return tu::Failf(tu::ErrorKind::InvalidInput, "downloading file: parse \"{}\": {}", url,
                     curl_url_strerror(rc));
  fs::path source = u.Get(CURLUPART_PATH, CURLU_URLDECODE).value_or("");
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return tu::Failf(tu::ErrorKind::Network, "downloading file: open {}: {}", source.string(),
                     std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return tu::Failf(tu::ErrorKind::Network, "downloading file: {} is not a regular file",
                     source.string());
  if (auto since = ParseHttpDate(if_modified_since); since && st.st_mtim.tv_sec <= *since) {
    Info("Resp Code: {}; Using cached {}", "304 Not Modified", url);
    return true;
  }
  PartFile part(local_path);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return tu::Failf(tu::ErrorKind::Network, "downloading file: open {}: {}", source.string(),
                     std::strerror(errno));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(in);
      return tu::Failf(tu::ErrorKind::Network, "downloading file: read {}: {}", source.string(),
                       std::strerror(err));
    }
    if (n == 0) break;
    if (!part.IsOpen()) {
      if (auto opened = part.Open(); !opened) {
        ::close(in);
        return std::unexpected(opened.error());
      }
    }
    if (auto w = part.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
      ::close(in);
      return std::unexpected(w.error());
    }
  }
  ::close(in);
  TU_TRY(part.CheckAndCommit(""));
  Info("Downloaded: {}", url);
  return false;
}

}  // namespace

tu::Result<bool> DownloadFile(HttpClient& client, std::string_view url, const fs::path& local_path,
                              std::string_view if_modified_since, const HttpAuth& auth) {
  if (url.starts_with("file://")) return DownloadLocalFile(url, local_path, if_modified_since);

  // Bodies of downloads stay out of the trace.
  bool traced_bodies = client.Options().trace_bodies;
  client.SetTraceBodies(false);
  struct Restore {
    HttpClient& c;
    bool on;
    ~Restore() { c.SetTraceBodies(on); }
  } restore{client, traced_bodies};

  HttpRequest req;
  req.url = std::string(url);
  req.headers = {{"User-Agent", UserAgent()}, {"Accept", "*/*"}, {"Cache-Control", "no-cache"}};
  if (!if_modified_since.empty())
    req.headers.push_back({"If-Modified-Since", std::string(if_modified_since)});
  req.auth = auth;

  // The temporary file is created with the first byte of a body: most
  // answers of a warm cache are 304 and have none.
  PartFile part(local_path);
  req.sink = [&part](std::string_view chunk) -> tu::Status {
    if (!part.IsOpen()) TU_TRY(part.Open());
    return part.Write(chunk);
  };

  auto resp = client.Do(req);
  if (!resp) {
    if (resp.error().Kind() == tu::ErrorKind::Io) return std::unexpected(resp.error());
    return tu::Wrap("downloading file", resp.error());
  }
  std::string shown_url = RedactURL(url);
  if (resp->status == 304) {
    Info("Resp Code: {}; Using cached {}", resp->status_text, shown_url);
    return true;
  }
  if (resp->status != 200)
    return tu::Fail(fmt::format("Resp Code: {}", resp->status_text), tu::ErrorKind::Network);

  if (auto lm = resp->Header("Last-Modified"); lm && VerboseOn()) Verbose("Last-Modified: {}", *lm);
  TU_TRY(part.CheckAndCommit(resp->Header("Content-Type").value_or("")));
  auto cache = resp->Header("X-Cache");
  if (cache && *cache == "HIT") {
    Info("Downloaded from a remote cache: {}", shown_url);
  } else {
    Info("Downloaded: {}", shown_url);
  }
  return false;
}

}  // namespace helpers
