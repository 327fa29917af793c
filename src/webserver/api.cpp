// The REST API handlers. Each opens its own configuration store for the
// request and closes it with the answer.
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/version.h"
#include "storage/document.h"
#include "storage/notice.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"
#include "webserver/exchange.h"

namespace webserver {

namespace {

constexpr char kJson[] = "application/json";

// `line` is a format string passed at run time with two places: the client's address and port,
// then its User-Agent. The finished text goes on as an argument to "{}", so braces sent by a
// client are not read as format fields. Nothing is built unless verbose logging is on.
void LogEndpoint(const Exchange& ex, std::string_view line) {
  if (!helpers::VerboseOn()) return;
  const std::string from = fmt::format("{}:{}", ex.req.remote_addr, ex.req.remote_port);
  helpers::Verbose("{}",
                   fmt::format(fmt::runtime(line), from, ex.req.get_header_value("User-Agent")));
}

// The store's error kinds as answers.
int StatusOf(const tu::Error& err) {
  // Io and Storage are failures on the server's side, hence 500. Kinds not listed, such as
  // InvalidInput, become 400, so a new kind is blamed on the request until it gets a case here.
  switch (err.Kind()) {
    case tu::ErrorKind::NotFound:
      return 404;
    case tu::ErrorKind::AlreadyExists:
      return 409;
    case tu::ErrorKind::Io:
    case tu::ErrorKind::Storage:
      return 500;
    default:
      return 400;
  }
}

// The request's own store; nullptr (and a 500 answer) when it cannot be
// opened.
std::unique_ptr<sqliteStorage::SqliteDBPolicy> OpenStore(Exchange& ex) {
  // A failure is logged and answered here, so a caller that gets nullptr just returns; going on
  // would overwrite the answer.
  auto db = sqliteStorage::OpenExistingSqliteDB(ex.state.config_db);
  if (!db) {
    helpers::LogError("opening DB", db.error());
    Refuse(ex.res, 500, "opening DB: " + db.error().What());
    return nullptr;
  }
  return std::move(*db);
}

void SendJson(Exchange& ex, std::string body) {
  // Sets 200 itself, so handlers call it last, when nothing can fail any more.
  ex.res.status = 200;
  ex.res.set_content(std::move(body), kJson);
}

// One policy, masked or whole.
void AnswerPolicy(Exchange& ex, bool masked) {
  auto db = OpenStore(ex);
  if (!db) return;
  const std::string& name = ex.params.at(0);
  storage::Notices notices;
  auto policies = db->Get(std::vector<std::string>{name}, notices);
  // Logged before the result is tested, so notices from a failed Get are not lost.
  storage::LogNotices(notices);
  if (!policies) {
    Refuse(ex.res, StatusOf(policies.error()), policies.error().What());
    return;
  }
  // An empty list without an error also means that there is no such policy.
  if (policies->empty()) {
    Refuse(ex.res, 404, fmt::format("skipping policy {}, it does not exists", name));
    return;
  }
  std::string body;
  // Each policy is written as its own JSON text followed by a newline, not as an array element.
  // GetPolicy asks for the masked form, BackupPolicy for the whole one.
  for (const storage::PolicyCFG& policy : *policies) {
    body += masked ? storage::MaskedJson(policy, 2) : storage::ToJson(policy, 2);
    body += '\n';
  }
  SendJson(ex, std::move(body));
}

}  // namespace

void ApiList(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'API List'  from: {} with UserAgent: {}");
  static constexpr std::string_view kEntries[] = {
      "",
      "/login",
      "/config",
      "/policies",
      "/policy/__name__",
      "/backup/policies",
      "/backup/policy/__name__",
      "/version",
  };
  // The base uses the Host header, so the entries carry the host name the client itself sent. The
  // empty entry yields the base alone, and "__name__" is printed as it stands.
  const std::string base = "https://" + ex.req.get_header_value("Host") + "/api/v1";
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view entry : kEntries) list.push_back(base + std::string(entry));
  SendJson(ex, list.dump(2) + "\n");
}

void Config(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'Config'  from: {} with UserAgent: {}");
  auto db = OpenStore(ex);
  if (!db) return;
  auto global = db->GetGlobal();
  // A failure here is a 500 whatever its kind, since the request names nothing that could be
  // wrong.
  if (!global) {
    helpers::LogError("getting global config:", global.error());
    Refuse(ex.res, 500, global.error().What());
    return;
  }
  SendJson(ex, storage::MaskedJson(*global, 2) + "\n");
}

void ListPolicies(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'List Policies' from: {} with UserAgent: {}");
  auto db = OpenStore(ex);
  if (!db) return;
  auto names = db->List();
  if (!names) {
    helpers::LogError("listing policies", names.error());
    Refuse(ex.res, 500, names.error().What());
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  // Both inner pairs start with a string, so nlohmann builds an object and not a nested array, for
  // example {"ID":3,"Name":"web"}. With no policies the answer is [].
  for (const storage::PolicyName& p : *names) list.push_back({{"ID", p.ID}, {"Name", p.Name}});
  SendJson(ex, list.dump(2) + "\n");
}

void GetPolicy(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'Get Policy'  from: {} with UserAgent: {}");
  AnswerPolicy(ex, true);
}

void BackupPolicy(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'Get Policy'  from: {} with UserAgent: {}");
  AnswerPolicy(ex, false);
}

void AddPolicy(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'Add Policy'  from: {} with UserAgent: {}");
  const std::string& name = ex.params.at(0);
  // The name becomes a folder: refused before the store is touched.
  if (auto checked = helpers::CheckNewPolicyName(name); !checked) {
    helpers::LogError("failed to Add Policy:", checked.error());
    Refuse(ex.res, 400, checked.error().What());
    return;
  }
  auto db = OpenStore(ex);
  if (!db) return;
  storage::Notices notices;
  auto added = db->Add(name, false, notices);
  storage::LogNotices(notices);
  // StatusOf separates the causes: an AlreadyExists error becomes 409, a storage failure 500.
  if (!added) {
    helpers::LogError("failed to Add Policy:", added.error());
    Refuse(ex.res, StatusOf(added.error()), added.error().What());
    return;
  }
  ex.res.status = 200;
  ex.res.set_content(fmt::format("{} policy successfully added", name),
                     "text/plain; charset=utf-8");
}

void RemovePolicy(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'Remove Policy'  from: {} with UserAgent: {}");
  const std::string& name = ex.params.at(0);
  // Checked before the store is opened, so a refused name gets its 400 without any database work.
  if (auto checked = helpers::CheckPolicyName(name); !checked) {
    helpers::LogError("failed to Remove Policy:", checked.error());
    Refuse(ex.res, 400, checked.error().What());
    return;
  }
  auto db = OpenStore(ex);
  if (!db) return;
  auto removed = db->Remove(name);
  // A NotFound error from the store reaches the client as 404.
  if (!removed) {
    helpers::LogError("failed to Remove Policy:", removed.error());
    Refuse(ex.res, StatusOf(removed.error()), removed.error().What());
    return;
  }
  ex.res.status = 200;
  ex.res.set_content(fmt::format("{} policy successfully removed", name),
                     "text/plain; charset=utf-8");
}

void PolicyResults(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'Get Policy Results'  from: {} with UserAgent: {}");
  ex.res.status = 200;
}

void PolicyResult(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'Get Policy Result'  from: {} with UserAgent: {}");
  ex.res.status = 200;
}

void Version(Exchange& ex) {
  LogEndpoint(ex, "Endpoint 'Version'  from: {} with UserAgent: {}");
  // The quotes make the body a JSON string. They are added without escaping, so kVersion must hold
  // no quote, backslash or control character.
  SendJson(ex, fmt::format("\"{}\"\n", helpers::kVersion));
}

}  // namespace webserver
