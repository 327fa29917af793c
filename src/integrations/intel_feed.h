// Pieces shared by the threat-intelligence vendors that keep a local
// indicator store (Mandiant, AlienVault OTX, FireEye iSIGHT): the start of a
// download window, time texts, the value kept for a URL indicator, and
// tolerant reading of JSON answer fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/record.h"

namespace integrations {

// The start of a download: now minus `days` days when `full`, else
// `last_run`; a start further back than `days` days is moved forward to now
// minus `days` days.
storage::Time HistoryStart(bool full, storage::Time last_run, int64_t days, storage::Time now);

// What the "Added ... since <x>" lines show: the start as RFC 3339, or
// "never" when something arrived and the last run lies more than 364 days
// back (or never happened).
std::string SinceText(storage::Time start, storage::Time last_run, storage::Time now,
                      bool received);

// UTC RFC 3339 date-time, "2025-03-05T14:07:09Z".
std::string RFC3339(storage::Time t);

// Reads "YYYY-MM-DDTHH:MM:SS" with optional fraction and zone ("Z" or
// "+hh:mm"/"-hh:mm"; none: UTC). nullopt when the text does not parse.
std::optional<storage::Time> ParseDateTime(std::string_view text);

// A URL indicator as Zeek matches it: the host without port, followed by the
// request path and query, the scheme dropped ("https://a.example:8443/x?q=1"
// -> "a.example/x?q=1"). nullopt when the text does not parse as a URL.
std::optional<std::string> HostPathQuery(std::string_view url);

// Field readers that never throw: a missing or null field gives the empty
// value; numbers are read as text in decimal form; a text that is not a
// number reads as 0 for Int.
std::string Text(const nlohmann::json& object, std::string_view key);
int64_t Int(const nlohmann::json& object, std::string_view key);
std::vector<std::string> Texts(const nlohmann::json& object, std::string_view key);
// The field as a JSON array, or an empty array.
const nlohmann::json& Array(const nlohmann::json& object, std::string_view key);
// The field as a JSON object, or an empty object.
const nlohmann::json& Object(const nlohmann::json& object, std::string_view key);

}  // namespace integrations
