// A small command-line option parser shared by the global options and the
// subcommands, each of which declares its own OptionSet.
//
// Rules (the same for every set):
//   - An option starts with one or two dashes: "-name" and "--name" are the
//     same option. "--" alone ends the options and is dropped; "-" alone is a
//     plain argument.
//   - A bool option is set by "-name"; "-name=true|false" (also 1/0, t/f,
//     T/F, TRUE/FALSE, True/False) sets it explicitly.
//   - A text option takes "-name=value", or else the next argument, whatever
//     it looks like ("-policy -default" gives the value "-default").
//   - Parsing stops at the first argument that is not an option; it and every
//     argument after it are returned as plain arguments.
//   - An option that was not declared fails with "flag provided but not
//     defined: -x"; "-h" and "-help" (unless declared) ask for the usage text.
//   - A later occurrence of an option replaces an earlier one.
//
// An OptionSet is used by one thread; it does no output itself: the caller
// decides where messages and usage go (see ParseOrExit).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class ParseOutcome {
  kOk,     // all options read; Args() holds the plain arguments
  kHelp,   // "-h" or "-help" was given
  kError,  // Error() says what was wrong
};

class OptionSet {
 public:
  // `name` is the word shown in "Usage of <name>:" (a subcommand word, or the
  // invocation name for the global set).
  explicit OptionSet(std::string name);
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Declare options before Parse. The returned reference stays valid for the
  // life of the set and holds the parsed value. Declaring a name twice is a
  // programming error (aborts).
  const bool& Bool(std::string name, std::string help);
  const std::string& Text(std::string name, std::string help, std::string default_value = "");

  // Replaces the generated usage text (the global set prints its own screen).
  void SetUsage(std::function<std::string()> usage);

  // Parses the arguments that follow the program name or subcommand word.
  ParseOutcome Parse(std::span<const std::string> args);

  // The plain arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the option appeared on the command line (even with its default).
  bool WasSet(std::string_view name) const;
  // The message of the last kError outcome.
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }

  // "Usage of <name>:" and one entry per option, sorted by name, each with
  // its help text (and "(default ...)" for a non-empty text default); or the
  // text of SetUsage.
  std::string Usage() const;

 private:
  struct Option {
    std::string name;
    std::string help;
    bool is_bool = false;
    bool bool_value = false;
    std::string text_value;
    std::string text_default;
    bool set = false;
  };
  Option* Find(std::string_view name);
  const Option* Find(std::string_view name) const;
  Option& Declare(std::string name, std::string help, bool is_bool);

  std::string name_;
  std::deque<Option> options_;  // deque: references to values stay valid
  std::vector<std::string> args_;
  std::string error_;
  std::function<std::string()> usage_;
};

// Parses and, when the process must end, writes what the user needs to
// `err_fd` and returns the exit status: after an error the message, a line
// end and the usage text (status 2); after -h/-help the usage text (status 0).
// Returns nothing when the caller should go on.
std::optional<int> ParseOrExit(OptionSet& set, std::span<const std::string> args, int err_fd);

}  // namespace app
