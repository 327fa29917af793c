/*
 * Stands in where no real delivery is possible: the six push overrides ignore their arguments and
 * end in one shared helper, which needs the sensor record only for the name in its warning.
 */
#include "pushContent/noopSensor/noop_sensor.h"

#include <string>
#include <utility>

#include "helpers/log.h"

namespace pushContent {

namespace {

class NoopSensor final : public Sensor {
 public:
  explicit NoopSensor(storage::SensorCFG cfg) : cfg_(std::move(cfg)) {}

  tu::Status PushContent(const std::string&, const std::string&) override { return Nothing(); }
  tu::Status PushInput(const std::string&) override { return Nothing(); }
  tu::Status PushIntel(const std::string&) override { return Nothing(); }
  tu::Status PushPackage(const std::string&) override { return Nothing(); }
  tu::Status PushSuricata(const std::string&) override { return Nothing(); }
  tu::Status PushYARA(const std::string&) override { return Nothing(); }

 private:
  // Leaves last_delivery_ alone, so LastDelivery() still gives the empty, unverified record after
  // these successes.
  tu::Status Nothing() {
    helpers::Warning("NoopSensor: {}", cfg_.Name);
    return {};
  }

  storage::SensorCFG cfg_;
};

}  // namespace

std::unique_ptr<Sensor> NewNoopSensor(storage::SensorCFG cfg, const PushSettings&) {
  return std::make_unique<NoopSensor>(std::move(cfg));
}

}  // namespace pushContent
