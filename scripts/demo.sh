#!/usr/bin/env bash
# Builds the release configuration and runs the program's main job once on a
# private root: a demo policy whose sources are local files (file:// URLs),
# so no internet is needed, and whose one sensor is this machine (a
# "localhost" sensor with destinations under the private root). Shows the
# published files and the files delivered to the sensor.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

if [ -z "${TU_DEMO_BINARY:-}" ]; then
  bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target tessarine-update
fi
bin=${TU_DEMO_BINARY:-$top/build/release/src/tessarine-update}

export TESSARINE_UPDATE_ROOT="${TESSARINE_UPDATE_ROOT:-$top/build/demo-root}"
sources="$top/build/demo-sources"
mkdir -p "$TESSARINE_UPDATE_ROOT" "$sources"

# The demo sources: a rules archive built from the sample rules, an intel
# feed, an input file and a YARA file.
tar -czf "$sources/demo.rules.tar.gz" -C packaging/demo rules
cp packaging/demo/intel/demo-feed.intel packaging/demo/input/demo_internal_nets.tsv \
   packaging/demo/yara/demo.yar "$sources/"
sensor="$TESSARINE_UPDATE_ROOT/sensor"
sed -e "s|@SOURCES@|$sources|g" -e "s|@SENSOR@|$sensor|g" \
  packaging/demo/demo-policy.yaml.in >"$sources/demo-policy.yaml"

# The recommended filter files, as a package installs them.
recommended="$TESSARINE_UPDATE_ROOT/opt/tessarine-update/tessarine-recommended"
mkdir -p "$recommended"
cp packaging/tessarine-recommended/*.conf "$recommended/"

echo "== Demo root: $TESSARINE_UPDATE_ROOT"
if "$bin" show -policies 2>/dev/null | grep -qw demo; then
  "$bin" update -policy demo -path "$sources/demo-policy.yaml"
else
  "$bin" import -policy demo -path "$sources/demo-policy.yaml"
fi

echo "== One run for the demo policy"
"$bin" -o demo

echo
echo "== Published files"
find "$TESSARINE_UPDATE_ROOT/var/tessarine-update/files/demo" -type f | sort

echo
echo "== Delivered to the sensor demo-sensor ($sensor)"
if [ -d "$sensor" ]; then find "$sensor" -type f | sort; else echo "(nothing delivered)"; fi
