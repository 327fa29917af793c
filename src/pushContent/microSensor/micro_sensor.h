// Micro and software sensors ("micro", "software"): files are delivered over
// SSH and SFTP and put in place by a rename, then the sensor is told to load
// them.
//
// Each push opens its own connection to ip:22 (IPv6 in brackets), checks the
// sensor's host key against tu::Paths::KnownHostsFile() (a new host's key is
// recorded, a changed one refused), and authenticates either with the
// password rule of the encryption package or, when the clear password is
// exactly "ssh-key", with the default private keys of the user running the
// program ($HOME/.ssh, as an OpenSSH client tries them). Connection time-out:
// 30 s.
//
// A file goes to "<destination>.tmp" first and is renamed over the
// destination atomically, so a reader on the sensor sees either the old or
// the new file whole; a failed push leaves at most the ".tmp" file. Over the
// same connection the sensor's copy is then read back with
// "sha256sum -- '<destination>'": a different digest fails the push
// ("delivery check failed: ..."); a sensor without sha256sum is recorded as
// not verifiable. After a
// package bundle "sudo zkg unbundle --force '<bundle_path>'" runs on the
// sensor, after a Suricata file "sudo killall -SIGUSR2 Suricata-Main"; their
// failures are logged, not returned.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "pushContent/sensor.h"
#include "storage/sensor_records.h"

namespace pushContent {

std::unique_ptr<Sensor> NewMicroSensor(storage::SensorCFG cfg, const PushSettings& settings);

// The argument in single quotes for a POSIX shell ("'" becomes "'\''").
// Fails for text with NUL or another control character, which no quoting
// carries safely through every remote shell.
tu::Result<std::string> QuoteForRemoteShell(std::string_view arg);

}  // namespace pushContent
