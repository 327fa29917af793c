/*
 * Picks and builds the delivery implementation for a sensor record, and holds helpers for the
 * steps around a push. NewSensor and IsKnownSensorType go through the same table lookup, so a type
 * counts as known exactly when it does not fall to the no-op sensor. The other functions do not
 * use the table: one tests a local file before sending, two build the Delivery record, without or
 * with a digest read back.
 */
#include "pushContent/sensor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "helpers/files.h"
#include "pushContent/applianceSensor/appliance_sensor.h"
#include "pushContent/localhostSensor/localhost_sensor.h"
#include "pushContent/microSensor/micro_sensor.h"
#include "pushContent/noopSensor/noop_sensor.h"

namespace pushContent {

namespace {

// The sensor kinds by `type`. Adding a kind is one row here.
std::span<const SensorKind> Kinds() {
  static const SensorKind kinds[] = {
      {"physical", NewApplianceSensor},
      {"virtual", NewApplianceSensor},
      {"software", NewMicroSensor},
      {"micro", NewMicroSensor},
      {"localhost",
       [](storage::SensorCFG cfg, const PushSettings& settings) -> std::unique_ptr<Sensor> {
         return NewLocalhostSensor(std::move(cfg), settings);
       }},
  };
  return kinds;
}

// The comparison is exact and the first match wins; the pointer stays valid because the table is
// static.
const SensorKind* FindKind(std::string_view type) {
  for (const SensorKind& kind : Kinds()) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

}  // namespace

tu::Status CheckReadable(const std::string& local_path) {
  if (std::FILE* f = std::fopen(local_path.c_str(), "rb")) {
    std::fclose(f);
    return {};
  }
  return tu::Failf(tu::ErrorKind::Io, "opening {}: {}", local_path, std::strerror(errno));
}

std::unique_ptr<Sensor> NewSensor(const storage::SensorCFG& cfg, const PushSettings& settings) {
  if (const SensorKind* kind = FindKind(cfg.Type)) return kind->make(cfg, settings);
  return NewNoopSensor(cfg, settings);
}

bool IsKnownSensorType(std::string_view type) {
  return FindKind(type) != nullptr;
}

Delivery UnverifiedDelivery(const std::string& local_path, std::string check) {
  Delivery d;
  if (auto sum = helpers::Sha256Hex(local_path)) d.sha256 = std::move(*sum);
  d.check = std::move(check);
  return d;
}

tu::Result<Delivery> CheckDelivery(const std::string& destination, const std::string& sent,
                                   const std::string& held) {
  // This is a plain text comparison, so both digests must use the same letter case. An empty held
  // differs from any real digest and shows as "(none)" in the error.
  if (held != sent)
    return tu::Failf(tu::ErrorKind::Io, "delivery check failed: {} holds sha256 {}, sent {}",
                     destination, held.empty() ? "(none)" : held, sent);
  return Delivery{sent, true, fmt::format("sha256 read back from {}", destination)};
}

}  // namespace pushContent
