// The default Zeek input files that seed a policy's local input directory
// once: allow-lists read by the sensors' analytics packages. Each is given as
// its file name and whole content. Eleven hold a header line alone (no line
// feed); the trusted-domain list also holds two domains.
#pragma once

#include <span>
#include <string_view>

namespace configvars {

struct DefaultFile {
  std::string_view name;
  std::string_view content;
};

// The twelve default input files, in a fixed order. The names are unique.
std::span<const DefaultFile> DefaultInputFiles();

}  // namespace configvars
