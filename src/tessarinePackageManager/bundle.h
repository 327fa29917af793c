// Building a Zeek package bundle: one gzip-compressed tar archive holding
// each package's source tree (with its .git) under the package's name and a
// "manifest.txt" naming the packages, as Zeek's package manager unbundles it.
//
// Files and folders are created under the process mask the program runs with
// (007): the bundle is 0660, folders 2770; nothing is world-writable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/download.h"
#include "helpers/error.h"
#include "tessarinePackageManager/git.h"
#include "tessarinePackageManager/package_list.h"

namespace tessarinePackageManager {

// Where the public Zeek package index is published by default.
inline constexpr std::string_view kDefaultIndexURL =
    "https://raw.githubusercontent.com/zeek/packages/master/aggregate.meta";

// Downloads the index into directory/"aggregate.meta", sending the cached
// copy's time as If-Modified-Since (an unchanged index is not downloaded
// again). A failure is logged ("downloading aggregate.meta") and the cached
// copy, if any, stays. Returns the path in any case.
std::filesystem::path DownloadAggregateMeta(helpers::HttpClient& client, std::string_view url,
                                            const std::filesystem::path& directory);

// The text of "manifest.txt": "[bundle]" and one "<URL> = <Version>" line per
// package, in package order.
std::string BundleManifestText(const std::vector<Package>& packages);

// Packs every regular file below `directory`, walked in lexical order, as
// "./<relative path>" into a gzip-compressed tar written to `target`. Links
// and special files get no entry, folders only when empty ("./<path>/"), so
// that each package's .git stays a repository after unpacking. Errors: "bundle directory does not
// exists: <dir>", "checking for directory: ...", "reading bundle files: ...",
// "creating header: ...", "writing file header: ...",
// "opening files for taring: ...", "coping data into tar writer: ...",
// "failed to create working config file <target>: ...".
tu::Status Tar(const std::filesystem::path& directory, const std::filesystem::path& target);

// Clones every package at its version into clone_area/<Name>, writes
// clone_area/"manifest.txt" and publishes output_dir/bundle_name atomically
// (written beside it under a temporary name and renamed over it). All or
// nothing: the first package that cannot be fetched at its version ends the
// build with "cloning package <URL> at <Version>: ..." and output_dir is left
// as it was.
tu::Status Bundle(const std::vector<Package>& packages, const std::filesystem::path& clone_area,
                  std::string_view bundle_name, const std::filesystem::path& output_dir,
                  const GitOptions& git);

// One policy's bundle build.
struct BundleRequest {
  std::filesystem::path manifest;     // the operator's manifest
  std::filesystem::path working_dir;  // W: cached manifest, index, clone area
  std::filesystem::path output_dir;   // where the bundle is published
  std::string bundle_name;            // the bundle's file name
  bool offline = false;               // every manifest key is a git URL
  bool force = false;                 // build even when the manifest is unchanged
  std::string index_url{kDefaultIndexURL};
  helpers::HttpClient* client = nullptr;  // for the index; required unless offline
  GitOptions git;
};

struct BundleResult {
  bool built = false;
  std::filesystem::path path;  // output_dir/bundle_name when built
};

// Builds the bundle when the manifest changed since the last good build (or
// when forced):
//   - no manifest: info "Missing manifest file - skipping bundle creation",
//     nothing built;
//   - the manifest equals the copy cached in W/manifest and not forced: info
//     "No new manifest file - skipping bundle creation", nothing built;
//   - otherwise the index is refreshed (unless offline), the package list
//     resolved, the bundle built and published, the clone area removed; only
//     after the bundle is published is the manifest cached, so a failed build
//     is tried again on the next run, and it publishes nothing.
// Errors: "failed to create directory: ...", "invalid bundle name ...",
// "loading manifest file: ...", "no Zeek package index available" (online,
// the index neither downloaded nor cached), GeneratePackageList's and
// Bundle's errors (wrapped "creating bundle").
tu::Result<BundleResult> PackageManagement(const BundleRequest& request);

}  // namespace tessarinePackageManager
