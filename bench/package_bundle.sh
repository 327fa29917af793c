#!/usr/bin/env bash
# Times a package bundle of 10 local git repositories of about 5 MB each
# (bench/package_bundle) against `git clone --depth 1` of the same
# repositories followed by `tar czf`, in the same run.
#
# Usage: bench/package_bundle.sh [--repos N] [--mb M]
# Needs the release build: cmake --preset release -DTU_BUILD_BENCH=ON &&
# cmake --build --preset release --target package_bundle
# (BUNDLE=<path> picks another build). Everything lives in a temporary folder.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
n=10
mb=5
while [ $# -gt 0 ]; do
  case "$1" in
    --repos) n="$2"; shift 2 ;;
    --mb) mb="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
bin="${BUNDLE:-$root/build/release/bench/package_bundle}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Each repository: half text (compressible), half random bytes, in 20 files.
for i in $(seq -w 1 "$n"); do
  r="$work/repos/pkg$i"
  mkdir -p "$r/scripts"
  for f in $(seq 1 10); do
    head -c $((mb * 1024 * 1024 / 20)) /dev/urandom > "$r/scripts/blob$f.bin"
    (yes "event zeek_init() { print \"package $i file $f\"; }" || true) | head -c $((mb * 1024 * 1024 / 20)) > "$r/scripts/text$f.zeek"
  done
  git -C "$r" -c init.defaultBranch=main init -q
  git -C "$r" add -A
  git -C "$r" -c user.name=b -c user.email=b@b commit -q -m one
done

echo "== git clone --depth 1 + tar czf"
/usr/bin/time -f "wall: %e s, peak RSS: %M KB" bash -c '
  set -e
  mkdir -p "$1/base"
  for r in "$1"/repos/*; do git clone -q --depth 1 "file://$r" "$1/base/$(basename "$r")"; done
  tar czf "$1/base.tar.gz" -C "$1/base" .
' _ "$work"
echo "tar: $(du -m "$work/base.tar.gz" | cut -f1) MB"

echo "== package_bundle"
/usr/bin/time -f "wall (with set-up): %e s, peak RSS: %M KB" "$bin" "$work/repos" "$work/bundle"
