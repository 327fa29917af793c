// The public suffix lists: the ICANN section of the public suffix list, split
// by the number of labels into four Zeek input files with the single column
// "tld", one suffix per row in list order:
//
//   1st_level_public_icann.dat   suffixes of one label (com)
//   2nd_level_public_icann.dat   two labels (co.uk)
//   3rd_level_public_icann.dat   three labels
//   4th_level_public_icann.dat   four labels
//
// The list is downloaded conditionally into the integration's folder
// (Vars.Dir), under the last element of the configured URL's path, and kept
// there with the four files of the last good run. Each run writes the four
// files into that folder and copies them into the policy's working input
// folder, from where the pipeline publishes them.
//
// After a failed download the list kept from an earlier run is used, and the
// run still counts as failed so it is tried again next time; without a kept
// list the four files of the last good run are copied instead, so the
// published files stay as they were.
#pragma once

#include <array>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/error.h"
#include "integrations/dispatch.h"

namespace integrations::icanntld {

inline constexpr std::array<std::string_view, 4> kOutputFiles = {
    "1st_level_public_icann.dat", "2nd_level_public_icann.dat", "3rd_level_public_icann.dat",
    "4th_level_public_icann.dat"};

// The suffixes by label count: levels[0] one label ... levels[3] four.
using Levels = std::array<std::vector<std::string>, 4>;

std::string_view TableName();  // "icannTLD"

// Reads the list up to the line beginning "// ===END ICANN DOMAINS". Skips
// empty lines and lines holding anything but ASCII letters, digits, "_", "."
// and "-" (comments, wildcard "*." and exception "!" rules, Unicode names),
// and lines over 64 KiB end the reading. A suffix of more than four labels is
// logged ("<suffix> has more than 4 parts, please report to <address>") and
// not filed.
Levels ParseICANNTLDfile(std::istream& in);
// Error: "failed to open file: <cause>".
tu::Result<Levels> ReadICANNTLDfile(const std::filesystem::path& path);

// Downloads `url` into `directory` (If-Modified-Since from a kept copy; a 304
// keeps it), under the last element of the URL's path. Errors: "error
// preprocessing file: <cause>", "downloading publicsuffix.org ICANN TLD list:
// <cause>".
tu::Status DownloadICANNTLD(helpers::HttpClient& client, std::string_view url,
                            const std::filesystem::path& directory);

// The file the list is kept in for this URL (Vars.Dir / last path element),
// or an error for a URL that gives no safe file name.
tu::Result<std::filesystem::path> ListPath(std::string_view url, const std::filesystem::path& dir);

// Copies the four files kept in `dir` into `working_input`; false when one is
// missing or cannot be copied (logged).
bool CopyKeptFiles(const std::filesystem::path& dir, const std::filesystem::path& working_input);

// The vendor run: download, read, write the four files into Vars.Dir and the
// policy's working input folder. Errors: "downloading publicsuffix.org list:
// <cause>" (the run still produced the files from the kept list), "parsing
// publicsuffix.org list, <cause>", "writing ICANN TLD file: <cause>",
// "coping files: <cause>".
VendorResult ProcessIntegration(const VendorCall& call);

}  // namespace integrations::icanntld
