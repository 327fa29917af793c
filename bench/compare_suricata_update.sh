#!/usr/bin/env bash
# Times the Suricata rule-set job (bench/suricata_rules_job) against Debian's
# suricata-update on the same rule archive and the same filter files, in the
# same run, and compares the rules that each leaves enabled.
#
# Usage: bench/compare_suricata_update.sh [--runs N] [--scaling] [--whole BIN] [--keep] [archive]
#   archive    default: ../shared/data/suricata/emerging-open-2024.rules.tar.gz
#   --runs N   runs of each tool, alternating (default 5); the median counts
#   --scaling  also time our job on the archive's rules doubled under new SIDs
#   --whole BIN  also time whole `BIN -o` runs (e.g. build/release/src/tessarine-update)
#              on a private root: one policy whose only source is the archive,
#              served on 127.0.0.1, with the same filter files as its policy
#              files, the recommended files and the Suricata test off; the
#              published rule set is removed before each run, so every run
#              parses, writes and publishes
#   --keep     keep the work folder and print its path
# Needs the release build with benchmarks:
#   cmake --preset release && cmake --build --preset release --target suricata_rules_job tessarine-update
# (JOB=<path> picks another build of the job program.)
#
# suricata-update runs on private folders only (--config, --data-dir,
# --output, --suricata-conf); nothing outside the work folder is written.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
runs=5
scaling=0
keep=0
whole=""
archive="$root/../shared/data/suricata/emerging-open-2024.rules.tar.gz"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --scaling) scaling=1; shift ;;
    --whole) whole="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) archive="$1"; shift ;;
  esac
done
job="${JOB:-$root/build/release/bench/suricata_rules_job}"
[ -x "$job" ] || { echo "job program not found: $job (build it first, see --help)" >&2; exit 1; }
command -v suricata-update >/dev/null || { echo "suricata-update is not installed" >&2; exit 1; }
[ -f "$archive" ] || { echo "archive not found: $archive" >&2; exit 1; }
archive="$(cd "$(dirname "$archive")" && pwd)/$(basename "$archive")"

if [ -n "$whole" ]; then
  [ -x "$whole" ] || { echo "binary not found: $whole" >&2; exit 1; }
  whole="$(cd "$(dirname "$whole")" && pwd)/$(basename "$whole")"
  command -v python3 >/dev/null || { echo "python3 is needed for the local HTTP server" >&2; exit 1; }
fi

. "$here/lib.sh"
bench_work compare-suricata-update

# ---- One filter set, written so that both tools read it the same way ----
# Regular expressions carry (?i) because suricata-update matches them without
# regard to case, and hold no blank (suricata-update ends a modify filter at
# the first blank); "group:" lines name whole rules files (which our job
# leaves out of the merge, and suricata-update disables).
filters="$work/filters"
mkdir -p "$filters"
cat > "$filters/disable.conf" <<'EOF'
# files
group:emerging-deleted.rules
group:emerging-games.rules
group:emerging-p2p.rules
# single rules
2013028
1:2100498
2027390
# expressions
re:(?i)ET POLICY .*Dropbox
re:(?i)ET INFO Observed DNS Query to \.(cloud|top|xyz)
EOF
cat > "$filters/enable.conf" <<'EOF'
2015016
1:2016149
re:(?i)ET INFO MPEG Download Over HTTP
EOF
cat > "$filters/modify.conf" <<'EOF'
2019401 "alert" "drop"
re:(?i)ET\sSCAN\sPotential\sSSH\sScan "classtype:attempted-recon;" "classtype:attempted-recon; priority:1;"
EOF

# ---- Runners ----
# Each prints "secs kib" for one run; folders are prepared before the clock
# starts.
su_run() {  # $1: output folder
  local d="$work/su"
  rm -rf "$d" "$1"; mkdir -p "$d/data" "$1"
  echo "{}" > "$d/update.yaml"
  measure suricata-update -q --config "$d/update.yaml" --data-dir "$d/data" --output "$1" \
    --suricata-conf /dev/null --suricata-version 7.0.0 \
    --no-test --no-reload --url "file://$archive" \
    --disable-conf "$filters/disable.conf" --enable-conf "$filters/enable.conf" \
    --modify-conf "$filters/modify.conf"
}
ours_run() {  # $1: output folder, $2: archive
  rm -rf "$1"; mkdir -p "$1"
  measure "$job" --rules "$2" --output "$1/suricata.rules" --level "$filters" --bits \
    --enabled-sids "$1/enabled-sids"
}
# Wall seconds (to the millisecond) and peak resident KiB of one command:
# "secs kib".
measure() {
  local t="$work/time.$$" start end
  start=$(date +%s%N)
  if ! /usr/bin/time -f "%M" -o "$t" "$@" >"$work/last.out" 2>"$work/last.err"; then
    echo "failed: $*" >&2
    tail -5 "$work/last.err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  echo "$(awk -v ns=$((end - start)) 'BEGIN{printf "%.3f", ns / 1e9}') $(cat "$t")"
}
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

# ---- The whole -o run on a private root (--whole) ----
if [ -n "$whole" ]; then
  mkdir -p "$work/served"
  ln -s "$archive" "$work/served/rules.tar.gz"
  bench_serve "$work/served"
  whole_root="$work/root"
  mkdir -p "$whole_root/opt/tessarine-update/tessarine-recommended"
  cat > "$work/policy.yaml" <<EOF
suricata:
  tessarine_recommended_disable: false
  tessarine_recommended_enable: false
  tessarine_recommended_modify: false
  write_disabled_rules: false
  resolve_bit_dependencies: true
  test_ruleset: false
sources:
- name: rules
  url: $base/rules.tar.gz
  source_type: suricata
push_content:
  intel: false
  suricata: false
  suricata_configs: false
  input: false
  package_bundle: false
  yara_source: false
sensors: []
EOF
  TESSARINE_UPDATE_ROOT="$whole_root" "$whole" import -policy bench -path "$work/policy.yaml" \
    >"$work/import.log" 2>&1 || { echo "import failed:" >&2; tail -20 "$work/import.log" >&2; exit 1; }
  cp "$filters"/*.conf "$whole_root/etc/tessarine-update/configs/bench/"
  whole_published="$whole_root/var/tessarine-update/files/bench/suricata-rulesets"
fi
whole_run() {
  rm -rf "$whole_published"
  TESSARINE_UPDATE_ROOT="$whole_root" measure "$whole" -o
}

echo "archive: $archive"
echo "runs: $runs of each tool, alternating"
su_times=(); su_mem=(); our_times=(); our_mem=(); whole_times=(); whole_mem=()
for i in $(seq "$runs"); do
  read -r t m < <(su_run "$work/su-out")
  su_times+=("$t"); su_mem+=("$m")
  read -r t m < <(ours_run "$work/our-out" "$archive")
  our_times+=("$t"); our_mem+=("$m")
  if [ -n "$whole" ]; then
    read -r t m < <(whole_run)
    whole_times+=("$t"); whole_mem+=("$m")
  fi
done
su_t=$(printf '%s\n' "${su_times[@]}" | median)
su_m=$(printf '%s\n' "${su_mem[@]}" | median)
our_t=$(printf '%s\n' "${our_times[@]}" | median)
our_m=$(printf '%s\n' "${our_mem[@]}" | median)

echo
printf '%-16s %10s %14s\n' "" "wall (s)" "peak (MiB)"
printf '%-16s %10s %14.1f\n' "suricata-update" "$su_t" "$(echo "$su_m / 1024" | bc -l)"
printf '%-16s %10s %14.1f\n' "our job" "$our_t" "$(echo "$our_m / 1024" | bc -l)"
awk -v a="$su_t" -v b="$our_t" 'BEGIN{ if (b > 0) printf "speed: ours is %.1f times faster (wall time)\n", a / b }'
awk -v a="$su_m" -v b="$our_m" 'BEGIN{ if (a > 0) printf "memory: ours peaks at %.2f of suricata-update (1/%.1f)\n", b / a, a / b }'
echo "all wall times (s): suricata-update ${su_times[*]}; ours ${our_times[*]}"
if [ -n "$whole" ]; then
  wh_t=$(printf '%s\n' "${whole_times[@]}" | median)
  wh_m=$(printf '%s\n' "${whole_mem[@]}" | median)
  echo
  printf '%-16s %10s %14.1f\n' "whole -o" "$wh_t" "$(echo "$wh_m / 1024" | bc -l)"
  awk -v a="$su_t" -v b="$wh_t" 'BEGIN{ if (b > 0) printf "speed: whole -o is %.1f times faster (wall time)\n", a / b }'
  awk -v a="$su_m" -v b="$wh_m" 'BEGIN{ if (a > 0) printf "memory: whole -o peaks at %.2f of suricata-update (1/%.1f)\n", b / a, a / b }'
  echo "all whole -o runs (s): ${whole_times[*]}; peaks (KiB): ${whole_mem[*]}"
  if cmp -s "$whole_published/suricata.rules" "$work/our-out/suricata.rules"; then
    echo "published suricata.rules: the same bytes as the job's output"
  else
    echo "published suricata.rules: differs from the job's output (merge in name order vs archive order)"
  fi
  if [ "$keep" = 1 ]; then echo "  published: $whole_published/suricata.rules"; fi
fi

# ---- Enabled rules compared ----
grep -v '^#' "$work/su-out/suricata.rules" | grep -v '^[[:space:]]*$' |
  perl -ne '$g = /\bgid:\s*(\d+)/ ? $1 : 1; print "$g:$1\n" if /\bsid:\s*(\d+)/' |
  sort -u > "$work/su-enabled"
sort -u "$work/our-out/enabled-sids" > "$work/our-enabled"
echo
echo "enabled rules: suricata-update $(wc -l < "$work/su-enabled"), ours $(wc -l < "$work/our-enabled")"
echo "  only suricata-update enables: $(comm -23 "$work/su-enabled" "$work/our-enabled" | wc -l)"
echo "  only ours enables:            $(comm -13 "$work/su-enabled" "$work/our-enabled" | wc -l)"
comm -23 "$work/su-enabled" "$work/our-enabled" > "$work/only-su"
comm -13 "$work/su-enabled" "$work/our-enabled" > "$work/only-ours"
[ "$keep" = 1 ] && echo "  lists: $work/only-su $work/only-ours"

# ---- Scaling: the rule set twice over, the copy under new SIDs ----
if [ "$scaling" = 1 ]; then
  big="$work/double"
  mkdir -p "$big/rules"
  tar -xzf "$archive" -C "$big"
  for f in "$big"/rules/*.rules; do
    perl -pe 's/\bsid:\s*(\d+)/"sid:".($1+1000000000)/ge' "$f" > "${f%.rules}-copy.rules"
  done
  tar -czf "$work/double.tar.gz" -C "$big" rules
  one=(); two=(); mem1=(); mem2=()
  for i in $(seq "$runs"); do
    read -r t m < <(ours_run "$work/x1" "$archive"); one+=("$t"); mem1+=("$m")
    read -r t m < <(ours_run "$work/x2" "$work/double.tar.gz"); two+=("$t"); mem2+=("$m")
  done
  t1=$(printf '%s\n' "${one[@]}" | median)
  t2=$(printf '%s\n' "${two[@]}" | median)
  m1=$(printf '%s\n' "${mem1[@]}" | median)
  m2=$(printf '%s\n' "${mem2[@]}" | median)
  echo
  echo "scaling (our job, archive and archive twice over):"
  echo "  wall 1x $t1 s, 2x $t2 s ($(awk -v a="$t1" -v b="$t2" 'BEGIN{printf "%.2f", b / a}') times)"
  echo "  peak 1x $((m1 / 1024)) MiB, 2x $((m2 / 1024)) MiB ($(awk -v a="$m1" -v b="$m2" 'BEGIN{printf "%.2f", b / a}') times)"
fi
