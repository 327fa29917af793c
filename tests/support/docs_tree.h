// Lays out the documentation tree as the build installs it (docs/ of the
// repository, with Swagger UI's files under swagger/) below a private root,
// for tests that serve /docs and /swagger.
#pragma once

#include <filesystem>

namespace tutest {

// Copies into <root>/srv/tessarine-update/docs/html; returns whether Swagger
// UI's files were there to copy (packaging/swagger-ui/node_modules, from
// scripts/install-deps.sh).
inline bool InstallDocsTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path source = fs::path(TU_SOURCE_DIR);
  const fs::path docs = root / "srv/tessarine-update/docs/html";
  fs::create_directories(docs);
  fs::copy(source / "docs", docs,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path dist = source / "packaging/swagger-ui/node_modules/swagger-ui-dist";
  bool complete = true;
  for (const char* file : {"swagger-ui.css", "swagger-ui-bundle.js"}) {
    std::error_code ec;
    fs::copy_file(dist / file, docs / "swagger" / file, fs::copy_options::overwrite_existing, ec);
    complete = complete && !ec;
  }
  return complete;
}

}  // namespace tutest
