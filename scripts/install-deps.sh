#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking the
# project needs. Idempotent: when everything is present it only checks and
# returns. Runs as root (or through sudo) with no standard input.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev clang-format
  # libraries
  libsqlite3-dev libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev
  libcpp-httplib-dev libssl-dev libcrypt-dev libjwt-dev libarchive-dev zlib1g-dev
  libre2-dev libssh-dev libfmt-dev libgoogle-perftools-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev sqlite3
  # real peers used by tests
  openssh-server git yara suricata-update
  # mmdblookup reads the GeoIP databases the updater wrote
  mmdb-bin
  # Zeek's package manager: tests unbundle the built package bundles with it
  zkg
  # tools the scripts use
  ca-certificates curl python3 time
  # the public suffix list for the demo policy
  publicsuffix
  # the Debian package and its checks: dependencies of the binaries, the
  # unit file, the man pages
  dpkg-dev systemd groff-base file
)

# The Node stand-in of the Zarvex management server used by the tests: its
# npm packages, pinned by the committed lockfile, go into its own folder.
# Without Node the tests that need it skip.
install_stand_in_packages() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/support/zarvex_stand_in"
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm not found; the Zarvex stand-in tests will skip"
    return 0
  fi
  if [ -d "$dir/node_modules/graphql-yoga" ] && [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    return 0
  fi
  echo "install-deps: installing the Zarvex stand-in's npm packages"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
}

# The S3 stand-in (s3rver behind a Signature V4 check) and the MaxMind-format
# test database, each pinned by its committed lockfile in its own folder.
# Without Node the tests that need them skip.
install_test_npm_folders() {
  local base dir
  base="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/support"
  command -v npm >/dev/null 2>&1 || return 0
  for dir in "$base/s3" "$base/maxmind"; do
    if [ -d "$dir/node_modules" ] && [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
      continue
    fi
    echo "install-deps: installing the npm packages of $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
  done
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  install_stand_in_packages
  install_test_npm_folders
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo -E); fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
install_stand_in_packages
install_test_npm_folders
