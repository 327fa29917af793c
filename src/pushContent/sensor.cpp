#include "pushContent/sensor.h"

#include <span>
#include <utility>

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

const SensorKind* FindKind(std::string_view type) {
  for (const SensorKind& kind : Kinds()) {
    if (kind.type == type) return &kind;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Sensor> NewSensor(const storage::SensorCFG& cfg, const PushSettings& settings) {
  if (const SensorKind* kind = FindKind(cfg.Type)) return kind->make(cfg, settings);
  return NewNoopSensor(cfg, settings);
}

bool IsKnownSensorType(std::string_view type) {
  return FindKind(type) != nullptr;
}

}  // namespace pushContent
