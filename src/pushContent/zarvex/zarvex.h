// The client of the Zarvex management server: login, server version, the
// sensor, Suricata and intel policies, file stores, YARA and input-framework
// file sources. The server speaks REST under https://<ip>/zarvex/v1/ and
// GraphQL at https://<ip>/graph/query.
//
// Every request but the login carries the program's user agent and
// "Authorization: Bearer <token>" with the token the login returned. JSON
// requests are sent as application/json, uploads as multipart forms; the
// GraphQL uploads follow the multipart-request convention (parts
// `operations`, `map`, then the file part "1").
//
// Which server mechanisms are used is told by the five switches of
// `Switches`; deployment sets them from the server version
// (SwitchesForVersion) after Version().
//
// Neither the password nor the token is ever logged: the -d trace hides the
// Authorization header and the password and token fields of JSON bodies.
//
// Thread use: one object serves one deployment of one policy on one thread.
// A copy carries the same address, token, ids and switches and builds its own
// HTTP connection on first use, so copies may be used on other threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helpers/download.h"
#include "helpers/error.h"
#include "pushContent/sensor.h"
#include "storage/sensor_records.h"

namespace pushContent::zarvex {

// Which server mechanisms exist.
struct Switches {
  bool suricata_policy = false;         // Suricata files attached to a Suricata policy
  bool intel_policy = false;            // the intel file attached through an intel policy
  bool sensor_policy_intel = false;     // the intel file in the sensor policy's configuration
  bool sensor_policy_suricata = false;  // Suricata files in the sensor policy's configuration
  bool input_framework = false;         // input files as input-framework file sources
  bool operator==(const Switches&) const = default;
};

// The switches for server version major.minor; major 0 is a development
// server and enables everything:
//   suricata_policy        0, >= 28, or 27 with minor >= 8
//   intel_policy           0 or >= 28
//   sensor_policy_intel    27 with minor 9..13
//   sensor_policy_suricata 27 with minor < 8
//   input_framework        0, > 28, or 28 with minor >= 3
Switches SwitchesForVersion(int64_t major, int64_t minor);

// Major and minor of a version text "M.N[...]". Error: "error retrieving
// Zarvex Info, <cause>" when the text does not start with two decimal parts.
tu::Result<std::pair<int64_t, int64_t>> ParseServerVersion(const std::string& text);

// The base name of a Suricata file -> its key in policy updates
// ("suricata.rules" -> "suricata-file-id", ...); "" for any other name.
std::string SuricataFileKey(const std::string& base_name);
// The base name of a Suricata file -> its file store path; "" for any other.
std::string SuricataStore(const std::string& base_name);

inline constexpr char kIntelStore[] = "/zarvex/v1/filemgr/stores/intel";
// The name of this program's entries on the server (intel entry, Suricata
// source).
inline constexpr char kEntryName[] = "Tessarine-update";

// A source of a Suricata policy, kept whole so that an update sends back
// every source the server listed.
struct SuricataSource {
  int64_t id = 0;
  std::string name;
  std::string entityType;
  std::string notes;
  std::string url;
  bool enabled = false;
  std::map<std::string, std::vector<std::string>> headers;  // left out when empty
  int64_t fileId = 0;                                       // left out when 0
  std::string filename;                                     // left out when empty
};

// A stored file as the file stores answer.
struct StoredFile {
  int64_t id = 0;
  std::string name;
  std::string hash;
};

// A YARA source or input-framework file source: the fields the client reads.
struct GraphSource {
  int64_t id = 0;
  std::string name;
  std::string alias;  // file sources only
};

class Zarvex : public Sensor {
 public:
  // `cfg` is the policy's zarvex section with the policy names filled in.
  Zarvex(storage::ZarvexCFG cfg, const PushSettings& settings);
  Zarvex(const Zarvex& other);
  Zarvex& operator=(const Zarvex&) = delete;
  ~Zarvex() override;

  // POST /zarvex/v1/login with {"Username","Password"} (the password by the
  // shared password rule); keeps the token. Errors: "login failed: <cause>",
  // "login failed, Status code: <n>\n <body>", the password rule's.
  tu::Status Login();
  // GET /zarvex/v1/info: server_version -> ServerVersion, major, minor.
  // Error: "parsing version info: error retrieving Zarvex Info, ...".
  tu::Status Version();
  // The entry of /zarvex/v1/sensor/policy/list named CFG.SensorPolicyName.
  // Error: "sensor policy: <name> is not a policy in Zarvex".
  tu::Status GetSensorPolicyID();
  // /zarvex/v1/sensor/policy/<id>: description and enabled packages.
  tu::Status GetSensorPolicyDetails();
  // Only with switches.suricata_policy: the entry of
  // /zarvex/v1/suricata/policies named CFG.SuricataPolicyName (id, sources,
  // rulesAutomation). Error: "suricata policy: <name> is not a policy in
  // Zarvex".
  tu::Status GetSuricataPolicyID();
  // Only with switches.intel_policy: GraphQL intelPolicies; the id of the
  // policy named CFG.IntelPolicyName and of its "Tessarine-update" entry (0
  // when absent). Errors: "intel policy: <name> is not a policy in Zarvex",
  // "request failed, [<GraphQL errors>]".
  tu::Status GetIntelPolicyIDs();
  // GraphQL createIntel / updateIntel for this program's intel entry.
  tu::Status CreateIntelSource(int64_t file_id);
  tu::Status UpdateIntelFileID(int64_t intel_id, int64_t file_id);

  // POST of the file to a file store (multipart: `name`, file part
  // `content`); 200 or 201 give the stored file.
  tu::Result<StoredFile> UploadZarvexFile(const std::string& path, const std::string& store);
  // UploadZarvexFile into the store of the Suricata file's base name.
  // Error: "uploading file, <cause>".
  tu::Result<StoredFile> UploadSuricata(const std::string& path);
  // Points the Suricata or sensor policy at a new intel or Suricata file.
  tu::Status UpdatePolicyFileID(int64_t file_id, const std::string& name);
  // Points the server's policies at the uploaded Suricata files (base name ->
  // file id); nothing is sent when `uploaded` is empty.
  tu::Status UpdateSuricataPolicy(const std::map<std::string, int64_t>& uploaded);
  // PUT /zarvex/v1/sensor/bundle; the bundle's id.
  tu::Result<int64_t> UploadNewBundle(const std::string& path);
  // Points the sensor policy at the bundle.
  tu::Status UpdatePolicyBundle(int64_t bundle_id);
  tu::Result<std::vector<GraphSource>> GetYaraSources();
  tu::Status UploadOrUpdateYARASourceFile(const std::string& path, bool update, int64_t id,
                                          const std::string& name);
  tu::Result<std::vector<GraphSource>> GetInputFrameworkSources();
  tu::Status UploadOrUpdateInputFrameworkSourceFile(const std::string& path, bool update,
                                                    int64_t id);
  // Polls a status URL (bearer authentication), following Location headers
  // at most upload_wait_seconds times (at least once). A poll answered 400 or
  // above fails: "status poll failed, Status code: <n>\n <body>"; running out
  // of polls is logged as a warning and succeeds.
  tu::Status Wait(std::string url);

  // Sends a request with the user agent and the bearer token; `req.url` is a
  // path on the server. Error: "Error getting client: ..." when no client
  // can be built.
  tu::Result<helpers::HttpResponse> Send(helpers::HttpRequest req);
  // "https://" + CFG.IP + path.
  std::string URL(const std::string& path) const;

  // The flows of deployment. PushContent and PushSuricata do nothing (the
  // Suricata files go through UploadSuricata and UpdateSuricataPolicy).
  tu::Status PushContent(const std::string& local_path, const std::string& destination) override;
  tu::Status PushSuricata(const std::string& local_path) override;
  // The intel file to the intel store, then the intel entry and the policies
  // pointed at it (as the switches say).
  tu::Status PushIntel(const std::string& local_path) override;
  // A new bundle, then the sensor policy pointed at it.
  tu::Status PushPackage(const std::string& local_path) override;
  // Creates or updates the YARA source named CFG.YaraSourceName.
  tu::Status PushYARA(const std::string& local_path) override;
  // Creates or updates the input file source whose alias is
  // CFG.InputFrameworkAlias.
  tu::Status PushInput(const std::string& local_path) override;

  storage::ZarvexCFG CFG;
  PushSettings settings;
  Switches switches;
  std::string Token;
  std::string ServerVersion;
  int64_t MajorVersion = 0;
  int64_t MinorVersion = 0;
  struct {
    int64_t ID = 0;
    std::string Name;
    std::string Description;
    std::map<std::string, bool> EnabledPackages;
  } SensorPolicy;
  struct {
    int64_t ID = 0;
    std::string Name;
    bool RulesAutomation = false;
    std::vector<SuricataSource> Sources;
  } SuricataPolicy;
  struct {
    int64_t ID = 0;
    int64_t IntelID = 0;
  } IntelPolicy;

 private:
  tu::Result<helpers::HttpResponse> SendJSON(const std::string& method, const std::string& path,
                                             const std::string& body);
  tu::Result<std::string> GraphQL(const std::string& document, const std::string& variables);
  tu::Status GraphUpload(const std::string& path, const std::string& operations);
  tu::Status Put(const std::string& path, const std::string& body);

  std::unique_ptr<helpers::HttpClient> client_;
};

}  // namespace pushContent::zarvex
