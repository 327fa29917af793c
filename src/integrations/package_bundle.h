// The PackageManagement integration: a policy's Zeek package bundle built by
// tessarinePackageManager from the manifest in the policy's configuration
// folder (package_management.manifest_file), working in the row's Vars.Dir
// (cached manifest, cached index, clone area) and published as
// files/P/package-bundle/<row's file name>. The index is fetched with the
// run's download time-outs, and each git call is limited to the
// whole-request time-out (http_seconds).
#pragma once

#include "helpers/download.h"
#include "helpers/error.h"
#include "integrations/dispatch.h"
#include "tessarinePackageManager/bundle.h"

namespace storage {
struct PolicyCFG;
}  // namespace storage

namespace integrations {

// Builds the policy's bundle (see tessarinePackageManager::PackageManagement;
// `force` builds also when the manifest is unchanged). Errors: the builder's,
// and "invalid manifest file name ..." for a manifest_file that is not one
// safe file name.
tu::Result<tessarinePackageManager::BundleResult> BuildPolicyBundle(
    const storage::PolicyCFG& policy, const storage::IntegrationDetails& details,
    const helpers::DownloadTimeouts& timeouts, bool debug, bool force);

// The dispatch table's run for PackageManagement (force off): success when
// the build went through or nothing needed building; the outcome goes to
// call.settings.bundle when the caller gave one.
VendorResult ProcessPackageManagement(const VendorCall& call);

}  // namespace integrations
