#include "app/ruleset_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "content/source_cache.h"
#include "helpers/download.h"
#include "helpers/fd.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "helpers/process.h"
#include "helpers/publish.h"
#include "suricataRules/bits.h"
#include "suricataRules/filter.h"
#include "suricataRules/intel_extract.h"
#include "suricataRules/modifier.h"
#include "suricataRules/rule_reader.h"
#include "suricataRules/rule_writer.h"
#include "zeek/input_data.h"
#include "zeek/intel.h"

namespace app {

namespace fs = std::filesystem;
namespace sr = suricataRules;

namespace {

constexpr std::string_view kTmpRulesName = "suricata.rules.tmp";
constexpr std::string_view kRulesName = "suricata.rules";

tu::Error SysError(std::string_view op, const fs::path& path, int err) {
  return tu::Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)),
                   tu::ErrorKind::Io);
}

using Fd = helpers::UniqueFd;
using helpers::WriteAll;

// Appends the whole of `source` to `out`, then a line feed when its last byte
// is not one. On failure the caller cuts `out` back to its previous length.
tu::Status AppendOne(const fs::path& source, int out) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return std::unexpected(SysError("open", source, errno));
  static constexpr size_t kBuf = 1 << 20;
  static thread_local std::string buf(kBuf, '\0');
  char last = '\n';
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", source, errno));
    }
    if (n == 0) break;
    last = buf[static_cast<size_t>(n) - 1];
    if (int err = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n))))
      return std::unexpected(SysError("write", source, err));
  }
  if (last != '\n') {
    if (int err = WriteAll(out, "\n")) return std::unexpected(SysError("write", source, err));
  }
  return {};
}

// The text without its trailing line ends and blanks (program output).
std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  return text;
}

fs::path ReleaseFile(std::string_view rel) {
  return tu::GetPaths().Root() / rel;
}

// The recommended, global and policy copies of one filter file name.
struct Level {
  const char* tag;  // "Tessarine", "Global", "Policy"
  fs::path dir;
  bool disable = true;
  bool enable = true;
  bool modify = true;
};

void ApplyFilterFile(const fs::path& path, bool enable, const std::string& context,
                     sr::RuleList& rules) {
  auto filters = sr::PreProcessFilterFiles(path);
  if (!filters) {
    helpers::LogError(context, filters.error());
    return;
  }
  if (filters->empty()) return;
  helpers::LogError(context, sr::ProcessFilters(path.string(), *filters, enable, rules));
}

void ApplyModifyFile(const fs::path& path, const std::string& tag, sr::RuleList& rules) {
  auto modifiers = sr::ParseModifyFilters(path);
  if (!modifiers) {
    helpers::LogError(fmt::format("parsing {} modify.conf", tag), modifiers.error());
    return;
  }
  helpers::LogError(fmt::format("processing {} modify.conf", tag),
                    sr::ProcessModifyFilters(path.string(), *modifiers, rules));
}

// IP or JA3 indicators out of the rules, written as a Zeek intel file.
void ExtractIntel(sr::RuleList& rules, std::string_view kind, bool do_notice,
                  const fs::path& target, std::string_view context) {
  auto rows = sr::ExtractAtomicIntel(rules, kind, do_notice);
  if (!rows) {
    helpers::LogError(context, rows.error());
    return;
  }
  helpers::LogError(fmt::format("failed to write Zeek data to {}", target.string()),
                    zeek::InputWriter(rows->fields, rows->data, target));
}

// Runs `killall -HUP Suricata-Main` so that a Suricata on this host reloads
// its rules.
void ReloadLocalSuricata(const tu::ProcessRunner& runner) {
  auto run = runner.Run({"killall", "-HUP", "Suricata-Main"});
  if (!run) {
    helpers::LogError("reloading rules", run.error());
    return;
  }
  std::string output = run->output + run->error_output;
  if (std::string_view out = TrimEnd(output); !out.empty()) helpers::Info("{}", out);
  if (run->exit_status != 0)
    helpers::LogError("reloading rules",
                      tu::Error(fmt::format("exit status {}", run->exit_status)));
}

}  // namespace

fs::path ReleaseSuricataPath() {
  return ReleaseFile("opt/tessarine/bin/suricata");
}

tu::Result<std::optional<fs::path>> AppendSuricataLocal(const fs::path& rules_dir,
                                                        const fs::path& output_dir,
                                                        const std::vector<FilterFileRef>& filters) {
  helpers::Verbose("start append suricata-local files");
  if (auto made = helpers::MakeDirs(output_dir); !made)
    return tu::Wrap("error creating directory", made.error());

  auto names = helpers::ListFiles(rules_dir);
  if (!names) return tu::Wrap("failed list suricata files", names.error());

  const fs::path tmp = output_dir / kTmpRulesName;
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return tu::Wrap("error removing previous suricata.rules.tmp file,",
                    SysError("remove", tmp, errno));

  std::vector<fs::path> disable_files;
  for (const auto& f : filters) {
    if (!f.enable) disable_files.push_back(f.path);
  }
  const std::vector<std::string> patterns = sr::GenerateAppendFileFilter(disable_files);

  Fd out;
  bool appended = false;
  off_t length = 0;
  for (const auto& name : *names) {
    if (sr::FileNameMatches(name, patterns)) {
      helpers::Verbose("rule file matches disable.conf setting, not including {}", name);
      continue;
    }
    if (!name.ends_with(".rules")) continue;
    if (!out.ok()) {
      out.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!out.ok()) return std::unexpected(SysError("open", tmp, errno));
    }
    auto st = AppendOne(rules_dir / name, out.get());
    if (!st) {
      helpers::Error("failed to append file: {}\n Error:{}", name, st.error().What());
      // Leave nothing of a file that was read only in part.
      if (::ftruncate(out.get(), length) != 0 || ::lseek(out.get(), length, SEEK_SET) < 0)
        return std::unexpected(SysError("truncate", tmp, errno));
      continue;
    }
    length = ::lseek(out.get(), 0, SEEK_CUR);
    appended = true;
    helpers::Verbose("appended file: {} to suricata.rules.tmp", name);
  }
  helpers::Verbose("finish append suricata-local files");

  if (out.ok()) {
    if (int err = out.Close()) return std::unexpected(SysError("close", tmp, err));
  }
  if (!appended) {
    ::unlink(tmp.c_str());
    return std::optional<fs::path>();
  }
  return std::optional<fs::path>(tmp);
}

tu::Status TestSuricataRuleset(const SuricataTestConfig& config, const fs::path& rules_file,
                               const fs::path& log_dir, const tu::ProcessRunner& runner) {
  const std::vector<std::string> base = {"--set", "logging.outputs.1.file.enabled=yes",
                                         "-v",    "-T",
                                         "-l",    log_dir.string(),
                                         "-S",    rules_file.string()};
  SuricataTestConfig files = config;
  std::vector<std::string> argv;
  bool found = false;
  if (helpers::IsCmdAvailable("suricata")) {
    helpers::Info("Suricata is installed");
    argv = {"suricata"};
    argv.insert(argv.end(), base.begin(), base.end());
    found = true;
  }
  const fs::path release = ReleaseSuricataPath();
  if (helpers::IsCmdAvailable(release.string())) {
    helpers::Info("Suricata Tessarine RELEASE is installed");
    argv = {release.string(), "--set", "outputs.1.eve-log.enabled=false"};
    argv.insert(argv.end(), base.begin(), base.end());
    const fs::path defaults = ReleaseFile("var/tessarine/suricata");
    if (files.yaml.empty()) files.yaml = defaults / "suricata.yaml";
    if (files.classification.empty()) files.classification = defaults / "classification.config";
    if (files.reference.empty()) files.reference = defaults / "reference.config";
    if (files.threshold.empty()) files.threshold = defaults / "threshold.config";
    found = true;
  }
  if (!found) {
    helpers::Warning("***Suricata is not installed, skipping tests***");
    return {};
  }

  helpers::Info("Suricata is testing ruleset: {}", rules_file.string());
  auto add = [&argv](std::string_view flag, std::string value, const fs::path& shown) {
    argv.emplace_back(flag);
    argv.push_back(std::move(value));
    helpers::Info("Testing ruleset with {}", shown.string());
  };
  if (!files.yaml.empty()) add("-c", files.yaml.string(), files.yaml);
  if (!files.classification.empty())
    add("--set", "classification-file=" + files.classification.string(), files.classification);
  if (!files.reference.empty())
    add("--set", "reference-config-file=" + files.reference.string(), files.reference);
  if (!files.threshold.empty())
    add("--set", "threshold-file=" + files.threshold.string(), files.threshold);
  helpers::Verbose("Test command: {}", fmt::join(argv, " "));

  auto run = runner.Run(argv);
  if (!run) return tu::Wrap("ruleset failed Suricata test", run.error());
  if (!run->error_output.empty()) {
    std::fwrite(run->error_output.data(), 1, run->error_output.size(), stderr);
    std::fflush(stderr);
  }
  if (std::string_view out = TrimEnd(run->output); !out.empty()) helpers::Info("{}", out);
  if (run->exit_status != 0)
    return tu::Failf("ruleset failed Suricata test: exit status {}", run->exit_status);
  return {};
}

void DownloadRemoteConfFiles(const std::vector<storage::RemoteConfFile>& files, const fs::path& dir,
                             const content::SourceCacheOptions& options) {
  // Always the whole file: no If-Modified-Since.
  content::DownloadRemoteFiles(content::RemoteFilesOf(files), dir, false,
                               {" pre-processing remote Suricata config file: ",
                                " decrypting remote config file password for {}:",
                                " downloading remote Suricata config file {}:"},
                               options);
}

tu::Result<RulesetResult> ProcessSuricataRules(const storage::Suricata& settings,
                                               std::string_view policy, const RunContext& ctx) {
  TU_TRY(helpers::CheckPolicyName(policy));
  const tu::Paths& paths = tu::GetPaths();
  const fs::path config_dir = paths.PolicyConfigDir(policy);
  const fs::path working = paths.PolicyWorkingDir(policy);
  const fs::path rules_dir = working / "suricata";
  const fs::path output_dir = working / "suricata-output";
  const fs::path intel_dir = working / "intel";
  const fs::path published_dir = paths.PolicyFilesDir(policy) / "suricata-rulesets";
  const fs::path published = published_dir / kRulesName;
  const fs::path log_dir = paths.PolicyFilesDir(policy) / "suricata-ruleset-logs";

  // 1. Remote configuration files.
  content::SourceCacheOptions download_options;
  download_options.debug = ctx.debug;
  download_options.timeouts = ctx.DownloadTimeouts();
  DownloadRemoteConfFiles(settings.RemoteConfFiles, config_dir, download_options);

  const std::vector<Level> levels = {
      {"Tessarine", paths.RecommendedDir(), settings.TessarineDisable, settings.TessarineEnable,
       settings.TessarineModify},
      {"Global", paths.GlobalDir()},
      {"Policy", config_dir},
  };

  // 2. and 3. Merge the rules files, without those the disable files name.
  std::vector<FilterFileRef> filter_files;
  for (const auto& level : levels) {
    if (level.disable) filter_files.push_back({level.dir / "disable.conf", false});
  }
  auto merged = AppendSuricataLocal(rules_dir, output_dir, filter_files);
  if (!merged) return tu::Wrap("error appending files", merged.error());

  // 4.
  if (!merged->has_value()) {
    helpers::Info("No suricata rules to process for policy: {}", policy);
    return RulesetResult{};
  }
  const fs::path tmp = **merged;

  // 5. Parse, sort and de-duplicate.
  helpers::LogError("removing working Suricata local directory", helpers::DeleteFile(rules_dir));
  auto parsed = sr::ParseSortDedup(tmp);
  if (!parsed) return tu::Wrap("parsing and deduping rules", parsed.error());
  sr::RuleList rules = std::move(*parsed);
  helpers::LogError("removing tmpRulesFile:", helpers::DeleteFile(tmp));

  // 6. Filters and modifiers: recommended, then global, then policy.
  for (const auto& level : levels) {
    if (level.disable)
      ApplyFilterFile(level.dir / "disable.conf", false,
                      fmt::format("processing {} disable.conf", level.tag), rules);
    if (level.enable)
      ApplyFilterFile(level.dir / "enable.conf", true,
                      fmt::format("processing {} enable.conf", level.tag), rules);
    if (level.modify) ApplyModifyFile(level.dir / "modify.conf", level.tag, rules);
  }

  // 7. and 8. Reputation rules to Zeek intel.
  if (settings.IPExtraction)
    ExtractIntel(rules, sr::kExtractIP, settings.IPdoNotice, intel_dir / "suricata-ip.dat",
                 "extracting IPs:");
  if (settings.JA3Extraction)
    ExtractIntel(rules, sr::kExtractJA3, settings.JA3doNotice, intel_dir / "suricata-ja3.dat",
                 "extracting JA3s:");

  // 9. Bits dependencies.
  if (settings.ResolveBitDependencies) {
    helpers::Info("checking flowbits, xbits, & hostbits dependencies");
    helpers::LogError("processing bit dependencies",
                      sr::EnableBitsDependencies(rules, settings.ModifyBitDependencies));
  }

  // 10.
  size_t enabled = 0;
  for (const auto& rule : rules) enabled += rule.Enabled ? 1 : 0;
  helpers::Info("{} total rules", rules.size());
  helpers::Info("{} enabled rules", enabled);
  helpers::Info("{} disabled rules", rules.size() - enabled);

  // 11. Write the new rule set whole; a failed write publishes nothing.
  const fs::path fresh = output_dir / kRulesName;
  if (auto written = sr::WriteRules(rules, fresh, settings.WriteDisabledRules); !written) {
    ::unlink(fresh.c_str());
    return tu::Wrap("error", written.error());
  }
  rules = sr::RuleList();

  // 12. Test.
  if (settings.TestRuleset) {
    helpers::LogError("failed to create log directory:", helpers::MakeDirs(log_dir));
    SuricataTestConfig config;
    auto take = [&config_dir](std::string_view name) {
      fs::path p = config_dir / name;
      return helpers::FileExists(p) ? p : fs::path();
    };
    config.yaml = take("suricata.yaml");
    config.classification = take("classification.config");
    config.reference = take("reference.config");
    config.threshold = take("threshold.config");
    auto tested = TestSuricataRuleset(config, fresh, log_dir, ctx.Runner());
    helpers::LogError("suricata ruleset test:", tested);
    if (!tested && settings.FailOnRulesetError) {
      helpers::Warning("Suricata ruleset for policy {} failed its test and is not published",
                       policy);
      helpers::LogError("removing failed ruleset", helpers::DeleteFile(fresh));
      return RulesetResult{};
    }
  } else {
    helpers::Warning("***Suricata Ruleset testing is disabled, skipping tests***");
  }

  // 13. Compare with the published rule set.
  const auto now = ctx.Now();
  {
    Fd check(::open(fresh.c_str(), O_RDONLY | O_CLOEXEC));
    if (!check.ok()) return tu::Wrap("error reading temp ruleset", SysError("open", fresh, errno));
  }
  // 14. Publish: the time-stamped copy, then suricata.rules, both from the
  // new file and each renamed into place whole.
  auto fresh_published = helpers::Publish(
      {.fresh = fresh, .published = published, .stamp_name = kRulesName, .when = now},
      {.compare = "error reading previous ruleset",
       .remove = "failed to remove working ruleset",
       .stamp = "failed to make timestamp copy of the new Suricata ruleset",
       .place = "failed to move new Suricata ruleset"});
  if (!fresh_published) return std::unexpected(fresh_published.error());
  if (!*fresh_published) return RulesetResult{};

  // 15. A Suricata on this host reloads its rules.
  if (helpers::IsCmdAvailable(ReleaseSuricataPath().string())) ReloadLocalSuricata(ctx.Runner());

  return RulesetResult{true, published};
}

}  // namespace app
