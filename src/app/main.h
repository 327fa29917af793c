// Start-up and dispatch of the tessarine-update executable.
#pragma once

namespace app {

// The program version and the user-agent text sent with every request.
inline constexpr const char* kVersion = "1.16.1";
const char* UserAgent();

// Runs the whole program for the given command line and returns the exit status.
int Main(int argc, char** argv);

}  // namespace app
