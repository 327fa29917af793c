/*
 * Reduces JSON answers, timestamps and URLs to plain values, and works out where a time-window
 * query starts. The JSON readers share one lookup that yields a null value for a missing key, so
 * absent or mistyped fields end as empty text, zero or an empty container. Timestamps are parsed
 * to and printed as UTC, while URLs are taken apart by libcurl. No mutable state is shared between
 * calls; the statics are constant empty values.
 */
#include "integrations/intel_feed.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include <curl/curl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/parse.h"

namespace integrations {

namespace {

using nlohmann::json;

// Returns a reference into `object`, or to the static null when the key is absent or `object` is
// no JSON object, so the document must outlive the result.
const json& Field(const json& object, std::string_view key) {
  static const json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Null, arrays and objects fall through to empty text.
std::string Scalar(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return fmt::format("{}", v.get<int64_t>());
  if (v.is_number_unsigned()) return fmt::format("{}", v.get<uint64_t>());
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return "";
}

}  // namespace

// The start never falls before now minus `days`: with 30 days and a last run 90 days ago, even an
// incremental run begins 30 days back.
storage::Time HistoryStart(bool full, storage::Time last_run, int64_t days, storage::Time now) {
  const storage::Time earliest = now - std::chrono::days(days);
  const storage::Time start = full ? earliest : last_run;
  return start < earliest ? earliest : start;
}

std::string SinceText(storage::Time start, storage::Time last_run, storage::Time now,
                      bool received) {
  // Exactly 364 days still gives a timestamp; beyond that `start` is ignored.
  if (received && now - last_run > std::chrono::days(364)) return "never";
  return RFC3339(start);
}

std::string RFC3339(storage::Time t) {
  // Casting to whole seconds keeps %S from printing fractional digits.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

namespace {

// Reads 1 to `max` decimal digits at the front of `text` into `out`.
bool Digits(std::string_view& text, std::size_t max, int& out) {
  std::size_t n = 0;
  out = 0;
  // The `max` bound also keeps `out` from overflowing, as callers ask for at most four digits.
  while (n < max && n < text.size() && text[n] >= '0' && text[n] <= '9')
    out = out * 10 + (text[n++] - '0');
  text.remove_prefix(n);
  return n > 0;
}

// Reads one separator character at the front of `text`.
bool Sep(std::string_view& text, char c) {
  // On a mismatch `text` is left as it was.
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<storage::Time> ParseDateTime(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string_view rest = text;
  if (!Digits(rest, 4, y) || !Sep(rest, '-') || !Digits(rest, 2, mo) || !Sep(rest, '-') ||
      !Digits(rest, 2, d) || !Sep(rest, 'T') || !Digits(rest, 2, h) || !Sep(rest, ':') ||
      !Digits(rest, 2, mi) || !Sep(rest, ':') || !Digits(rest, 2, s))
    return std::nullopt;
  // Fractional seconds are skipped, not rounded.
  if (!rest.empty() && rest.front() == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    rest.remove_prefix(i);
  }
  int offset_minutes = 0;
  // Text without a zone is read as UTC.
  if (rest == "Z" || rest.empty()) {
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 6 && rest[3] == ':') {
    int oh = 0, om = 0;
    std::string_view zone = rest.substr(1);
    if (!Digits(zone, 2, oh) || !Sep(zone, ':') || !Digits(zone, 2, om)) return std::nullopt;
    // The sign covers hours and minutes together, so -03:30 becomes -210.
    offset_minutes = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // Rejects dates such as 30 February; second 60, a leap second, passes and rolls into the next
  // minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // Local time minus its offset is UTC: 14:07 at +02:00 becomes 12:07.
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) - std::chrono::minutes(offset_minutes);
}

// Scheme, credentials, port and fragment are dropped; a URL that does not parse or has no host
// gives nullopt.
std::optional<std::string> HostPathQuery(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                   CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return "";
    std::string out(value);
    // libcurl allocates each part, so it is copied out and released here.
    curl_free(value);
    return out;
  };
  std::string host = part(CURLUPART_HOST);
  if (host.empty()) return std::nullopt;
  std::string path = part(CURLUPART_PATH);
  // libcurl reports "/" for a URL without a path; the value keeps only a
  // path that was written.
  const size_t authority = text.find("://");
  // Skips the scheme's own slashes, which would otherwise count as a written path.
  const std::string_view after =
      std::string_view(text).substr(authority == std::string::npos ? 0 : authority + 3);
  if (path == "/" && after.find('/') == std::string_view::npos) path.clear();
  std::string out = host + path;
  if (const std::string query = part(CURLUPART_QUERY); !query.empty()) out += "?" + query;
  return out;
}

std::string Text(const json& object, std::string_view key) {
  return Scalar(Field(object, key));
}

// Zero also stands for a missing field or text that does not parse; fractions are cut toward zero.
int64_t Int(const json& object, std::string_view key) {
  const json& v = Field(object, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    auto parsed = helpers::ParseInt(v.get<std::string>());
    return parsed ? *parsed : 0;
  }
  return 0;
}

std::vector<std::string> Texts(const json& object, std::string_view key) {
  std::vector<std::string> out;
  // Elements that are not scalars become empty strings, so positions match the source array.
  for (const json& v : Array(object, key)) out.push_back(Scalar(v));
  return out;
}

const json& Array(const json& object, std::string_view key) {
  // Being static, the fallback can be returned by reference and looped over like a real array.
  static const json empty = json::array();
  const json& v = Field(object, key);
  return v.is_array() ? v : empty;
}

const json& Object(const json& object, std::string_view key) {
  static const json empty = json::object();
  const json& v = Field(object, key);
  return v.is_object() ? v : empty;
}

}  // namespace integrations
