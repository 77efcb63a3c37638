#!/usr/bin/env bash
# run_stop_refusals.sh SOURCE BUILD: what scripts/run and scripts/stop refuse, and what
# they say when there is nothing to do; qrvterm without a terminal. Ends 0 when every case
# behaves.
set -u
src="$1"; build="$2"
tmp="$(mktemp -d /tmp/qrvscripts.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
bad=0
# expect NAME WANTED_RC TEXT COMMAND...: the command ends WANTED_RC ("nz": not 0) saying TEXT.
expect() {
  local name="$1" want="$2" text="$3"; shift 3
  local out rc
  out="$("$@" 2>&1)"; rc=$?
  if { [ "$want" = nz ] && [ "$rc" = 0 ]; } || { [ "$want" != nz ] && [ "$rc" != "$want" ]; }; then
    echo "FAILED: $name: exit $rc, wanted $want: $out" >&2; bad=1
  elif ! printf '%s' "$out" | grep -qF -- "$text"; then
    echo "FAILED: $name: no \"$text\" in: $out" >&2; bad=1
  fi
}
expect "run, a blank in DIR" nz "contains a blank" env QRV_BUILD_DIR="$build" "$src/scripts/run" "$tmp/a b"
[ -e "$tmp/a b" ] && { echo "FAILED: run created \"$tmp/a b\"" >&2; bad=1; }
expect "stop, a blank in DIR" nz "contains a blank" "$src/scripts/stop" "$tmp/a b"
expect "stop, no installation" 0 "nothing is running" "$src/scripts/stop" "$tmp/none"
mkdir -p "$tmp/empty-build"
expect "run, programs not built" nz "is not built yet" env QRV_BUILD_DIR="$tmp/empty-build" "$src/scripts/run" "$tmp/d"
[ -e "$tmp/d" ] && { echo "FAILED: run created $tmp/d for a build without programs" >&2; bad=1; }
mkdir -p "$tmp/unfinished/files/sys"
: > "$tmp/unfinished/files/sys/installing"
expect "run, an unfinished installation" 1 "unfinished installation" \
  env QRV_BUILD_DIR="$build" "$src/scripts/run" "$tmp/unfinished"
[ -e "$tmp/unfinished/console.log" ] || [ -e "$tmp/unfinished/files/sys/global.cfg" ] &&
  { echo "FAILED: run went on in an unfinished installation" >&2; bad=1; }
for name in DE de DEMO-1 ABCDEFGHI 1ABC; do
  expect "run, region name $name" 2 "usage: scripts/run [DIR [REGION]]" \
    env QRV_BUILD_DIR="$build" "$src/scripts/run" "$tmp/named" "$name"
done
expect "run, three arguments" 2 "usage: scripts/run" env QRV_BUILD_DIR="$build" "$src/scripts/run" "$tmp/named" ABC DEF
[ -e "$tmp/named" ] && { echo "FAILED: run created $tmp/named for a bad region name" >&2; bad=1; }
mkdir -p "$tmp/other/DEMA" "$tmp/other/files/sys"
: > "$tmp/other/DEMA/region.cfg"
: > "$tmp/other/files/sys/global.cfg"
expect "run, another region's installation" 1 "holds region DEMA, not DEMB" \
  env QRV_BUILD_DIR="$build" "$src/scripts/run" "$tmp/other" DEMB
mkdir -p "$tmp/zjdir/lib"
expect "qrvterm without a terminal" nz "standard input and output must be a terminal" \
  bash -c "ZJDIR='$tmp/zjdir' '$build/bin/qrvterm' /rDEMO </dev/null"
[ "$bad" = 0 ] && echo "run_stop_refusals: every case behaved"
exit "$bad"
