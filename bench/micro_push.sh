#!/usr/bin/env bash
# Times a push of a ~25 MB suricata.rules to micro sensors over SSH/SFTP
# (bench/micro_push) against OpenSSH's own `sftp -b` upload of the same file
# to the same server, in the same run; then pushes to 20 sensors (20 loopback
# addresses of one sshd) at most 10 at a time.
#
# Usage: bench/micro_push.sh [--runs N] [--keep] [archive]
#   archive   default: ../shared/data/suricata/emerging-open-2024.rules.tar.gz;
#             its rules files are concatenated into the pushed file
#   --runs N  runs of each single-sensor upload, alternating (default 5); the
#             median counts
#   --keep    keep the work folder and print its path
# Needs root (sshd binds port 22 on 127.23.0.1 to 127.23.0.20) and the
# release build: cmake --preset release && cmake --build --preset release
# --target micro_push (PUSH=<path> picks another build).
#
# Everything lives in a temporary work folder: sshd's configuration, host
# key and authorized_keys, the client key (HOME points there), the program's
# root with its known-hosts file, and the uploaded copies.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
runs=5
keep=0
archive="$root/../shared/data/suricata/emerging-open-2024.rules.tar.gz"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) archive="$1"; shift ;;
  esac
done
push="${PUSH:-$root/build/release/bench/micro_push}"
[ -x "$push" ] || { echo "push program not found: $push (build it first, see --help)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root: sshd binds port 22" >&2; exit 1; }
[ -f "$archive" ] || { echo "archive not found: $archive" >&2; exit 1; }

. "$here/lib.sh"
bench_work tu-micro-push

# The pushed file: every rules file of the archive, one after the other,
# repeated up to 25,000,000 bytes (one pass is about 19 MB).
mkdir -p "$work/src" "$work/remote" "$work/home/.ssh" "$work/root"
tar -xzf "$archive" -C "$work/src"
find "$work/src" -name '*.rules' -type f -print0 | sort -z | xargs -0 cat > "$work/one-pass.rules"
: > "$work/suricata.rules"
while [ "$(stat -c %s "$work/suricata.rules")" -lt 25000000 ]; do
  cat "$work/one-pass.rules" >> "$work/suricata.rules"
done
truncate -s 25000000 "$work/suricata.rules"
size=$(stat -c %s "$work/suricata.rules")

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/home/.ssh/id_ed25519"
cp "$work/home/.ssh/id_ed25519.pub" "$work/authorized_keys"
addresses=()
for i in $(seq 1 20); do addresses+=("127.23.0.$i"); done
# sshd listens on at most 16 addresses: two servers of ten addresses each.
for half in 0 1; do
  {
    for a in "${addresses[@]:$((half * 10)):10}"; do echo "ListenAddress $a:22"; done
    cat <<CFG
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PidFile none
PermitRootLogin yes
MaxStartups 100
Subsystem sftp internal-sftp
CFG
  } > "$work/sshd_config.$half"
  if [ -d /run/sshd ]; then
    /usr/sbin/sshd -f "$work/sshd_config.$half" -D -e 2> "$work/sshd.$half.log" &
  else
    unshare -m --propagation private sh -c \
      "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -f '$work/sshd_config.$half' -D -e" \
      2> "$work/sshd.$half.log" &
  fi
  bench_track $!
done
for a in 127.23.0.1 127.23.0.20; do
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/$a/22") 2>/dev/null && break
    sleep 0.05
  done
done

export HOME="$work/home" TESSARINE_UPDATE_ROOT="$work/root"
user="$(id -un)"
echo "put $work/suricata.rules $work/remote/sftp.rules" > "$work/batch"
sftp_once() {
  local t0 t1
  t0=$(date +%s.%N)
  sftp -q -F /dev/null -b "$work/batch" -i "$work/home/.ssh/id_ed25519" \
    -o UserKnownHostsFile="$work/sftp_known_hosts" -o StrictHostKeyChecking=accept-new \
    "$user@127.23.0.1" > /dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
ours_once() {
  "$push" "$work/suricata.rules" "$user" 1 127.23.0.1 2> "$work/push.err" | sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# A first push records the host key; not timed.
ours_once > /dev/null
sftp_times=() ours_times=()
for _ in $(seq 1 "$runs"); do
  sftp_times+=("$(sftp_once)")
  ours_times+=("$(ours_once)")
done
cmp -s "$work/suricata.rules" "$work/remote/0.rules" || { echo "pushed copy differs" >&2; exit 1; }
sftp_med=$(printf '%s\n' "${sftp_times[@]}" | median)
ours_med=$(printf '%s\n' "${ours_times[@]}" | median)
echo "file: $size bytes, $runs runs each, median wall time"
echo "sftp -b:     ${sftp_med} s   (runs: ${sftp_times[*]})"
echo "micro_push:  ${ours_med} s   (runs: ${ours_times[*]})"
echo "ratio: $(awk -v a="$ours_med" -v b="$sftp_med" 'BEGIN { printf "%.2f\n", a / b }')"

"$push" "$work/suricata.rules" "$user" 1 "${addresses[@]}" 2> /dev/null | grep "^sensors=" | sed "s/^/one at a time: /"
"$push" "$work/suricata.rules" "$user" 10 "${addresses[@]}" 2> /dev/null | grep "^sensors=" | sed "s/^/10 at a time:   /"
