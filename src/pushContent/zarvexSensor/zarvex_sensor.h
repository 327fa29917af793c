// Delivery to one sensor managed by the Zarvex server, through the server:
// the server forwards a request under
// https://<ip>/zarvex/v1/sensor/instance/<uid>/<API path> to that sensor's own
// API. Used where the server cannot take a file policy-wide (the intel file
// on servers without intel policies, input files, signed package bundles).
//
// Each push uploads the whole file as a multipart form with PUT, the
// program's user agent and the client's bearer token:
//
//   PushIntel     /api/bro/intel                 field "file"
//   PushInput     /api/bro/input/<base name>     field "file"
//   PushPackage   /api/bro/packages/bundle?signed=true   field "bundle"
//   PushSuricata, PushYARA, PushContent: nothing (succeed)
//
// 200 succeeds; 202 is followed by the client's status polls of the
// `Location` it names (a poll answered 400 or above fails the push); any
// other answer fails with "upload failed, Status code: <n>\n <body>". The
// server offers no way to read a file back: LastDelivery() holds the SHA-256
// sent, marked "not verifiable".
//
// Thread use: each object owns its copy of the logged-in client, so objects
// push to different sensors from different threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pushContent/sensor.h"
#include "pushContent/zarvex/zarvex.h"

namespace pushContent::zarvexSensor {

class ZarvexSensor final : public Sensor {
 public:
  ZarvexSensor(std::string policy_name, std::string name, std::string uid,
               const zarvex::Zarvex& client);

  tu::Status PushContent(const std::string& local_path, const std::string& api_path) override;
  tu::Status PushIntel(const std::string& local_path) override;
  tu::Status PushInput(const std::string& local_path) override;
  tu::Status PushPackage(const std::string& local_path) override;
  tu::Status PushSuricata(const std::string&) override { return {}; }
  tu::Status PushYARA(const std::string&) override { return {}; }

  const std::string& Name() const { return name_; }
  const std::string& UID() const { return uid_; }

 private:
  tu::Status Upload(const std::string& local_path, const std::string& api_path,
                    const std::string& field, bool bundle);

  std::string policy_name_;
  std::string name_;
  std::string uid_;
  zarvex::Zarvex client_;
};

// The sensor of the client's sensor policy that the server reports connected,
// in the order of the policy's groups and sensors (a sensor listed but not
// connected, or connected but not in the policy, is left out). Errors:
// "request failed: ...", "upload failed, Status code: <n>\n <body>", and
// "getting Zarvex connected sensors: ..." for the status list.
struct ManagedSensor {
  std::string name;
  std::string uid;
};
tu::Result<std::vector<ManagedSensor>> GetPolicySensors(zarvex::Zarvex& client);

}  // namespace pushContent::zarvexSensor
