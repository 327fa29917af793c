# Pieces the benchmark scripts share; sourced by them, never run.
#
#   bench_work NAME    makes a work folder "$TMPDIR/NAME-XXXXXX" (/tmp without
#                      TMPDIR) in $work; at exit the processes given to
#                      bench_track are stopped and the folder removed, or
#                      kept and its path printed when keep=1
#   bench_track PID    stops PID at exit
#   free_port          prints a free TCP port on 127.0.0.1
#   bench_serve DIR    serves DIR over HTTP on 127.0.0.1 (python3's server,
#                      logging to $work/server.log), sets $base to its
#                      address and returns once it answers

bench_pids=()

bench_cleanup() {
  local p
  for p in "${bench_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ "${keep:-0}" = 1 ]; then echo "work folder: $work"; else rm -rf "$work"; fi
}

bench_work() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")"
  trap bench_cleanup EXIT
}

bench_track() { bench_pids+=("$1"); }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

bench_serve() {
  local port
  port="$(free_port)"
  python3 -m http.server "$port" --bind 127.0.0.1 --directory "$1" >"$work/server.log" 2>&1 &
  bench_track $!
  base="http://127.0.0.1:$port"
  for _ in $(seq 50); do
    python3 -c "import urllib.request; urllib.request.urlopen('$base/')" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the local HTTP server did not answer: $work/server.log" >&2
  return 1
}
