// Deployment of a run's results: every policy is processed in turn, its
// integration states are stored, and each new output whose push switch is on
// is handed over for pushing.
//
// Delivery to sensors and to the Zarvex management server is not part of this
// build: for each output that would be pushed an INFO line says that the push
// is not available yet, and nothing claims it was delivered. Presigned links
// and knowledge-base cards likewise are only reported as not available.
//
// Thread use: on the run cycle's thread; policies are handled one after
// another.
#pragma once

#include <string>
#include <vector>

#include "helpers/error.h"
#include "storage/config_records.h"
#include "storage/manage_policy.h"

namespace app {

// Processes and deploys the named policies (all when `names` is empty), in
// order. A failing policy pipeline is logged ("failed to process policy:
// <name> <cause>") and the outputs it published before failing are still
// handed over; a failure to store the integration states is logged and
// deployment goes on. Error: "failed to get Policies: <cause>" when the
// policies cannot be read.
tu::Status ProcessandDeployPolicies(storage::ManagePolicy& db,
                                    const std::vector<std::string>& names);

// Logs, for each new output of `result` whose push switch is on, that its
// push is not available yet; or "Push content is not enabled for <name>" when
// every switch is off.
void DeployPolicy(const storage::PolicyCFG& policy, const storage::BuildResult& result);

}  // namespace app
