/*
 * Runs a child program, feeds its input, collects both output streams and waits for it to end.
 * RunProcess makes three pipes, spawns the child with them as its standard streams, then moves
 * data in one poll loop until both outputs close or the time-out kills the child. A second loop
 * reaps the child and turns its wait status into the result. SystemRunner puts the same function
 * behind the ProcessRunner interface.
 */
#include "helpers/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace tu {

namespace {

// Owns both ends: fd[0] reads, fd[1] writes, -1 means closed. Closing twice does nothing, so
// RunProcess can close ends early and leave the rest to the destructor on every return path.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { Close(); }
  void CloseEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void Close() {
    CloseEnd(0);
    CloseEnd(1);
  }
};

std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Keyed by name, so an entry from `extra` replaces the inherited one instead of standing
    // beside it. Without a "=", the whole entry is the key.
    env[entry.substr(0, eq)] = entry;
  }
  for (const auto& entry : extra) env[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& [k, v] : env) out.push_back(std::move(v));
  return out;
}

}  // namespace

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) return Fail("running program: empty command");
  // A child that exits before reading all of its input must not kill us.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;

  Pipe out, err, in;
  // O_CLOEXEC keeps these descriptors out of programs started by other threads; a stray copy of a
  // write end would delay end of file. The dup2 actions below give the child copies without the
  // flag.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0 ||
      ::pipe2(in.fd, O_CLOEXEC) != 0) {
    return Failf("running {}: creating pipes: {}", argv[0], std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Must stay alive until the spawn call, since envp just points into these strings.
  std::vector<std::string> env_strings = BuildEnvironment(options.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return Failf("running {}: {}", argv[0], std::strerror(rc));

  // The parent drops the child's ends. If it kept the write ends, its own reads would never see
  // end of file.
  out.CloseEnd(1);
  err.CloseEnd(1);
  in.CloseEnd(0);

  ProcessResult result;
  std::string_view pending_input = options.input ? std::string_view(*options.input) : "";
  if (pending_input.empty()) in.CloseEnd(1);
  // A blocking write of a large input could stall the parent while the child stalls on a full
  // output pipe, leaving both stuck.
  if (in.fd[1] >= 0) ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  char buf[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    // Closed ends are left out of `fds`, so positions shift; -1 marks a stream that is not polled
    // this turn.
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) {
      fds[n] = {out.fd[0], POLLIN, 0};
      idx_out = n++;
    }
    if (err.fd[0] >= 0) {
      fds[n] = {err.fd[0], POLLIN, 0};
      idx_err = n++;
    }
    if (in.fd[1] >= 0) {
      fds[n] = {in.fd[1], POLLOUT, 0};
      idx_in = n++;
    }
    int wait_ms = -1;
    if (options.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remaining time is worked out anew each turn and cut to whole milliseconds, so less
      // than 1 ms left counts as expired. Output read so far is kept.
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Pipe& p, std::string& sink) {
      // Any event counts, not just POLLIN: a hang-up must reach read, whose 0 closes the end and
      // lets the outer loop finish. One read per turn does not block, as poll has reported the
      // descriptor ready.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(p.fd[0], buf, sizeof(buf));
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.CloseEnd(0);
      }
    };
    drain(idx_out, out, result.output);
    drain(idx_err, err, result.error_output);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t put = ::write(in.fd[1], pending_input.data(), pending_input.size());
      if (put > 0) pending_input.remove_prefix(static_cast<size_t>(put));
      // An error such as EPIPE, when the child has stopped reading, drops the remaining input
      // without failing the run.
      if (pending_input.empty() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
        in.CloseEnd(1);
      }
    }
  }
  // Input may still be open if the outputs closed first; a child waiting for end of file on it
  // would otherwise not end.
  in.CloseEnd(1);

  // The child may close its output and keep running: the time-out still
  // holds while we wait for it to end.
  int status = 0;
  for (;;) {
    // Once the child has been killed, the wait blocks until it is reaped, so no zombie is left.
    // Without a time-out it blocks from the start.
    const bool bounded = options.timeout.count() > 0 && !result.timed_out;
    pid_t w = ::waitpid(pid, &status, bounded ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      // The next turn sees timed_out and uses the blocking wait.
      continue;
    }
    ::usleep(5000);
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by the time-out reports 128 + 9 = 137.
    result.exit_status = 128 + WTERMSIG(status);
  }
  return result;
}

namespace {

// Holds no state, so one shared instance can serve several threads.
class SystemRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const std::vector<std::string>& argv,
                            const ProcessOptions& options) const override {
    return RunProcess(argv, options);
  }
};

}  // namespace

const ProcessRunner& SystemProcessRunner() {
  static const SystemRunner runner;
  return runner;
}

}  // namespace tu
