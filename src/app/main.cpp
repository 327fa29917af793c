#include "app/main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/deploy.h"
#include "app/global_config.h"
#include "app/heap_pages.h"
#include "app/options.h"
#include "app/profiling.h"
#include "app/run_cycle.h"
#include "app/subcommands.h"
#include "helpers/error.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "helpers/version.h"
#include "storage/document.h"
#include "storage/sqliteStorage/sqlite_db_policy.h"
#include "webserver/auth_service.h"
#include "webserver/webserver.h"

namespace app {

namespace {

// The global options of one invocation, with the plain arguments that follow
// them (policy names, a profile name or a subcommand word and its arguments).
struct Invocation {
  std::string program;            // argv[0], shown in usage lines
  std::vector<std::string> args;  // argv[1..]
  bool run_once = false;          // -o
  bool profile = false;           // -p
  bool force_deploy = false;      // -f
  bool force_build = false;       // -b
  bool verbose = false;           // -v
  bool version = false;           // -version
  bool debug = false;             // -d
  bool debug2 = false;            // -D
  std::vector<std::string> plain;
  // The configuration database, open after start-up.
  std::unique_ptr<sqliteStorage::SqliteDBPolicy> db;
  // The switches, clock and process runner of this process, with the
  // settings of the global configuration loaded at start-up. Runs build
  // their own context from it.
  RunContext ctx;
};

// The profile names accepted by -p, capitalised, in the order the
// "profile options" line lists them.
constexpr std::string_view kProfileNames[] = {
    "CPU", "Tasks", "Block", "Threadcreation", "Mem", "MemHeap", "MemAllocs", "Mutex",
};

// --- Start-up ---------------------------------------------------------------

// Step 1: nothing the program creates is accessible to others.
void SetFileCreationMask() {
  ::umask(007);
}

// Step 2: make sure the log file exists (0660), creating its folder like the
// rotating writer does, before anything else runs. A failure is reported and
// start-up goes on, logging to the terminal.
void TouchLogFile() {
  const auto path = tu::GetPaths().LogFile();
  (void)helpers::MakeDirs(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    helpers::LogError("creating log file: ",
                      tu::Error(fmt::format("open {}: {}", path.string(), std::strerror(errno))));
    return;
  }
  ::close(fd);
}

// Step 3: parse the global options. Returns the exit status when the process
// must end here (-h/-help: 0, an unknown or malformed option: 2).
std::optional<int> ParseGlobalOptions(Invocation& inv) {
  OptionSet set(inv.program);
  const bool& run_once = set.Bool("o", "Run once for all policies");
  const bool& profile = set.Bool("p", "Enable profiling for the identified resource");
  const bool& force_deploy = set.Bool("f", "Force deploy existing content to a policy");
  const bool& force_build = set.Bool("b", "Build package bundle for select policies");
  const bool& verbose = set.Bool("v", "Enable Verbose level logging");
  const bool& version = set.Bool("version", "Print Tessarine-update version");
  const bool& debug = set.Bool("d", "Enable Debug level logging");
  const bool& debug2 = set.Bool("D", "Enable Debug2 level logging");
  set.SetUsage([&inv] { return UsageScreen(inv.program); });
  if (auto exit = ParseOrExit(set, inv.args, STDERR_FILENO)) return exit;
  inv.run_once = run_once;
  inv.profile = profile;
  inv.force_deploy = force_deploy;
  inv.force_build = force_build;
  inv.verbose = verbose;
  inv.version = version;
  inv.debug = debug;
  inv.debug2 = debug2;
  inv.plain = set.Args();
  return std::nullopt;
}

// Step 4.
void CopyDebugSwitches(const Invocation& inv) {
  helpers::SetDebug(inv.debug);
  helpers::SetDebug2(inv.debug2);
}

// Step 7: the logging settings and word colours of the global
// configuration, then the rotating log file itself. A log file that cannot
// be opened leaves logging on the terminal.
void ApplyLogging(const storage::GlobalConfig& global) {
  ApplyLogSettings(global);
  helpers::LogError("opening log file:", helpers::OpenLogFile(tu::GetPaths().LogFile()));
}

// Steps 5 to 13: open the configuration database, read the global
// configuration, apply its logging settings, set the verbose switch, create
// the missing global items, load the global document into the database and,
// with -d, log the configuration (secrets masked). The database or the
// global configuration failing to open ends the program; every other
// failure is logged and start-up goes on.
tu::Status LoadConfiguration(Invocation& inv) {
  const tu::Paths& paths = tu::GetPaths();
  // A fresh installation has no configuration folder yet; the database is
  // created inside it.
  (void)helpers::MakeDirs(paths.EtcDir());
  auto db = sqliteStorage::OpenSqliteDB(paths.ConfigDB());
  if (!db) {
    helpers::LogFatal("opening DB:", db.error());
    return std::unexpected(db.error());
  }
  inv.db = std::move(*db);
  if (auto created = inv.db->EnsureGlobal(); created && *created)
    helpers::Info("Creating default Global Config");
  auto global = inv.db->GetGlobal();
  if (!global) {
    helpers::LogFatal("getting global config:", global.error());
    return std::unexpected(global.error());
  }
  ApplyLogging(*global);
  helpers::SetVerbose(global->Verbose || inv.verbose);
  inv.ctx.debug = inv.debug;
  *global = LoadGlobalDocument(*inv.db, std::move(*global), inv.ctx);
  if (inv.debug) helpers::Info("Global Config:\n{}\n", storage::MaskedJson(*global, 2));
  helpers::SetVerbose(global->Verbose || inv.verbose);
  inv.ctx.verbose = global->Verbose || inv.verbose;
  inv.ctx = WithGlobal(std::move(inv.ctx), *global);
  return tu::Ok();
}

// --- Dispatch ----------------------------------------------------------------

// "[a b c]": a list of names as the run modes print it.
std::string ListText(const std::vector<std::string>& names) {
  return fmt::format("[{}]", fmt::join(names, " "));
}

// Rule 1: -p <profile>.
int RunProfiled(const Invocation& inv) {
  if (inv.args.size() < 2) {
    helpers::LogError("", tu::Error("missing profile"));
    helpers::Info("profile options: {}\n", fmt::join(kProfileNames, ", "));
    return 1;
  }
  SetProfiling(inv.plain.empty() ? std::string() : inv.plain.front());
  runOnce(*inv.db, {}, inv.ctx);
  return 0;
}

// Rule 2: -version.
int PrintVersion(const Invocation&) {
  helpers::Info("Version: {}\t", helpers::kVersion);
  return 0;
}

// Rule 3: -o [policy...].
int RunOnce(const Invocation& inv) {
  runOnce(*inv.db, inv.plain, inv.ctx);
  return 0;
}

// Rule 4: -b <policy...>.
int ForceBuild(const Invocation& inv) {
  if (inv.args.size() < 2) {
    helpers::LogError("", tu::Error("missing policy name"));
    helpers::Info("Usage: {} -b <policy name>\n", inv.program);
    return 1;
  }
  helpers::Info("Force building package bundle for policy: {}\n", ListText(inv.plain));
  helpers::LogError("failed to build package bundle for policy:",
                    ForceBuildPackage(*inv.db, inv.plain, inv.ctx));
  return 0;
}

// Rule 5: -f <policy...>.
int ForceDeploy(const Invocation& inv) {
  if (inv.args.size() < 2) {
    helpers::LogError("", tu::Error("missing policy name"));
    helpers::Info("Usage: {} -f <policy name>\n", inv.program);
    return 1;
  }
  helpers::Info("Force Pushing existing content to policy: {}\n", ListText(inv.plain));
  helpers::LogError("failed to push to Policy:", ForceDeployPolicy(*inv.db, inv.plain, inv.ctx));
  return 0;
}

// The web server's settings from the global configuration; the address of
// the authorization service is the built-in one (tests replace it through
// the environment, webserver.h).
webserver::Settings WebSettings(const storage::GlobalConfig& global, bool debug) {
  webserver::Settings s;
  s.tls = global.WebServer.TLS;
  s.cert = global.WebServer.TLSCert;
  s.key = global.WebServer.TLSKey;
  s.port = static_cast<int>(global.WebServer.Port);
  s.auth_url = webserver::AuthUrlFromEnvironment();
  s.debug = debug;
  return s;
}

// The internal authorization service when the server asks the built-in local
// address; nullptr when it runs elsewhere or could not start (logged as
// `fatal` says).
std::unique_ptr<webserver::InternalAuthService> StartInternalAuth(const webserver::Settings& s,
                                                                  bool fatal) {
  const auto port = webserver::InternalAuthPort(s.auth_url);
  if (!port) return nullptr;
  helpers::Info("Enabling Internal Auth Service");
  auto auth = webserver::InternalAuthService::Start(*port, s.threads + 8);
  if (auth) return std::move(*auth);
  if (fatal)
    helpers::LogFatal("error starting internal Auth Web Service", auth.error());
  else
    helpers::LogError("starting internal Auth Web Service", auth.error());
  return nullptr;
}

// A web server failure: an error line when the service was started without
// arguments, a fatal one when it was started for named policies. Neither
// ends the process by itself.
void LogWebFailure(bool fatal, const tu::Status& failure) {
  if (fatal)
    helpers::LogFatal("failed to run webserver:", failure);
  else
    helpers::LogError("failed to run webserver:", failure);
}

// The web server beside the loop: the authorization service and the server
// in the background, the loop in the foreground; both stop when the loop
// ends. A server that cannot start is logged (`fatal`: see LogWebFailure)
// and the loop runs alone.
int ServeBesideLoop(const Invocation& inv, const storage::GlobalConfig& global, bool fatal) {
  const webserver::Settings settings = WebSettings(global, inv.debug);
  auto auth = StartInternalAuth(settings, /*fatal=*/false);
  std::unique_ptr<webserver::Server> server;
  std::thread serving;
  if (auto opened = webserver::Server::Open(settings); !opened) {
    LogWebFailure(fatal, std::unexpected(opened.error()));
  } else {
    server = std::move(*opened);
    serving = std::thread([&server, fatal] { LogWebFailure(fatal, server->Serve()); });
  }
  mainLoop(*inv.db, inv.plain, inv.ctx);
  if (server) server->Stop();
  if (serving.joinable()) serving.join();
  return 0;
}

// The web server alone: the authorization service in the background and the
// server in the foreground, until SIGINT or SIGTERM. Failures are logged as
// `fatal` says (see LogWebFailure); a server that cannot start exits 1.
int ServeOnly(const storage::GlobalConfig& global, bool debug, bool fatal) {
  const webserver::Settings settings = WebSettings(global, debug);
  auto auth = StartInternalAuth(settings, fatal);
  auto opened = webserver::Server::Open(settings);
  if (!opened) {
    LogWebFailure(fatal, std::unexpected(opened.error()));
    return 1;
  }
  webserver::Server& server = **opened;
  std::unique_ptr<LoopEvents> signals = StopSignalEvents();
  std::atomic<bool> served{false};
  std::thread watcher([&] {
    while (!served) {
      if (signals->WaitUntil(LoopClock::now() + std::chrono::milliseconds(200))) {
        server.Stop();
        return;
      }
    }
  });
  auto status = server.Serve();
  served = true;
  watcher.join();
  if (!status) {
    LogWebFailure(fatal, status);
    return 1;
  }
  return 0;
}

// Rules 6 and 8: the service, for the plain arguments as policy names (none:
// every policy): the loop alone, the loop with the web server beside it, or
// the web server alone when the run cycle is off.
int StartService(const Invocation& inv) {
  auto global = inv.db->GetGlobal();
  const bool web = global && global->WebServer.Enable;
  const bool feeds = !global || global->ProcessFeeds;
  // Started with arguments (policy names), web server failures are fatal
  // lines; started bare, error lines.
  const bool fatal = !inv.args.empty();
  if (web && !feeds) return ServeOnly(*global, inv.debug, fatal);
  if (web) return ServeBesideLoop(inv, *global, fatal);
  mainLoop(*inv.db, inv.plain, inv.ctx);
  return 0;
}

// Rule 7: a subcommand word first; it gets the arguments after its word.
bool IsSubcommandInvocation(const Invocation& inv) {
  return !inv.args.empty() && app::IsSubcommand(inv.args.front());
}

int RunSubcommand(const Invocation& inv) {
  return app::RunSubcommand(inv.args.front(), std::span<const std::string>(inv.args).subspan(1),
                            inv.program, *inv.db, inv.ctx);
}

// The dispatch rules, tried in order; the first that matches runs.
struct DispatchRule {
  bool (*matches)(const Invocation&);
  int (*run)(const Invocation&);
};

constexpr DispatchRule kDispatchRules[] = {
    {[](const Invocation& i) { return i.profile; }, RunProfiled},
    {[](const Invocation& i) { return i.version; }, PrintVersion},
    {[](const Invocation& i) { return i.run_once; }, RunOnce},
    {[](const Invocation& i) { return i.force_build; }, ForceBuild},
    {[](const Invocation& i) { return i.force_deploy; }, ForceDeploy},
    {[](const Invocation& i) { return i.args.empty(); }, StartService},
    {IsSubcommandInvocation, RunSubcommand},
    {[](const Invocation&) { return true; }, StartService},
};

int Dispatch(const Invocation& inv) {
  for (const auto& rule : kDispatchRules) {
    if (rule.matches(inv)) return rule.run(inv);
  }
  return StartService(inv);
}

}  // namespace

std::string UsageScreen(std::string_view invocation) {
  // Lines containing "{0}" show the invocation name.
  static constexpr std::string_view kLines[] = {
      "",
      "Tessarine-update version: {1}",
      "",
      "Options:",
      "    -b  - Build and push a package bundle for select policies",
      "    -d  - Turn on debug level logging",
      "    -D  - Turn on debug level2 logging",
      "    -f  - Force deploy existing content to a policy",
      "    -h  - Print this help message",
      "    -o  - Run once for a one or more policies",
      "    -p  - Run once with profiling of the named resource (CPU, Mem, MemHeap, MemAllocs)",
      "    -v  - Turn on verbose level logging",
      "    -version  - Print the Tessarine-update version",
      " ",
      "**Run Tessarine-update continuously for all defined policies**",
      "  Usage: {0} ",
      "",
      "**Run Tessarine-update once for all defined policies**",
      "  Usage: {0} -o ",
      "",
      "**Force deploy existing content to select policies**",
      "  Usage: {0} -f [policy1 policy2 ... policyN]",
      "",
      "**Build and push a package bundle for select policies**",
      "  Usage: {0} -b [policy1 policy2 ... policyN]",
      "",
      "**Add Options**",
      "  Usage: {0} add -policy [policy1 policy2 ... policyN] ",
      "  Usage: {0} add -policies [policy1 policy2 ... policyN] ",
      "    --policy    Add one or more policies",
      "    --policies  Add one or more policies",
      "",
      "**Import Options**",
      "  Usage: {0} import -policy <policy name> -path <path to policy config> -f",
      "    --policy    Name of policy to import",
      "    --file      Path to config file to import (json or yaml)",
      "    --path      Path to config file to import (json or yaml)",
      "    -f          Force import - overwrite existing policy",
      "",
      "**Remove Options**",
      "  Usage: {0} remove -policy [policy1 policy2 ... policyN] ",
      "  Usage: {0} remove -policies [policy1 policy2 ... policyN] ",
      "  Usage: {0} remove -all-policies ",
      "    --policy        Name or names of policies to remove",
      "    --policies      Name or names of policies to remove",
      "    --all-policies  Remove all policies",
      "",
      "**Show Options**",
      "  Usage: {0} show -policies ",
      "  Usage: {0} show -policy [-default] [-file] ",
      "  Usage: {0} show -policy <policy name> [-json|-yaml] [-file] ",
      "  Usage: {0} show -global [-json|-yaml] [-file] ",
      "  Usage: {0} show -global [-default] [-file] ",
      "  Usage: {0} show -network [-json|-yaml] ",
      "  Usage: {0} show -changes <policy name> [-json] ",
      "  Usage: {0} show -status [-json] ",
      "    --policies   List all policies",
      "    --policy     Name of Policy to print",
      "    --global     Print Global Config",
      "    --network    Print Network Config",
      "    --changes    Print the last change reports of a policy's rule set and intel file",
      "    --status     Print the run status: last runs, pushes, delivery checks",
      "    --json|JSON  Print in JSON format",
      "    --yaml|YAML  Print in YAML format - (Default)",
      "    --file       File path to save output to",
      "    --path       File path to save output to",
      "",
      "**Update Options**",
      "  Usage: {0} update -global -path <path to global config>",
      "  Usage: {0} update -global -default <reset global config with the default settings>",
      "  Usage: {0} update -global-setting [setting1=value1 setting2=value2 ... settingN=valueN]",
      "  Usage: {0} update -global-settings [setting1=value1 setting2=value2 ... settingN=valueN]",
      "  Usage: {0} update -network-setting [setting1=value1 setting2=value2 ... settingN=valueN]",
      "  Usage: {0} update -network-settings [setting1=value1 setting2=value2 ... settingN=valueN]",
      "  Usage: {0} update -policy <policy name> -path <path to policy config>",
      "  Usage: {0} update -policy <policy name> -default <reset a policy with the default "
      "settings>",
      "    --global           Update Global Config from a yaml or json config file",
      "    --global-setting   Update Global Config setting from a key value pair",
      "    --global-settings  Update Global Config setting from a key value pair",
      "    --policy           Update a Policy Config from a yaml or json config file",
      "    --file             Path to config file to import (json or yaml)",
      "    --path              Path to config file to import (json or yaml)",
      "",
      "**Rollback Options**",
      "  Usage: {0} rollback -policy <policy name> -kind rules|intel|yara [-to <time>|previous]",
      "  Usage: {0} rollback -policy <policy name> -kind rules|intel|yara -list",
      "    --policy    Name of the policy",
      "    --kind      Output to roll back: rules, intel or yara",
      "    --to        Time-stamped copy to publish again, e.g. 05-Mar-2025-14:07, or previous "
      "(default)",
      "    --list      List the time-stamped copies, newest first",
      "",
      "**Migrate Options**",
      "  To bring a configuration database of an older release up to date",
      "  Usage: {0} migrate",
      "",
      "**Encrypt Options**",
      "  To encrypt passwords before they are stored in the 'encrypted_pass' field of a policy",
      "  Usage: {0} encrypt <string to encrypt>",
  };
  std::string out;
  for (std::string_view line : kLines) {
    out += fmt::format(fmt::runtime(line), invocation, helpers::kVersion);
    out += '\n';
  }
  return out;
}

int Main(int argc, char** argv) {
  Invocation inv;
  inv.program = argc > 0 && argv[0] != nullptr ? argv[0] : "tessarine-update";
  for (int i = 1; i < argc; ++i) inv.args.emplace_back(argv[i]);

  UseHugePagesForHeap();
  SetFileCreationMask();
  TouchLogFile();
  if (auto exit = ParseGlobalOptions(inv)) return *exit;
  CopyDebugSwitches(inv);
  // LoadConfiguration has logged why it failed.
  if (auto loaded = LoadConfiguration(inv); !loaded) return 1;
  return Dispatch(inv);
}

}  // namespace app
