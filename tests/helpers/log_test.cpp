/*
 * Drives the logger through its public calls and compares the text that lands on the two terminal
 * streams and in the log file. The LogTest fixture replaces both streams with plain files, so a
 * test logs first and then reads back what arrived. Because the logger's settings, word map and
 * descriptors belong to the whole process, the fixture's set-up and tear-down must stay in
 * balance. The tests cover the line format, colouring, failed writes and logging from several
 * threads while the word map changes.
 */
#include "helpers/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace helpers {
namespace {

namespace fs = std::filesystem;

// Starts each terminal colour sequence; the tests search for it to prove that a text is
// uncoloured.
constexpr char kEsc = '\x1b';

// Points the logger's terminal copies and its file at a temporary folder,
// and puts every process-wide setting back afterwards.
class LogTest : public ::testing::Test {
 protected:
  // Settings and words are reset before the test body, so a test starts from defaults. The folder
  // log does not exist yet, so OpenLogFile has to create it.
  void SetUp() override {
    out_fd_ = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    err_fd_ = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd_, 0);
    ASSERT_GE(err_fd_, 0);
    SetTerminalFds(out_fd_, err_fd_);
    ApplyLogSettings(LogSettings{});
    // An empty list stands for the built-in words, not for no words.
    CreateColorWords({});
    ASSERT_TRUE(OpenLogFile(file_));
  }
  void TearDown() override {
    CloseLogFile();
    // The logger must let go of the descriptors before they are closed below; otherwise a later
    // line could go to a closed number or to another file that has reused it.
    SetTerminalFds(-1, -1);
    ApplyLogSettings(LogSettings{});
    CreateColorWords({});
    SetVerbose(false);
    SetDebug(false);
    ::close(out_fd_);
    ::close(err_fd_);
  }
  // Starts from default settings, so a call also resets the other fields of LogSettings.
  void Colors(bool terminal, bool file) {
    LogSettings s;
    s.color_terminal_enable = terminal;
    s.color_file_enable = file;
    ApplyLogSettings(s);
  }
  // Reads the whole file anew, so the text holds what was written since SetUp or the last
  // truncation.
  std::string Out() const { return tutest::ReadFile(out_); }
  std::string Err() const { return tutest::ReadFile(err_); }
  std::string File() const { return tutest::ReadFile(file_); }

  // Must stay ahead of the paths, which are built from it in declaration order.
  tutest::TempDir tmp_;
  fs::path out_ = tmp_ / "stdout", err_ = tmp_ / "stderr", file_ = tmp_ / "log/tu.log";
  int out_fd_ = -1, err_fd_ = -1;
};

// "2025/03/05 14:07:09 " then the tag, a blank and the message.
std::string LinePattern(std::string_view tag, std::string_view message) {
  // The brackets around the tag are escaped here, but the message goes in unescaped. It can
  // therefore hold pattern parts such as \d+, and a caller has to escape brackets of its own.
  return "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[" + std::string(tag) + "\\] " +
         std::string(message) + "\n";
}

TEST_F(LogTest, EachLevelWritesOneStampedLineToItsStreamAndTheFile) {
  Colors(false, false);
  SetVerbose(true);
  SetDebug(true);
  struct Case {
    // The lambdas capture nothing, so they convert to plain function pointers. Fatal is called
    // like the others and has to return.
    void (*log)();
    const char* tag;
    bool to_err;
  };
  const Case cases[] = {
      {[] { Info("hello {}", 1); }, "INFO", false},
      {[] { Verbose("hello {}", 1); }, "VERBOSE", false},
      {[] { Debug("hello {}", 1); }, "DEBUG", false},
      {[] { Warning("hello {}", 1); }, "WARNING", false},
      {[] { Error("hello {}", 1); }, "ERROR", true},
      {[] { Fatal("hello {}", 1); }, "FATAL", true},
  };
  std::string want_out, want_err;
  // regex_match must cover the whole text, so the patterns are joined in the order of logging:
  // four lines for standard output, two for standard error and six for the file.
  for (const auto& c : cases) {
    c.log();
    (c.to_err ? want_err : want_out) += LinePattern(c.tag, "hello 1");
  }
  EXPECT_TRUE(std::regex_match(Out(), std::regex(want_out))) << Out();
  EXPECT_TRUE(std::regex_match(Err(), std::regex(want_err))) << Err();
  std::string want_file;
  for (const auto& c : cases) want_file += LinePattern(c.tag, "hello 1");
  EXPECT_TRUE(std::regex_match(File(), std::regex(want_file))) << File();
}

TEST_F(LogTest, VerboseAndDebugNeedTheirSwitch) {
  Verbose("not shown");
  Debug("not shown");
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(File(), "");
}

TEST_F(LogTest, ErrorHelpersBuildTheirMessages) {
  Colors(false, false);
  LogFatal("opening DB:", tu::Error("disk gone"));
  // An empty prefix still leaves its separating blank, which is why the expected message starts
  // with one.
  LogError("", tu::Error("missing profile"));
  // A result that holds a value and a successful status log nothing, so the five calls give three
  // lines.
  LogError("ignored:", tu::Result<int>(3));
  LogFatal("ignored:", tu::Status());
  LogError("reading:", tu::Status(tu::Fail("bad")));
  EXPECT_TRUE(std::regex_match(
      Err(),
      std::regex(LinePattern("FATAL", "fatal error: opening DB: disk gone") +
                 LinePattern("ERROR", " missing profile") + LinePattern("ERROR", "reading: bad"))))
      << Err();
  EXPECT_EQ(Out(), "");
}

TEST_F(LogTest, ColouringFollowsTheSwitchOfEachDestination) {
  struct Case {
    bool terminal, file;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "terminal " << c.terminal << " file " << c.file);
    // The descriptor was opened without O_APPEND and keeps its offset, so a plain write after this
    // can leave zero bytes in front. Comparing just the end of the text is not affected.
    ASSERT_EQ(::ftruncate(out_fd_, 0), 0);
    ASSERT_TRUE(OpenLogFile(file_));
    fs::resize_file(file_, 0);
    Colors(c.terminal, c.file);
    Info("cache started, finished");
    // Code 92 is bright green, 33 is yellow and 0 resets. The tag and two words are coloured;
    // "started," is not in the list and stays plain.
    const std::string colored =
        "\x1b[92m[INFO]\x1b[0m \x1b[33mcache\x1b[0m started, \x1b[92mfinished\x1b[0m\n";
    const std::string plain = "[INFO] cache started, finished\n";
    EXPECT_TRUE(Out().ends_with(c.terminal ? colored : plain)) << Out();
    EXPECT_TRUE(File().ends_with(c.file ? colored : plain)) << File();
    if (!c.terminal) {
      EXPECT_EQ(Out().find(kEsc), std::string::npos);
    }
    if (!c.file) {
      EXPECT_EQ(File().find(kEsc), std::string::npos);
    }
  }
}

TEST_F(LogTest, ColorLogFollowsTheWordMap) {
  struct Case {
    std::vector<WordColor> words;
    std::string line, want;
  };
  const Case cases[] = {
      // The built-in list: brackets go with the word; case does not matter;
      // words inside other words are left alone.
      {{}, "[INFO] Information: ERROR", "\x1b[92m[INFO]\x1b[0m Information: \x1b[91mERROR\x1b[0m"},
      // A colour name outside the table gives the reset code 0.
      {{{"alpha", "Purple"}}, "alpha beta", "\x1b[0malpha\x1b[0m beta"},
      // Colour names are matched after lower-casing.
      {{{"alpha", "bRiGhT cYaN"}}, "alpha", "\x1b[96malpha\x1b[0m"},
      // The word is an expression, not literal text.
      {{{"err(or|s)", "Red"}},
       "errs error errors err(or|s)",
       "\x1b[31merrs\x1b[0m \x1b[31merror\x1b[0m errors err(or|s)"},
      {{{"a.c", "Blue"}}, "abc a.c", "\x1b[34mabc\x1b[0m \x1b[34ma.c\x1b[0m"},
      // A later entry for the same word sets its colour.
      {{{"alpha", "Red"}, {"alpha", "Green"}}, "alpha", "\x1b[32malpha\x1b[0m"},
  };
  // With err(or|s) the match has to be a whole word: "errs" and "error" are coloured, "errors" is
  // not because neither branch reaches its end, and the literal "err(or|s)" stays plain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Replaces the map as a whole, so words of the case before do not colour this line.
    CreateColorWords(c.words);
    EXPECT_EQ(ColorLog(c.line), c.want);
  }
  EXPECT_EQ(Out(), "");  // no warning for valid words
}

TEST_F(LogTest, WordThatIsNoExpressionIsSkippedWithOneWarning) {
  Colors(false, false);
  CreateColorWords({{"(unclosed", "Red"}, {"alpha", "Green"}, {"[bad", "Blue"}});
  // The other words still work, and logging goes on normally.
  EXPECT_EQ(ColorLog("alpha (unclosed [bad"), "\x1b[32malpha\x1b[0m (unclosed [bad");
  const std::string out = Out();
  // One warning per bad word. The count is taken after ColorLog has run, so using the map must not
  // repeat them.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("[WARNING] word colour \"(unclosed\""), std::string::npos) << out;
  EXPECT_NE(out.find("[WARNING] word colour \"[bad\""), std::string::npos) << out;
  Info("still logging");
  EXPECT_TRUE(Out().ends_with("[INFO] still logging\n"));
}

TEST_F(LogTest, NewLineGoesToTheTerminalOnly) {
  LogNewLine();
  EXPECT_EQ(Out(), "\n");
  EXPECT_EQ(File(), "");
}

TEST_F(LogTest, FailedWriteIsReportedOnceWithoutRecursion) {
  Colors(false, false);
  // Writing to a read-only descriptor fails with "Bad file descriptor", which gives a dependable
  // failure without filling a disk.
  int read_only = ::open(out_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  // Standard output cannot be written: the INFO line is reported on
  // standard error, and both reach the file.
  SetTerminalFds(read_only, err_fd_);
  Info("lost on the terminal");
  EXPECT_TRUE(std::regex_match(
      Err(), std::regex(LinePattern("ERROR", "writing \\[INFO\\] log: Bad file descriptor"))))
      << Err();
  // Neither stream can be written: the report of the ERROR line fails too
  // and is not reported again.
  SetTerminalFds(read_only, read_only);
  Error("nowhere");
  // Each failed line is followed by one report, which makes four lines. The failed report of
  // "nowhere" would add a fifth if it were reported in turn.
  EXPECT_TRUE(std::regex_match(
      File(), std::regex(LinePattern("INFO", "lost on the terminal") +
                         LinePattern("ERROR", "writing \\[INFO\\] log: Bad file descriptor") +
                         LinePattern("ERROR", "nowhere") +
                         LinePattern("ERROR", "writing \\[ERROR\\] log: Bad file descriptor"))))
      << File();
  // Restored before the close, so the logger does not hold a closed descriptor until TearDown.
  SetTerminalFds(out_fd_, err_fd_);
  ::close(read_only);
}

TEST_F(LogTest, ConcurrentLoggingWhileTheWordMapIsReplaced) {
  LogSettings s;
  s.color_file_enable = true;
  s.max_log_size_mb = 1;
  ApplyLogSettings(s);
  constexpr int kThreads = 4, kLines = 400;
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    const std::vector<WordColor> a = {{"worker", "Red"}, {"line", "Blue"}};
    const std::vector<WordColor> b = {{"worker", "Green"}, {"(bad", "Red"}};
    // Switches between two lists and the built-in words. The invalid "(bad" makes the logger write
    // warnings in the middle of the workers' lines.
    while (!stop) {
      CreateColorWords(a);
      CreateColorWords(b);
      CreateColorWords({});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Info("worker {} line {}", t, i);
    });
  }
  // The workers finish before the replacer is told to stop, so the map keeps changing during the
  // logging. Both have ended before the texts are read.
  for (auto& w : workers) w.join();
  stop = true;
  replacer.join();

  // Every worker line is whole, on its own line, in the file and on the
  // terminal (colours may differ from line to line).
  const std::regex worker_line(LinePattern("INFO", "worker \\d line \\d+"));
  for (const std::string& text : {File(), Out()}) {
    int worker_lines = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // Text without a final newline would mean a line that was cut off.
      ASSERT_NE(end, std::string::npos);
      std::string line = text.substr(start, end - start);
      start = end + 1;
      std::string plain;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == kEsc) {
          i = line.find('m', i);
          continue;
        }
        plain += line[i];
      }
      // Warnings about "(bad" come from the replacer and vary in number, so they are left out of
      // the count.
      if (plain.find("[WARNING]") != std::string::npos) continue;
      ASSERT_TRUE(std::regex_match(plain + "\n", worker_line)) << line;
      ++worker_lines;
    }
    // Four threads with 400 lines each make 1600, so a lost or doubled line shows even when the
    // rest are whole.
    EXPECT_EQ(worker_lines, kThreads * kLines);
  }
}

}  // namespace
}  // namespace helpers
