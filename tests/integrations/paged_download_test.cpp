// The paged download: pages arrive in order and in step with the reader, an
// empty answer ends at once with the nothing-new line, an error mid-way is
// handed over after the pages before it, and a reader that stops early
// cancels the worker, which is always joined. The progress bar is drawn on a
// terminal only and never reaches the log file.
#include "integrations/paged_download.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/log.h"
#include "integrations/progress_bar.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Page = std::vector<int>;
using Fetched = tu::Result<std::optional<Page>>;

// A service of `pages` pages of two items each; page `fail_at` (1-based)
// answers with an error instead. Counts the requests.
struct FakeService {
  int pages = 3;
  int fail_at = 0;
  std::atomic<int> requests = 0;

  integrations::PagedDownload<Page>::Fetch Fetch() {
    return [this](integrations::PageContext& ctx) -> Fetched {
      const int n = ++requests;
      if (n == 1) ctx.SetTotal(2 * pages);
      if (n == fail_at) return tu::Failf("page {}: 500 Internal Server Error", n);
      if (n > pages) return std::nullopt;
      ctx.Add(2);
      return Page{n * 10, n * 10 + 1};
    };
  }
};

integrations::PagedOptions Options() {
  return {.description = "Downloading Host info",
          .unit = "Hosts",
          .nothing_new = "No new hosts to download",
          .progress_fd = -1};
}

TEST(PagedDownload, HandsOverEveryPageInOrder) {
  FakeService service;
  std::vector<int> items;
  {
    tutest::CaptureLog log;
    integrations::PagedDownload<Page> pages(Options(), service.Fetch());
    while (auto next = pages.Next()) {
      ASSERT_TRUE(*next) << (*next).error().What();
      items.insert(items.end(), (*next)->begin(), (*next)->end());
    }
    EXPECT_FALSE(log.Contains("No new hosts"));
  }
  EXPECT_EQ(items, (std::vector<int>{10, 11, 20, 21, 30, 31}));
  EXPECT_EQ(service.requests.load(), 4);  // the last one found no more data
}

TEST(PagedDownload, AnEmptyAnswerEndsAtOnceWithTheNothingNewLine) {
  FakeService service;
  service.pages = 0;
  tutest::CaptureLog log;
  {
    integrations::PagedDownload<Page> pages(Options(), service.Fetch());
    EXPECT_FALSE(pages.Next().has_value());
    EXPECT_FALSE(pages.Next().has_value());  // and stays ended
  }
  EXPECT_TRUE(log.Contains("No new hosts to download")) << log.Text();
  EXPECT_EQ(service.requests.load(), 1);
}

TEST(PagedDownload, AnErrorComesAfterThePagesBeforeItAndEndsTheLoop) {
  FakeService service;
  service.pages = 5;
  service.fail_at = 3;
  std::vector<int> items;
  std::string error;
  {
    integrations::PagedDownload<Page> pages(Options(), service.Fetch());
    while (auto next = pages.Next()) {
      if (!*next) {
        error = (*next).error().What();
        continue;  // a vendor that logs and reads on gets the end next
      }
      items.insert(items.end(), (*next)->begin(), (*next)->end());
    }
  }
  EXPECT_EQ(items, (std::vector<int>{10, 11, 20, 21}));
  EXPECT_EQ(error, "page 3: 500 Internal Server Error");
  EXPECT_EQ(service.requests.load(), 3);  // nothing asked after the error
}

TEST(PagedDownload, AnExceptionInTheFetchFunctionBecomesAnError) {
  integrations::PagedDownload<Page> pages(Options(), [](integrations::PageContext&) -> Fetched {
    throw std::runtime_error("bad JSON at byte 7");
  });
  auto next = pages.Next();
  ASSERT_TRUE(next.has_value());
  ASSERT_FALSE(*next);
  EXPECT_EQ((*next).error().What(), "fetching page: bad JSON at byte 7");
  EXPECT_FALSE(pages.Next().has_value());
}

TEST(PagedDownload, StaysInStepAndAReaderThatStopsCancelsAndJoinsTheWorker) {
  FakeService service;
  service.pages = 1000;
  {
    integrations::PagedDownload<Page> pages(Options(), service.Fetch());
    auto first = pages.Next();
    ASSERT_TRUE(first && *first);
    // While the reader converts page 1 the worker fetches page 2 and waits.
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(service.requests.load(), 2);
    // The reader stops here (say, a conversion error): leaving the scope
    // cancels, drops page 2 and joins.
  }
  EXPECT_LE(service.requests.load(), 3);
  // Joined: the count no longer moves.
  const int after = service.requests.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(service.requests.load(), after);
}

TEST(PagedDownload, CancelEndsReadingAndTheWorkerStopsBeforeItsNextRequest) {
  FakeService service;
  service.pages = 1000;
  integrations::PagedDownload<Page> pages(Options(), service.Fetch());
  ASSERT_TRUE(pages.Next());
  pages.Cancel();
  EXPECT_FALSE(pages.Next().has_value());
  pages.Cancel();  // twice is fine
}

// A pseudo-terminal whose far end the test reads.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  int fd() const { return slave_; }
  std::string Read() const {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(master_, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(ProgressBar, DrawnOnATerminalOnlyAndNeverIntoTheLogFile) {
  Terminal terminal;
  ASSERT_TRUE(terminal.ok());
  tutest::TempDir dir;
  ASSERT_TRUE(helpers::OpenLogFile(dir / "log/tessarine-update.log"));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    FakeService service;
    integrations::PagedOptions on_terminal = Options();
    on_terminal.progress_fd = terminal.fd();
    integrations::PagedDownload<Page> pages(on_terminal, service.Fetch());
    while (pages.Next()) {
    }
    // The same bar towards a pipe writes nothing.
    integrations::ProgressBar piped("Downloading Host info", "Hosts", pipe_fds[1]);
    EXPECT_FALSE(piped.Drawing());
    piped.SetMax(2);
    piped.Add(2);
    piped.Finish();
  }
  helpers::CloseLogFile();
  ::close(pipe_fds[1]);
  char byte;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
  ::close(pipe_fds[0]);

  const std::string drawn = terminal.Read();
  EXPECT_NE(drawn.find("Downloading Host info"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("6/6 Hosts"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("\u2588"), std::string::npos) << drawn;
  const std::string logged = tutest::ReadFile(dir / "log/tessarine-update.log");
  EXPECT_EQ(logged.find("Downloading Host info"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("\u2588"), std::string::npos) << logged;
}

TEST(ProgressBar, FrameFillsTheWidthInShareOfTheTotal) {
  integrations::ProgressBar bar("Downloading", "Hosts", -1);
  bar.SetMax(4);
  bar.Add(1);
  const std::string frame = bar.Frame(80, 2s, false);
  EXPECT_NE(frame.find(" 25% ["), std::string::npos) << frame;
  EXPECT_NE(frame.find("] 1/4 Hosts (0.50 it/s)"), std::string::npos) << frame;
  bar.Add(3);
  const std::string done = bar.Frame(80, 2s, true);
  EXPECT_NE(done.find("100% ["), std::string::npos) << done;
  EXPECT_NE(done.find("[2s]"), std::string::npos) << done;
  // Full width: a block per cell, no blank left inside the bar.
  const size_t open = done.find('[') + 1, close = done.find(']');
  EXPECT_EQ(done.substr(open, close - open).find(' '), std::string::npos) << done;
}

}  // namespace
