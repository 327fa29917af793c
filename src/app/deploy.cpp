#include "app/deploy.h"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/policy_pipeline.h"
#include "helpers/log.h"

namespace app {

namespace {

bool AnyPushEnabled(const storage::PushEnabled& p) {
  return p.Input || p.Intel || p.Suricata || p.SuricataConfigs || p.PackageBundle || p.YARASource;
}

void NotAvailable(std::string_view what, std::string_view path, std::string_view policy) {
  helpers::Info("Push of {} {} for policy {} is not available yet; nothing was pushed", what, path,
                policy);
}

}  // namespace

void DeployPolicy(const storage::PolicyCFG& policy, const storage::BuildResult& result) {
  const storage::PushEnabled& push = policy.PushContent;
  const std::string& name = policy.Name;
  if (!AnyPushEnabled(push)) {
    helpers::Info("Push content is not enabled for {}", name);
    return;
  }
  if (push.PackageBundle && result.NewPackage)
    NotAvailable("package bundle", result.PackagePath, name);
  if (push.Intel && result.NewIntel) NotAvailable("intel file", result.IntelPath, name);
  if (push.Suricata && result.NewSuricata)
    NotAvailable("Suricata rule set", result.SuricataPath, name);
  if (push.SuricataConfigs) {
    const std::pair<bool, const std::string*> configs[] = {
        {result.NewSuricataYaml, &result.SuricataYamlPath},
        {result.NewSuricataThreshold, &result.SuricataThresholdPath},
        {result.NewSuricataClassification, &result.SuricataClassificationPath},
        {result.NewSuricataReference, &result.SuricataReferencePath},
    };
    for (const auto& [is_new, path] : configs) {
      if (is_new) NotAvailable("Suricata configuration file", *path, name);
    }
  }
  if (push.Input) {
    for (const auto& path : result.InputList) NotAvailable("input file", path, name);
  }
  if (push.YARASource && result.NewYaraSource)
    NotAvailable("YARA file", result.YaraSourcePath, name);
  helpers::Info("  **** Finished Process and Deploy for policy: {} **", name);
}

tu::Status ProcessandDeployPolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names) {
  std::optional<std::vector<std::string>> wanted;
  if (!names.empty()) wanted = names;
  auto policies = db.Get(wanted);
  if (!policies) return tu::Wrap("failed to get Policies", policies.error());

  for (storage::PolicyCFG& policy : *policies) {
    helpers::Info("  **** Start Process and Deploy for policy: {} **", policy.Name);
    PolicyOutcome outcome = ProcessPolicy(policy);
    if (!outcome.status)
      helpers::LogError(fmt::format("failed to process policy: {}", policy.Name),
                        outcome.status.error());
    helpers::LogError(fmt::format("saving integration states for policy {}:", policy.Name),
                      db.SaveStates(policy));
    if (policy.AWSS3.EnabledPresignedURL)
      helpers::Info("Presigned links and Guru cards are not available yet; skipped for {}",
                    policy.Name);
    DeployPolicy(policy, outcome.result);
  }
  return {};
}

}  // namespace app
