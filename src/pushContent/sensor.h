// The delivery interface that every kind of sensor implements, and the
// registry that picks the implementation for a sensor by its `type`.
//
// A sensor object is built from a copy of its storage::SensorCFG for one
// group of pushes; it may keep a connection or client for the pushes of that
// object. Each operation takes the local path of a published file and either
// delivers it whole or fails with an error naming what went wrong; the
// destination keeps its previous content when a push fails.
//
// After a file is in place, the kinds that can read the sensor's copy back
// check it against what was sent (the delivery check): a copy that differs
// fails the push ("delivery check failed: ..."). LastDelivery() tells what
// the last successful push delivered and whether the sensor's copy was read
// back; kinds whose sensors offer no way to read a file back say so there
// instead of claiming a check.
//
// Thread use: one object per push task; objects share nothing mutable, so
// several tasks may push to different sensors at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/download.h"
#include "helpers/error.h"
#include "helpers/process.h"
#include "storage/sensor_records.h"

namespace pushContent {

// What a push needs from the run besides the sensor record: read once at the
// start of a run and passed down, never changed process-wide.
struct PushSettings {
  bool debug = false;    // -d: trace HTTP requests (credentials redacted)
  bool verbose = false;  // -v: verbose lines
  // Status polls after an upload answered 202 (sensor_timeout_settings
  // upload_wait_seconds); 0 or negative polls once.
  int64_t upload_wait_seconds = 60;
  // Pause between two status polls.
  std::chrono::milliseconds poll_interval{1000};
  // Retries of the HTTP client of API sensors: a request that got no answer,
  // or an answer of 400 or above other than 401, is sent again up to
  // `http_retries` times, waiting retry_wait_min doubled per attempt, at most
  // retry_wait_max.
  int http_retries = 3;
  std::chrono::milliseconds retry_wait_min{5000};
  std::chrono::milliseconds retry_wait_max{20000};
  // Time-outs of the HTTP client of API sensors (download_timeout_settings).
  helpers::DownloadTimeouts http_timeouts;
  // Starts local programs (zkg, sudo); the system's when null.
  const tu::ProcessRunner* runner = nullptr;
  const tu::ProcessRunner& Runner() const {
    return runner != nullptr ? *runner : tu::SystemProcessRunner();
  }
};

// What the last successful push of a sensor object delivered.
struct Delivery {
  std::string sha256;  // of the file sent (lower-case hex); empty when unknown
  // True: the sensor's copy was read back and its SHA-256 equals `sha256`.
  bool verified = false;
  // How it was checked ("sha256 read back from <destination>"), or why it
  // could not be ("not verifiable: ...").
  std::string check;
};

class Sensor {
 public:
  virtual ~Sensor() = default;

  // The delivery of the last push that succeeded (see above); before any,
  // an empty record that is not verified.
  const Delivery& LastDelivery() const { return last_delivery_; }

  // The common transfer of this kind; the destination is an API path, a
  // remote path or a local path, as the kind defines it.
  virtual tu::Status PushContent(const std::string& local_path, const std::string& destination) = 0;
  // One Zeek input file.
  virtual tu::Status PushInput(const std::string& local_path) = 0;
  // The Zeek intel file.
  virtual tu::Status PushIntel(const std::string& local_path) = 0;
  // Deliver and install the package bundle.
  virtual tu::Status PushPackage(const std::string& local_path) = 0;
  // One Suricata file; the destination follows from the base name:
  // suricata.rules, suricata.yaml, reference.config, threshold.config or
  // classification.config.
  virtual tu::Status PushSuricata(const std::string& local_path) = 0;
  // The merged YARA file.
  virtual tu::Status PushYARA(const std::string& local_path) = 0;

 protected:
  // Set by each kind when a push succeeds.
  Delivery last_delivery_;
};

// Whether the file at `local_path` opens for reading. Uploads stream the
// file, so a missing or unreadable one is caught before anything is sent.
// Error: "opening <local_path>: <reason>".
tu::Status CheckReadable(const std::string& local_path);

// The SHA-256 of the file at `local_path` as sent, with `check` saying why
// the sensor's copy is not read back; a file that cannot be hashed leaves
// the digest empty (the push itself reports unreadable files).
Delivery UnverifiedDelivery(const std::string& local_path, std::string check);

// The delivery check: the digest `held` that the sensor reports for
// `destination` against `sent`. Equal: a verified Delivery; different: the
// error "delivery check failed: <destination> holds sha256 <held>, sent
// <sent>".
tu::Result<Delivery> CheckDelivery(const std::string& destination, const std::string& sent,
                                   const std::string& held);

using SensorFactory =
    std::function<std::unique_ptr<Sensor>(storage::SensorCFG cfg, const PushSettings& settings)>;

// One sensor kind: the `type` values that select it (compared
// case-sensitively) and how to build it.
struct SensorKind {
  std::string_view type;
  SensorFactory make;
};

// Builds the implementation for the sensor's `type` from a copy of the
// record; an unknown or empty type gets the no-op sensor, which logs a
// warning naming the sensor for every operation and succeeds.
std::unique_ptr<Sensor> NewSensor(const storage::SensorCFG& cfg, const PushSettings& settings);

// Whether a kind is registered for `type` (otherwise NewSensor gives the
// no-op sensor).
bool IsKnownSensorType(std::string_view type);

}  // namespace pushContent
