#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it into a throw-away
# root and checks what an installation gets: the files at their places, a
# program that runs, a systemd unit that systemd accepts, man pages that
# render and cover every option of the usage screen, and a bash completion
# that completes.
#
#   package_test.sh <build dir>
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# ---- the package --------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
if [[ ${#debs[@]} -ne 1 ]]; then
  echo "FAIL: expected one .deb, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == tessarine-update ]] || fail "package name is '$(field Package)'"
version=$("$build/src/tessarine-update" -version 2>&1 | sed -n 's/.*Version: *\([0-9][0-9.]*\).*/\1/p' | head -1)
[[ $(field Version) == "$version" ]] || fail "package version '$(field Version)' is not the program's '$version'"
# The shared-library dependencies are worked out from the binaries.
for lib in libc6 libsqlite3 libcurl4 libssl3; do
  [[ $(field Depends) == *"$lib"* ]] || fail "Depends lacks $lib: $(field Depends)"
done

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "control script $script missing or not executable"
  sh -n "$work/control/$script" || fail "control script $script does not parse"
done

root=$work/root
dpkg -x "$deb" "$root"

expected=(
  usr/bin/tessarine-update
  opt/tessarine-update/tessarine-recommended/disable.conf
  opt/tessarine-update/tessarine-recommended/enable.conf
  opt/tessarine-update/tessarine-recommended/modify.conf
  lib/systemd/system/tessarine-update.service
  usr/share/man/man8/tessarine-update.8.gz
  usr/share/man/man8/tessarine-user.8.gz
  usr/share/bash-completion/completions/tessarine-update
  usr/share/doc/tessarine-update/copyright
)
if [[ -x $build/src/tessarine-user || -x $build/tessarine-user ]]; then
  expected+=(usr/bin/tessarine-user)
fi
if [[ -d $(dirname "$0")/../../docs ]]; then
  expected+=(srv/tessarine-update/docs/html)
fi
for f in "${expected[@]}"; do
  [[ -e $root/$f ]] || fail "$f is not in the package"
done
for f in "$root"/usr/bin/*; do
  [[ -x $f ]] || fail "$f is not executable"
  if file -b "$f" 2>/dev/null | grep -q 'not stripped'; then fail "$f is not stripped"; fi
done

# ---- the program runs from the package, on a private tree ---------------------
out=$(TESSARINE_UPDATE_ROOT="$work/tree" "$root/usr/bin/tessarine-update" -version 2>&1) ||
  fail "the packaged program does not run: $out"
[[ $out == *"$version"* ]] || fail "the packaged program printed '$out', not its version"

# ---- the systemd unit -----------------------------------------------------------
# The program is not installed on this host, so the unit is checked with its
# ExecStart pointing at the unpacked binary; every other line is as packaged.
# systemd-analyze reports unknown keys and bad values as text with status 0,
# so any output is a failure.
unit=$root/lib/systemd/system/tessarine-update.service
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -p "$work/unit"
  sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$unit" >"$work/unit/tessarine-update.service"
  if ! verify=$(systemd-analyze verify --man=no "$work/unit/tessarine-update.service" 2>&1) || [[ -n $verify ]]; then
    fail "systemd-analyze verify: $verify"
  fi
else
  echo "note: systemd-analyze is missing; the unit was not verified"
fi
grep -q '^Type=simple$' "$unit" || fail "the unit is not Type=simple"
grep -q '^Restart=on-failure$' "$unit" || fail "the unit does not restart on failure"
grep -q '^ExecStart=/usr/bin/tessarine-update$' "$unit" || fail "the unit does not start the service loop"

# ---- man pages ------------------------------------------------------------------
for page in tessarine-update tessarine-user; do
  src=$root/usr/share/man/man8/$page.8.gz
  warnings=$(zcat "$src" | groff -man -ww -z 2>&1) || fail "$page.8 does not render"
  [[ -z $warnings ]] || fail "$page.8 renders with warnings: $warnings"
  zcat "$src" | grep -q "@VERSION@" && fail "$page.8 still holds @VERSION@"
done
# Every option and subcommand of the usage screen is in the man page.
man_text=$(zcat "$root/usr/share/man/man8/tessarine-update.8.gz" | sed 's/\\-/-/g; s/\\f[BIRP]//g')
usage=$("$build/src/tessarine-update" -h 2>&1 || true)
mapfile -t words < <(grep -oE '(^|[[:space:]])--?[A-Za-z][A-Za-z-]*' <<<"$usage" | tr -d ' \t' | sed 's/^--/-/' | sort -u)
[[ ${#words[@]} -gt 5 ]] || fail "no options found in the usage screen"
for w in "${words[@]}"; do
  grep -qE -- "(^|[^A-Za-z-])$w([^A-Za-z-]|$)" <<<"$man_text" || fail "option $w of the usage screen is not in tessarine-update.8"
done
mapfile -t subs < <(grep -oE 'Usage: [^ ]+ [a-z]+ ' <<<"$usage" | awk '{print $3}' | sort -u)
for s in "${subs[@]}"; do
  grep -qE "^\.B[I]? \"?$s( |\"|$)" <<<"$man_text" || fail "subcommand $s is not in tessarine-update.8"
done

# ---- bash completion --------------------------------------------------------------
# Loaded with stand-ins for the two bash-completion helpers it uses.
completion=$root/usr/share/bash-completion/completions/tessarine-update
mkdir -p "$work/tree/etc/tessarine-update/configs/alpha" "$work/tree/etc/tessarine-update/configs/beta"
complete_words() {
  TESSARINE_UPDATE_ROOT="$work/tree" bash -c '
    _init_completion() { words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
    _filedir() { COMPREPLY=(FILES); }
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _tessarine_update
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" "$@"
}
check_completion() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [[ $got == "$want" ]] || fail "completing '$*' gave '$got', not '$want'"
}
check_completion "add alpha " tessarine-update a
check_completion "-policies -policy " tessarine-update show -poli
check_completion "alpha beta " tessarine-update -o ""
check_completion "FILES " tessarine-update import -policy alpha -path ""
check_completion "-v -version " tessarine-update -v

if [[ $failures -gt 0 ]]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): all checks passed"
