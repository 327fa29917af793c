/*
 * Holds the API description in docs/references/swagger.json to the server's route table, which is
 * the reference in all three tests. The first two tests compare paths, methods and security
 * entries without starting a server. The last one loads the Swagger page from a running server in
 * headless Chromium and looks for the API paths in the rendered page. A route added to the table
 * therefore needs its entry in the description as well.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helpers/process.h"
#include "support/docs_tree.h"
#include "web_fixture.h"
#include "webserver/routes.h"

namespace {

using ::testing::HasSubstr;
using Operation = std::pair<std::string, std::string>;  // path, method

// Reads the file from the source tree, not an installed copy. A missing or malformed file makes
// parse throw, which fails the calling test.
nlohmann::json ReadDescription() {
  std::ifstream in(std::filesystem::path(TU_SOURCE_DIR) / "docs/references/swagger.json");
  return nlohmann::json::parse(in);
}

// The description's paths and methods are the route table's: every row once,
// a row for any method described as "get".
TEST(ApiDescription, DescribesEveryRouteOfTheTableAndNothingElse) {
  const nlohmann::json doc = ReadDescription();
  // Every key below a path counts as a method, so an entry such as shared parameters at that level
  // would break the comparison.
  std::set<Operation> described;
  for (const auto& [path, item] : doc.at("paths").items())
    for (const auto& [method, op] : item.items()) described.insert({path, method});
  std::set<Operation> served;
  for (const webserver::Route& route : webserver::RouteTable()) {
    const std::string_view method = webserver::MethodName(route.method);
    served.insert({webserver::DescribedPath(route), method == "any" ? "get" : std::string(method)});
  }
  EXPECT_EQ(described, served);
}

TEST(ApiDescription, TokenRoutesDeclareTheirSecurity) {
  const nlohmann::json doc = ReadDescription();
  for (const webserver::Route& route : webserver::RouteTable()) {
    const std::string_view name = webserver::MethodName(route.method);
    const std::string method = name == "any" ? "get" : std::string(name);
    const auto& op = doc.at("paths").at(webserver::DescribedPath(route)).at(method);
    // Checked both ways: a token route must declare security and an open route must not.
    EXPECT_EQ(op.contains("security"), route.access == webserver::Access::kToken)
        << route.path << " " << method;
  }
}

// ---- The API browser in a headless browser ---------------------------------------

class ApiBrowserTest : public webtest::WebServerTest {};

TEST_F(ApiBrowserTest, SwaggerPageListsTheApiRoutes) {
  if (!std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "/usr/bin/chromium is not installed (scripts/install-deps.sh)";
  if (!tutest::InstallDocsTree(root_.path()))
    GTEST_SKIP() << "Swagger UI is not installed in packaging/swagger-ui (scripts/install-deps.sh)";
  // An empty profile keeps the run apart from any browser state on the machine.
  tutest::TempDir profile;
  tu::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  // The page is built by scripts, so the DOM is dumped only after a budget of 15000 ms of virtual
  // time. Certificate errors are ignored because the server uses a test certificate.
  auto run =
      tu::RunProcess({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                      "--disable-quic", "--no-first-run", "--disable-background-networking",
                      "--disable-component-update", "--disable-sync", "--ignore-certificate-errors",
                      "--user-data-dir=" + profile.path().string(), "--virtual-time-budget=15000",
                      "--dump-dom", Url("/swagger")},
                     options);
  ASSERT_TRUE(run) << run.error().What();
  ASSERT_FALSE(run->timed_out);
  const std::string& dom = run->output;
  EXPECT_THAT(dom, HasSubstr("Tessarine-update REST API"));
  for (const webserver::Route& route : webserver::RouteTable()) {
    if (!route.path.starts_with("/api/v1/")) continue;
    // Swagger UI shows each operation's path in an element with data-path.
    EXPECT_THAT(dom, HasSubstr("data-path=\"" + std::string(route.path) + "\"")) << route.path;
  }
}

}  // namespace
