/*
 * Shows download progress by rewriting one terminal line. SetMax and Add update the counters and
 * ask for a redraw, Draw decides whether one is due, and Frame builds the text. Finish draws the
 * last frame and ends the line, and the destructor does so for a drawn bar that was left
 * unfinished.
 */
#include "integrations/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "helpers/fd.h"
#include "helpers/files.h"

namespace integrations {

namespace {

constexpr std::string_view kBlock = "\u2588";    // the filled character
constexpr std::string_view kGreen = "\x1b[92m";  // light green
constexpr std::string_view kReset = "\x1b[0m";
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// Asked anew for each frame, so a resized window is followed; 80 columns when the width cannot be
// read or is zero.
int TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

ProgressBar::ProgressBar(std::string description, std::string unit, int fd)
    : description_(std::move(description)),
      unit_(std::move(unit)),
      fd_(fd),
      drawing_(fd >= 0 && ::isatty(fd) == 1),
      start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
  if (drawing_ && !finished_) Finish();
}

void ProgressBar::SetMax(int64_t max) {
  max_ = max;
  Draw(false);
}

void ProgressBar::Add(int64_t items) {
  count_ += items;
  Draw(false);
}

void ProgressBar::Finish() {
  if (finished_) return;
  finished_ = true;
  Draw(true);
}

std::string ProgressBar::Frame(int width, std::chrono::steady_clock::duration elapsed,
                               bool done) const {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? static_cast<double>(count_) / seconds : 0.0;
  std::string right = max_ > 0 ? fmt::format(" {}/{} {}", count_, max_, unit_)
                               : fmt::format(" {} {}", count_, unit_);
  right += fmt::format(" ({:.2f} it/s)", rate);
  if (done)
    right += fmt::format(
        " [{}]", helpers::FormatDuration(std::chrono::round<std::chrono::seconds>(elapsed)));
  std::string left = description_.empty() ? std::string() : description_ + " ";
  // Without a total there is no share to show, and the guard also keeps max_ from dividing by zero
  // below. The blank that opens the right text is dropped, as the left text is empty or ends in
  // one.
  if (max_ <= 0) return left + right.substr(1);
  const int pct = static_cast<int>(std::min<int64_t>(100, count_ * 100 / max_));
  left += fmt::format("{:3d}% ", pct);
  // The bar takes what the texts leave of the width, at least 10 cells.
  const int cells = std::max<int>(10, width - static_cast<int>(left.size() + right.size()) - 2);
  // Capped at the maximum so the padding below cannot go negative; 50 of 200 items in 42 cells
  // fills 10.
  const int filled = static_cast<int>(static_cast<int64_t>(cells) * std::min(count_, max_) / max_);
  std::string bar = left + "[" + std::string(kGreen);
  for (int i = 0; i < filled; ++i) bar += kBlock;
  bar += kReset;
  bar += std::string(static_cast<size_t>(cells - filled), ' ');
  return bar + "]" + right;
}

void ProgressBar::Draw(bool done) {
  if (!drawing_) return;
  const auto now = std::chrono::steady_clock::now();
  // The final frame skips the time limit, otherwise a finish soon after a redraw would lose it.
  if (!done && now - last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  std::string text = "\r";
  text += Frame(TerminalWidth(fd_), now - start_, done);
  if (done) text += "\n";
  (void)helpers::WriteAll(fd_, text);
}

}  // namespace integrations
