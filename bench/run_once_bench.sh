#!/usr/bin/env bash
# Times whole `-o` runs of the release binary on a private root, with warm
# caches: one policy whose sources are the shared rule archive, every Zeek
# intel feed of the shared data (one source per feed) and the shared YARA
# rules (packed once into one .tar.gz source, so its .yar members are
# extracted like any YARA archive), all served by a local HTTP server on
# 127.0.0.1. The Suricata test run is off. The first run is cold (it downloads
# and publishes everything); the warm runs that follow find every source
# unchanged (304) and every output equal to the published copy.
#
# Prints wall seconds and peak resident KiB (/usr/bin/time -f '%e %M') of each
# warm run and their medians, then the intel merge alone
# (bench/zeek_intel_merge, when built).
#
# Usage: bench/run_once_bench.sh [--runs N] [--keep] [binary]
#   binary     default: build/release/src/tessarine-update
#   --runs N   warm runs (default 7)
#   --keep     keep the work folder and print its path
# Environment: DATA (default ../shared/data), MERGE_BENCH (default: the
# zeek_intel_merge beside the binary's build, build/release/bench/...).
# Builds nothing: build the release binary first, e.g.
#   cmake --preset release && cmake --build --preset release --target tessarine-update zeek_intel_merge
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
runs=7
keep=0
bin="$top/build/release/src/tessarine-update"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) bin="$1"; shift ;;
  esac
done
data="${DATA:-$top/../shared/data}"
[ -x "$bin" ] || { echo "binary not found: $bin (build it first, see --help)" >&2; exit 1; }
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
merge_bench="${MERGE_BENCH:-$(dirname "$(dirname "$bin")")/bench/zeek_intel_merge}"
for need in "$data/suricata/emerging-open-2024.rules.tar.gz" "$data/zeek-intel" "$data/yara" \
  "$data/public-suffix/public_suffix_list.dat"; do
  [ -e "$need" ] || { echo "shared data missing: $need" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "python3 is needed for the local HTTP server" >&2; exit 1; }

. "$here/lib.sh"
bench_work run-once-bench

# ---- What the server serves ----
served="$work/served"
mkdir -p "$served/intel"
cp "$data/suricata/emerging-open-2024.rules.tar.gz" "$served/"
cp "$data"/zeek-intel/*.intel "$served/intel/"
cp "$data/public-suffix/public_suffix_list.dat" "$served/effective_tld_names.dat"
tar -czf "$served/yara-rules.tar.gz" -C "$data" yara

bench_serve "$served"

# ---- The private root and the policy ----
export TESSARINE_UPDATE_ROOT="$work/root"
recommended="$TESSARINE_UPDATE_ROOT/opt/tessarine-update/tessarine-recommended"
mkdir -p "$recommended"
cp "$top"/packaging/tessarine-recommended/*.conf "$recommended/"

policy="$work/bench-policy.yaml"
{
  cat <<'EOF'
intel_management:
  intel_file_cleanup: true
  max_intel_file_age: 24
  disable_filename: disable.intel
input_management:
  default_input: true
yara_management:
  yara_file_cleanup: true
  max_yara_file_age: 24
suricata:
  suricata_file_cleanup: true
  max_suricata_file_age: 48
  tessarine_recommended_disable: true
  tessarine_recommended_enable: true
  tessarine_recommended_modify: true
  write_disabled_rules: false
  ip_extraction: true
  ip_do_notice: false
  ja3_extraction: true
  ja3_do_notice: true
  resolve_bit_dependencies: true
  modify_bit_dependencies: false
  test_ruleset: false
  fail_on_ruleset_error: false
  remote_conf_files: []
sources:
EOF
  echo "- name: ET Open"
  echo "  url: $base/emerging-open-2024.rules.tar.gz"
  echo "  source_type: suricata"
  for f in "$served"/intel/*.intel; do
    n="$(basename "$f")"
    echo "- name: ${n%.intel}"
    echo "  url: $base/intel/$n"
    echo "  source_type: intel"
  done
  echo "- name: YARA rules"
  echo "  url: $base/yara-rules.tar.gz"
  echo "  source_type: yara"
  # The public suffix lists, from the local server like everything else.
  echo "icann_tld:"
  echo "  enabled: true"
  echo "  interval_hours: 24"
  echo "  url: $base/effective_tld_names.dat"
  cat <<'EOF'
push_content:
  intel: false
  suricata: false
  suricata_configs: false
  input: false
  package_bundle: false
  yara_source: false
sensors: []
EOF
} >"$policy"

"$bin" import -policy bench -path "$policy" >"$work/import.log" 2>&1 ||
  { echo "import failed:" >&2; tail -20 "$work/import.log" >&2; exit 1; }

# ---- Runs ----
# One run: "secs kib" on stdout; its log lines go to run-<label>.log.
one_run() {
  local label="$1" t="$work/time.out"
  if ! /usr/bin/time -f '%e %M' -o "$t" "$bin" -o >"$work/run-$label.log" 2>&1; then
    echo "run $label failed:" >&2
    tail -20 "$work/run-$label.log" >&2
    exit 1
  fi
  tail -1 "$t"
}
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

read -r t m < <(one_run cold)
echo "cold run: ${t} s wall, $((m / 1024)) MiB peak"
published="$TESSARINE_UPDATE_ROOT/var/tessarine-update/files/bench"
for f in suricata-rulesets/suricata.rules intel-files/intel.dat yara-rules/yara_rules.yar; do
  [ -s "$published/$f" ] || { echo "not published by the cold run: $f" >&2; exit 1; }
done
echo "published: $(wc -l <"$published/suricata-rulesets/suricata.rules") rule lines," \
  "$(wc -l <"$published/intel-files/intel.dat") intel lines," \
  "$(wc -c <"$published/yara-rules/yara_rules.yar") bytes of YARA"
sums_before="$(cd "$published" && find . -type f | sort | xargs md5sum)"

times=(); mems=()
printf '%-8s %10s %12s\n' "warm" "wall (s)" "peak (MiB)"
for i in $(seq "$runs"); do
  read -r t m < <(one_run "warm$i")
  times+=("$t"); mems+=("$m")
  printf '%-8s %10s %12.1f\n' "$i" "$t" "$(echo "$m / 1024" | bc -l)"
done
med_t=$(printf '%s\n' "${times[@]}" | median)
med_m=$(printf '%s\n' "${mems[@]}" | median)
printf '%-8s %10s %12.1f\n' "median" "$med_t" "$(echo "$med_m / 1024" | bc -l)"

# Warm runs find nothing new: the published tree must be as the cold run left it.
sums_after="$(cd "$published" && find . -type f | sort | xargs md5sum)"
if [ "$sums_before" != "$sums_after" ]; then
  echo "warning: the warm runs changed the published files" >&2
fi

# ---- The intel merge alone ----
echo
if [ -x "$merge_bench" ]; then
  echo "intel merge alone ($merge_bench):"
  # Every feed merged and written whole, and the warm-run case: the merge
  # compared with an equal published result.
  "$merge_bench" --benchmark_filter='MergeFeeds/1|MergeFeedsUnchanged' 2>/dev/null |
    grep -E '^MergeFeeds' || true
else
  echo "intel merge alone: $merge_bench not built (target zeek_intel_merge)"
fi
