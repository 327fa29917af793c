// Sensors of type "physical" and "virtual": appliances with their own HTTPS
// management API.
//
// Each push uploads one file as a multipart form with PUT to
// https://<ip>/<API path>, with HTTP basic authentication (`username` and the
// resolved password: `password`, or else the decrypted `encrypted_pass`) and
// the program's user agent:
//
//   PushIntel     /api/bro/intel?dry-run=false             field "file"
//   PushInput     /api/bro/input/<base name>               field "file"
//   PushPackage   /api/bro/packages/bundle?dry-run=false&signed=<SignedBundle>
//                                                          field "bundle"
//   PushSuricata  suricata.rules: /api/suricata/ruleset; the four
//                 configuration files: /api/upload/suricata/<base name>
//                                                          field "file"
//   PushYARA      nothing (succeeds)
//
// An answer 200 succeeds; 202 is followed by polls of the `Location` URL it
// names (GET, same authentication) until an answer without `Location`, or
// until PushSettings::upload_wait_seconds polls have been made (at least
// one), PushSettings::poll_interval apart; running out of polls is logged
// and counts as success, as does a 202 without `Location`. Any other answer, a poll answered 400 or
// above, a password that cannot be resolved or a client that cannot be built fails the push, and so
// does a sensor without `username` or without a password (nothing is sent then). An `ip` holding an
// IPv6 address is written in brackets; an `ip` of the form host:port or [v6]:port reaches a
// non-standard port.
//
// The API offers no way to read a delivered file back: LastDelivery() holds
// the SHA-256 sent, marked "not verifiable".
//
// The client is built on first use and kept for the object's life; it
// retries as PushSettings says and traces with PushSettings::debug, never
// showing credentials.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pushContent/sensor.h"

namespace pushContent {

std::unique_ptr<Sensor> NewApplianceSensor(storage::SensorCFG cfg, const PushSettings& settings);

// "https://" and the host part of a sensor URL: an IPv6 address without
// brackets gets them; a name, an IPv4 address, host:port and [v6]:port are
// kept as given.
std::string SensorBaseURL(std::string_view ip);

// The options of the HTTP client of an API sensor at `ip`: the -d trace,
// certificates checked unless `ignore_tls`, the retries and time-outs of
// `settings`, and base_url from SensorBaseURL(ip). An address that makes no
// base URL is logged ("Error getting client: <cause>") and is the error.
tu::Result<helpers::ClientOptions> SensorClientOptions(std::string_view ip, bool ignore_tls,
                                                       const PushSettings& settings);

}  // namespace pushContent
