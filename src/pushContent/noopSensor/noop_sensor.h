// The sensor of an unknown or empty `type`: every operation logs the warning
// "NoopSensor: <sensor name>" and succeeds without delivering anything.
#pragma once

#include <memory>

#include "pushContent/sensor.h"

namespace pushContent {

std::unique_ptr<Sensor> NewNoopSensor(storage::SensorCFG cfg, const PushSettings& settings);

}  // namespace pushContent
