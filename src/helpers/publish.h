// The one step that publishes a new output file for sensors: compare it with
// the published file, put it in place through a temporary file in the target
// folder renamed over the old one, and keep a time-stamped copy. Readers of
// the published folder never see half a file.
//
// Thread use: one call per published path at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "helpers/error.h"

namespace helpers {

struct PublishRequest {
  // The complete new content.
  std::filesystem::path fresh;
  // Where it is published; its folder is created when missing.
  std::filesystem::path published;
  // `fresh` is a temporary file in the published folder that this step
  // consumes: renamed into place, removed when publishing fails. Otherwise
  // it is copied into a temporary file beside `published` and left alone.
  bool fresh_is_temp = false;
  // Compare with the published file first (false: the caller knows the
  // content changed). Unchanged content removes `fresh` and publishes nothing.
  bool compare = true;
  // Not empty: a time-stamped copy "<stamp_name>_<time>" (TimestampedName)
  // is made beside `published` before the new file is put in place.
  std::string_view stamp_name;
  std::chrono::system_clock::time_point when;
};

// The context each failure is wrapped with ("" leaves the cause as it is).
struct PublishTexts {
  std::string_view compare;  // the published file cannot be compared
  std::string_view remove;   // unchanged content: `fresh` cannot be removed
  std::string_view stamp;    // the time-stamped copy
  std::string_view place;    // the folder ("error creating directory: ...") or the file
};

// True when the content was new and is now published; false when it equals
// the published file. On failure the published file is as it was.
tu::Result<bool> Publish(const PublishRequest& request, const PublishTexts& texts = {});

}  // namespace helpers
