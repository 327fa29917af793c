/*
 * Builds one Suricata rule set for a policy and publishes it when it differs from the published
 * one. ProcessSuricataRules drives the run: AppendSuricataLocal joins the rules files into one
 * merged file, and an index over that file takes each rule through the filter, modify and
 * extraction steps. The index refers to rules by their offset in the merged file, so that file has
 * to outlive it. The written result then passes the Suricata test, the comparison and the shrink
 * guard before it is published. Trouble with a single filter file, download or reload is logged
 * and the run goes on, while failing to read or write the rule set ends it.
 */
#include "app/ruleset_pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/change_reports.h"
#include "app/ruleset_quarantine.h"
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
#include "suricataRules/held_log.h"
#include "suricataRules/intel_extract.h"
#include "suricataRules/modifier.h"
#include "suricataRules/rule_index.h"
#include "suricataRules/rule_reader.h"
#include "suricataRules/rule_writer.h"
#include "zeek/input_data.h"
#include "zeek/intel.h"

namespace app {

namespace fs = std::filesystem;
namespace sr = suricataRules;

namespace {

// The merged input, not a draft of the output: the new rule set is written under kRulesName in the
// same folder while this file is still being read.
constexpr std::string_view kTmpRulesName = "suricata.rules.tmp";
constexpr std::string_view kRulesName = "suricata.rules";

// The caller passes `errno` in as a value, because the formatting and allocation done here could
// overwrite it before it is read.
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
  // One buffer of 1,048,576 bytes per thread, kept between calls so that merging many small files
  // does not allocate each time.
  static thread_local std::string buf(kBuf, '\0');
  // Starts as a line feed so that an empty file, which never sets it, gets no blank line added.
  char last = '\n';
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), kBuf);
    // A read interrupted by a signal has delivered nothing and is simply repeated; any other error
    // gives up on this file.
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

// One step applied to each rule while the rules are read: a filter file, a
// modify file, or an indicator extraction (with the file its rows go to).
struct RuleStep {
  std::optional<sr::FilterStep> filter;
  std::optional<sr::ModifyStep> modify;
  std::optional<sr::IntelExtraction> intel;
  fs::path intel_target;
};

// A filter file made ready; its messages go to the held log.
std::optional<sr::FilterStep> PrepareFilterFile(const fs::path& path, bool enable,
                                                const std::string& context) {
  auto filters = sr::PreProcessFilterFiles(path);
  if (!filters) {
    sr::steplog::LogError(context, filters.error());
    return std::nullopt;
  }
  if (filters->empty()) return std::nullopt;
  auto step = sr::FilterStep::Make(path.string(), *filters, enable);
  if (!step) {
    sr::steplog::LogError(context, step.error());
    return std::nullopt;
  }
  return std::move(*step);
}

// A file that fails to parse is logged and skipped as a whole. Unlike a filter file, one without
// modifiers still gives a step.
std::optional<sr::ModifyStep> PrepareModifyFile(const fs::path& path, const std::string& tag) {
  auto modifiers = sr::ParseModifyFilters(path);
  if (!modifiers) {
    sr::steplog::LogError(fmt::format("parsing {} modify.conf", tag), modifiers.error());
    return std::nullopt;
  }
  return sr::ModifyStep(path.string(), *modifiers);
}

// Used twice, and both uses must agree: it decides which rules stay in memory during the read, and
// which SIDs ResolveBits starts from.
bool HasBits(const sr::Rule& rule) {
  return !rule.Flowbits.empty() || !rule.Xbits.empty() || !rule.Hostbits.empty();
}

// Enables the setters that enabled checkers need (see bits.h). Only rules
// with bits entries take part, with every rule that shares a SID with one of
// them (the dependency filters select by SID): they are loaded, resolved as a
// list of their own and stored back.
tu::Status ResolveBits(sr::RuleIndex& index, bool modify) {
  // The first pass only collects SIDs. Membership cannot be settled in one pass, since a rule
  // without bits may come before the rule that shares its SID.
  std::unordered_set<uint64_t> sids;
  auto& entries = index.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    // While bits are being resolved, the read keeps every rule that has bits entries, so an entry
    // that was not kept has none and need not be loaded.
    if (entries[i].kept == sr::IndexedRule::kNotKept) continue;
    auto rule = index.Load(i);
    if (!rule) return std::unexpected(rule.error());
    if (HasBits(*rule)) sids.insert(entries[i].key.SID);
  }
  // `positions` and `rules` run in parallel: rules[k] was loaded from entry positions[k]. The
  // write-back below relies on the list keeping its length and order through the dependency step.
  std::vector<size_t> positions;
  sr::RuleList rules;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!sids.contains(entries[i].key.SID)) continue;
    // This pass also loads entries that were not kept, when they share a SID with a rule that has
    // bits.
    auto rule = index.Load(i);
    if (!rule) return std::unexpected(rule.error());
    positions.push_back(i);
    rules.push_back(std::move(*rule));
  }
  // A failure of the dependency step is logged and does not end the run; whatever state the rules
  // are in is then stored back.
  helpers::LogError("processing bit dependencies", sr::EnableBitsDependencies(rules, modify));
  for (size_t k = 0; k < rules.size(); ++k) {
    // With `modify` the rule's text may differ from the merged file, so the whole rule is stored
    // in the index. Otherwise only the enabled state can matter, and the text can still be read
    // from the merged file.
    if (modify) {
      index.Keep(positions[k], rules[k]);
    } else {
      entries[positions[k]].enabled = rules[k].Enabled;
    }
  }
  return {};
}

// The rules each merged file gave to the rule set as written (enabled ones,
// and disabled ones when they are written), by the file their text came
// from. A rule found in several files counts for the one it was kept from.
SourceCounts CountBySource(const sr::RuleIndex& index, const std::vector<MergedPart>& parts,
                           bool write_disabled) {
  SourceCounts counts;
  // Gives every merged file an entry, so a file whose rules were all dropped or left out still
  // shows up with a count of zero.
  for (const MergedPart& part : parts) counts[part.name];
  for (const auto& entry : index.Entries()) {
    if (!entry.enabled && !write_disabled) continue;
    // Finds the first part whose end lies beyond the offset. With parts ending at 101 and 151,
    // offset 100 belongs to the first and offset 101 to the second, because an end is the start of
    // the next part. This needs `parts` in merge order, so that the ends never decrease.
    auto it = std::upper_bound(parts.begin(), parts.end(), entry.offset,
                               [](uint64_t offset, const MergedPart& p) { return offset < p.end; });
    if (it != parts.end()) ++counts[it->name];
  }
  return counts;
}

// Runs `killall -HUP Suricata-Main` so that a Suricata on this host reloads
// its rules.
void ReloadLocalSuricata(const tu::ProcessRunner& runner) {
  auto run = runner.Run({"killall", "-HUP", "Suricata-Main"});
  if (!run) {
    helpers::LogError("reloading rules", run.error());
    return;
  }
  // Held in a named string because the trimmed view below points into it.
  std::string output = run->output + run->error_output;
  if (std::string_view out = TrimEnd(output); !out.empty()) helpers::Info("{}", out);
  // killall also exits with a non-zero status when no process of that name is running, so this
  // message can appear on a host where Suricata is merely stopped.
  if (run->exit_status != 0)
    helpers::LogError("reloading rules",
                      tu::Error(fmt::format("exit status {}", run->exit_status)));
}

// "sid 2001 (unknown rule keyword 'foo'.), sid 1:2002 (...)": the gid only
// when the rule names one.
std::string QuarantineList(const std::vector<sr::QuarantinedRule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    if (!out.empty()) out += ", ";
    out += r.gid != 0 ? fmt::format("sid {}:{}", r.gid, r.sid) : fmt::format("sid {}", r.sid);
    out += fmt::format(" ({})", r.reason);
  }
  return out;
}

}  // namespace

fs::path ReleaseSuricataPath() {
  return ReleaseFile("opt/tessarine/bin/suricata");
}

// The merged file is created only when the first matching rules file turns up, and `length` marks
// the end of the last file taken in whole. That mark is both the point to cut back to after a
// failure and the end offset reported in `parts`.
tu::Result<std::optional<fs::path>> AppendSuricataLocal(const fs::path& rules_dir,
                                                        const fs::path& output_dir,
                                                        const std::vector<FilterFileRef>& filters,
                                                        std::vector<MergedPart>* parts) {
  helpers::Verbose("start append suricata-local files");
  if (auto made = helpers::MakeDirs(output_dir); !made)
    return tu::Wrap("error creating directory", made.error());

  auto names = helpers::ListFiles(rules_dir);
  if (!names) return tu::Wrap("failed list suricata files", names.error());

  const fs::path tmp = output_dir / kTmpRulesName;
  // A leftover from an interrupted run is removed first; that there is none is the normal case and
  // no error.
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
    // Checked before the extension, so a file that a disable file names is logged as left out
    // whatever its extension.
    if (sr::FileNameMatches(name, patterns)) {
      helpers::Verbose("rule file matches disable.conf setting, not including {}", name);
      continue;
    }
    if (!name.ends_with(".rules")) continue;
    // Opened once and then reused for each later file; O_TRUNC applies only to this first open.
    if (!out.ok()) {
      out.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!out.ok()) return std::unexpected(SysError("open", tmp, errno));
    }
    auto st = AppendOne(rules_dir / name, out.get());
    // A failed file costs only its own rules, provided the merged file can be restored. Both the
    // size and the write position go back to `length`: ftruncate alone leaves the position where
    // it was, and the next write would then leave a gap of zero bytes.
    if (!st) {
      helpers::Error("failed to append file: {}\n Error:{}", name, st.error().What());
      // Leave nothing of a file that was read only in part.
      if (::ftruncate(out.get(), length) != 0 || ::lseek(out.get(), length, SEEK_SET) < 0)
        return std::unexpected(SysError("truncate", tmp, errno));
      continue;
    }
    // The position after the append includes any added line feed. A first file of 100 bytes
    // without a final line feed ends at 101, and a second of 50 bytes with one ends at 151.
    length = ::lseek(out.get(), 0, SEEK_CUR);
    if (parts != nullptr) parts->push_back({name, static_cast<uint64_t>(length)});
    appended = true;
    helpers::Verbose("appended file: {} to suricata.rules.tmp", name);
  }
  helpers::Verbose("finish append suricata-local files");

  if (out.ok()) {
    // A write error may be reported only at close, so the merged file counts as complete only once
    // this succeeds.
    if (int err = out.Close()) return std::unexpected(SysError("close", tmp, err));
  }
  // Also reached when every file failed to append: the file exists then but is empty, and is
  // removed. When it was never opened, the unlink finds nothing and its result is ignored.
  if (!appended) {
    ::unlink(tmp.c_str());
    return std::optional<fs::path>();
  }
  return std::optional<fs::path>(tmp);
}

tu::Status TestSuricataRuleset(const SuricataTestConfig& config, const fs::path& rules_file,
                               const fs::path& log_dir, const tu::ProcessRunner& runner,
                               std::string* output) {
  // Arguments common to both programs. -T checks the configuration and exits, and -S loads this
  // rules file alone, in place of the ones the yaml lists.
  const std::vector<std::string> base = {"--set", "logging.outputs.1.file.enabled=yes",
                                         "-v",    "-T",
                                         "-l",    log_dir.string(),
                                         "-S",    rules_file.string()};
  // A copy, because the release defaults may be filled in below and the caller passes the same
  // config again for each quarantine round.
  SuricataTestConfig files = config;
  std::vector<std::string> argv;
  bool found = false;
  if (helpers::IsCmdAvailable("suricata")) {
    helpers::Info("Suricata is installed");
    argv = {"suricata"};
    argv.insert(argv.end(), base.begin(), base.end());
    found = true;
  }
  // Checked even when a `suricata` was found above; assigning `argv` anew then replaces that
  // command completely.
  const fs::path release = ReleaseSuricataPath();
  if (helpers::IsCmdAvailable(release.string())) {
    helpers::Info("Suricata Tessarine RELEASE is installed");
    argv = {release.string(), "--set", "outputs.1.eve-log.enabled=false"};
    argv.insert(argv.end(), base.begin(), base.end());
    const fs::path defaults = ReleaseFile("var/tessarine/suricata");
    // Only paths the caller left empty get a default, so the policy's own files win one by one. A
    // policy with only a threshold.config uses that and the release copies of the other three.
    if (files.yaml.empty()) files.yaml = defaults / "suricata.yaml";
    if (files.classification.empty()) files.classification = defaults / "classification.config";
    if (files.reference.empty()) files.reference = defaults / "reference.config";
    if (files.threshold.empty()) files.threshold = defaults / "threshold.config";
    found = true;
  }
  // Succeeds without touching `output`, so a host without Suricata goes on to publish an untested
  // rule set.
  if (!found) {
    helpers::Warning("***Suricata is not installed, skipping tests***");
    return {};
  }

  helpers::Info("Suricata is testing ruleset: {}", rules_file.string());
  // Flag and value go in as two separate arguments, so a path containing blanks needs no quoting.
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
  // Filled before the exit status is looked at, since the text matters most after a failed test,
  // when the quarantine searches it for failing rules. It stays as it was if the program could not
  // be started.
  if (output != nullptr) *output = run->output + run->error_output;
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
  // The name becomes part of each policy path built below, so it is checked before any of them is
  // used.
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
  // Has to come first: `config_dir` is also the policy level's filter folder and the place the
  // test files are taken from, so a file fetched here takes effect in this same run.
  DownloadRemoteConfFiles(settings.RemoteConfFiles, config_dir, download_options);

  // The order is the order of application, so a later level works on what the earlier ones left
  // and the policy has the last word.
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
  std::vector<MergedPart> parts;
  auto merged = AppendSuricataLocal(rules_dir, output_dir, filter_files, &parts);
  if (!merged) return tu::Wrap("error appending files", merged.error());

  // 4.
  if (!merged->has_value()) {
    helpers::Info("No suricata rules to process for policy: {}", policy);
    // Nothing was merged, so nothing is published and an earlier rule set stays in place.
    return RulesetResult{};
  }
  const fs::path tmp = **merged;

  // 5. to 8. Read the merged file once, sort and de-duplicate; each rule
  // read goes through the filter and modify files (recommended, then
  // global, then policy) and the indicator extractions at once. The text
  // stays in the merged file: only an index, the changed rules and (for the
  // bits dependencies) the rules with bits entries stay in memory. Each
  // step's messages are held and written step by step afterwards, as if it
  // had been applied to the whole list in turn.
  helpers::LogError("removing working Suricata local directory", helpers::DeleteFile(rules_dir));
  // Not to be called while the index is still needed, because rules are read back from this file.
  // A failed removal is only logged.
  auto remove_tmp = [&tmp] {
    helpers::LogError("removing tmpRulesFile:", helpers::DeleteFile(tmp));
  };
  const fs::path fresh = output_dir / kRulesName;
  SourceCounts sources;
  {
    // The block ends before Suricata is tested, so the steps and the index no longer take up
    // memory while it runs.
    std::vector<RuleStep> steps;
    std::optional<sr::RuleIndex> index;
    {
      sr::HeldLog held;
      for (const auto& level : levels) {
        if (level.disable) {
          // The size before the push is the number of the step about to be added, so messages from
          // preparing its file are held under that step. With every switch on, the levels take
          // steps 0 to 2, 3 to 5 and 6 to 8, and the extractions 9 and 10.
          held.Before(steps.size());
          steps.push_back(
              {.filter = PrepareFilterFile(level.dir / "disable.conf", false,
                                           fmt::format("processing {} disable.conf", level.tag))});
        }
        if (level.enable) {
          held.Before(steps.size());
          steps.push_back(
              {.filter = PrepareFilterFile(level.dir / "enable.conf", true,
                                           fmt::format("processing {} enable.conf", level.tag))});
        }
        if (level.modify) {
          held.Before(steps.size());
          steps.push_back({.modify = PrepareModifyFile(level.dir / "modify.conf", level.tag)});
        }
      }
      // The extractions are added last, so they see each rule after all filters and modifications.
      if (settings.IPExtraction) {
        steps.push_back({.intel = sr::IntelExtraction(sr::kExtractIP, settings.IPdoNotice),
                         .intel_target = intel_dir / "suricata-ip.dat"});
      }
      if (settings.JA3Extraction) {
        steps.push_back({.intel = sr::IntelExtraction(sr::kExtractJA3, settings.JA3doNotice),
                         .intel_target = intel_dir / "suricata-ja3.dat"});
      }

      const bool keep_bits = settings.ResolveBitDependencies;
      auto visit = [&](sr::Rule& rule) {
        // Taken before any step runs, so messages and extracted rows refer to the rule as it was
        // read, even if a modify step rewrites it.
        const sr::RuleKey key = rule.Key();
        bool changed = false;
        for (size_t k = 0; k < steps.size(); ++k) {
          RuleStep& step = steps[k];
          held.ForRule(k, key);
          if (step.filter) step.filter->Apply(rule);
          // `|=` still calls Apply when an earlier step already changed the rule; a
          // short-circuiting `||` would skip later modify files.
          if (step.modify) changed |= step.modify->Apply(rule);
          if (step.intel) step.intel->Apply(rule, key);
        }
        // True asks the index to keep the rule in memory: its text no longer matches the merged
        // file, or ResolveBits will need it.
        return changed || (keep_bits && HasBits(rule));
      };
      auto read = sr::RuleIndex::Read(tmp, visit, nullptr, settings.WriteDisabledRules);
      if (!read) {
        remove_tmp();
        return tu::Wrap("parsing and deduping rules", read.error());
      }
      index.emplace(std::move(*read));

      // Every rule has been seen by now, so each step can report its totals. Finish runs between
      // After and WriteStep so that its messages come out with those of the same step.
      for (size_t k = 0; k < steps.size(); ++k) {
        RuleStep& step = steps[k];
        held.After(k);
        if (step.filter) step.filter->Finish();
        if (step.modify) step.modify->Finish();
        std::optional<zeek::InputData> rows;
        if (step.intel) rows = step.intel->Finish();
        held.WriteStep(k);
        // Written after the step's held messages, so an error about the Zeek file follows them in
        // the log. Such an error does not stop the rule set from being made.
        if (rows) {
          helpers::LogError(
              fmt::format("failed to write Zeek data to {}", step.intel_target.string()),
              zeek::InputWriter(rows->fields, rows->data, step.intel_target));
        }
      }
    }

    // 9. Bits dependencies.
    if (settings.ResolveBitDependencies) {
      helpers::Info("checking flowbits, xbits, & hostbits dependencies");
      // Runs after every filter has settled which rules are enabled, and before the counts below,
      // which therefore include the setters it enabled.
      if (auto resolved = ResolveBits(*index, settings.ModifyBitDependencies); !resolved) {
        remove_tmp();
        return tu::Wrap("error", resolved.error().Wrap("error reading back rule"));
      }
    }

    // 10.
    size_t enabled = 0;
    for (const auto& entry : index->Entries()) enabled += entry.enabled ? 1 : 0;
    helpers::Info("{} total rules", index->Entries().size());
    helpers::Info("{} enabled rules", enabled);
    helpers::Info("{} disabled rules", index->Entries().size() - enabled);
    // Must happen while the index exists, since it matches entry offsets against the ends recorded
    // in `parts`.
    sources = CountBySource(*index, parts, settings.WriteDisabledRules);

    // 11. Write the new rule set whole, reading the rules back from the
    // merged file; a failed write or read publishes nothing.
    auto written = sr::WriteRules(*index, fresh, settings.WriteDisabledRules);
    // The writer was the last reader of the merged file, so the index goes first and the file
    // after it. Doing this before looking at `written` cleans up on success and failure alike.
    index.reset();
    remove_tmp();
    if (!written) {
      ::unlink(fresh.c_str());
      return tu::Wrap("error", written.error());
    }
  }

  // 12. Test.
  std::vector<sr::QuarantinedRule> quarantined;
  if (settings.TestRuleset) {
    helpers::LogError("failed to create log directory:", helpers::MakeDirs(log_dir));
    SuricataTestConfig config;
    // Gives an empty path for a file the policy does not have, which TestSuricataRuleset leaves
    // out or replaces with the release default.
    auto take = [&config_dir](std::string_view name) {
      fs::path p = config_dir / name;
      return helpers::FileExists(p) ? p : fs::path();
    };
    config.yaml = take("suricata.yaml");
    config.classification = take("classification.config");
    config.reference = take("reference.config");
    config.threshold = take("threshold.config");
    std::string output;
    auto tested = TestSuricataRuleset(config, fresh, log_dir, ctx.Runner(), &output);
    helpers::LogError("suricata ruleset test:", tested);

    // Quarantine: take out the rules the test names and test again.
    if (!tested && settings.QuarantineFailingRules) {
      // The callback tests the same `fresh` path with the same configuration, so each round checks
      // the file as it stands at that moment and hands its output back for the next one.
      auto outcome = QuarantineFailingRules(fresh, output, [&](std::string& out) {
        return TestSuricataRuleset(config, fresh, log_dir, ctx.Runner(), &out);
      });
      helpers::LogError("suricata ruleset quarantine:", outcome);
      if (outcome && outcome->passed) {
        // Clearing the failure lets the reduced rule set pass the FailOnRulesetError check below.
        tested = {};
        quarantined = std::move(outcome->rules);
        helpers::Warning(
            "Suricata ruleset for policy {}: quarantined {} rules that failed the "
            "Suricata test, publishing the rest: {}",
            policy, quarantined.size(), QuarantineList(quarantined));
      }
    }

    // With FailOnRulesetError off, a rule set that failed its test has only been logged and still
    // goes on to be compared and published.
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
  auto same = helpers::CompareFiles(fresh, published);
  if (!same) return tu::Wrap("error reading previous ruleset", same.error());
  // An unchanged rule set ends here, without a new time-stamped copy or a reload. The quarantined
  // rules are still returned, since the caller may want to report them on each run.
  if (*same) {
    TU_TRY_WRAP("failed to remove working ruleset", helpers::DeleteFile(fresh));
    return RulesetResult{.quarantined = std::move(quarantined)};
  }

  // The change report (with the SIDs the test step quarantined), and the
  // shrink guard that may keep the published rule set.
  std::vector<uint64_t> quarantined_sids;
  for (const auto& q : quarantined) quarantined_sids.push_back(q.sid);
  // Has to run before publishing, while `published` still holds the previous rule set to compare
  // with.
  RulesCheck check = CheckRuleSet(policy, published, fresh, std::move(sources),
                                  std::move(quarantined_sids), ctx.settings.shrink_guard);
  if (check.hold) {
    helpers::LogError("removing held ruleset", helpers::DeleteFile(fresh));
    return RulesetResult{.quarantined = std::move(quarantined), .held = true};
  }

  // 14. Publish: the time-stamped copy, then suricata.rules, both from the
  // new file and each renamed into place whole.
  auto fresh_published =
      helpers::Publish({.fresh = fresh,
                        .published = published,
                        .compare = false,
                        .stamp_name = kRulesName,
                        .when = now},
                       {.stamp = "failed to make timestamp copy of the new Suricata ruleset",
                        .place = "failed to move new Suricata ruleset"});
  // Publish was told not to compare, because the files are already known to differ here. `now` is
  // shared, so the time-stamped copy and the report carry the same time.
  if (!fresh_published) return std::unexpected(fresh_published.error());
  WriteRulesReport(published, check, now);

  // 15. A Suricata on this host reloads its rules.
  if (helpers::IsCmdAvailable(ReleaseSuricataPath().string())) ReloadLocalSuricata(ctx.Runner());

  return RulesetResult{true, published, std::move(quarantined)};
}

}  // namespace app
