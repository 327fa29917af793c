// A console progress bar for page downloads: a description, a bar of
// light-green blocks between "[" and "]" filled to the share of the maximum,
// the count with its unit, the rate in items per second and, when finished,
// the elapsed time, over the terminal's full width.
//
// It is drawn only on a terminal: when `fd` (standard error by default) is
// not a terminal nothing is written at all, and it never goes through the
// logger, so it never reaches the log file.
//
// Thread use: one thread at a time (the page worker that owns it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace integrations {

class ProgressBar {
 public:
  ProgressBar(std::string description, std::string unit, int fd = 2);
  ~ProgressBar();  // finishes the bar when it was drawn and not finished
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Whether the bar is drawn (its descriptor is a terminal).
  bool Drawing() const { return drawing_; }
  // The expected total; 0 or less: unknown (no bar, count and rate only).
  void SetMax(int64_t max);
  void Add(int64_t items);
  int64_t Count() const { return count_; }
  // Draws the final state with the elapsed time and ends the line.
  void Finish();

  // The text of one frame for a terminal `width` columns wide, without the
  // leading carriage return (exposed for tests).
  std::string Frame(int width, std::chrono::steady_clock::duration elapsed, bool done) const;

 private:
  void Draw(bool done);

  std::string description_;
  std::string unit_;
  int fd_;
  bool drawing_;
  bool finished_ = false;
  int64_t max_ = 0;
  int64_t count_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace integrations
