#include "app/policy_pipeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/change_reports.h"
#include "app/outputs.h"
#include "app/rollback.h"
#include "app/ruleset_pipeline.h"
#include "content/source_cache.h"
#include "content/working_files.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "helpers/publish.h"
#include "integrations/dispatch.h"
#include "yara/yara_merge.h"
#include "zeek/input_files.h"
#include "zeek/intel.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// "[{Filename:a SHA1hash:0a1b} {Filename:b SHA1hash:2c3d}]" for debug lines.
std::string DescribeState(const std::vector<InputFileState>& state) {
  std::string out = "[";
  for (size_t i = 0; i < state.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{{Filename:{} SHA1hash:{}}}", state[i].Filename, state[i].SHA1hash);
  }
  return out + "]";
}

// Marks each operator configuration file (the kinds of that origin) that
// differs from the copy last taken for pushing, and takes it (copies it over
// that copy). Only a file whose push switch is on is taken.
void NoteConfigFiles(std::string_view policy, const storage::PushEnabled& push,
                     storage::BuildResult& result) {
  const fs::path operator_dir = tu::GetPaths().PolicyConfigDir(policy);
  const fs::path taken_dir = tu::GetPaths().PolicyWorkingDir(policy) / "suricata-configs";
  for (const OutputKindInfo& file : OutputKinds()) {
    if (file.origin != OutputOrigin::OperatorConfig) continue;
    const bool push_configs = push.*file.push_switch;
    const fs::path o = operator_dir / file.published;
    const fs::path c = taken_dir / file.published;
    const bool have_o = helpers::FileExists(o);
    const bool have_c = helpers::FileExists(c);
    if (!have_o && have_c) helpers::LogError("removing unused cache file,", helpers::DeleteFile(c));
    helpers::Verbose("*** Comparing files {} and {}", o.string(), c.string());
    bool changed = false;
    if (have_o && push_configs) {
      bool same = false;
      if (have_c) {
        auto compared = helpers::CompareFiles(o, c);
        if (!compared) {
          helpers::LogError("comparing files:", compared.error());
        } else {
          same = *compared;
        }
        helpers::Verbose("*** File {} has not changed: {}", o.string(), same);
      }
      if (!same) {
        helpers::LogError("coping new file", helpers::CopyFile(o, c));
        changed = true;
      }
    }
    result.Set(file.kind, o.string(), changed);
  }
}

// Prunes a published folder by age; a folder that does not exist holds
// nothing to prune.
tu::Status CleanupByAge(const fs::path& dir, int64_t hours) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  return helpers::FileCleanUP(dir, std::chrono::hours(hours));
}

}  // namespace

tu::Result<PublishedInputs> PublishWorkingInputFiles(std::string_view policy) {
  TU_TRY(helpers::CheckPolicyName(policy));
  PublishedInputs out;
  out.published_dir = tu::GetPaths().PolicyFilesDir(policy) / "input-files";
  const fs::path working_dir = tu::GetPaths().PolicyWorkingDir(policy) / "input";
  TU_TRY_WRAP("error creating directory", helpers::MakeDirs(out.published_dir));

  std::vector<InputFileState> old;
  const fs::path state_path = out.published_dir / kInputStateFile;
  if (helpers::FileExists(state_path)) {
    auto read = ReadInputFileState(state_path);
    if (!read) {
      helpers::LogError("reading state file", read.error());
    } else {
      old = std::move(*read);
    }
    helpers::Debug("Old Input File State File: \n{}", DescribeState(old));
  }

  auto names = helpers::ListFiles(working_dir);
  if (!names) return tu::Wrap("failed listing Local Input files", names.error());

  // The previous entries of a name, kept when its new content cannot be
  // published.
  auto keep_old = [&](const std::string& name) {
    for (const auto& entry : old) {
      if (entry.Filename == name) out.state.push_back(entry);
    }
  };

  for (const auto& name : *names) {
    const fs::path source = working_dir / name;
    const fs::path target = out.published_dir / name;
    out.present.insert(name);
    auto digest = helpers::Sha1Hash(source);
    if (!digest) {
      helpers::LogError(fmt::format(" getting hash of {}:", name), digest.error());
      keep_old(name);
      continue;
    }
    const std::string hash = helpers::HexDigest(*digest);
    helpers::Verbose("Checking Working Input File: {}", name);
    bool unchanged = false;
    for (const auto& entry : old) {
      if (entry.Filename != name) continue;
      helpers::Verbose("Previous SHA1: {}", entry.SHA1hash);
      helpers::Verbose("Current  SHA1: {}", hash);
      if (entry.SHA1hash == hash) {
        helpers::Verbose("Skipping file: {}", name);
        unchanged = true;
      }
    }
    if (!unchanged) {
      helpers::Verbose("Adding file to push list: {}", name);
      if (auto published =
              helpers::Publish({.fresh = source, .published = target, .compare = false});
          !published) {
        helpers::LogError(fmt::format("publishing input file {}:", name), published.error());
        keep_old(name);
        continue;
      }
      out.push_list.push_back(target.string());
    }
    out.state.push_back({name, hash});
  }
  helpers::Debug("New Input File State File: \n{}", DescribeState(out.state));
  return out;
}

PolicyOutcome ProcessPolicy(storage::PolicyCFG& policy, const RunContext& ctx) {
  PolicyOutcome out;
  storage::BuildResult& r = out.result;
  const std::string& name = policy.Name;
  r.PolicyName = name;
  helpers::Info("  **** Start processing policy: {} **", name);
  if (auto safe = helpers::CheckPolicyName(name); !safe) {
    out.status = std::unexpected(safe.error());
    return out;
  }

  // Ends the pipeline: the working folders of this run go, the error stays.
  auto fail = [&](std::string_view context, const tu::Error& err) {
    helpers::LogError("cleaning up working files:", content::CleanupWorkingFiles(name));
    out.status = tu::Wrap(context, err);
    return out;
  };

  // 2. Source cache and working folders.
  content::SourceCacheOptions cache_options;
  cache_options.debug = ctx.debug;
  cache_options.timeouts = ctx.DownloadTimeouts();
  const content::SourceCacheReport cache =
      content::ProcessPolicyCache(name, policy.Sources, cache_options);
  // An output whose working input lost a source is not built this run: the
  // published copy stays rather than one that silently lacks that content.
  auto held_back = [&](std::string_view kind, std::string_view output) {
    auto it = cache.incomplete.find(kind);
    if (it == cache.incomplete.end()) return false;
    helpers::Error(
        "not publishing {} for policy {} this run, the published copy stays: its working {} "
        "files are incomplete ({})",
        output, name, kind, it->second);
    return true;
  };

  // 3.
  helpers::LogError("copying default input files",
                    zeek::CopyDefaultInput(name, policy.ManageInput.DefaultInput));

  // 4.
  if (auto made = content::CreateWorkingFiles(name); !made)
    return fail("creating working files", made.error());

  // 5. Integrations: each due one runs, the others reuse their cached output.
  // Their states change in memory; the caller stores them.
  integrations::RunSettings integration_settings;
  integration_settings.now = ctx.Now();
  integration_settings.timeouts = ctx.DownloadTimeouts();
  integration_settings.debug = ctx.debug;
  tessarinePackageManager::BundleResult bundle;
  integration_settings.bundle = &bundle;
  if (auto ran = integrations::RunPolicyIntegrations(policy, integration_settings); !ran) {
    helpers::LogError("cleaning up working files:", content::CleanupWorkingFiles(name));
    out.status = std::unexpected(ran.error());
    return out;
  }
  // A bundle built now is new; a failed or skipped build leaves none to push.
  if (bundle.built) r.Set(storage::OutputKind::PackageBundle, bundle.path.string(), true);

  // 6. to 8. Input files.
  if (!held_back("input", "the input files")) {
    auto inputs = PublishWorkingInputFiles(name);
    if (!inputs) return fail("process Input Files", inputs.error());
    for (const std::string& path : inputs->push_list)
      r.Add(storage::OutputKind::InputFile, path, true);
    auto published = helpers::ListFiles(inputs->published_dir);
    if (!published) return fail("failed listing Published Input files", published.error());
    for (const auto& entry : *published) {
      // The state file is rewritten below (only when it changed).
      if (entry == kInputStateFile) continue;
      if (!inputs->present.contains(entry))
        (void)helpers::DeleteFile(inputs->published_dir / entry);
    }
    helpers::LogError("error writing state file:",
                      WriteInputFileState(inputs->published_dir / kInputStateFile, inputs->state));
  }

  // 9. to 11. Suricata.
  helpers::Info("  **** Start Processing Suricata Rules for {} **", name);
  bool rules_held = held_back("suricata", "suricata.rules");
  if (!rules_held) {
    auto rules = ProcessSuricataRules(policy.Suricata, name, ctx);
    if (!rules) return fail("failed to process Suricata rules", rules.error());
    // A rule set the shrink guard kept back is held like one of an
    // incomplete source: no output, the published copy stays.
    rules_held = rules->held;
    if (!rules_held)
      r.Set(storage::OutputKind::SuricataRules, rules->path.string(), rules->changed);
  }
  NoteConfigFiles(name, policy.PushContent, r);
  helpers::Info("  **** Finished Processing Suricata Rules for {} **", name);

  // 12. Intel.
  helpers::Info("  **** Start processing Intel files **");
  const std::string disable_name = policy.ManageIntel.DisableFilename.empty()
                                       ? "disable.intel"
                                       : policy.ManageIntel.DisableFilename;
  // The rule set also feeds intel.dat with the indicators it extracts.
  const bool intel_from_rules = policy.Suricata.IPExtraction || policy.Suricata.JA3Extraction;
  if (rules_held && intel_from_rules) {
    helpers::Error(
        "not publishing intel.dat for policy {} this run, the published copy stays: the "
        "indicators extracted from its rules are missing",
        name);
  } else if (!held_back("intel", "intel.dat")) {
    // The change report and the shrink guard see the merge before it is
    // published; the report is written once it is.
    IntelCheck intel_check;
    auto approve = [&](const zeek::IntelCandidate& candidate) {
      SourceCounts sources(candidate.counts.per_file.begin(), candidate.counts.per_file.end());
      intel_check = CheckIntel(name, candidate.published, candidate.fresh, std::move(sources),
                               ctx.settings.shrink_guard);
      return !intel_check.hold;
    };
    auto intel = zeek::IntelMerger(name, disable_name, approve);
    if (!intel) return fail("merging Intel", intel.error());
    if (intel->changed) WriteIntelReport(intel->path, intel_check, intel->when);
    if (!intel->held) r.Set(storage::OutputKind::Intel, intel->path.string(), intel->changed);
  }
  helpers::Info("  **** Finished processing Intel files **");

  // 13. YARA.
  helpers::Info("  **** Start processing YARA files **");
  if (!held_back("yara", "yara_rules.yar")) {
    auto yara = yara::YARAMerger(name, ctx.Runner());
    if (!yara) return fail("merging YARA", yara.error());
    r.Set(storage::OutputKind::YaraSource, yara->path.string(), yara->changed);
  }
  helpers::Info("  **** Finished processing YARA files **");

  // Outputs rolled back since the last run are pushed by this one.
  TakePendingPushes(name, r);

  // 14. Working folders, then the age clean-ups.
  helpers::LogError("cleaning up working files:", content::CleanupWorkingFiles(name));
  const fs::path files = tu::GetPaths().PolicyFilesDir(name);
  if (policy.Suricata.SuricataFileCleanUP) {
    helpers::Info("Cleaning up Suricata files for policy: {}", name);
    if (auto st = CleanupByAge(files / "suricata-rulesets", policy.Suricata.SuricataFileAge); !st) {
      out.status = tu::Wrap("failed to cleanup old Suricata rulesets", st.error());
      return out;
    }
  }
  if (policy.ManageIntel.IntelFileCleanUP) {
    helpers::Info("Cleaning up Intel files for policy: {}", name);
    if (auto st = CleanupByAge(files / "intel-files", policy.ManageIntel.IntelFileAge); !st) {
      out.status = tu::Wrap("failed to cleanup old Intel files", st.error());
      return out;
    }
  }
  if (policy.ManageYARA.YARAFileCleanUp) {
    helpers::Info("Cleaning up YARA files for policy: {}", name);
    if (auto st = CleanupByAge(files / "yara-rules", policy.ManageYARA.YARAFileAge); !st) {
      out.status = tu::Wrap("failed to cleanup old YARA files", st.error());
      return out;
    }
  }

  helpers::Info("  **** Finished processing policy: {} **", name);
  return out;
}

}  // namespace app
