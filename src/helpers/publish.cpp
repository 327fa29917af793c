/*
 * Puts a new output file in place unless the comparison finds it unchanged. The order is compare,
 * create the folder, make the stamped copy, then rename or copy; the published file comes last, so
 * a failure in an earlier step leaves it as it was.
 */
#include "helpers/publish.h"

#include <unistd.h>

#include "helpers/files.h"

namespace helpers {

namespace fs = std::filesystem;

namespace {

std::unexpected<tu::Error> Context(std::string_view text, const tu::Error& err) {
  return std::unexpected(text.empty() ? err : err.Wrap(text));
}

}  // namespace

tu::Result<bool> Publish(const PublishRequest& request, const PublishTexts& texts) {
  const fs::path& fresh = request.fresh;
  const fs::path& published = request.published;
  if (request.compare) {
    auto same = CompareFiles(fresh, published);
    if (!same) return Context(texts.compare, same.error());
    if (*same) {
      if (auto del = DeleteFile(fresh); !del) return Context(texts.remove, del.error());
      return false;
    }
  }
  // A consumed temporary file never outlives a failure.
  auto fail = [&](std::string_view text, const tu::Error& err) {
    // The result of unlink is not looked at, so the caller gets the cause of the step that failed.
    if (request.fresh_is_temp) ::unlink(fresh.c_str());
    return Context(text, err);
  };
  if (auto made = MakeDirs(published.parent_path()); !made)
    return fail(texts.place, made.error().Wrap("error creating directory"));
  if (!request.stamp_name.empty()) {
    const fs::path stamped =
        published.parent_path() / TimestampedName(request.stamp_name, request.when);
    // Copied, not renamed: the placing step below still needs `fresh`.
    if (auto copied = PublishFile(fresh, stamped); !copied)
      return fail(texts.stamp, copied.error());
  }
  auto placed =
      request.fresh_is_temp ? RenameFile(fresh, published) : PublishFile(fresh, published);
  if (!placed) return fail(texts.place, placed.error());
  return true;
}

}  // namespace helpers
