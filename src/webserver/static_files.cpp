// The root page, the static trees, their folder redirects and the API
// browser's page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "helpers/version.h"
#include "webserver/exchange.h"

namespace webserver {

namespace {

namespace fs = std::filesystem;

// Used as a format string with one "{}" for the version, so a literal brace added to the page must
// be doubled.
constexpr std::string_view kRootPage =
    "\t<h1>Tessarine-update version {}</h1>\n"
    "\tFor the latest Tessarine-update Admin Guide, click here: <a href=\"docs/\">docs</a></br>\n"
    "\tTo view or download published content, click here: <a href=\"files/\">files</a></br>\n"
    "\tTo view the Tessarine recommended disable.conf with notes, click here: <a "
    "href=\"/tessarine-recommended/\">tessarine-recommended</a></br>\n";

std::string_view ContentType(const fs::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".zip", "application/zip"},
      {".bundle", "application/octet-stream"},
  };
  // Only the last extension counts, and case matters: "a.tar.gz" is looked up as ".gz", while
  // "a.JSON" ends up as application/octet-stream. A file named just ".conf" has no extension for
  // std::filesystem and ends there too.
  const std::string ext = path.extension().string();
  for (const auto& [suffix, type] : kTypes)
    if (ext == suffix) return type;
  // Rules, intel, input, YARA and configuration files are text.
  static constexpr std::string_view kText[] = {".rules", ".conf", ".config", ".dat", ".tsv",
                                               ".yar",   ".yara", ".yaml",   ".yml", ".txt",
                                               ".md",    ".csv",  ".log"};
  for (std::string_view suffix : kText)
    if (ext == suffix) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Covers both quote characters, so the result fits in attribute values as well as in text.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlEscape(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values, which a
  // signed char gives for non-ASCII bytes. A space becomes "%20" and a slash "%2F".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Streams the regular file at `path` (ranges included) without reading it
// whole into memory.
void SendFile(httplib::Response& res, const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The type and size are read from the open descriptor, so they describe the very file that is
  // sent, even if the path is replaced meanwhile. Folders and devices get the same 404 as a
  // missing file.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    Refuse(res, 404, "404 page not found");
    return;
  }
  res.status = 200;
  // From here the response owns fd: the last lambda closes it when httplib is finished, whether or
  // not the transfer succeeded.
  res.set_content_provider(
      static_cast<size_t>(st.st_size), std::string(ContentType(path)),
      [fd](size_t offset, size_t length, httplib::DataSink& sink) {
        // httplib calls again with a higher offset until the length is reached. A file of 150000
        // bytes goes out as 65536, 65536 and 18928 when the reads come back full.
        char buf[64 * 1024];
        const ssize_t n =
            ::pread(fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
        // Zero means the file became shorter than the announced length; returning false ends the
        // transfer.
        if (n <= 0) return false;
        return sink.write(buf, static_cast<size_t>(n));
      },
      [fd](bool) { ::close(fd); });
}

void SendListing(httplib::Response& res, const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // The slash marks a folder for the link below and takes part in the sort. If the type cannot
    // be read, the entry is listed as a file.
    if (entry.is_directory(type_ec)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) {
    Refuse(res, 500, "Error reading directory");
    return;
  }
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  // The slash is taken off before escaping and put back after, or it would become "%2F". Escaping
  // also turns ":" into "%3A", so a name like "a:b" is not read as a URL scheme.
  for (const std::string& name : names)
    body += fmt::format("<a href=\"{}{}\">{}</a>\n",
                        UrlEscape(name.ends_with('/') ? name.substr(0, name.size() - 1) : name),
                        name.ends_with('/') ? "/" : "", HtmlEscape(name));
  body += "</pre>\n";
  res.status = 200;
  res.set_content(body, "text/html; charset=utf-8");
}

// Whether `path` is `root` or lies below it.
bool Inside(const fs::path& root, const fs::path& path) {
  // Compares whole path elements, so "/srv/files2" does not count as inside "/srv/files", as it
  // would with a string prefix. Both paths must already be canonical.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *r != *p) return false;
  return true;
}

// Serves the decoded request path below `prefix` from the folder `root`.
void ServeTree(Exchange& ex, const fs::path& root, std::string_view prefix) {
  std::string_view rel = ex.req.path;
  if (!rel.starts_with(prefix)) {
    Refuse(ex.res, 404, "404 page not found");
    return;
  }
  rel.remove_prefix(prefix.size());
  // A ".." element would climb out of the tree; a NUL cuts the name.
  if (rel.find('\0') != std::string_view::npos) {
    Refuse(ex.res, 400, "invalid URL path");
    return;
  }
  // Looks at whole elements, so "a..b" passes. The bound includes rel.size() so that the last
  // element, possibly empty, is seen; start then becomes size + 1 and the loop ends.
  for (size_t start = 0; start <= rel.size();) {
    const size_t end = std::min(rel.find('/', start), rel.size());
    if (rel.substr(start, end - start) == ".." || rel.substr(start, end - start) == "\\..") {
      Refuse(ex.res, 400, "invalid URL path");
      return;
    }
    start = end + 1;
  }
  std::error_code ec;
  // The root is resolved too, since it may itself be reached through a link and Inside compares
  // resolved paths. Below, relative_path() drops leading slashes from rel: joining an absolute
  // path would replace the root.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) {
    Refuse(ex.res, 404, "404 page not found");
    return;
  }
  // Symbolic links are followed only while they stay inside the tree.
  const fs::path real = fs::canonical(real_root / fs::path(rel).relative_path(), ec);
  // canonical() fails for a path that does not exist, so missing and outside files get the same
  // answer.
  if (ec || !Inside(real_root, real)) {
    Refuse(ex.res, 404, "404 page not found");
    return;
  }
  if (fs::is_directory(real, ec)) {
    // Without the closing slash a browser would resolve the listing's relative links against the
    // parent folder. The redirect reuses the undecoded target, so escapes in the path survive.
    if (!ex.req.path.ends_with('/')) {
      std::string_view target = ex.req.target;
      target = target.substr(0, target.find('?'));
      ex.res.set_redirect(std::string(target) + "/", 301);
      return;
    }
    const fs::path index = real / "index.html";
    if (fs::is_regular_file(index, ec)) {
      SendFile(ex.res, index);
      return;
    }
    SendListing(ex.res, real);
    return;
  }
  SendFile(ex.res, real);
}

}  // namespace

void RootPage(Exchange& ex) {
  // The row accepts any method, so the restriction is made here, with 404 in place of the
  // dispatcher's 405.
  if (ex.req.method != "GET" && ex.req.method != "HEAD") {
    Refuse(ex.res, 404, "Method is not supported.");
    return;
  }
  ex.res.status = 200;
  // fmt::runtime turns off the compile-time format check; a wrong placeholder in the page would
  // throw on each request.
  ex.res.set_content(fmt::format(fmt::runtime(kRootPage), helpers::kVersion),
                     "text/html; charset=utf-8");
}

void RecommendedTree(Exchange& ex) {
  // The row's path is the prefix to strip, so the route table alone decides where the tree
  // appears.
  ServeTree(ex, ex.state.recommended_dir, ex.route.path);
}

void DocsTree(Exchange& ex) {
  ServeTree(ex, ex.state.docs_dir, ex.route.path);
}

void FilesTree(Exchange& ex) {
  ServeTree(ex, ex.state.files_dir, ex.route.path);
}

void RedirectToFolder(Exchange& ex) {
  std::string_view path = ex.req.target;
  // Cuts the query from the undecoded target, so "/docs?x=1" leads to "/docs/".
  path = path.substr(0, path.find('?'));
  ex.res.set_redirect("https://" + ex.req.get_header_value("Host") + std::string(path) + "/", 301);
}

void SwaggerPage(Exchange& ex) {
  const fs::path root = ex.state.docs_dir / "swagger";
  if (ex.req.path == "/swagger") {
    SendFile(ex.res, root / "index.html");
    return;
  }
  // The row is the bare prefix "/swagger", so a path like "/swaggerx" arrives here too; it lacks
  // the prefix with the slash and gets 404 from ServeTree.
  ServeTree(ex, root, "/swagger/");
}

}  // namespace webserver
