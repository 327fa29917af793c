/*
 * Turns command-line words into values that callers read through references they were handed when
 * declaring each option. Declarations fill options_ first; a parse then looks up each dashed word
 * there, writes the value into the same entry and leaves the remaining words in args_. ParseOrExit
 * sits on top and turns the outcome into text on a descriptor and an exit status.
 */
#include "app/options.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "helpers/fd.h"
#include "helpers/parse.h"

namespace app {

namespace {

// Usage and parse errors go straight to the descriptor; a failed write
// has nowhere to be reported.
void WriteAll(int fd, std::string_view text) {
  (void)helpers::WriteAll(fd, text);
}

}  // namespace

OptionSet::OptionSet(std::string name) : name_(std::move(name)) {}

OptionSet::Option* OptionSet::Find(std::string_view name) {
  for (auto& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const OptionSet::Option* OptionSet::Find(std::string_view name) const {
  return const_cast<OptionSet*>(this)->Find(name);
}

// The check runs before the append, so a set never holds two entries of one name and the first
// match in Find is the only one.
OptionSet::Option& OptionSet::Declare(std::string name, std::string help, bool is_bool) {
  if (name.empty() || Find(name) != nullptr) {
    fmt::print(stderr, "option {:?} declared twice or empty\n", name);
    std::abort();
  }
  Option& o = options_.emplace_back();
  o.name = std::move(name);
  o.help = std::move(help);
  o.is_bool = is_bool;
  return o;
}

const bool& OptionSet::Bool(std::string name, std::string help) {
  return Declare(std::move(name), std::move(help), true).bool_value;
}

const std::string& OptionSet::Text(std::string name, std::string help, std::string default_value) {
  Option& o = Declare(std::move(name), std::move(help), false);
  // Copy first, then move: in the other order the value would be copied from a moved-from string.
  o.text_value = default_value;
  o.text_default = std::move(default_value);
  return o.text_value;
}

void OptionSet::SetUsage(std::function<std::string()> usage) {
  usage_ = std::move(usage);
}

bool OptionSet::WasSet(std::string_view name) const {
  const Option* o = Find(name);
  return o != nullptr && o->set;
}

// Only args_ and error_ are reset here; values and set marks of an earlier call remain. After
// kHelp or kError the options read so far keep their new values and args_ stays empty.
ParseOutcome OptionSet::Parse(std::span<const std::string> args) {
  args_.clear();
  error_.clear();
  size_t i = 0;
  auto fail = [&](std::string message) {
    error_ = std::move(message);
    return ParseOutcome::kError;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain argument (also "-")
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--": end of options, dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view body = std::string_view(arg).substr(dashes);
    // Rejects "---x" and "-=x", so the name looked up below is never empty.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    // Step past the option now, so that args[i] is the candidate value for a text option.
    ++i;
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first '=' splits: "-a=b=c" gives name "a" and value "b=c". "-a=" gives an empty
    // value, which still counts as given, so a text option does not take the next argument.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    Option* opt = Find(name);
    if (opt == nullptr) {
      // Reached only when the set declares no such option; "-h=x" also lands here because the
      // value is already cut off.
      if (name == "h" || name == "help") return ParseOutcome::kHelp;
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (opt->is_bool) {
      if (value) {
        auto b = helpers::ParseBool(*value);
        if (!b)
          return fail(
              fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
        opt->bool_value = *b;
      } else {
        opt->bool_value = true;
      }
    } else {
      if (!value) {
        if (i >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
        value = args[i++];
      }
      opt->text_value = std::string(*value);
    }
    opt->set = true;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kOk;
}

std::string OptionSet::Usage() const {
  if (usage_) return usage_();
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const Option* o : sorted) {
    // The length test below counts the two blanks and the dash: "  -v" is 4 characters and gets a
    // tab, while "  -ab" is 5 and moves its help to the next line.
    std::string entry = "  -" + o->name;
    if (!o->is_bool) entry += " string";
    // A one-letter bool option keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += o->help;
    if (!o->is_bool && !o->text_default.empty()) {
      entry += fmt::format(" (default \"{}\")", o->text_default);
    }
    out += entry + "\n";
  }
  return out;
}

// Status 0 for help is a real result, so callers must test whether the optional holds a value, not
// whether the value is nonzero.
std::optional<int> ParseOrExit(OptionSet& set, std::span<const std::string> args, int err_fd) {
  switch (set.Parse(args)) {
    case ParseOutcome::kOk:
      return std::nullopt;
    case ParseOutcome::kHelp:
      WriteAll(err_fd, set.Usage());
      return 0;
    case ParseOutcome::kError:
      WriteAll(err_fd, set.Error() + "\n");
      WriteAll(err_fd, set.Usage());
      return 2;
  }
  return 2;
}

}  // namespace app
