// Server-internal: one request with its answer, and the handlers the route
// table names. Includes httplib; only the web server's own sources include
// this header.
#pragma once

#include "helpers/cpp_httplib.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/routes.h"

namespace webserver {

// What every request may read: fixed at Open.
struct ServerState {
  std::filesystem::path recommended_dir;
  std::filesystem::path docs_dir;
  std::filesystem::path files_dir;
  std::filesystem::path config_db;
  std::string auth_url;
  bool debug = false;
};

struct Exchange {
  const httplib::Request& req;
  httplib::Response& res;
  const ServerState& state;
  const Route& route;
  std::vector<std::string> params;  // the "{...}" path elements, decoded
};

// Sets `status` with a plain-text body `text` and a line end.
void Refuse(httplib::Response& res, int status, std::string_view text);

// The percent-decoded text; a malformed escape is kept as written.
std::string PercentDecode(std::string_view text);

// Checks the request's token with the authorization service; true when the
// handler may run, otherwise the answer is written.
bool Authorize(Exchange& ex);

// Pages and static trees (static_files.cpp).
void RootPage(Exchange& ex);
void RecommendedTree(Exchange& ex);
void DocsTree(Exchange& ex);
void FilesTree(Exchange& ex);
void RedirectToFolder(Exchange& ex);
void SwaggerPage(Exchange& ex);

// REST API (api.cpp).
void ApiList(Exchange& ex);
void Login(Exchange& ex);
void Config(Exchange& ex);
void ListPolicies(Exchange& ex);
void GetPolicy(Exchange& ex);
void BackupPolicy(Exchange& ex);
void AddPolicy(Exchange& ex);
void RemovePolicy(Exchange& ex);
void PolicyResults(Exchange& ex);
void PolicyResult(Exchange& ex);
void Version(Exchange& ex);

}  // namespace webserver
