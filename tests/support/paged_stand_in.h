// The paged threat-intelligence stand-ins (Mandiant, OTX): a list of pages,
// each a list of JSON texts, served one page a request, with one failure of
// one page at a time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.h"
#include "support/stand_in_base.h"

namespace tutest {

// A failure of page `page`, answered `times` times (-1: every time, 0: never).
struct PageFailure {
  int status = 0;
  bool malformed = false;
  int page = 0;
  int times = -1;
};

// Answers `res` with `f` when it is due for `page`, counting it down: a cut-off
// `malformed_body` (status 200) when `f.malformed`, else `f.status` with
// Retry-After 0 and `error_body`. False when the page is served as usual.
inline bool AnswerPageFailure(PageFailure& f, int page, httplib::Response& res,
                              std::string_view malformed_body, std::string_view error_body) {
  if (f.times == 0 || f.page != page) return false;
  if (f.times > 0) --f.times;
  if (f.malformed) {
    res.set_content(std::string(malformed_body), "application/json");
    return true;
  }
  res.status = f.status;
  res.set_header("Retry-After", "0");
  res.set_content(std::string(error_body), "application/json");
  return true;
}

// What a paged stand-in records of a request.
struct PagedRequest {
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string user_agent;
};

class PagedStandIn : public StandInBase<PagedRequest, PageFailure> {
 public:
  using Failure = PageFailure;
  using Request = PagedRequest;

  void Pages(std::vector<std::vector<std::string>> pages) {
    std::lock_guard lock(mu_);
    pages_ = std::move(pages);
  }

 protected:
  // The helpers below run in handlers, under the lock.
  void Record(const httplib::Request& req) {
    requests_.push_back({req.path, req.params, req.get_header_value("User-Agent")});
  }
  // Answers the failure when it is due for `page` (AnswerPageFailure).
  bool AnswerFailure(int page, httplib::Response& res, std::string_view malformed_body,
                     std::string_view error_body) {
    return AnswerPageFailure(failure_, page, res, malformed_body, error_body);
  }
  // The items of page `page` joined with ", "; empty past the last page.
  std::string Items(int page) const {
    std::string out;
    if (page < static_cast<int>(pages_.size()))
      for (size_t i = 0; i < pages_[page].size(); ++i) out += (i ? ", " : "") + pages_[page][i];
    return out;
  }
  // Whether another page follows `page`.
  bool HasNext(int page) const { return page + 1 < static_cast<int>(pages_.size()); }
  // The items of all pages.
  size_t ItemCount() const {
    size_t count = 0;
    for (const auto& p : pages_) count += p.size();
    return count;
  }

 private:
  std::vector<std::vector<std::string>> pages_;
};

}  // namespace tutest
