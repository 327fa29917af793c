// The failure the paged threat-intelligence stand-ins answer one page with.
#pragma once

#include <string_view>

#include "support/http_server.h"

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

}  // namespace tutest
