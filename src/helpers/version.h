// The program version and the user-agent text that every outgoing HTTP
// request carries.
#pragma once

#include <string>

namespace helpers {

inline constexpr char kVersion[] = "1.16.1";

// "(Tessarine Inc.; Tessarine-update; Build/1.16.1)". Built once; safe from
// any thread.
inline const std::string& UserAgent() {
  static const std::string agent =
      std::string("(Tessarine Inc.; Tessarine-update; Build/") + kVersion + ")";
  return agent;
}

}  // namespace helpers
