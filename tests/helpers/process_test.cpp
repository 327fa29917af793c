/*
 * Runs small real programs such as printf, sh, cat and sleep through RunProcess and checks what
 * comes back. The result has two layers: a program that cannot be started gives an error, while a
 * non-zero exit, a signal or a timeout still gives a result with its details filled in.
 * ProcessOptions carries the input, folder, environment and time limit for one call.
 */
#include "helpers/process.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tu {
namespace {

using std::chrono::milliseconds;

TEST(RunProcessTest, ArgumentsReachTheProgramLiterally) {
  // No shell sees the arguments: quotes, "$", globs and back-quotes stay as
  // they are, and an argument with spaces stays one argument.
  auto r = RunProcess({"printf", "<%s>", "a b", "'q'", "\"dq\"", "$HOME", "*", "`id`", ""});
  ASSERT_TRUE(r) << r.error().What();
  // printf repeats its format until the arguments run out, so each argument appears in its own
  // angle brackets, the empty last one as <>.
  EXPECT_EQ(r->output, "<a b><'q'><\"dq\"><$HOME><*><`id`><>");
  EXPECT_EQ(r->exit_status, 0);
}

TEST(RunProcessTest, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    std::string script;
    int status;
    std::string out, err;
  };
  // A child ended by a signal reports 128 plus the signal number: the last script sends itself
  // TERM, 15, which gives 143.
  const Case cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"echo partial; exit 3", 3, "partial\n", ""},
      {"kill -TERM $$", 128 + 15, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunProcess({"sh", "-c", c.script});
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(r->exit_status, c.status);
    EXPECT_EQ(r->output, c.out);
    EXPECT_EQ(r->error_output, c.err);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(RunProcessTest, FeedsStandardInputOrNothing) {
  // Larger than any pipe buffer, so writing and reading must interleave.
  std::string big;
  // Adds up to 1,088,890 bytes. A parent that sent it all before reading would block as soon as
  // cat got stuck on its own full output pipe.
  for (int i = 0; i < 100000; ++i) big += "line " + std::to_string(i) + "\n";
  ProcessOptions with_input;
  with_input.input = big;
  auto r = RunProcess({"cat"}, with_input);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->output.size(), big.size());
  // Compared as a bool, so that a mismatch does not print a megabyte of text.
  EXPECT_TRUE(r->output == big);
  // Without input the child reads an empty stream and does not wait.
  ProcessOptions no_input;
  // A cat left waiting on an open input shows up as timed_out after 10 seconds instead of hanging
  // the test run.
  no_input.timeout = milliseconds(10000);
  r = RunProcess({"cat"}, no_input);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->output, "");
}

TEST(RunProcessTest, WorkingDirectoryAndEnvironment) {
  tutest::TempDir dir;
  ProcessOptions opts;
  opts.working_dir = dir.path();
  // The first value holds a "=" and a space of its own, so only the first "=" may split name from
  // value. The second entry must win over an inherited HOME.
  opts.extra_env = {"TU_TEST_VALUE=a=b c", "HOME=/nowhere"};
  auto r = RunProcess({"sh", "-c", "pwd; echo \"$TU_TEST_VALUE\"; echo \"$HOME\""}, opts);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->output, dir.path().string() + "\na=b c\n/nowhere\n");
}

TEST(RunProcessTest, TimeoutKillsTheChild) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
  };
  // With open output the time runs out while the pipes are still being read. With closed output
  // they end early, so the limit must also cover the wait for the exit.
  const Case cases[] = {
      {"child keeps its output open", {"sleep", "20"}},
      {"child closed its output first", {"sh", "-c", "exec >/dev/null 2>&1; sleep 20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOptions opts;
    opts.timeout = milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    auto r = RunProcess(c.argv, opts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_TRUE(r->timed_out);
    // 9 is SIGKILL, so a killed child reports 137.
    EXPECT_EQ(r->exit_status, 128 + 9);
    // Well below the 20 seconds of sleep, yet loose enough for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST(RunProcessTest, ProgramThatCannotStartIsAnError) {
  auto r = RunProcess({"tu-no-such-program-here"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "running tu-no-such-program-here: No such file or directory");
  // An empty list names no program to run and is an error as well.
  EXPECT_FALSE(RunProcess({}));
}

}  // namespace
}  // namespace tu
