#!/usr/bin/env bash
# Load on the web server with wrk over loopback HTTPS: 32 connections for
# DURATION seconds on each of /api/v1/version, a token route
# (/api/v1/policies: the authorization service is asked and the
# configuration store opened for every request) and a 25 MB published file.
# Prints requests/s, p99 latency and errors per route, and the service's peak
# memory (VmHWM) and open descriptors before and after.
#
# Usage: bench/webserver.sh [--duration S] [--soak S] [--keep] [BIN [USER_TOOL]]
#   BIN        default build/release/src/tessarine-update
#   USER_TOOL  default the tessarine-user beside BIN
#   --duration seconds per route (default 30)
#   --soak S   then S more seconds on the token route, sampling resident
#              memory and descriptors every 30 s (growth check)
#   --keep     keep the work folder and print its path
# Needs wrk, curl and openssl. The service runs web-only on a private root
# (TESSARINE_UPDATE_ROOT) with the authorization service on a free loopback
# port (TESSARINE_UPDATE_AUTH_URL, a test-only setting).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
duration=30
soak=0
keep=0
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --soak) soak="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) positional+=("$1"); shift ;;
  esac
done
bin="${positional[0]:-$root/build/release/src/tessarine-update}"
tool="${positional[1]:-$(dirname "$bin")/tessarine-user}"
for t in wrk curl openssl python3; do command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 1; }; done
[ -x "$bin" ] && [ -x "$tool" ] || { echo "build first: $bin, $tool" >&2; exit 1; }

. "$here/lib.sh"
bench_work tu-bench-web

web_port="$(free_port)"
auth_port="$(free_port)"
export TESSARINE_UPDATE_ROOT="$work/root"
export TESSARINE_UPDATE_AUTH_URL="http://127.0.0.1:$auth_port/auth"
mkdir -p "$TESSARINE_UPDATE_ROOT"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

"$bin" -version >/dev/null
"$bin" update -global-setting webserver.enable=true webserver.tls=true \
  "webserver.tls_cert=$work/cert.pem" "webserver.tls_key=$work/key.pem" \
  "webserver.port=$web_port" process_feeds=false >/dev/null
key="$(echo 'bench password' | "$tool" add bench -role admin)"
mkdir -p "$TESSARINE_UPDATE_ROOT/var/tessarine-update/files/bench"
head -c 25M /dev/urandom >"$TESSARINE_UPDATE_ROOT/var/tessarine-update/files/bench/big.bin"

"$bin" >"$work/service.log" 2>&1 &
pid=$!
bench_track "$pid"
base="https://127.0.0.1:$web_port"
for _ in $(seq 1 100); do
  curl -sk -o /dev/null "$base/api/v1/version" && break
  sleep 0.1
done
token="$(curl -sk -H 'Content-Type: application/json' \
  -d '{"Username":"bench","Password":"bench password"}' "$base/api/v1/login" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["Token"])')"
curl -sk -f -o /dev/null -H "Authorization: Bearer $token" -H "Public-Key: $key" "$base/api/v1/policies" ||
  { echo "the token route refuses the bench user" >&2; exit 1; }

hwm() { awk '/VmHWM/ {print $2 " kB"}' "/proc/$pid/status"; }
rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
fds() { ls "/proc/$pid/fd" | wc -l; }

# One wrk run: requests/s, p99 and errors on one line.
load() {
  local label="$1" seconds="$2"; shift 2
  local out
  out="$(wrk -t2 -c32 -d"${seconds}s" --timeout 10s --latency "$@")"
  local rps p99 non2xx sock
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  sock="$(awk -F'Socket errors: ' '/Socket errors/ {print $2}' <<<"$out")"
  printf '%-28s %10s req/s  p99 %-9s non-2xx %-6s socket errors: %s\n' \
    "$label" "$rps" "$p99" "${non2xx:-0}" "${sock:-none}"
}

auth=(-H "Authorization: Bearer $token" -H "Public-Key: $key")
echo "service: peak memory $(hwm), $(fds) open descriptors before"
load "/api/v1/version" "$duration" "$base/api/v1/version"
load "/api/v1/policies (token)" "$duration" "${auth[@]}" "$base/api/v1/policies"
load "/api/v1/policy/x/files (token, no store)" "$duration" "${auth[@]}" "$base/api/v1/policy/x/files"
load "25 MB published file" "$duration" "$base/files/bench/big.bin"
# Idle kept-alive connections close after 5 s.
sleep 7
echo "service: peak memory $(hwm), $(fds) open descriptors after"
echo "  by kind: $(ls -l "/proc/$pid/fd" | awk 'NR > 1 {print $NF}' | sed 's/[0-9]//g' | sort | uniq -c | tr -s ' ' | tr '\n' ';')"

if [ "$soak" -gt 0 ]; then
  echo "soak: ${soak}s on the token route; resident memory and descriptors every 30 s"
  wrk -t2 -c32 -d"${soak}s" --timeout 10s "${auth[@]}" "$base/api/v1/policies" >"$work/soak.txt" &
  wrk_pid=$!
  while kill -0 "$wrk_pid" 2>/dev/null; do
    echo "  $(date +%T) rss $(rss) fds $(fds)"
    sleep 30
  done
  wait "$wrk_pid"
  awk '/Requests\/sec|Non-2xx|Socket errors/' "$work/soak.txt"
  sleep 7
  echo "service after the soak: rss $(rss), peak $(hwm), $(fds) open descriptors"
fi
