/*
 * Carries out the command-line subcommands that manage stored policies, the global configuration
 * and the published outputs. RunSubcommand finds the word in one table and calls its handler,
 * which declares its options, parses them, checks what is required and then works on the database
 * and files it needs. A handler returns the exit code: 0 when done, 1 when something failed, or
 * the code ParseOrExit asks for. Configuration lives twice, in the database and in a document that
 * later runs reload, so an update has to bring both into step or the next reload undoes it.
 */
#include "app/subcommands.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/change_reports.h"
#include "app/global_config.h"
#include "app/options.h"
#include "app/rollback.h"
#include "app/run_status.h"
#include "encryption/encryption.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "storage/default_documents.h"
#include "storage/document.h"
#include "storage/document_file.h"
#include "storage/global_settings.h"

namespace app {

namespace fs = std::filesystem;
using storage::ManagePolicy;
using Args = std::span<const std::string>;

namespace {

// The text is logged as an error with an empty prefix; callers print their usage lines after it
// and return 1.
void LogMissing(std::string_view what) {
  helpers::LogError("", tu::Error(std::string(what)));
}

// Writes text to standard output whole; renderings that may hold secrets
// never go through the logger.
void WriteStdout(std::string_view text) {
  // Written by length, so the view needs no terminating zero, and flushed at once so that the text
  // is out before the handler logs anything more or returns.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The text as one YAML value: a literal block (four-space indentation) when
// it has several lines, else a plain or quoted scalar.
std::string YamlText(std::string_view text) {
  // A text without a line break, the empty one included, ends here. Below, the text holds at least
  // one '\n', so front() has a character to read.
  if (text.find('\n') == std::string_view::npos) return storage::YamlScalar(text) + "\n";
  std::string out = "|";
  // A YAML reader takes the indentation from the first line. When that line itself begins with a
  // space, the extra space would count as indentation and be lost, so the width is spelled out.
  if (text.front() == ' ') out += "4";
  // The sign after the bar tells the reader what to do with the line breaks at the end: "a\nb"
  // opens with "|-" (none), "a\nb\n" with "|" (one) and "a\n\n" with "|+" (keep them all). Without
  // it the text would read back with a different ending.
  if (!text.ends_with('\n'))
    out += "-";
  else if (text.ends_with("\n\n"))
    out += "+";
  out += "\n";
  std::string_view rest = text;
  // The loop ends each line with its own "\n", so the last break is taken off first. For "a\n\n"
  // the rest is "a\n", which splits into "a" and an empty line and comes out as "    a\n\n".
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  size_t pos = 0;
  while (true) {
    size_t nl = rest.find('\n', pos);
    std::string_view line = rest.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    // Empty lines get no indentation, which YAML allows in a literal block and which avoids lines
    // made of spaces only.
    if (!line.empty()) out += "    ";
    out.append(line);
    out += "\n";
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// ---- add ---------------------------------------------------------------------------

int Add(Args args, std::string_view invocation, ManagePolicy& db, const RunContext&) {
  // The options are bound as references because ParseOrExit fills them in later: declare first,
  // parse next, read last. A copy taken here would keep the value from before parsing. The other
  // handlers follow the same order.
  OptionSet set("add");
  const bool& policy = set.Bool("policy", "Add one or more policies with default settings");
  const bool& policies = set.Bool("policies", "Add one or more policies with default settings");
  if (auto exit = ParseOrExit(set, args, STDERR_FILENO)) return *exit;
  auto usage = [&] {
    helpers::Info("Usage: {} {} -policies [policy1 policy2 ... policyN]\n", invocation, "add");
  };
  if (!policy && !policies) {
    LogMissing("missing required information");
    usage();
    return 1;
  }
  if (set.Args().empty()) {
    LogMissing("missing policy names to add");
    usage();
    return 1;
  }
  // A refused name does not stop the names after it, but the command fails.
  int status = 0;
  // With the names a, -b and c, a and c are added, -b is logged and the command returns 1.
  for (const std::string& name : set.Args()) {
    if (name.starts_with('-')) {
      helpers::LogError(fmt::format("Invalid policy name, '{}':", name),
                        tu::Error("policy names cannot begin with a '-'"));
      status = 1;
      continue;
    }
    storage::Notices notices;
    auto added = db.Add(name, false, notices);
    // Notices are logged before the result is looked at, so they appear even when the call failed.
    // Every store call in these handlers that collects notices does the same.
    storage::LogNotices(notices);
    if (!added) {
      helpers::LogError("Adding Policy:", added.error());
      // Unlike a refused name, a failure of the store ends the command: names added before it stay
      // added, names after it are not tried.
      return 1;
    }
  }
  return status;
}

// ---- import ------------------------------------------------------------------------

int Import(Args args, std::string_view invocation, ManagePolicy& db, const RunContext&) {
  OptionSet set("import");
  const std::string& policy = set.Text("policy", "New policy name");
  const std::string& path = set.Text("path", "Path to policy config file");
  const std::string& file = set.Text("file", "Path to policy config file");
  const bool& force = set.Bool("f", "Overwrite an existing policy if it exists");
  if (auto exit = ParseOrExit(set, args, STDERR_FILENO)) return *exit;
  if (policy.empty() || (file.empty() && path.empty())) {
    LogMissing("missing required information");
    helpers::Info("Usage: {} import -policy <policy name> -path <path to policy config> \n",
                  invocation);
    helpers::Info("Usage: {} import -policy <policy name> -file <path to policy config> \n",
                  invocation);
    return 1;
  }
  // When both are given, -file wins over -path and the latter is ignored.
  const std::string& source = !file.empty() ? file : path;
  const storage::DocumentFile document(source);
  auto text = document.Read();
  if (!text) {
    helpers::LogFatal("reading new config file:", text.error());
    return 1;
  }
  storage::Notices notices;
  auto imported =
      db.Import(policy, document.FormatWord(), *text, force, notices, storage::ApplyMode::kMerge);
  storage::LogNotices(notices);
  if (!imported) {
    // A document that could not be read is named, with the line in the cause.
    tu::Error err = imported.error();
    // Only a fault in the document's content gets the file name in front; for other kinds of
    // error, naming the document would point the operator to the wrong place.
    if (err.Kind() == tu::ErrorKind::InvalidInput) err = err.Wrap(source);
    helpers::LogError("importing policy:", err);
    return 1;
  }
  helpers::Info("{}: {}", imported->message, policy);
  return 0;
}

// ---- remove ------------------------------------------------------------------------

// A name quoted with matching double or single quotes loses them.
std::string Unquote(const std::string& name) {
  // The length test keeps a lone quote character, which is its own front and back, from passing as
  // a pair; the substr length would otherwise wrap around. 'lab' in quotes has five characters and
  // gives substr(1, 3), lab. Unmatched quotes are left as they are.
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
      name.back() == name.front())
    return name.substr(1, name.size() - 2);
  return name;
}

// Store::Remove, with the line that says that the name is unknown.
tu::Status RemovePolicy(ManagePolicy& db, const std::string& name) {
  // The result is handed back unchanged, so an unknown name still counts as a failure and the
  // caller logs the error after this line.
  auto removed = db.Remove(name);
  if (!removed && removed.error().Kind() == tu::ErrorKind::NotFound)
    helpers::Info("policy {} does not exists in the database", name);
  return removed;
}

// Removes all policies, named policies, or both in one call: -all-policies is worked through
// first, then the names. A failure in the first part is kept in the exit code and does not stop
// the second.
int Remove(Args args, std::string_view invocation, ManagePolicy& db, const RunContext&) {
  OptionSet set("remove");
  const bool& all = set.Bool("all-policies", "Remove All policies");
  const bool& policy = set.Bool("policy", "Name or names of policies to remove");
  const bool& policies = set.Bool("policies", "Name or names of policies to remove");
  if (auto exit = ParseOrExit(set, args, STDERR_FILENO)) return *exit;
  if (!all && !policy && !policies) {
    LogMissing("missing required information");
    helpers::Info("Usage: {} {} -policy [policy1 policy2 ... policyN]\n", invocation, "remove");
    helpers::Info("Usage: {} {} -policies [policy1 policy2 ... policyN]\n", invocation, "remove");
    helpers::Info("Usage: {} {} -all-policies\n", invocation, "remove");
    return 1;
  }
  // Every name is tried; the command fails when one of them could not be
  // removed.
  int status = 0;
  if (all) {
    auto listed = db.List();
    if (!listed) {
      helpers::LogError("failed to List Policies:", listed.error());
      status = 1;
    } else {
      for (const storage::PolicyName& p : *listed) {
        if (auto st = RemovePolicy(db, p.Name); !st) {
          helpers::LogError("removing policy:", st.error());
          status = 1;
          continue;
        }
        helpers::Info("Removed policy: {}", p.Name);
      }
    }
  }
  // With -all-policies alone the work is finished here. When -policy or -policies is given as
  // well, names are still required, and leaving them out fails the command although the full
  // removal has already taken place.
  if (!policy && !policies) return status;
  if (set.Args().empty()) {
    LogMissing("missing policy names to remove");
    helpers::Info("Usage: {} {} -policies [policy1 policy2 ... policyN]\n", invocation, "remove");
    return 1;
  }
  for (const std::string& arg : set.Args()) {
    // The quotes come off before the lookup, so the store and the log lines both get the bare
    // name.
    const std::string name = Unquote(arg);
    if (auto st = RemovePolicy(db, name); !st) {
      helpers::LogError("removing policy:", st.error());
      status = 1;
      continue;
    }
    helpers::Info("Successfully remove policy {} and all related files", name);
  }
  return status;
}

// ---- show --------------------------------------------------------------------------

// What `show` prints: a stored record, or a built-in document's text.
struct Shown {
  // Set only by ShowText. It keeps the original text, so that saving to a file writes the document
  // as it is, not its rendering.
  std::optional<std::string_view> builtin;
  // Builds the text for printing: JSON when the argument is true, otherwise YAML. It owns or
  // refers to what it prints, so it can run after the code that fetched the record has gone out of
  // scope.
  std::function<std::string(bool json)> render;
};

// Works for any record type with a static Desc() that describes its fields to the JSON and YAML
// writers. The record is moved into the closure, which std::function requires to be copyable, so T
// must be copyable too.
template <class T>
Shown ShowRecord(T record) {
  return Shown{std::nullopt, [record = std::move(record)](bool json) {
                 return json ? storage::ToJson(T::Desc(), &record, 4, false)
                             : storage::ToYaml(T::Desc(), &record, storage::YamlStyle::kDisplay);
               }};
}

// Both the struct and the closure hold the view, not a copy: the text has to outlive the returned
// Shown. In JSON the whole document becomes one quoted string, in YAML one scalar or literal
// block.
Shown ShowText(std::string_view text) {
  return Shown{text, [text](bool json) {
                 return json ? nlohmann::json(std::string(text)).dump(4) : YamlText(text);
               }};
}

// The stored policy `name`, or nullopt after saying why not: a failed read
// is logged as "reading policy:"; a policy that does not exist has been
// reported by Get.
std::optional<storage::PolicyCFG> StoredPolicy(ManagePolicy& db, const std::string& name) {
  storage::Notices notices;
  auto found = db.Get(std::vector<std::string>{name}, notices);
  storage::LogNotices(notices);
  if (!found) {
    helpers::LogError("reading policy:", found.error());
    return std::nullopt;
  }
  // An empty result is not an error of the read; it means that no policy has this name.
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

// The change reports beside the policy's published rule set and intel
// file: for people, or (-json) as one object keyed by the file names.
int ShowChanges(const std::string& policy, bool json) {
  // The name goes into the path of the published files, so it is checked before any path is built.
  // The database is not asked: reports can be shown for any valid name that has them.
  if (auto ok = helpers::CheckPolicyName(policy); !ok) {
    helpers::LogError("reading change reports:", ok.error());
    return 1;
  }
  // Starts as failed and turns to 0 with the first report that could be shown. One good report is
  // therefore enough for success, even when the other is missing or unreadable.
  int status = 1;
  nlohmann::ordered_json reports = nlohmann::ordered_json::object();
  for (storage::OutputKind kind :
       {storage::OutputKind::SuricataRules, storage::OutputKind::Intel}) {
    const fs::path published = PublishedPathOf(policy, kind);
    if (json) {
      const fs::path report = ChangeReportPath(published);
      // A missing report is passed over without a message, since the policy may have one for only
      // one of the two kinds; when neither is there, the error after the loop says so.
      if (!helpers::FileExists(report)) continue;
      auto text = storage::DocumentFile(report).Read();
      if (!text) {
        helpers::LogError("reading change report:", text.error());
        continue;
      }
      try {
        // The right side is evaluated before the key is created, so a report that does not parse
        // throws without leaving an empty entry under its file name.
        reports[published.filename().string()] = nlohmann::ordered_json::parse(*text);
        status = 0;
      } catch (const std::exception& e) {
        helpers::LogError("reading change report:",
                          tu::Error(fmt::format("{}: {}", report.string(), e.what())));
      }
      continue;
    }
    auto text = DescribeChangeReport(published);
    if (!text) {
      // NotFound is the plain case of no report for this kind and stays silent; other errors are
      // logged, and the loop goes on to the next kind.
      if (text.error().Kind() != tu::ErrorKind::NotFound)
        helpers::LogError("reading change report:", text.error());
      continue;
    }
    WriteStdout(*text);
    status = 0;
  }
  // The text form has been printed inside the loop, report by report. The JSON form is printed
  // only here, because both reports have to end up in a single object.
  if (status != 0) {
    helpers::LogError("", tu::Error(fmt::format("no change report for policy {}", policy)));
  } else if (json) {
    WriteStdout(reports.dump(4) + "\n");
  }
  return status;
}

// show -status: the run status file for people, or as stored with -json.
int ShowStatus(bool json) {
  const fs::path file = StatusFile(tu::GetPaths().VarDir());
  // Before the first run there is no file. That is told as information, not as an error, but the
  // exit code is still 1 so that scripts can tell it from a status that was printed.
  if (!helpers::FileExists(file)) {
    helpers::Info("No run status yet: {} is written at the end of every run", file.string());
    return 1;
  }
  auto read = helpers::ReadFileContentType(file);
  if (!read) {
    helpers::LogError("reading run status:", read.error());
    return 1;
  }
  // The stored bytes go out without being parsed, so -json prints even a file that
  // RenderStatusText would refuse.
  if (json) {
    WriteStdout(read->content);
    return 0;
  }
  auto text = RenderStatusText(read->content);
  if (!text) {
    helpers::LogError(fmt::format("reading run status {}:", file.string()), text.error());
    return 1;
  }
  WriteStdout(*text);
  return 0;
}

// Prints reports, the run status, the list of policies or one configuration document. The first of
// -changes, -status and -policies that is given, in this order, decides and the other options no
// longer matter, apart from -json for the first two. Only the configuration documents can be saved
// with -path or -file.
int Show(Args args, std::string_view invocation, ManagePolicy& db, const RunContext&) {
  OptionSet set("show");
  const bool& policies = set.Bool("policies", "List all policies");
  const bool& global = set.Bool("global", "List global config in JSON or YAML");
  const bool& network = set.Bool("network", "List network config in JSON or YAML");
  const std::string& policy = set.Text("policy", "Name of policy to show in JSON or YAML");
  const bool& json = set.Bool("json", "Print config in JSON format");
  const bool& yaml = set.Bool("yaml", "Print config in YAML format");
  const std::string& path = set.Text("path", "Name of file to save config to");
  const std::string& file = set.Text("file", "Name of file to save config to");
  const bool& builtin_default = set.Bool("default", "Print default config");
  const std::string& changes =
      set.Text("changes", "Name of policy whose last change reports to print");
  const bool& status =
      set.Bool("status", "Print the run status: last runs, pushes, delivery checks");
  if (auto exit = ParseOrExit(set, args, STDERR_FILENO)) return *exit;
  // Tested with WasSet, so an empty name given to -changes reaches the name check in ShowChanges
  // instead of being treated as an absent option.
  if (set.WasSet("changes")) return ShowChanges(changes, json);

  if (status) return ShowStatus(json);

  if (policies) {
    auto listed = db.List();
    if (!listed) {
      helpers::LogFatal("failed to list policies:", listed.error());
      return 1;
    }
    if (listed->size() == 1)
      helpers::Info("{} Configured Policy:\n", listed->size());
    else
      helpers::Info("{} Configured Policies:\n", listed->size());
    for (const storage::PolicyName& p : *listed) helpers::Info("{}", p.Name);
    return 0;
  }
  // Here too an empty name counts as given and is turned down by the name check further on. Update
  // differs: it treats an empty -policy as missing.
  const bool has_policy = set.WasSet("policy");
  if (!global && !network && !has_policy) {
    LogMissing("missing required information");
    helpers::Info("Usage: {} {} -policies\n", invocation, "show");
    helpers::Info("Usage: {} {} -policy <policy name> [-json|-yaml] [-file|-path] \n", invocation,
                  "show");
    helpers::Info("Usage: {} {} -global [-json|-yaml] [-file|-path] \n", invocation, "show");
    helpers::Info("Usage: {} {} -changes <policy name> [-json] \n", invocation, "show");
    helpers::Info("Usage: {} {} -status [-json] \n", invocation, "show");
    return 1;
  }
  if (json && yaml) {
    helpers::LogError("Invalid options:", tu::Error("must select either -json or -yaml format"));
    helpers::Info(
        "Usage: {} show --global [--json|--yaml] [--file|--path] <path to save output to>\n",
        invocation);
    helpers::Info(
        "Usage: {} show --name <policy name>  [--json|--yaml] [--file|--path] <path to save "
        "output to>\n",
        invocation);
    return 1;
  }

  // At least one of the three branches below runs, since the check above requires it, and each
  // either fills this or returns; that is what makes the dereference at render() valid. When
  // several are asked for, the later one replaces the earlier: -policy over -network over -global.
  std::optional<Shown> shown;
  if (global) {
    // -default is looked at only together with -global. For the network there is no built-in
    // document to choose, and for a policy the default is asked for through the name.
    if (builtin_default) {
      shown = ShowText(storage::DefaultGlobalDocument());
    } else {
      auto g = db.GetGlobal();
      if (!g) {
        helpers::LogFatal("getting global config:", g.error());
        return 1;
      }
      shown = ShowRecord(std::move(*g));
    }
  }
  if (network) {
    storage::Notices notices;
    auto n = db.GetNetwork(notices);
    storage::LogNotices(notices);
    if (!n) {
      helpers::LogFatal("getting network config:", n.error());
      return 1;
    }
    shown = ShowRecord(std::move(*n));
  }
  if (has_policy) {
    // In "-policy -default" the option takes the next word as its value, so the word arrives here
    // as a policy name. It has to be caught before CheckPolicyName and the database lookup.
    if (policy == "-default") {
      shown = ShowText(storage::DefaultPolicyDocument());
    } else {
      if (auto ok = helpers::CheckPolicyName(policy); !ok) {
        helpers::LogError("reading policy:", ok.error());
        return 1;
      }
      auto found = StoredPolicy(db, policy);
      // StoredPolicy has already said why there is nothing to show, so no further message is
      // needed.
      if (!found) return 1;
      shown = ShowRecord(std::move(*found));
    }
  }

  const std::string rendering = shown->render(json);
  // When both are given, -path wins over -file here, the other way round from import and update.
  const std::string& target = !path.empty() ? path : file;
  if (target.empty()) {
    WriteStdout("\n" + rendering + "\n\n");
    return 0;
  }
  // A built-in document is saved word for word, whatever format was asked for; a stored record is
  // saved as rendered, without the blank lines that standard output gets around it.
  const std::string_view bytes = shown->builtin ? *shown->builtin : std::string_view(rendering);
  if (auto st = storage::DocumentFile(target).WriteText(bytes); !st) {
    helpers::LogError("writing file:", st.error());
    return 1;
  }
  return 0;
}

// ---- update ------------------------------------------------------------------------

// A hand-written document that exists is never rewritten: the change is
// stored, and the operator is told that the next reload of the document
// would undo it. Returns true when `document` may be written.
bool MayRewrite(const storage::DocumentFile& document) {
  std::error_code ec;
  // An existence check that fails with an error counts as not existing, so the write is attempted
  // and reports its own failure.
  if (document.ProgramWritten() || !fs::exists(document.Path(), ec)) return true;
  helpers::Warning(
      "{} is written by hand and is not rewritten: the next run reloads it, so edit it for this "
      "change to last",
      document.Path().string());
  return false;
}

// The global configuration written over its document, in the format of the
// document's extension, so that the next load keeps the new values. Returns
// false when it could not be written.
bool RewriteGlobalDocument(ManagePolicy& db) {
  auto global = db.GetGlobal();
  if (!global) {
    helpers::LogFatal("getting global config:", global.error());
    return false;
  }
  // The name comes from the stored configuration itself, so a setting changed just before can
  // already have changed it. It must be a single path component, or the join below could lead out
  // of the global folder.
  const std::string name = storage::DocumentFileName(*global);
  if (auto ok = helpers::CheckPathComponent(name, "document file name"); !ok) {
    helpers::LogError("writing file: ", ok.error());
    return false;
  }
  const storage::DocumentFile document(tu::GetPaths().GlobalDir() / name);
  // Leaving a hand-written document alone is not a failure: the warning has been given and the
  // stored change stands. RewritePolicyDocument answers the same way.
  if (!MayRewrite(document)) return true;
  if (auto st = document.Write(*global, storage::YamlStyle::kDisplay); !st) {
    helpers::LogError("writing file: ", st.error());
    return false;
  }
  return true;
}

// Whether both paths name the same file (false when either is missing).
bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares the files themselves, not the spelling of the paths, so a relative path or a link to
  // the master document counts as the same file.
  return fs::equivalent(a, b, ec) && !ec;
}

// The stored policy written over its document, in the format of the
// document's extension. Returns false when it could not be written.
bool RewritePolicyDocument(ManagePolicy& db, const std::string& policy, const fs::path& path) {
  const storage::DocumentFile document(path);
  if (!MayRewrite(document)) return true;
  // Read back from the database rather than copied from the source file, since an update may have
  // merged the file into settings that it does not mention.
  auto stored = StoredPolicy(db, policy);
  if (!stored) return false;
  if (auto st = document.Write(*stored, storage::YamlStyle::kStore); !st) {
    helpers::LogError("writing file:", st.error());
    return false;
  }
  return true;
}

// Has three forms, tried in this order: single settings, a policy's document, the global document.
// Single settings need no file; the other two need -file or -path unless -default is given. With
// both -policy and -global, only the policy is updated.
int Update(Args args, std::string_view invocation, ManagePolicy& db, const RunContext& ctx) {
  OptionSet set("update");
  const bool& global = set.Bool("global", "Update global config from a YAML or JSON file");
  const bool& global_setting =
      set.Bool("global-setting", "Global settings to update 'setting=value'");
  const bool& global_settings =
      set.Bool("global-settings", "Global settings to update 'setting=value'");
  const bool& network_setting =
      set.Bool("network-setting", "Network settings to update 'setting=value'");
  const bool& network_settings =
      set.Bool("network-settings", "Network settings to update 'setting=value'");
  const std::string& policy = set.Text("policy", "Policy name to update");
  const std::string& path = set.Text("path", "Path to config file");
  const std::string& file = set.Text("file", "Path to config file");
  const bool& to_default = set.Bool("default", "Reset config to defaults");
  if (auto exit = ParseOrExit(set, args, STDERR_FILENO)) return *exit;

  if (global_setting || global_settings || network_setting || network_settings) {
    if (set.Args().empty()) {
      LogMissing("missing Global/Network Config setting to update");
      helpers::Info(
          "Usage: {} {} -global-settings [setting1=value1 setting2=value2 ... settingN=valueN]\n",
          invocation, "update");
      return 1;
    }
    int status = 0;
    for (const std::string& setting : set.Args()) {
      storage::Notices notices;
      // Global and network settings go through the same call; the four option names differ only in
      // spelling.
      auto st = db.UpdateGlobalSetting(setting, notices);
      storage::LogNotices(notices);
      if (!st) {
        helpers::LogError("updating Global/Network Config setting: ", st.error());
        status = 1;
        // The first setting that fails ends the loop. With three settings of which the second is
        // refused, the first is stored and the third is never tried.
        break;
      }
    }
    // Runs after a failure as well: settings stored before the failing one are in the database
    // already, and the document has to carry them or the next load would undo them.
    if (!RewriteGlobalDocument(db)) status = 1;
    return status;
  }

  const bool has_policy = set.WasSet("policy") && !policy.empty();
  if ((!has_policy && !global) || (file.empty() && path.empty() && !to_default)) {
    LogMissing("missing required information");
    helpers::Info("Usage: {} {} --policy <policy name> --path <path to policy config>\n",
                  invocation, "update");
    helpers::Info("Usage: {} {} --global --path <path to global config file>\n", invocation,
                  "update");
    helpers::Info("Usage: {} {} --global --file <path to global config file>\n", invocation,
                  "update");
    return 1;
  }
  // -file wins over -path. With -default this may be empty, and it is then not used.
  const fs::path source = !file.empty() ? file : path;

  if (has_policy) {
    // The name becomes a folder name and goes into log lines.
    if (auto ok = helpers::CheckPolicyName(policy); !ok) {
      helpers::LogError("updating policy:", ok.error());
      return 1;
    }
    fs::path document = source;
    if (to_default) {
      // A reset writes the built-in document over the policy's own one first and then loads it
      // from there, so file and database start from the same text. This write does not go through
      // MayRewrite, so a hand-written document is replaced too.
      document = tu::GetPaths().PolicyConfigDir(policy) / ctx.settings.document_file_name;
      if (auto st = storage::DocumentFile(document).WriteText(storage::DefaultPolicyDocument());
          !st) {
        helpers::LogError("writing file:", st.error());
        return 1;
      }
    }
    // A reset must not merge, or settings of the old policy that the default document leaves out
    // would survive.
    const auto mode = to_default ? storage::ApplyMode::kReset : storage::ApplyMode::kMerge;
    // Only success or failure matters here; the success message comes from UpdatePolicyFile.
    if (auto updated = UpdatePolicyFile(db, policy, document, mode); !updated) {
      helpers::LogFatal("updating policy,", updated.error());
      return 1;
    }
    // The policy's own document is what later runs reload; a policy updated
    // from another file would otherwise fall back at the next reload.
    const fs::path master =
        tu::GetPaths().PolicyConfigDir(policy) / ctx.settings.document_file_name;
    // After a reset both paths are the same, so nothing is written twice. If the policy has no
    // document yet, SameFile is false and the rewrite creates it.
    if (!SameFile(document, master) && !RewritePolicyDocument(db, policy, master)) return 1;
    return 0;
  }

  fs::path document = source;
  if (to_default) {
    // A reset always writes this name, whatever the document file name is.
    document = tu::GetPaths().GlobalDir() / "db-config.yaml";
    if (auto st = storage::DocumentFile(document).WriteText(storage::DefaultGlobalDocument());
        !st) {
      helpers::LogError("writing file:", st.error());
      return 1;
    }
  }
  // The master document as it is named before the update.
  const fs::path master = tu::GetPaths().GlobalDir() / ctx.settings.document_file_name;
  // The database is updated first; only when that succeeded is the master document brought in
  // line. A refused document therefore leaves the master as it was.
  if (auto updated = checkAndUpdateGlobalConfig(db, document, ctx); !updated) {
    helpers::LogFatal("updating global config,", updated.error());
    return 1;
  }
  // Every start-up loads the master document; a configuration loaded from
  // another file is written there too, or the next start-up would undo it.
  if (!to_default && !SameFile(document, master) && !RewriteGlobalDocument(db)) return 1;
  helpers::Info("Successfully updated global config");
  return 0;
}

// ---- encrypt, migrate --------------------------------------------------------------

int Encrypt(Args args, std::string_view, ManagePolicy&, const RunContext&) {
  OptionSet set("encrypt");
  if (auto exit = ParseOrExit(set, args, STDERR_FILENO)) return *exit;
  // Only the first word is encrypted and further ones are ignored, so a text with spaces must be
  // quoted in the shell. Without any word the empty text is encrypted.
  const std::string plain = set.Args().empty() ? std::string() : set.Args().front();
  auto encrypted = encryption::Encrypt(plain);
  if (!encrypted) {
    helpers::LogFatal("encrypting text,", encrypted.error());
    return 1;
  }
  // The result of Encrypt is raw bytes, so it is turned into hexadecimal digits to be printed and
  // copied.
  helpers::Info("Encrypted Text: {}", encryption::HexEncode(*encrypted));
  return 0;
}

// Brings the policy tables to the current version through the store's Fix. It takes no options of
// its own, but still parses, so that ParseOrExit can deal with words it does not know.
int Migrate(Args args, std::string_view, ManagePolicy& db, const RunContext&) {
  OptionSet set("migrate");
  if (auto exit = ParseOrExit(set, args, STDERR_FILENO)) return *exit;
  storage::Notices notices;
  auto fixed = db.Fix(notices);
  storage::LogNotices(notices);
  if (auto st = fixed; !st) {
    helpers::LogFatal("upgrading policy tables to current version:", st.error());
    return 1;
  }
  return 0;
}

// ---- rollback ----------------------------------------------------------------------

int RollbackCommand(Args args, std::string_view invocation, ManagePolicy& db, const RunContext&) {
  // Puts an earlier time-stamped copy of a policy's output back in place, or lists the copies with
  // -list. Nothing is pushed to sensors from here; that is left to the next run or to -f.
  OptionSet set("rollback");
  const std::string& policy = set.Text("policy", "Name of policy whose output to roll back");
  const std::string& kind_word = set.Text("kind", "Output to roll back: rules, intel or yara");
  const std::string& to = set.Text(
      "to", "Copy to publish: its time (05-Mar-2025-14:07), its name, or previous", "previous");
  const bool& list = set.Bool("list", "List the time-stamped copies, newest first");
  if (auto exit = ParseOrExit(set, args, STDERR_FILENO)) return *exit;
  auto usage = [&] {
    helpers::Info(
        "Usage: {} rollback -policy <policy name> -kind rules|intel|yara [-to <time>|previous]",
        invocation);
    helpers::Info("Usage: {} rollback -policy <policy name> -kind rules|intel|yara -list",
                  invocation);
  };
  if (policy.empty() || kind_word.empty()) {
    LogMissing("missing required information");
    usage();
    return 1;
  }
  // The word is turned into a table entry, null when unknown, so the kinds accepted here are
  // exactly those that FindRollbackKind knows.
  const RollbackKind* kind = FindRollbackKind(kind_word);
  if (kind == nullptr) {
    helpers::LogError("rollback:",
                      tu::Error(fmt::format("unknown kind \"{}\": only rules, intel and yara keep "
                                            "time-stamped copies",
                                            kind_word)));
    usage();
    return 1;
  }
  if (auto ok = helpers::CheckPolicyName(policy); !ok) {
    helpers::LogError("rollback:", ok.error());
    return 1;
  }
  // The record itself is not needed. The lookup stops the command for a policy that does not
  // exist, and StoredPolicy has then given the reason.
  if (!StoredPolicy(db, policy)) return 1;

  const fs::path published = PublishedPathOf(policy, kind->kind);
  // Listing only reads and returns before Rollback is reached, so a -to given with it has no
  // effect.
  if (list) {
    auto copies = ListCopies(published);
    if (!copies) {
      helpers::LogError("listing copies:", copies.error());
      return 1;
    }
    std::string out;
    for (const StampedCopy& c : *copies)
      out += fmt::format("{}{}\n", c.path.filename().string(), c.current ? " (published)" : "");
    // An empty list is a normal answer with exit code 0, put in words so that the output is not
    // blank.
    if (copies->empty()) out = fmt::format("no time-stamped copies of {}\n", published.string());
    WriteStdout(out);
    return 0;
  }
  auto done = Rollback(policy, kind->kind, to);
  if (!done) {
    helpers::LogError("rollback:", done.error());
    return 1;
  }
  // The published file already matching the chosen copy is a success too: the output is still
  // marked, so the next run pushes it again.
  if (!done->changed) {
    helpers::Info("{} of policy {} already holds {}; marked for the next push",
                  published.filename().string(), policy, done->copy.path.filename().string());
  } else {
    helpers::Info(
        "rolled back {} of policy {} to {}; the next run pushes it ({} -f {} pushes it now)",
        published.filename().string(), policy, done->copy.path.filename().string(), invocation,
        policy);
  }
  return 0;
}

using Handler = int (*)(Args, std::string_view, ManagePolicy&, const RunContext&);

// The one place where a subcommand is registered: IsSubcommand and RunSubcommand both read it, so
// they cannot disagree. The table is built on the first call, and its keys are views of string
// literals, which live as long as the program.
const std::map<std::string_view, Handler>& Handlers() {
  static const std::map<std::string_view, Handler> handlers = {
      {"add", Add},       {"import", Import},   {"remove", Remove},   {"show", Show},
      {"update", Update}, {"encrypt", Encrypt}, {"migrate", Migrate}, {"rollback", RollbackCommand},
  };
  return handlers;
}

}  // namespace

// Lets a caller find out whether a word is a subcommand without running anything.
bool IsSubcommand(std::string_view word) {
  return Handlers().contains(word);
}

int RunSubcommand(std::string_view word, Args args, std::string_view invocation, ManagePolicy& db,
                  const RunContext& ctx) {
  auto it = Handlers().find(word);
  if (it == Handlers().end()) {
    helpers::Error("unknown subcommand {}", word);
    // A code of its own, so that an unknown word can be told from a handler that ran and returned
    // 1.
    return 2;
  }
  return it->second(args, invocation, db, ctx);
}

// Loads one document into the stored policy and logs the success itself, so callers add only their
// own error line. The returned value is passed on from the store's Update.
tu::Result<bool> UpdatePolicyFile(ManagePolicy& db, std::string_view name, const fs::path& path,
                                  storage::ApplyMode mode) {
  const storage::DocumentFile document(path);
  auto text = document.Read();
  if (!text) return tu::Wrap("updatePolicyFile", text.error());
  storage::Notices notices;
  auto rewrite = db.Update(name, document.FormatWord(), *text, notices, mode);
  storage::LogNotices(notices);
  // The path goes in front of the store's error, which knows only the text it was given, so the
  // operator sees which document was refused.
  if (!rewrite) return tu::Wrap("updating policy", rewrite.error().Wrap(path.string()));
  helpers::Info("Successfully updated policy {}", name);
  return *rewrite;
}

}  // namespace app
