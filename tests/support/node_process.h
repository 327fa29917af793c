// A Node.js stand-in run as a child process for one test: `node` with its
// script and arguments, standard output and error kept in files of a folder,
// ready once it prints "port <n>"; stopped with SIGTERM and reaped.
//
//   tutest::NodeProcess proc;
//   std::string failure;
//   int port = proc.Start({script, arg...}, dir, std::chrono::seconds(10), failure);
//   if (port == 0) ADD_FAILURE() << failure;
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tutest {

// The `node` program on PATH, or nullopt.
inline std::optional<std::filesystem::path> FindNode() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path p = std::filesystem::path(dir) / "node";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

class NodeProcess {
 public:
  NodeProcess() = default;
  ~NodeProcess() { Stop(); }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Runs `node` with `args` (the script first), its output in `dir`
  // ("stand-in.out", "stand-in.err"), and waits up to `wait` for the port
  // line. Returns the port, or 0 with the process's standard error (or why
  // it could not start) in `failure`.
  int Start(const std::filesystem::path& node, std::vector<std::string> args,
            const std::filesystem::path& dir, std::chrono::milliseconds wait,
            std::string& failure) {
    const std::filesystem::path out = dir / "stand-in.out";
    const std::filesystem::path err = dir / "stand-in.err";
    args.insert(args.begin(), "node");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
      failure = "fork failed";
      return 0;
    }
    if (pid_ == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      ::execv(node.c_str(), argv.data());
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(out);
      std::string word;
      int port = 0;
      if (in >> word >> port && word == "port") return port;
    }
    std::ifstream in(err);
    std::stringstream ss;
    ss << in.rdbuf();
    failure = ss.str();
    return 0;
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace tutest
