// The server's route table: every path the web server answers, in the order
// requests are matched, as data. The dispatcher walks it for each request and
// the API description (docs/references/swagger.json) is checked against it.
//
// Matching: a row matches a request path exactly (`kExact`; "{name}"
// elements match one non-empty path element, percent-decoded), or every path
// that begins with the row's path (`kPrefix`). The first row whose path and
// method both match answers. A path that matches rows of other methods only
// answers 405 "Method Not Allowed"; a path no row matches, 404
// "404 page not found".
//
// Thread-safe: the table is constant.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace webserver {

enum class Method { kAny, kGet, kPost, kDelete };
enum class Match { kExact, kPrefix };
// kToken rows run only after the internal authorization service accepted
// the request's token (webserver.h).
enum class Access { kOpen, kToken };

struct Exchange;  // one request and its answer (server-internal)

struct Route {
  std::string_view path;
  Match match;
  Method method;
  Access access;
  std::string_view name;  // what the row does, for the API description check
  void (*handle)(Exchange&);
};

std::span<const Route> RouteTable();

// "get", "post", "delete"; "any" for kAny.
std::string_view MethodName(Method method);

// The path of a row as the API description writes it: "{path}" appended to
// prefix rows that serve files below their path ("/files/{path}").
std::string DescribedPath(const Route& route);

}  // namespace webserver
