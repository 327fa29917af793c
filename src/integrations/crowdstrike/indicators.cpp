// Falcon Intelligence indicators into a Zeek intel file.
#include <chrono>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "helpers/files.h"
#include "helpers/log.h"
#include "integrations/crowdstrike/crowdstrike.h"
#include "integrations/indicator_store.h"
#include "integrations/paged_download.h"
#include "storage/config_records.h"
#include "zeek/input_data.h"

namespace integrations::crowdstrike {

namespace {

using nlohmann::json;

// Rows are matched to these names by position, so the order must agree with the vector
// ConvertIndicatorId returns.
const std::vector<std::string> kIntelColumns = {"indicator", "indicator_type", "meta.source",
                                                "meta.desc", "meta.do_notice"};

// Cuts to midnight UTC before subtracting, so the time of day has no effect: 15:30 on 2024-03-01
// with 1 day gives "2024-02-29", and 0 days gives the current date.
std::string DaysAgo(std::chrono::system_clock::time_point now, int64_t days) {
  const auto day = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(days);
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// In Falcon Query Language "+" means AND. Targets and ThreatTypes are inserted without quotes, so
// the configured text must already be a valid FQL value with its own quotes or brackets.
std::string Filter(const storage::CrowdStrikeIndicators& c, std::string_view date) {
  std::string filter =
      fmt::format("malicious_confidence:'{}' + last_updated:>='{}'", c.MaliciousConfidence, date);
  if (!c.Targets.empty()) filter += fmt::format(" + targets:{}", c.Targets);
  if (!c.ThreatTypes.empty()) filter += fmt::format(" + threat_types:{}", c.ThreatTypes);
  return filter;
}

// The path part of a "Next-Page" value (which may be a whole URL).
std::string NextPath(std::string_view next) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (next.starts_with(scheme)) {
      next.remove_prefix(scheme.size());
      const size_t slash = next.find('/');
      return slash == std::string_view::npos ? "/" : std::string(next.substr(slash));
    }
  }
  return std::string(next);
}

// The "errors" of an answer as one text, empty when there are none.
std::string PayloadErrors(const json& body) {
  std::string out;
  if (!body.is_object() || !body.contains("errors") || !body["errors"].is_array()) return out;
  for (const json& e : body["errors"]) {
    if (!e.is_object()) continue;
    // The entry's id is preferred and its code is the fallback. A string id is taken as it is,
    // since dump would put quotes around it.
    const std::string id = e.contains("id")
                               ? (e["id"].is_string() ? e["id"].get<std::string>() : e["id"].dump())
                               : (e.contains("code") ? e["code"].dump() : "");
    // The fixed prefix makes the text non-empty even for an entry without id or message, which the
    // caller's test for emptiness relies on.
    out += fmt::format("API Error {}: {}", id, e.value("message", std::string()));
  }
  return out;
}

using Ids = std::vector<std::string>;

// Every indicator id the filter selects, page by page.
tu::Status QueryIds(FalconClient& client, const std::string& filter, int64_t limit,
                    const std::function<void(const std::string&)>& each) {
  std::string next;
  // Kept across calls of the page function: first picks the opening query, and more turns false
  // once an answer names no next page, so the following call ends the download.
  bool first = true, more = true;
  PagedDownload<Ids> pages(
      {.description = "Downloading Indicators", .unit = "indicators"},
      [&](PageContext& ctx) -> tu::Result<std::optional<Ids>> {
        if (!more) return std::nullopt;
        // Only the opening request carries filter and limit; the Next-Page path brings its own
        // query string.
        auto answer = first ? client.Get("/intel/queries/indicators/v1",
                                         {{"filter", filter}, {"limit", std::to_string(limit)}})
                            : client.Get(NextPath(next), {});
        if (!answer) return std::unexpected(answer.error());
        if (!answer->json) return std::nullopt;
        const json& body = *answer->json;
        // Get judges by the HTTP status alone, so errors reported inside a 2xx body have to be
        // caught here; they fail the whole type.
        if (std::string errors = PayloadErrors(body); !errors.empty()) return tu::Fail(errors);
        // Used for the progress display and the log line only. Ids are read from the resources
        // whatever the total says, and paging is governed by the Next-Page header.
        int64_t total = 0;
        if (body.contains("meta") && body["meta"].is_object()) {
          const json& meta = body["meta"];
          if (meta.contains("pagination") && meta["pagination"].is_object())
            total = meta["pagination"].value("total", int64_t{0});
        }
        if (first) ctx.SetTotal(total);
        first = false;
        if (total == 0) helpers::Info("    No new indicators to download");
        Ids ids;
        if (body.contains("resources") && body["resources"].is_array())
          for (const json& id : body["resources"])
            if (id.is_string()) ids.push_back(id.get<std::string>());
        ctx.Add(static_cast<int64_t>(ids.size()));
        next = answer->http.Header("Next-Page").value_or("");
        more = !next.empty();
        return ids;
      });
  while (auto page = pages.Next()) {
    // Ids of earlier pages have already gone to the callback when a later page fails, so after an
    // error the caller holds a partial list.
    if (!*page) return std::unexpected(page->error());
    for (const std::string& id : **page) each(id);
  }
  return {};
}

}  // namespace

IndicatorFilters BuildIndicatorFilters(const storage::CrowdStrikeIndicators& c,
                                       std::chrono::system_clock::time_point now) {
  IndicatorFilters out;
  // These names do double duty: they go into the query as type:'...' and, followed by "_", are the
  // prefix ConvertIndicatorId strips from the ids. Their order here is the download order.
  const std::pair<bool, const char*> types[] = {
      {c.IndicatorTypeIPAddress, "ip_address"},
      {c.IndicatorTypeIPAddressBlock, "ip_address_block"},
      {c.IndicatorTypeURL, "url"},
      {c.IndicatorTypeEmailAddress, "email_address"},
      {c.IndicatorTypeDomain, "domain"},
      {c.IndicatorTypeX509Subject, "x509_subject"},
      {c.IndicatorTypeUsername, "username"},
      {c.IndicatorTypeHashMD5, "hash_md5"},
      {c.IndicatorTypeHashSHA256, "hash_sha256"},
      {c.IndicatorTypeFileName, "file_name"},
  };
  for (const auto& [on, name] : types)
    if (on) out.types.emplace_back(name);
  out.general = Filter(c, DaysAgo(now, c.LastUpdatedDays));
  // Differs from the general filter only in its date, which lets file hashes have an age window of
  // their own.
  out.hash = Filter(c, DaysAgo(now, c.HashLastUpdatedDays));
  return out;
}

std::vector<std::string> ConvertIndicatorId(const storage::CrowdStrikeIndicators& c,
                                            std::string_view type, std::string_view id) {
  std::string value(id);
  // Reports whether something was removed, so the chain of URL schemes below can stop at the first
  // match.
  const auto remove_first = [&value](std::string_view what) {
    if (const size_t at = value.find(what); at != std::string::npos) {
      value.erase(at, what.size());
      return true;
    }
    return false;
  };
  if (type == "url") {
    // An empty row tells the caller to skip the id. The length test is already implied, as the
    // prefix itself has 12 characters.
    if (!c.IndicatorTypeHTTPSURL && id.size() > 11 && id.starts_with("url_https://")) return {};
    remove_first("url_https://") || remove_first("url_http://") || remove_first("url_tcp://");
  } else {
    // Removes one occurrence only, so a value that repeats the prefix survives:
    // "username_username_x" becomes "username_x".
    remove_first(fmt::format("{}_", type));
  }
  // Certificate subjects are filed as domains here, ahead of the general mapping. A type without a
  // Zeek counterpart gets "-", Zeek's mark for an unset field.
  const std::optional<std::string_view> zeek_type =
      type == "x509_subject" ? std::optional<std::string_view>("Intel::DOMAIN")
                             : ZeekIntelType(type);
  // The description keeps the unshortened Falcon id, so a Zeek hit can be traced back to its
  // indicator. "T" and "F" are Zeek's way of writing booleans.
  return {value, std::string(zeek_type.value_or("-")), "CrowdStrike", std::string(id),
          c.EnableDoNotice ? "T" : "F"};
}

namespace {

tu::Status RunIndicators(const VendorCall& call) {
  const storage::CrowdStrikeIndicators& config = call.policy.CrowdStrikeIndicators;
  if (config.ClientID.empty() || config.ClientSecret.empty())
    return tu::Failf(tu::ErrorKind::InvalidInput,
                     "missing CrowdStrike Client ID or Secret for policy: {}", call.policy.Name);
  auto client = GetClient(config, call.settings);
  if (!client) return std::unexpected(client.error());

  const IndicatorFilters filters = BuildIndicatorFilters(config, call.settings.now);
  helpers::Verbose("CrowdStrike FQL filter: {}", filters.general);
  // Zero counts as not configured and gives 5000 ids per page.
  const int64_t limit = config.RequestLimit == 0 ? 5000 : config.RequestLimit;

  // Rows are written to a buffer and the file replaced only when every type
  // came down whole: a failed type must not empty the sensors' indicators.
  std::ostringstream out;
  zeek::TsvWriter writer(out, zeek::TsvWriter::Style::Quoting);
  TU_TRY_WRAP("error writing CrowdStrike Intel file", writer.Header(kIntelColumns));
  // Starts as success and keeps the first write error: the callback skips further rows once it is
  // set, and it is checked after the loop because the callback itself returns nothing.
  tu::Status written;
  int failed = 0;
  for (const std::string& type : filters.types) {
    const bool hash = type == "hash_md5" || type == "hash_sha256";
    // For domains this ends in " + type:'domain'"; one query per type lets one fail without
    // stopping the others.
    const std::string filter =
        fmt::format("{} + type:'{}'", hash ? filters.hash : filters.general, type);
    helpers::Info("Downloading CrowdStrike Intel for Indicator Type {} for policy: {}", type,
                  call.policy.Name);
    helpers::Info("with filter: {}", filter);
    auto fetched = QueryIds(*client, filter, limit, [&](const std::string& id) {
      const std::vector<std::string> row = ConvertIndicatorId(config, type, id);
      if (row.empty() || !written) return;
      const std::vector<std::string_view> values(row.begin(), row.end());
      written = writer.Row(values);
    });
    if (!fetched) {
      helpers::LogNewLine();
      helpers::LogError("failed to download CrowdStrike Intel file:", fetched.error());
      // Rows this type wrote before failing remain in the buffer, which is harmless because any
      // failure returns before the file is replaced.
      ++failed;
    }
  }
  TU_TRY_WRAP("error writing CrowdStrike Intel file", written);
  // Has to precede out.str() below, so that the text taken from the buffer is finished.
  TU_TRY_WRAP("error writing CrowdStrike Intel file", writer.Finish());
  if (failed > 0)
    return tu::Failf("{} of {} indicator types failed to download, keeping the previous {}", failed,
                     filters.types.size(), call.details.Vars.FilePath);
  // Also reached with no type switched on; the file is then replaced by one without indicator
  // rows.
  TU_TRY_WRAP(fmt::format("failed to create {}", call.details.Vars.FilePath),
              helpers::WriteFileAtomic(call.details.Vars.FilePath, out.str()));
  return {};
}

}  // namespace

VendorResult ProcessIndicators(const VendorCall& call) {
  if (auto done = RunIndicators(call); !done) return {false, std::unexpected(done.error())};
  return {true, {}};
}

}  // namespace integrations::crowdstrike
