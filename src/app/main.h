// Start-up and dispatch of the tessarine-update executable.
//
// Main runs the start-up sequence every invocation goes through (file mask,
// log file, global options, debug switches, configuration), then the first
// dispatch rule that matches: profiled run (-p), version, run once (-o),
// package-bundle build (-b), forced push (-f), the service (no argument), a
// subcommand (first argument is its word), or the service for the named
// policies. It returns the process exit status; it is called once, from the
// main thread.
#pragma once

#include <string>
#include <string_view>

namespace app {

// Runs the whole program for the given command line and returns the exit status.
int Main(int argc, char** argv);

// The usage screen printed for -h/-help and after an unknown global option,
// with `invocation` (argv[0]) in every "Usage:" line.
std::string UsageScreen(std::string_view invocation);

}  // namespace app
