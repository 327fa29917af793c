/*
 * Puts a time-stamped copy of an output back in place as the published file and leaves a mark so
 * that a later run pushes it. Rollback lists the copies with ListCopies, lets PickCopy choose one,
 * publishes it, brings the change report in line and writes the mark last. TakePendingPushes later
 * looks for the marks, one per output, and adds the outputs to the run's result where needed. The
 * marks on disk are what links the two calls.
 */
#include "app/rollback.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/change_reports.h"
#include "app/outputs.h"
#include "helpers/files.h"
#include "helpers/log.h"
#include "helpers/paths.h"
#include "helpers/publish.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// RollbackKinds, FindRollbackKind and TakePendingPushes all use this one table, so a row added
// here reaches each of them. FindRollbackKind returns pointers into it, which stay valid because
// the table is static.
constexpr RollbackKind kKinds[] = {
    {"rules", storage::OutputKind::SuricataRules},
    {"intel", storage::OutputKind::Intel},
    {"yara", storage::OutputKind::YaraSource},
};

// The marks of outputs rolled back and not pushed yet: one empty file per
// published name.
fs::path PendingDir(std::string_view policy) {
  return tu::GetPaths().PolicyWorkingDir(policy) / "rollback-pending";
}

// "05-Mar-2025-14:07" as (year, month, day, hour, minute); nullopt for any
// other text.
using StampKey = std::tuple<int, int, int, int, int>;
// The parts run from year to minute so that comparing two keys compares their times, which the
// text form would not do: 05-Mar-2025-14:07 becomes (2025, 2, 5, 14, 7), with months counted from
// 0.
std::optional<StampKey> ParseStamp(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() != 17 || s[2] != '-' || s[6] != '-' || s[11] != '-' || s[14] != ':')
    return std::nullopt;
  auto number = [&](size_t at, size_t len, int& out) {
    const char* end = s.data() + at + len;
    auto [p, ec] = std::from_chars(s.data() + at, end, out);
    // from_chars may stop early, as on "1x", so a field counts only if it was read to its end.
    return ec == std::errc() && p == end;
  };
  int day = 0, year = 0, hour = 0, minute = 0;
  if (!number(0, 2, day) || !number(7, 4, year) || !number(12, 2, hour) || !number(15, 2, minute))
    return std::nullopt;
  auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(3, 3));
  if (month == kMonths.end()) return std::nullopt;
  return StampKey{year, static_cast<int>(month - kMonths.begin()), day, hour, minute};
}

std::string Available(std::span<const StampedCopy> copies) {
  if (copies.empty()) return "none";
  std::vector<std::string> names;
  for (const auto& c : copies) names.push_back(c.path.filename().string());
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::span<const RollbackKind> RollbackKinds() {
  return kKinds;
}

const RollbackKind* FindRollbackKind(std::string_view word) {
  for (const auto& k : kKinds) {
    if (k.word == word) return &k;
  }
  return nullptr;
}

fs::path PublishedPathOf(std::string_view policy, storage::OutputKind kind) {
  return tu::GetPaths().PolicyFilesDir(policy) / KindInfo(kind).published;
}

tu::Result<std::vector<StampedCopy>> ListCopies(const fs::path& published) {
  auto names = helpers::ListFiles(published.parent_path());
  if (!names) return std::unexpected(names.error());
  const std::string prefix = published.filename().string() + "_";
  std::vector<std::pair<StampKey, StampedCopy>> found;
  // Without a published file there is nothing to compare with, and each copy stays marked as not
  // current.
  const bool have_published = helpers::FileExists(published);
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string stamp = name.substr(prefix.size());
    auto key = ParseStamp(stamp);
    if (!key) continue;
    StampedCopy copy{published.parent_path() / name, stamp, false};
    if (have_published) {
      auto same = helpers::CompareFiles(copy.path, published);
      if (!same) return std::unexpected(same.error());
      copy.current = *same;
    }
    found.emplace_back(*key, std::move(copy));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<StampedCopy> out;
  for (auto& [key, copy] : found) out.push_back(std::move(copy));
  return out;
}

tu::Result<StampedCopy> PickCopy(std::span<const StampedCopy> copies, std::string_view name,
                                 std::string_view to) {
  if (to == "previous") {
    auto newest_current =
        std::find_if(copies.begin(), copies.end(), [](const auto& c) { return c.current; });
    // The search starts at the newest copy with the published bytes, so copies newer than it are
    // passed over. With copies from 14:00 (differs), 13:00 (current), 12:00 (current) and 11:00
    // (differs), the pick is 11:00. If no copy is current, it starts at the newest one and picks
    // that.
    auto from = newest_current == copies.end() ? copies.begin() : newest_current;
    auto pick = std::find_if(from, copies.end(), [](const auto& c) { return !c.current; });
    if (pick != copies.end()) return *pick;
    return tu::Failf(tu::ErrorKind::NotFound,
                     "no earlier copy of {}; available copies (newest first): {}", name,
                     Available(copies));
  }
  for (const auto& c : copies) {
    if (c.stamp == to || c.path.filename().string() == to) return c;
  }
  return tu::Failf(tu::ErrorKind::NotFound,
                   "no copy of {} at {}; available copies (newest first): {}", name, to,
                   Available(copies));
}

tu::Result<RollbackOutcome> Rollback(std::string_view policy, storage::OutputKind kind,
                                     std::string_view to) {
  // The name becomes part of the folder paths below, so it is checked before a path is built from
  // it.
  TU_TRY(helpers::CheckPolicyName(policy));
  const fs::path published = PublishedPathOf(policy, kind);
  const std::string name = published.filename().string();
  auto copies = ListCopies(published);
  if (!copies) return tu::Wrap("listing copies", copies.error());
  auto copy = PickCopy(*copies, name, to);
  if (!copy) return std::unexpected(copy.error());

  RollbackOutcome outcome{*copy, false};
  auto placed = helpers::Publish({.fresh = copy->path, .published = published});
  if (!placed)
    return tu::Wrap(fmt::format("publishing {}", copy->path.filename().string()), placed.error());
  outcome.changed = *placed;

  // The report of that copy's publish describes the published file again;
  // with none left, no report describes it.
  const fs::path report = ChangeReportPath(published);
  const fs::path copy_report =
      published.parent_path() / (ChangeReportName(name) + "_" + copy->stamp);
  // The chosen content is already in place here, so trouble with the report is logged and does not
  // end the rollback.
  if (helpers::FileExists(copy_report)) {
    helpers::LogError("restoring change report:", helpers::PublishFile(copy_report, report));
  } else {
    helpers::LogError("removing change report:", helpers::DeleteFile(report));
  }

  // Marked only after the publish succeeded, so a failed one leaves no new mark. The mark is
  // written also when the published bytes did not change. TakePendingPushes goes by the mark's
  // file name and does not read the stamp inside.
  TU_TRY_WRAP("marking for the next push", helpers::MakeDirs(PendingDir(policy)));
  TU_TRY_WRAP("marking for the next push",
              helpers::WriteFileAtomic(PendingDir(policy) / name, copy->stamp + "\n"));
  return outcome;
}

void TakePendingPushes(std::string_view policy, storage::BuildResult& result) {
  const fs::path dir = PendingDir(policy);
  for (const RollbackKind& k : kKinds) {
    const fs::path published = PublishedPathOf(policy, k.kind);
    const fs::path mark = dir / published.filename();
    if (!helpers::FileExists(mark)) continue;
    // An output the run already reports as new needs no second entry, and without a published file
    // there is nothing to push. The mark is removed in these cases too, so that it does not carry
    // over to a later run.
    if (!result.IsNew(k.kind) && helpers::FileExists(published)) {
      helpers::Info("pushing the rolled-back {} of policy {}", published.filename().string(),
                    policy);
      result.Set(k.kind, published.string(), true);
    }
    helpers::LogError("removing rollback mark:", helpers::DeleteFile(mark));
  }
}

}  // namespace app
