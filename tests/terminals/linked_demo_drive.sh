#!/usr/bin/env bash
# linked_demo_drive.sh DIR SOURCE BUILD: the README's "The DEMO in two linked installations"
# as a user follows it, in a real terminal (tmux): in DIR (which must not exist yet) both
# DEMO installations demoA (region DEMA) and demoB (region DEMB) are made with scripts/run, linked
# with the README's definitions and commands (on free ports in place of 7401 and 7402), and
# started again; 000100 typed on B's terminal must be updated in A's DEMOFILE, as A's DEMO
# then shows, and B's own data file must stay as it was. Ends 0 when every step showed what
# it must.
set -uo pipefail
source "$(dirname "$0")/drive_lib.sh"
installation_args "$@"
base="$dir"
dir_a="$base/demoA"
dir_b="$base/demoB"
dir="$dir_b"

# Both installations are stopped, whatever happened.
finish() {
  local d
  for d in "$dir_a" "$dir_b"; do
    dir="$d"
    if [ -n "$(installation_processes)" ]; then
      "$src/scripts/stop" "$d" >/dev/null 2>&1
      for p in $(installation_processes); do kill -9 "$p" 2>/dev/null; done
    fi
  done
  tm kill-server 2>/dev/null
  rm -rf "$work"
  if [ -n "$failed" ]; then exit 1; fi
  echo "$(basename "$0"): every step passed"
  exit 0
}
show_logs() {
  local f
  for f in "$dir_a"/*.log "$dir_b"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
}
fail_both() { show_logs; fail "$1"; }

# The indented lines after the first line containing $1 in the README's section.
readme_block() {
  awk -v marker="$1" '
    /^### / { section = ($0 == "### The DEMO in two linked installations") }
    !section { next }
    !found { if (index($0, marker) > 0) found = 1; next }
    /^       / { sub(/^       /, ""); print; got = 1; next }
    got && $0 != "" { exit }
  ' "$src/README.md"
}
# Two free loopback ports.
free_ports() {
  python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))'
}
read -r port_a port_b <<<"$(free_ports)" || { echo "no free ports" >&2; exit 2; }
# A line of the README as typed here: this build's programs and scripts, the free ports.
as_typed() {
  sed -e "s|build/bin/|$build/bin/|g" -e "s|scripts/|$src/scripts/|g" -e "s|:7401|:$port_a|g" -e "s|:7402|:$port_b|g"
}
swap_regions() { sed -e 's/RA01/R@01/g' -e 's/RB01/RA01/g' -e 's/R@01/RB01/g' -e 's/DEMA/DEM@/g' -e 's/DEMB/DEMA/g' -e 's/DEM@/DEMB/g'; }
# cls WINDOW: a clear screen, so that what it shows next is new.
cls() { tm clear-history -t "drive:$1"; keys "$1" C-l; sleep 0.2; }

mkdir -p "$base"
start_session
type_line 0 "cd '$base'; export QRV_BUILD_DIR='$build'"

# 1. Both DEMO installations, each terminal left with F3.
mapfile -t create < <(readme_block "1. Create both")
[ "${#create[@]}" = 2 ] || fail "the README gives no two scripts/run lines (${#create[@]})"
for line in "${create[@]}"; do
  cls 0
  type_line 0 "$(printf '%s' "$line" | as_typed); echo RUN-RC=\$?"
  shows 0 "DEMO - CUSTOMER VISITS" 120 || fail_both "'$line' shows no DEMO form"
  keys 0 F3
  shows 0 "RUN-RC=0" 20 || fail_both "'$line' does not end 0 after F3"
done
[ -f "$dir_a/DEMA/region.cfg" ] && [ -f "$dir_b/DEMB/region.cfg" ] || fail_both "the installations hold no regions DEMA and DEMB"

# 2. The definitions files.
readme_block "2. In \`demoA/link.txt\`" > "$dir_a/link.txt"
{ swap_regions < "$dir_a/link.txt"; readme_block "In \`demoB/link.txt\`"; } > "$dir_b/link.txt"
grep -q "REMOTESYSTEM = RA01" "$dir_b/link.txt" || fail "the README gives no remote DEMOFILE for B"
grep -q "SYSID = RB01" "$dir_b/link.txt" || fail "B's definitions have no SYSID RB01"

# 3. Loaded, the SIT switched, the QKN files written, as typed.
cls 0
while IFS= read -r line; do
  tm send-keys -t drive:0 -l "$(printf '%s' "$line" | as_typed)"
  tm send-keys -t drive:0 Enter
done < <(readme_block "3. Load both")
type_line 0 "echo STEP3-\$((1 + 1))"
shows 0 "STEP3-2" 30 || fail "the commands of step 3 do not end"
[ "$(grep -c 'definitions loaded' <(screen 0))" -ge 2 ] || fail_both "qrvdefs did not load both link.txt files"
for d in "$dir_a/DEMA" "$dir_b/DEMB"; do
  grep -qx "SIT = LINKED" "$d/region.cfg" || fail "$d/region.cfg does not name SIT LINKED"
done
for d in "$dir_a" "$dir_b"; do
  [ "$(stat -c %a "$d/files/sys/qkntcp.key")" = 600 ] || fail "$d/files/sys/qkntcp.key is not mode 0600"
  grep -q ":$port_b" "$d/files/sys/qkntcp.cfg" || fail "$d/files/sys/qkntcp.cfg does not name the port"
done
b_data="$(md5sum < "$dir_b/DEMB/files/reg/demofile.dat")"

# 4. Both started again, each on a terminal of its own.
step4="$(grep -o 'scripts/stop demoA && scripts/run demoA' "$src/README.md" | head -1)"
[ -n "$step4" ] || fail "the README does not say how to start A again"
cls 0
type_line 0 "$(printf '%s' "$step4" | as_typed); echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 60 || fail_both "A's DEMO form is not shown again"
new_window 1
type_line 1 "export QRV_BUILD_DIR='$build'; cd '$base'"
type_line 1 "$(printf '%s' "$step4" | sed 's/demoA/demoB/g' | as_typed); echo RUN-RC=\$?"
shows 1 "DEMO - CUSTOMER VISITS" 60 || fail_both "B's DEMO form is not shown again"
for _ in $(seq 1 150); do grep -q "CS1109I Link to DEMB RB01 is up" "$dir_a/qrvmsg.log" 2>/dev/null && break; sleep 0.2; done
grep -q "CS1109I Link to DEMB RB01 is up" "$dir_a/qrvmsg.log" || fail_both "A's link to DEMB does not come up"

# B's DEMO shows and updates A's customer; A's DEMO sees the visit.
keys 1 000100 Enter
shows 1 "CUSTOMER 000100 UPDATED" || fail_both "000100 typed in B is not updated"
shows 1 "Visits:  00001" || fail_both "B's update does not count the first visit"
keys 0 000100 Enter
shows 0 "CUSTOMER 000100 UPDATED" || fail_both "000100 typed in A is not updated"
shows 0 "Visits:  00002" || fail_both "A's DEMOFILE does not hold B's visit"
keys 1 000100 Enter
shows 1 "Visits:  00003" || fail_both "B does not read A's visit back"
[ "$(md5sum < "$dir_b/DEMB/files/reg/demofile.dat")" = "$b_data" ] || fail "B's own data file was changed"

# Both ended by F3, then stopped.
keys 1 F3
shows 1 "RUN-RC=0" 20 || fail_both "B's run does not end 0 after F3"
keys 0 F3
shows 0 "RUN-RC=0" 20 || fail_both "A's run does not end 0 after F3"
for d in demoA demoB; do
  cls 0
  type_line 0 "'$src/scripts/stop' $d; echo STOP-RC=\$?"
  shows_re 0 "STOP-RC=[0-9]" 60 || fail "the stop of $d does not end"
  shows 0 "STOP-RC=0" 1 || fail_both "the stop of $d does not end 0"
done
finish
