// The download sources of a policy on a local HTTP server: a path that is
// set answers 200 with its body (application/octet-stream), any other path
// 404. Bodies may be changed between runs of the program and while it
// downloads.
//
//   tutest::ContentServer sources({{"/feed.intel", intel}});
//   doc += "sources:\n" + sources.Source("intel", "/feed.intel", "intel");
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "support/http_server.h"

namespace tutest {

class ContentServer {
 public:
  explicit ContentServer(std::map<std::string, std::string> content = {})
      : content_(std::move(content)) {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = content_.find(req.path);
      if (it == content_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.Start();
  }

  // Serves `body` at `path` from now on.
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    content_[path] = std::move(body);
  }
  // What `path` serves; empty when it is not set.
  std::string Body(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = content_.find(path);
    return it == content_.end() ? std::string() : it->second;
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }

  // One entry of a policy document's "sources" list: `name` downloading
  // `path` of this server as `type` ("suricata", "intel", "input", "yara").
  std::string Source(const std::string& name, const std::string& path,
                     const std::string& type) const {
    return "- name: " + name + "\n  url: " + Url(path) + "\n  source_type: " + type + "\n";
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> content_;
  // Last, so it stops (and its handler ends) before what the handler uses goes.
  LocalServer server_;
};

}  // namespace tutest
