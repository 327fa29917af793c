// The built program doing its main job on a private root: a policy whose
// sources are served by a local HTTP server is processed by -o, publishes
// each output only when it changed, and the service loop ends cleanly on
// SIGTERM after the run in progress.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/run_binary.h"
#include "support/tar_gz.h"
#include "support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using tutest::ReadFile;
using tutest::WriteFile;

namespace {

const std::string kBinary = TU_BINARY;

std::string Rule(int sid, const std::string& msg) {
  return "alert tcp any any -> any any (msg:\"" + msg + "\"; sid:" + std::to_string(sid) +
         "; rev:1;)\n";
}

// Content served by path. A request for a path in `slow` is held until the
// test releases it (or a generous bound passes), so a test can act while the
// program waits for that answer.
class Sources {
 public:
  ~Sources() { ReleaseSlow(); }
  Sources() {
    server_.raw().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body, type = "application/octet-stream";
      bool slow = false;
      {
        std::lock_guard lock(mu_);
        auto it = content_.find(req.path);
        if (it == content_.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
        slow = slow_.count(req.path) > 0;
        if (auto t = types_.find(req.path); t != types_.end()) type = t->second;
      }
      if (slow) {
        std::unique_lock lock(mu_);
        slow_arrived_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(60), [this] { return slow_released_; });
      }
      res.set_content(body, type);
    });
    server_.Start();
  }
  void Set(const std::string& path, std::string body, bool slow = false) {
    std::lock_guard lock(mu_);
    content_[path] = std::move(body);
    if (slow) slow_.insert(path);
  }
  // Content served with status 200 and this Content-Type.
  void SetTyped(const std::string& path, std::string body, std::string type) {
    std::lock_guard lock(mu_);
    content_[path] = std::move(body);
    types_[path] = std::move(type);
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }

  // Waits until a request for a slow path has arrived; false after `limit`.
  bool WaitForSlowRequest(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return slow_arrived_; });
  }
  // Lets held and later slow requests be answered.
  void ReleaseSlow() {
    std::lock_guard lock(mu_);
    slow_released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> content_;
  std::set<std::string> slow_;
  std::map<std::string, std::string> types_;
  std::condition_variable cv_;
  bool slow_arrived_ = false;
  bool slow_released_ = false;
  // Last, so it stops (and its handlers end) before what they use goes.
  tutest::LocalServer server_;
};

std::string PolicyDocument(const Sources& s) {
  return "suricata:\n"
         "  test_ruleset: false\n"
         "input_management:\n"
         "  default_input: false\n"
         "sources:\n"
         "- name: rules\n"
         "  url: " +
         s.Url("/rules.tar.gz") +
         "\n"
         "  source_type: suricata\n"
         "- name: intel feed\n"
         "  url: " +
         s.Url("/feed.intel") +
         "\n"
         "  source_type: intel\n"
         "- name: networks\n"
         "  url: " +
         s.Url("/nets.tsv") +
         "\n"
         "  source_type: input\n"
         "- name: yara\n"
         "  url: " +
         s.Url("/demo.yar") +
         "\n"
         "  source_type: yara\n"
         // The public suffix lists would fetch from the internet: off here.
         "icann_tld:\n"
         "  enabled: false\n"
         "push_content:\n"
         "  intel: true\n"
         "  suricata: true\n"
         "  input: true\n"
         "  yara_source: true\n"
         // A sensor of no known kind: every push to it is logged and does
         // nothing, which shows what a run pushes.
         "sensors:\n"
         "- name: watcher\n"
         "  type: none\n";
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_.Set("/rules.tar.gz", tutest::TarGz({{"rules/a.rules", Rule(1, "one") + Rule(2, "two")},
                                                 {"rules/b.rules", Rule(3, "three")},
                                                 {"rules/notes.txt", "not rules"}}));
    sources_.Set("/feed.intel",
                 "#fields\tindicator\tindicator_type\tmeta.source\n1.2.3.4\tIntel::ADDR\tfeed\n");
    sources_.Set("/nets.tsv", "#fields\tcidr\n10.0.0.0/8\n");
    sources_.Set("/demo.yar", "rule demo { condition: true }\n");
  }

  tutest::BinaryRun Run(const std::vector<std::string>& args) {
    auto run = tutest::RunBinary(kBinary, root_.path(), args);
    run.out = tutest::StripColors(run.out);
    run.err = tutest::StripColors(run.err);
    return run;
  }

  void Import(const std::string& name, const std::string& document) {
    WriteFile(root_ / (name + ".yaml"), document);
    auto run = Run({"import", "-policy", name, "-path", (root_ / (name + ".yaml")).string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  fs::path Files(const std::string& rel) const {
    return root_ / "var/tessarine-update/files/lab" / rel;
  }
  fs::path Working(const std::string& policy) const {
    return root_ / "var/tessarine-update/working" / policy;
  }

  size_t Copies(const std::string& dir, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(Files(dir)))
      n += e.path().filename().string().starts_with(prefix) ? 1 : 0;
    return n;
  }

  // The outputs a run pushed to the sensor, by kind (the YARA file goes to
  // no listed sensor).
  static std::vector<std::string> Pushed(const std::string& out) {
    std::vector<std::string> kinds;
    for (const char* kind : {"Suricata", "Intel", "Input files"}) {
      if (out.find(std::string("Push ") + kind + " for sensor: watcher") != std::string::npos)
        kinds.push_back(kind);
    }
    return kinds;
  }

  Sources sources_;
  tutest::TempDir root_;
};

TEST_F(RunTest, RunOncePublishesOnlyWhatChanged) {
  Import("lab", PolicyDocument(sources_));

  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(Pushed(first.out), (std::vector<std::string>{"Suricata", "Intel", "Input files"}))
      << first.out;
  EXPECT_EQ(ReadFile(Files("suricata-rulesets/suricata.rules")),
            Rule(1, "one") + Rule(2, "two") + Rule(3, "three"));
  EXPECT_NE(ReadFile(Files("intel-files/intel.dat")).find("1.2.3.4\tIntel::ADDR\tfeed"),
            std::string::npos);
  EXPECT_EQ(ReadFile(Files("input-files/nets.tsv")), "#fields\tcidr\n10.0.0.0/8\n");
  EXPECT_EQ(ReadFile(Files("yara-rules/yara_rules.yar")), "rule demo { condition: true }\n\n");
  EXPECT_EQ(Copies("suricata-rulesets", "suricata.rules_"), 1u);
  EXPECT_EQ(Copies("intel-files", "intel.dat_"), 1u);
  EXPECT_EQ(Copies("yara-rules", "yara_rules.yar_"), 1u);
  const auto rules_time = fs::last_write_time(Files("suricata-rulesets/suricata.rules"));

  auto second = Run({"-o", "lab"});
  ASSERT_EQ(second.status, 0);
  EXPECT_TRUE(Pushed(second.out).empty()) << second.out;
  EXPECT_EQ(fs::last_write_time(Files("suricata-rulesets/suricata.rules")), rules_time);

  struct Change {
    const char* name;
    std::function<void()> apply;
    std::vector<std::string> pushed;
  };
  const fs::path disable = root_ / "etc/tessarine-update/configs/lab/disable.conf";
  const Change changes[] = {
      {"policy disable.conf",
       [&] { WriteFile(disable, ReadFile(disable) + "\n2\n"); },
       {"Suricata"}},
      {"intel source",
       [&] {
         sources_.Set("/feed.intel",
                      "#fields\tindicator\tindicator_type\tmeta.source\n5.6.7.8\tIntel::ADDR\tf\n");
       },
       {"Intel"}},
      {"YARA source", [&] { sources_.Set("/demo.yar", "rule other { condition: false }\n"); }, {}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply();
    auto run = Run({"-o"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(Pushed(run.out), c.pushed) << run.out;
  }
  EXPECT_EQ(ReadFile(Files("suricata-rulesets/suricata.rules")), Rule(1, "one") + Rule(3, "three"));
  EXPECT_NE(ReadFile(Files("intel-files/intel.dat")).find("5.6.7.8"), std::string::npos);
  EXPECT_EQ(ReadFile(Files("yara-rules/yara_rules.yar")), "rule other { condition: false }\n\n");
}

// A rule source that answers 200 with an error page instead of its archive
// does not thin the published rule set: the last good copy is used and the
// log names the source.
TEST_F(RunTest, ErrorPageInPlaceOfRuleArchiveKeepsEveryRule) {
  Import("lab", PolicyDocument(sources_));
  auto first = Run({"-o"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The public suffix lists are switched off in this policy: nothing of
  // theirs runs (they would try the list's public address).
  EXPECT_EQ((first.out + first.err).find("ICANN"), std::string::npos) << first.out;
  const std::string published = ReadFile(Files("suricata-rulesets/suricata.rules"));
  ASSERT_EQ(published, Rule(1, "one") + Rule(2, "two") + Rule(3, "three"));

  sources_.SetTyped("/rules.tar.gz",
                    "<!DOCTYPE html>\n<html><head><title>503</title></head>"
                    "<body>Service temporarily unavailable</body></html>\n",
                    "text/html; charset=utf-8");
  auto second = Run({"-o"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(ReadFile(Files("suricata-rulesets/suricata.rules")), published);
  EXPECT_TRUE(Pushed(second.out).empty()) << second.out;
  const std::string log = second.out + second.err;
  EXPECT_NE(log.find("downloading source: rules\n Error: checking downloaded body: not a "
                     "gzip-compressed tar archive"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARNING] using the last good cached copy of source rules"),
            std::string::npos)
      << log;
}

TEST_F(RunTest, ARunRemovesTheTemporaryFilesOfKilledRuns) {
  Import("lab", PolicyDocument(sources_));
  // What runs killed while publishing and downloading leave behind, an hour
  // old; and files that only look alike.
  const fs::path stale[] = {
      Files("suricata-rulesets/.suricata.rules.tmp-0123456789ab"),
      Files("suricata-rulesets/.suricata.rules_05-Mar-2025-14:07.tmp-abcdef012345"),
      Working("lab") / "suricata-sources/.rules.tar.gz.part-0badcafe",
  };
  const fs::path kept[] = {
      Files("suricata-rulesets/.suricata.rules.tmp-mine"),
      Files("suricata-rulesets/notes.tmp-0123456789ab"),
  };
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const fs::path& p : stale) {
    WriteFile(p, std::string(1 << 16, 'x'));
    fs::last_write_time(p, hour_ago);
  }
  for (const fs::path& p : kept) {
    WriteFile(p, "mine");
    fs::last_write_time(p, hour_ago);
  }

  auto run = Run({"-o", "-v"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_NE(run.out.find("[INFO] removed 3 stale temporary files of interrupted runs\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[VERBOSE] removed stale temporary file " + stale[2].string() + "\n"),
            std::string::npos);
  // The run itself goes on as ever.
  EXPECT_EQ(ReadFile(Files("suricata-rulesets/suricata.rules")),
            Rule(1, "one") + Rule(2, "two") + Rule(3, "three"));

  // Nothing stale: nothing said.
  auto quiet = Run({"-o"});
  EXPECT_EQ(quiet.out.find("stale temporary"), std::string::npos) << quiet.out;
}

// Starts the program in the background with its output going to `log`.
pid_t Spawn(const fs::path& root, const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv_s = {kBinary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TESSARINE_UPDATE_ROOT=")) env_s.emplace_back(*e);
  }
  env_s.push_back("TESSARINE_UPDATE_ROOT=" + root.string());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child; -1 (after killing it) when it runs past `limit`.
int WaitExit(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST_F(RunTest, TermSignalDuringARunLetsItFinishThenCleansUp) {
  sources_.Set("/slow.intel",
               "#fields\tindicator\tindicator_type\tmeta.source\n9.9.9.9\tIntel::ADDR\tslow\n",
               /*slow=*/true);
  std::string document = PolicyDocument(sources_);
  document.replace(document.find(sources_.Url("/feed.intel")), sources_.Url("/feed.intel").size(),
                   sources_.Url("/slow.intel"));
  Import("lab", document);
  Import("other", "input_management:\n  default_input: false\n");
  Import("other_backup", "input_management:\n  default_input: false\n");
  // Left-overs of an earlier run of the two policies this service skips.
  WriteFile(Working("other") / "intel/stale.intel", "x");
  WriteFile(Working("other_backup") / "intel/stale.intel", "x");

  const fs::path log = root_ / "service.log";
  pid_t pid = Spawn(root_.path(), {"lab"}, log);
  ASSERT_GT(pid, 0);
  // The signal arrives while the run waits for the held source.
  const bool started = sources_.WaitForSlowRequest(std::chrono::seconds(60));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  sources_.ReleaseSlow();
  ASSERT_TRUE(started) << "the run never fetched the slow source";
  EXPECT_EQ(WaitExit(pid, std::chrono::seconds(60)), 0) << ReadFile(log);

  const std::string out = tutest::StripColors(ReadFile(log));
  EXPECT_NE(out.find("Finished processing policy: lab"), std::string::npos) << out;
  EXPECT_NE(ReadFile(Files("intel-files/intel.dat")).find("9.9.9.9"), std::string::npos);
  EXPECT_FALSE(fs::exists(Working("lab") / "intel"));
  EXPECT_FALSE(fs::exists(Working("other") / "intel"));
  EXPECT_TRUE(fs::exists(Working("other_backup") / "intel/stale.intel"));
}

}  // namespace
