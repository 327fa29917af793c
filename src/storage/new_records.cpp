// The records of a fresh policy and of a fresh installation: every value
// comes from the descriptors (new-record value, else declared default); only
// the names, the program version, the paths under the installation root and
// the integration rows are filled in here.
#include "helpers/paths.h"
#include "helpers/version.h"
#include "storage/manage_policy.h"

namespace storage {

namespace {
// The one-to-one sections a new record starts with: those of its document.
// Sections without a document key (kept for upgrades) stay empty, and so
// are not stored.
void ApplyNewSections(const RecordDesc& d, void* record) {
  for (const FieldDesc& f : d.fields)
    if (f.kind == FieldKind::HasOne && !f.key.empty()) ApplyNewValues(f.sub(), f.member(record));
}
}  // namespace

PolicyCFG NewPolicy(std::string_view name) {
  PolicyCFG p;
  ApplyNewSections(PolicyCFG::Desc(), &p);
  p.Name = std::string(name);
  p.Version = std::string(helpers::kVersion);
  for (const IntegrationMapStruct& entry : PolicyIntegrationTable())
    p.Integrations.push_back(NewIntegrationDetails(entry, name));
  return p;
}

GlobalConfig NewGlobalConfig() {
  const tu::Paths& paths = tu::GetPaths();
  GlobalConfig g;
  ApplyNewValues(g);
  ApplyNewSections(GlobalConfig::Desc(), &g);
  g.WebServer.TLSCert = (paths.GlobalDir() / "cert.crt").string();
  g.WebServer.TLSKey = (paths.GlobalDir() / "cert.key").string();
  g.GeoIP.DatabaseDirectory = (paths.FilesDir() / "all" / "geoip").string();
  for (const IntegrationMapStruct& entry : GlobalIntegrationTable()) {
    GlobalIntegration gi;
    gi.Name = entry.Name;
    gi.Enabled = entry.Enabled;
    gi.IntervalHours = entry.Interval;
    gi.Vars.Type = entry.Type;
    g.Integrations.push_back(std::move(gi));
  }
  return g;
}

}  // namespace storage
