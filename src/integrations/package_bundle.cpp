/*
 * Turns a policy's settings and an integration row into one bundle request and passes it to the
 * package manager. ProcessPackageManagement is the dispatch entry and calls BuildPolicyBundle with
 * force off, while a direct caller of BuildPolicyBundle picks force itself. A builder error
 * becomes the run's error.
 */
#include "integrations/package_bundle.h"

#include <algorithm>
#include <chrono>

#include "helpers/files.h"
#include "helpers/paths.h"
#include "storage/config_records.h"

namespace integrations {

namespace tpm = tessarinePackageManager;

tu::Result<tpm::BundleResult> BuildPolicyBundle(const storage::PolicyCFG& policy,
                                                const storage::IntegrationDetails& details,
                                                const helpers::DownloadTimeouts& timeouts,
                                                bool debug, bool force) {
  const storage::Packages& settings = policy.PackageManagement;
  // Must come before the name is joined to the configuration folder, as a name with path parts
  // could point outside it.
  TU_TRY(helpers::CheckPathComponent(settings.ManifestFile, "manifest file name"));
  const tu::Paths& paths = tu::GetPaths();
  helpers::HttpClient client = helpers::GetClient(debug, timeouts);
  tpm::BundleRequest req;
  req.manifest = paths.PolicyConfigDir(policy.Name) / settings.ManifestFile;
  req.working_dir = details.Vars.Dir;
  req.output_dir = paths.PolicyFilesDir(policy.Name) / "package-bundle";
  req.bundle_name = details.Vars.FileName;
  req.offline = settings.OfflineMode;
  req.force = force;
  // The request only borrows this local client, so it must not be kept beyond this call.
  req.client = &client;
  // Each git call gets the whole-request download time-out (0: none).
  req.git.timeout = std::chrono::seconds(std::max<int64_t>(timeouts.http_seconds, 0));
  return tpm::PackageManagement(req);
}

VendorResult ProcessPackageManagement(const VendorCall& call) {
  auto built = BuildPolicyBundle(call.policy, call.details, call.settings.timeouts,
                                 call.settings.debug, false);
  if (!built) return {false, std::unexpected(built.error())};
  // Not reached after an error, so a failed build leaves the caller's bundle as it was.
  if (call.settings.bundle != nullptr) *call.settings.bundle = *built;
  return {true, {}};
}

}  // namespace integrations
