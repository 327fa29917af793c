/*
 * Ties each URL pattern to its handler in one constant array that lives as long as the program, so
 * the span from RouteTable stays valid. Row order carries meaning, because the dispatcher takes
 * the first row that fits both path and method. The two helpers turn a row's method and path into
 * the wording of the API description.
 */
#include "webserver/routes.h"

#include "webserver/exchange.h"

namespace webserver {

namespace {

// A prefix row ending in a slash must stand before its bare twin: "/docs" is also a prefix of
// "/docs/a.html", so with the two swapped that request would be redirected, not served. "/" is
// exact because as a prefix it would take every path.
constexpr Route kRoutes[] = {
    {"/", Match::kExact, Method::kAny, Access::kOpen, "root page", RootPage},
    {"/tessarine-recommended/", Match::kPrefix, Method::kAny, Access::kOpen,
     "recommended filter notes", RecommendedTree},
    {"/tessarine-recommended", Match::kPrefix, Method::kAny, Access::kOpen, "redirect",
     RedirectToFolder},
    {"/docs/", Match::kPrefix, Method::kAny, Access::kOpen, "documentation", DocsTree},
    {"/docs", Match::kPrefix, Method::kAny, Access::kOpen, "redirect", RedirectToFolder},
    {"/files/", Match::kPrefix, Method::kAny, Access::kOpen, "published content", FilesTree},
    {"/files", Match::kPrefix, Method::kAny, Access::kOpen, "redirect", RedirectToFolder},
    {"/swagger", Match::kPrefix, Method::kAny, Access::kOpen, "API browser", SwaggerPage},
    {"/api/v1/", Match::kExact, Method::kAny, Access::kOpen, "API list", ApiList},
    {"/api/v1/login", Match::kExact, Method::kPost, Access::kOpen, "login", Login},
    {"/api/v1/config", Match::kExact, Method::kAny, Access::kToken, "global configuration", Config},
    {"/api/v1/policies", Match::kExact, Method::kAny, Access::kToken, "policy list", ListPolicies},
    {"/api/v1/policy/{name}", Match::kExact, Method::kGet, Access::kToken, "one policy", GetPolicy},
    {"/api/v1/policy/{name}", Match::kExact, Method::kPost, Access::kToken, "add policy",
     AddPolicy},
    {"/api/v1/policy/{name}", Match::kExact, Method::kDelete, Access::kToken, "remove policy",
     RemovePolicy},
    {"/api/v1/backup/policy/{name}", Match::kExact, Method::kGet, Access::kToken,
     "one policy, whole", BackupPolicy},
    {"/api/v1/policy/{name}/files", Match::kExact, Method::kGet, Access::kToken, "policy results",
     PolicyResults},
    {"/api/v1/policy/{name}/file/{filename}", Match::kExact, Method::kGet, Access::kToken,
     "one policy result", PolicyResult},
    {"/api/v1/version", Match::kExact, Method::kAny, Access::kOpen, "version", Version},
};

}  // namespace

std::span<const Route> RouteTable() {
  return kRoutes;
}

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kGet:
      return "get";
    case Method::kPost:
      return "post";
    case Method::kDelete:
      return "delete";
    // Goes on to the return below, which also covers a value outside the enum.
    case Method::kAny:
      break;
  }
  return "any";
}

std::string DescribedPath(const Route& route) {
  std::string path(route.path);
  // "/files/" becomes "/files/{path}"; "/swagger", a prefix row without a closing slash, stays as
  // it is.
  if (route.match == Match::kPrefix && path.ends_with('/')) path += "{path}";
  return path;
}

}  // namespace webserver
