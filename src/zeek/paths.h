// Where the Zeek content of a policy lives, from the process-wide tu::Paths.
#pragma once

#include <filesystem>
#include <string_view>

namespace zeek {

std::filesystem::path WorkingIntelDir(std::string_view policy);         // working/P/intel
std::filesystem::path PublishedIntelDir(std::string_view policy);       // files/P/intel-files
std::filesystem::path WorkingInputDir(std::string_view policy);         // working/P/input
std::filesystem::path WorkingInputSourcesDir(std::string_view policy);  // working/P/input-sources
std::filesystem::path LocalInputDir(std::string_view policy);           // configs/P/local-input
std::filesystem::path GlobalInputDir();                                 // global/global-input

// Name of the published intel file and of the marker directory that records
// that the default input files were written.
inline constexpr std::string_view kIntelFileName = "intel.dat";
inline constexpr std::string_view kDefaultInputMarker = ".defaultInput";

}  // namespace zeek
