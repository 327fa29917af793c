#include "app/main.h"

#include <string>

#include <fmt/format.h>

#include "helpers/log.h"

namespace app {

const char* UserAgent() {
  static const std::string agent =
      fmt::format("(Tessarine Inc.; Tessarine-update; Build/{})", kVersion);
  return agent.c_str();
}

int Main(int argc, char** argv) {
  helpers::CreateColorWords({});
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-version" || a == "--version") {
      helpers::Info("Version: {}\t", kVersion);
      return 0;
    }
  }
  helpers::Error("not available yet");
  return 1;
}

}  // namespace app
