/*
 * Checks how an option set splits a command line into switches, text values and remaining plain
 * arguments, and what it reports when that fails. A Fixture declares the options and keeps
 * references into its set, so the tests see the result of Parse through them. Parsed values stay
 * in the set, which is why the table tests make a new Fixture for each row. The last test goes
 * through ParseOrExit, with a pipe to catch the output, and ties each outcome to an exit status
 * and the text written.
 */
#include "app/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

// A set shaped like a subcommand's: switches and text options.
struct Fixture {
  // Must stay the first member: members are initialised in the order of declaration, and the ones
  // below call it.
  OptionSet set{"show"};
  // Refers to the value inside the set and not to a copy, so it changes when the set parses. A
  // copied Fixture would still refer to the set of the original.
  const bool& global = set.Bool("global", "List global config in JSON or YAML");
  const bool& json = set.Bool("json", "Print config in JSON format");
  const bool& f = set.Bool("f", "Overwrite an existing policy if it exists");
  const std::string& policy = set.Text("policy", "Name of policy to show in JSON or YAML");
  const std::string& path = set.Text("path", "Name of file to save config to", "out.yaml");
};

// The fields from global on are compared for successful rows only, so the error rows leave them
// out.
struct Case {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string error;  // for kError
  bool global, json, f;
  std::string policy, path;
  std::vector<std::string> rest;
};

TEST(OptionSetTest, ParsesByTheCommandLineRules) {
  const Case cases[] = {
      // Nothing at all: defaults.
      {{}, ParseOutcome::kOk, "", false, false, false, "", "out.yaml", {}},
      // One or two dashes are the same option.
      {{"-global", "--json"}, ParseOutcome::kOk, "", true, true, false, "", "out.yaml", {}},
      // Text option: next argument or after "="; the next argument is taken
      // even when it looks like an option.
      {{"-policy", "p1", "--path=a=b"},
       ParseOutcome::kOk,
       "",
       false,
       false,
       false,
       "p1",
       "a=b",
       {}},
      {{"-policy", "-default", "-f"},
       ParseOutcome::kOk,
       "",
       false,
       false,
       true,
       "-default",
       "out.yaml",
       {}},
      {{"--policy="}, ParseOutcome::kOk, "", false, false, false, "", "out.yaml", {}},
      // Bool with an explicit value; the last occurrence wins.
      {{"-json=false", "-f=1", "-global", "-global=F"},
       ParseOutcome::kOk,
       "",
       false,
       false,
       true,
       "",
       "out.yaml",
       {}},
      // Parsing stops at the first plain argument; "-" is a plain argument;
      // "--" is dropped and ends the options.
      {{"-f", "x", "-json", "y"},
       ParseOutcome::kOk,
       "",
       false,
       false,
       true,
       "",
       "out.yaml",
       {"x", "-json", "y"}},
      {{"-", "-f"}, ParseOutcome::kOk, "", false, false, false, "", "out.yaml", {"-", "-f"}},
      {{"-json", "--", "-f"}, ParseOutcome::kOk, "", false, true, false, "", "out.yaml", {"-f"}},
      // Help, unless the set declares it.
      {{"-json", "-h"}, ParseOutcome::kHelp, "", false, true, false, "", "out.yaml", {}},
      {{"--help", "-bogus"}, ParseOutcome::kHelp, "", false, false, false, "", "out.yaml", {}},
      // Errors.
      {{"-bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
      {{"-policy"}, ParseOutcome::kError, "flag needs an argument: -policy"},
      {{"-json=yes"}, ParseOutcome::kError, "invalid boolean value \"yes\" for -json: parse error"},
      {{"---json"}, ParseOutcome::kError, "bad flag syntax: ---json"},
      {{"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep the arguments apart in a failure message, as in "[-policy][p1]".
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Fixture fx;
    // A wrong outcome ends the test here, since the values below would mean nothing.
    ASSERT_EQ(fx.set.Parse(c.args), c.outcome);
    if (c.outcome == ParseOutcome::kError) {
      EXPECT_EQ(fx.set.Error(), c.error);
      continue;
    }
    // Parsing stops at the help option: the row with "-bogus" after "--help" gives help and not an
    // error. Only the outcome is compared.
    if (c.outcome == ParseOutcome::kHelp) continue;
    EXPECT_EQ(fx.global, c.global);
    EXPECT_EQ(fx.json, c.json);
    EXPECT_EQ(fx.f, c.f);
    EXPECT_EQ(fx.policy, c.policy);
    EXPECT_EQ(fx.path, c.path);
    EXPECT_EQ(fx.set.Args(), c.rest);
  }
}

TEST(OptionSetTest, WasSetTellsGivenFromDefault) {
  Fixture fx;
  // Both options are given with the value they would have anyway, so the values alone cannot tell
  // that they were set.
  std::vector<std::string> args = {"-path=out.yaml", "-json=false"};
  ASSERT_EQ(fx.set.Parse(args), ParseOutcome::kOk);
  EXPECT_TRUE(fx.set.WasSet("path"));
  EXPECT_TRUE(fx.set.WasSet("json"));
  EXPECT_FALSE(fx.set.WasSet("policy"));
  // A name that was never declared is answered with false.
  EXPECT_FALSE(fx.set.WasSet("nonexistent"));
}

TEST(OptionSetTest, GeneratedUsageListsOptionsSortedWithHelp) {
  Fixture fx;
  // The options come out sorted although the set declares global and json before f. A one-letter
  // switch has its help on the same line, longer names on the next, and a text option shows its
  // default when one was declared.
  EXPECT_EQ(fx.set.Usage(),
            "Usage of show:\n"
            "  -f\tOverwrite an existing policy if it exists\n"
            "  -global\n    \tList global config in JSON or YAML\n"
            "  -json\n    \tPrint config in JSON format\n"
            "  -path string\n    \tName of file to save config to (default \"out.yaml\")\n"
            "  -policy string\n    \tName of policy to show in JSON or YAML\n");
}

// Reads everything written to a pipe by ParseOrExit.
std::string Drain(int fd) {
  // Reading ends when read gives 0, which happens only once every write end of the pipe is closed.
  // The caller must therefore close its own write end first, or this would wait forever.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(OptionSetTest, ParseOrExitReportsAndGivesTheExitStatus) {
  struct ExitCase {
    std::vector<std::string> args;
    // No value means that the program carries on; otherwise this is the status to exit with, 0 for
    // help and 2 for an error.
    std::optional<int> status;
    std::string written;
  };
  const ExitCase cases[] = {
      {{"-json", "name"}, std::nullopt, ""},
      {{"-help"}, 0, "custom usage\n"},
      {{"-x"}, 2, "flag provided but not defined: -x\ncustom usage\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fixture fx;
    // A short fixed text replaces the generated usage, so the expected output does not depend on
    // the declared options.
    fx.set.SetUsage([] { return std::string("custom usage\n"); });
    // Nothing reads the pipe during this call, which works because the few lines written fit into
    // its buffer.
    EXPECT_EQ(ParseOrExit(fx.set, c.args, fds[1]), c.status);
    ::close(fds[1]);
    EXPECT_EQ(Drain(fds[0]), c.written);
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace app
