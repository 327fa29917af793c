// The records of a fresh policy and of a fresh installation.
#include "helpers/paths.h"
#include "helpers/version.h"
#include "storage/builtin_values.h"
#include "storage/manage_policy.h"

namespace storage {

PolicyCFG NewPolicy(std::string_view name) {
  PolicyCFG p;
  p.ManageIntel.IntelFileCleanUP = true;
  p.ManageInput.DefaultInput = true;
  p.ManageYARA.YARAFileCleanUp = true;
  p.Axonius.RequestLimit = 1000;
  p.CrowdStrike.Cloud = "us-1";
  p.CrowdStrike.HostsFilename = "hosts_data.tsv";
  p.CrowdStrike.CVEFilename = "cve_data.tsv";
  p.CrowdStrikeIndicators.RequestLimit = 50000;
  p.CrowdStrikeSuricata.IntervalHours = 1;
  p.CrowdStrikeYara.IntervalHours = 1;
  p.ICANNTLD.IntervalHours = 24;
  p.Suricata.TessarineDisable = true;
  p.TenableSC.FileName = "cve_data.tsv";
  p.FireEye.DownloadHistory = 90;
  p.OTX.URL = std::string(kOTXURL);
  p.MandiantThreatIntel.URL = std::string(kMandiantURL);
  p.SentinelOne.HostsFilename = "hosts_data.tsv";
  p.SentinelOne.IntervalHours = 2;
  p.TenableIO.FileName = "cve_data.tsv";
  p.PackageManagement.ManifestFile = "bundle.manifest";
  p.MSDefender.HostsFilename = "hosts_data.tsv";
  p.MSDefender.CVEFilename = "cve_data.tsv";
  p.MSDefender.IntervalHours = 2;
  p.STIXTAXII.IntervalHours = 24;
  p.Analyst1Suricata.IntervalHours = 1;
  p.Analyst1Yara.IntervalHours = 1;
  p.Analyst1Indicator.IntervalHours = 1;

  p.Name = std::string(name);
  p.Version = std::string(helpers::kVersion);
  for (const IntegrationMapStruct& entry : PolicyIntegrationTable())
    p.Integrations.push_back(NewIntegrationDetails(entry, name));
  return p;
}

GlobalConfig NewGlobalConfig() {
  const tu::Paths& paths = tu::GetPaths();
  GlobalConfig g;
  g.Verbose = false;
  g.ExpFeatures = false;
  g.WebServer.Enable = true;
  g.WebServer.TLS = true;
  g.WebServer.TLSCert = (paths.GlobalDir() / "cert.crt").string();
  g.WebServer.TLSKey = (paths.GlobalDir() / "cert.key").string();
  g.WebServer.Port = 8443;
  g.ProcessFeeds = true;
  g.IntervalMinutes = 60;
  g.GeoIP.Enabled = false;
  g.GeoIP.IntervalHours = 0;
  g.GeoIP.AccountID = 0;
  g.GeoIP.DatabaseDirectory = (paths.FilesDir() / "all" / "geoip").string();
  g.ParallelPushLimit = 10;
  g.AutoUpdatePolicies.Enable = true;
  g.AutoUpdatePolicies.Filename = std::string(kDefaultDocumentFile);
  g.TimeoutSettings.TransportDialerSec = 5;
  g.TimeoutSettings.TLSHandshakeSec = 10;
  g.TimeoutSettings.IdleConnSec = 90;
  g.TimeoutSettings.ExpectContinueSec = 1;
  g.TimeoutSettings.HTTPSec = 60;
  g.TimeoutSettings.UploadWaitSec = 60;
  g.DownloadSettings.TransportDialerSec = 5;
  g.DownloadSettings.TLSHandshakeSec = 10;
  g.DownloadSettings.IdleConnSec = 90;
  g.DownloadSettings.ExpectContinueSec = 1;
  g.DownloadSettings.HTTPSec = 60;
  g.Logging.ColorTerminalEnable = true;
  g.Logging.ColorLogEnable = false;
  g.Logging.MaxSize = 7;
  g.Logging.MaxBackups = 5;
  g.Logging.MaxAge = 7;
  g.Logging.Compress = false;  // stored as true by the insertion rule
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
