// Requests through the `curl` tool, for tests of the web server: the path is
// sent exactly as written (--path-as-is, nothing normalised or re-encoded),
// the server's certificate is checked against the test certificate, and the
// status, headers and body come back. Only loopback URLs are used.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "helpers/process.h"

namespace tutest {

struct CurlAnswer {
  int status = 0;       // 0: no answer (see `error`)
  std::string headers;  // the response header block, as received
  std::string body;
  std::string error;  // curl's message when it failed

  // The value of the first header `name` (case-insensitive), "" when none.
  std::string Header(std::string_view name) const {
    std::istringstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      if (colon != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < colon; ++i)
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      if (!same) continue;
      size_t start = colon + 1;
      while (start < line.size() && line[start] == ' ') ++start;
      return line.substr(start);
    }
    return "";
  }
};

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with --data-binary when not empty
  std::filesystem::path body_file;   // sent with --data-binary @file when set
  std::filesystem::path ca_file;     // the test certificate for https URLs
};

// Runs curl once; `scratch` is a folder for its header dump.
inline CurlAnswer Curl(const CurlRequest& request, const std::filesystem::path& scratch) {
  const std::filesystem::path dump = scratch / "curl-headers.txt";
  std::vector<std::string> argv = {
      "curl", "-sS",         "--path-as-is", "--max-time", "60",        "-X", request.method,
      "-D",   dump.string(), "-o",           "-",          "--noproxy", "*"};
  if (!request.ca_file.empty()) {
    argv.push_back("--cacert");
    argv.push_back(request.ca_file.string());
  }
  for (const std::string& h : request.headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  tu::ProcessOptions options;
  if (!request.body_file.empty()) {
    argv.push_back("--data-binary");
    argv.push_back("@" + request.body_file.string());
  } else if (!request.body.empty()) {
    argv.push_back("--data-binary");
    argv.push_back("@-");
    options.input = request.body;
  }
  if (request.method == "HEAD") {
    argv.erase(argv.begin() + 5, argv.begin() + 7);
    argv.push_back("-I");
  }
  argv.push_back(request.url);
  options.timeout = std::chrono::seconds(90);
  CurlAnswer answer;
  auto run = tu::RunProcess(argv, options);
  if (!run) {
    ADD_FAILURE() << "starting curl: " << run.error().What();
    return answer;
  }
  answer.body = run->output;
  answer.error = run->error_output;
  std::ifstream in(dump, std::ios::binary);
  answer.headers.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The last status line counts (after a "100 Continue").
  size_t pos = answer.headers.rfind("HTTP/");
  if (pos != std::string::npos) {
    const size_t space = answer.headers.find(' ', pos);
    if (space != std::string::npos) answer.status = std::atoi(answer.headers.c_str() + space + 1);
    answer.headers = answer.headers.substr(pos);
  }
  return answer;
}

}  // namespace tutest
