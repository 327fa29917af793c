// The page loop of a vendor download, on a worker thread of its own, handing
// decoded pages to the converting caller in step.
//
//   integrations::PagedDownload<HostPage> pages(
//       {.description = "Downloading Host info", .unit = "Hosts",
//        .nothing_new = "No new hosts to download"},
//       [&](integrations::PageContext& ctx) -> tu::Result<std::optional<HostPage>> {
//         ... one request, decode, ctx.SetTotal(total) on the first page,
//         ctx.Add(items); std::nullopt when the service reports no more data
//       });
//   while (auto next = pages.Next()) {
//     if (!*next) return tu::Wrap("fetching hosts", next->error());  // cancels and joins
//     Convert(**next);
//   }
//
// The vendor supplies only the fetch function (its request, decoding and
// paging rule); the worker calls it until it returns std::nullopt or an
// error. An error ends the page loop and is handed to the reader after the
// pages before it. The hand-over is a rendezvous: the worker waits until the
// reader has taken a page before it fetches the next one, so it is never more
// than one page ahead of the page being converted.
//
// Cancelling (Cancel(), or destroying the object, also when the reader stops
// early at an error) makes the worker drop what it holds and stop before its
// next request; the destructor always joins the worker, so no thread outlives
// its download. A request in flight ends by its own time-outs.
//
// When the page loop ends the worker finishes the progress bar and writes an
// empty log line.
//
// Thread use: one reader thread calls Next(); the fetch function runs on the
// worker thread only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "helpers/error.h"
#include "helpers/log.h"
#include "integrations/progress_bar.h"

namespace integrations {

struct PagedOptions {
  std::string description;  // progress bar text, e.g. "Downloading Host info"
  std::string unit;         // e.g. "Hosts"
  // Logged (INFO) when the first page reports a total of 0; empty: nothing.
  std::string nothing_new;
  int progress_fd = 2;  // where the progress bar is drawn (when a terminal)
};

// What the fetch function sees on the worker thread.
class PageContext {
 public:
  PageContext(const PagedOptions& options, const bool& cancelled, std::mutex& mu)
      : options_(options),
        bar_(options.description, options.unit, options.progress_fd),
        cancelled_(cancelled),
        mu_(mu) {}

  // Whether the reader has cancelled; a long fetch may stop early.
  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // The total the service reports; logs the nothing-new line when it is 0.
  void SetTotal(int64_t total) {
    bar_.SetMax(total);
    if (total == 0 && !options_.nothing_new.empty()) helpers::Info("{}", options_.nothing_new);
  }
  // Items downloaded so far, for the progress bar.
  void Add(int64_t items) { bar_.Add(items); }
  ProgressBar& Bar() { return bar_; }

 private:
  const PagedOptions& options_;
  ProgressBar bar_;
  const bool& cancelled_;
  std::mutex& mu_;
};

template <class Page>
class PagedDownload {
 public:
  // Returns the next page, std::nullopt when there is none, or an error that
  // ends the page loop.
  using Fetch = std::function<tu::Result<std::optional<Page>>(PageContext&)>;

  // Starts the worker at once.
  PagedDownload(PagedOptions options, Fetch fetch)
      : options_(std::move(options)), fetch_(std::move(fetch)) {
    worker_ = std::thread([this] { Work(); });
  }
  // Cancels, drops any page the worker holds, and joins it.
  ~PagedDownload() {
    Cancel();
    if (worker_.joinable()) worker_.join();
  }
  PagedDownload(const PagedDownload&) = delete;
  PagedDownload& operator=(const PagedDownload&) = delete;

  // Blocks for the next item: a page, an error (after which nothing more
  // comes), or std::nullopt when the worker has ended (and after Cancel()).
  std::optional<tu::Result<Page>> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return slot_.has_value() || done_ || cancelled_; });
    if (cancelled_ || !slot_) return std::nullopt;
    std::optional<tu::Result<Page>> item = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return item;
  }

  // Asks the worker to stop; pages not yet taken are dropped. Safe to call
  // more than once.
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    slot_.reset();
    cv_.notify_all();
  }

 private:
  // Hands one item over and waits until the reader took it; false when
  // cancelled (the item is dropped).
  bool Put(tu::Result<Page> item) {
    std::unique_lock lock(mu_);
    if (cancelled_) return false;
    slot_ = std::move(item);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !slot_.has_value() || cancelled_; });
    return !cancelled_;
  }

  // The fetch function's answer; an exception (a decoder's, say) becomes
  // an error, so it never ends the process from the worker thread.
  tu::Result<std::optional<Page>> Fetched(PageContext& context) {
    try {
      return fetch_(context);
    } catch (const std::exception& e) {
      return tu::Failf("fetching page: {}", e.what());
    }
  }

  void Work() {
    {
      PageContext context(options_, cancelled_, mu_);
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (cancelled_) break;
        }
        tu::Result<std::optional<Page>> fetched = Fetched(context);
        if (!fetched) {
          Put(std::unexpected(fetched.error()));
          break;
        }
        if (!*fetched) break;
        if (!Put(std::move(**fetched))) break;
      }
      context.Bar().Finish();
    }
    helpers::LogNewLine();
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  PagedOptions options_;
  Fetch fetch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<tu::Result<Page>> slot_;
  bool done_ = false;
  bool cancelled_ = false;
  std::thread worker_;  // last: started once everything above exists
};

}  // namespace integrations
