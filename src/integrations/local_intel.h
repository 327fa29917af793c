// The steps around the local indicator store that the threat-intelligence
// vendors keeping one (Mandiant, AlienVault OTX, FireEye iSIGHT) share: the
// selection of the intel file from the policy's type switches and its
// writing, the expiry of old rows, a paged download stored in one
// transaction, and the line that counts what a conversion left out. What
// differs between the vendors (type names, source names, score mode, texts
// of the log lines and errors) comes in as parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/error.h"
#include "helpers/log.h"
#include "integrations/indicator_store.h"
#include "integrations/paged_download.h"

namespace integrations {

// One indicator type a policy section switches: the service's type name
// (the OtherType of the stored rows), whether it goes into the intel file,
// and whether its rows may notice.
struct TypeSwitch {
  std::string_view name;
  bool included = false;
  bool notice = false;
};

// The selection of the rows modified within the last `history_days` days
// whose type is switched on, the types marked to notice allowed to; the
// conversion's log line names `source_name`. Every type switched off gives
// an empty include set, which keeps nothing.
LocalIndicatorQuery SwitchedTypesQuery(std::span<const TypeSwitch> types, int64_t history_days,
                                       std::string source_name);

// Writes the intel file at `path` from `db` with `query` (whole or not at
// all; see SqliteDBIntel::WriteLocalIndicators). Error: "querying <vendor>
// database: <cause>".
tu::Status WriteIntelFile(SqliteDBIntel& db, const LocalIndicatorQuery& query,
                          const std::filesystem::path& path, std::string_view vendor);

// The time a row's age is read from.
enum class RowAge {
  kPublished,  // publish_date, Unix seconds
  kModified,   // modified_date; the file is shrunk after the removal
};

// Removes the rows older than `days` days and logs "Removed <n> records older
// than <days> days from the <vendor> DB" at `level` (a verbose line only when
// verbose output is on). Error: "deleting records from the <vendor> DB:
// <cause>".
tu::Status ExpireIndicators(SqliteDBIntel& db, RowAge age, int64_t days, std::string_view vendor,
                            helpers::Level level);

// The rows a store call added; a failed call is logged as "writing
// indicators to db <cause>" and adds none.
int64_t AddedOrLogged(const tu::Result<int64_t>& stored);

// Logs "Skipped <unknown> <vendor> indicators of a type without a Zeek intel
// type and <bad_url> <url_type> indicators that do not parse" when either
// count is above 0.
void LogSkipped(std::string_view vendor, std::string_view url_type, int64_t unknown,
                int64_t bad_url);

// What a paged download brought into the store.
struct StoredPages {
  bool failed = false;  // a page failed, or the transaction did
  int64_t added = 0;    // rows stored; 0 when the transaction failed
};

// Downloads pages with `fetch` on the worker of a PagedDownload and hands
// each to `store`, which stores it and returns the rows it added, all in one
// BulkTransaction of `db` (one commit, one sync of the file, per run; each
// store call a savepoint of its own). A page that fails ends the download:
// after an empty line it is logged as "<failure> <cause>" and the pages
// before it stay stored. A transaction that fails is logged as "writing
// indicators to db <cause>" and nothing counts as added.
template <class Page>
StoredPages StorePages(SqliteDBIntel& db, PagedOptions options,
                       typename PagedDownload<Page>::Fetch fetch, std::string_view failure,
                       const std::function<int64_t(const Page&)>& store) {
  StoredPages result;
  auto stored_all = db.BulkTransaction([&]() -> tu::Status {
    PagedDownload<Page> pages(std::move(options), std::move(fetch));
    while (auto item = pages.Next()) {
      if (!*item) {
        helpers::LogNewLine();
        helpers::LogError(failure, item->error());
        result.failed = true;
        continue;
      }
      result.added += store(**item);
    }
    return tu::Ok();
  });
  if (!stored_all) {
    helpers::LogError("writing indicators to db", stored_all.error());
    result.failed = true;
    result.added = 0;
  }
  return result;
}

}  // namespace integrations
