# Shared by the terminal drivers: a tmux server of their own (session "drive", windows
# 0, 1, 2), what a window shows, keys, the processes and shared memory object of the
# installation in $dir, and the end that removes whatever was started. The driver sets
# dir and stop (the command that stops the installation), or has installation_args set them.
sock="qrvdrive$$"
work="$(mktemp -d /tmp/qrvdrive.XXXXXX)"
tm() { tmux -L "$sock" "$@"; }

failed=""
fail() {
  failed="$1"
  echo "FAILED: $1" >&2
  for w in 0 1 2; do
    echo "--- window $w" >&2
    tm capture-pane -p -t "drive:$w" >&2 2>/dev/null
  done
  for f in "$dir/console.log" "$dir/qrvmsg.log"; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  finish
}

# installation_processes, shm_object and region_state, as the scripts read them.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/installation.sh"
region_key() { sed -n 's/^SHMKEY = //p' "$dir/DEMO/region.cfg" 2>/dev/null | head -1; }
shm_of() { printf '/dev/shm/qrv.%08x' "$1"; }

finish() {
  # Nothing of the run outlives the check.
  if [ -n "$(installation_processes)" ]; then
    eval "$stop" >/dev/null 2>&1
    for p in $(installation_processes); do kill -9 "$p" 2>/dev/null; done
  fi
  [ -n "${key:-}" ] && [ "$key" != 0 ] && rm -f "$(shm_of "$key")"
  tm kill-server 2>/dev/null
  rm -rf "$work"
  if [ -n "$failed" ]; then exit 1; fi
  echo "$(basename "$0"): every step passed"
  exit 0
}
trap 'failed="${failed:-interrupted}"; finish' INT TERM

screen() { tm capture-pane -p -t "drive:$1" 2>/dev/null; }
# shows WINDOW TEXT [SECONDS]: waits until the window shows TEXT (shows_re: a pattern).
shows_how() {
  local how="$1" end=$((SECONDS + ${4:-30}))
  while [ $SECONDS -le $end ]; do
    screen "$2" | grep -q"$how" -- "$3" && return 0
    sleep 0.2
  done
  return 1
}
shows() { shows_how F "$@"; }
# hides WINDOW TEXT [SECONDS]: waits until the window no longer shows TEXT.
hides() {
  local end=$((SECONDS + ${3:-30}))
  while [ $SECONDS -le $end ]; do
    screen "$1" | grep -qF -- "$2" || return 0
    sleep 0.2
  done
  return 1
}
shows_re() { shows_how E "$@"; }
keys() { local w="$1"; shift; tm send-keys -t "drive:$w" "$@"; }
type_line() { tm send-keys -t "drive:$1" -l "$2"; tm send-keys -t "drive:$1" Enter; }
# The terminal id on the status line (row 24, columns 75-78).
terminal_id() { screen "$1" | sed -n 25p | cut -c76-79; }
new_window() {
  tm new-window -t "drive:$1" "bash --norc --noprofile -i"
  sleep 0.3
  type_line "$1" "PS1='$ '; cd '$PWD'"
}
# What the data file and its write-ahead log hold, as one checksum.
data_sum() { cat "$dir/DEMO/files/reg/demofile.dat" "$dir/DEMO/files/reg/demofile.dat-wal" 2>/dev/null | md5sum; }


# The session, 100x30, its window 0 a shell in the caller's working directory.
start_session() {
  command -v tmux >/dev/null || { echo "$(basename "$0"): tmux is not installed" >&2; exit 2; }
  echo "set -g history-limit 5000" > "$work/tmux.conf"
  SHELL=/bin/bash tm -f "$work/tmux.conf" new-session -d -s drive -x 100 -y 30 \
    -e TERM=tmux-256color -e LANG=C.UTF-8 "bash --norc --noprofile -i" || fail "tmux did not start"
  sleep 0.3
  type_line 0 "PS1='$ '; cd '$PWD'"
}

# The arguments of a driver that makes its own installation: DIR SOURCE BUILD. Sets dir, src,
# build, and run and stop as a user types them for that build.
installation_args() {
  if [ $# -ne 3 ]; then
    echo "usage: $(basename "$0") DIR SOURCE BUILD" >&2
    rm -rf "$work"
    exit 2
  fi
  dir="$1"; src="$2"; build="$3"
  run="QRV_BUILD_DIR='$build' '$src/scripts/run' '$dir'"
  stop="'$src/scripts/stop' '$dir'"
  if [ -e "$dir" ]; then
    echo "$(basename "$0"): $dir exists already; it must be fresh" >&2
    rm -rf "$work"
    exit 2
  fi
}

# Checks a dump listing of the running DEMO region: LISTING TERMINAL0 TERMINAL1 DCAS. A start
# line of today within a minute, the area header with the region's name, DCAS process blocks,
# both terminals' entries, the DEMO transaction, program and file, the trace table between two
# headings in write order, no unknown storage type and the closing line. On failure returns 1
# with dump_problem set.
check_dump_listing() {
  local l="$1" t0="$2" t1="$3" dcas="$4"
  dump_problem=""
  # The awk scripts read to the end: an early exit would break the pipe of a long listing,
  # which pipefail reports as a failure.
  section() { printf '%s\n' "$l" | awk -v from="$1" -v to="$2" '!done && $0 == from { on = 1; next } on && $0 == to { on = 0; done = 1 } on'; }
  local start stamp now at
  start="$(printf '%s\n' "$l" | grep -m1 '^Start of storage dump')"
  [[ "$start" == *"Date: $(date +%m/%d/%y)(mm/dd/yy)"* ]] || { dump_problem="no start line of today: $start"; return 1; }
  stamp="${start:62:8}"
  stamp="${stamp// /0}"  # the listing blanks leading zeros of the hour
  [[ "$stamp" =~ ^[0-9]{2}:[0-9]{2}:[0-9]{2}$ ]] || { dump_problem="no time in the start line: $start"; return 1; }
  now=$(( 10#$(date +%H) * 3600 + 10#$(date +%M) * 60 + 10#$(date +%S) ))
  at=$(( 10#${stamp:0:2} * 3600 + 10#${stamp:3:2} * 60 + 10#${stamp:6:2} ))
  (( now - at <= 60 && at - now <= 60 )) || { dump_problem="the dump's time $stamp is not within a minute"; return 1; }
  printf '%s\n' "$l" | awk '!done && /^csa-storage-type / { on = 1; next } on && / Address: / { on = 0; done = 1 } on' |
    grep '<.*DEMO.*>' >/dev/null || { dump_problem="no csa-storage-type area with DEMO"; return 1; }
  local n
  n="$(section "DCA chain:" "TCTS chain:" | grep -c '^dca-storage-type ')"
  [ "$n" = "$dcas" ] || { dump_problem="$n process blocks in the DCA chain, not $dcas"; return 1; }
  for t in "$t0" "$t1"; do
    section "TCTS chain:" "AID chain:" | grep -E "<.{8}$t" >/dev/null || { dump_problem="no TCTS entry of $t"; return 1; }
  done
  section "PCT chain:" "FCT chain:" | grep '^pct-storage-type ' >/dev/null || { dump_problem="no PCT entry"; return 1; }
  section "PCT chain:" "FCT chain:" | grep -E '<.{8}DEMODEMO' >/dev/null || { dump_problem="no PCT DEMO"; return 1; }
  # The character columns of a chain joined, for names that run across two rows.
  chars() { section "$1" "$2" | grep -o '<.\{16\}>' | tr -d '<>\n'; }
  chars "FCT chain:" "DCT chain:" | grep 'DEMOFILE' >/dev/null || { dump_problem="no FCT DEMOFILE"; return 1; }
  chars "PPT chain:" "TST chain:" | grep 'DEMOPGM' >/dev/null || { dump_problem="no PPT DEMOPGM"; return 1; }
  n="$(printf '%s\n' "$l" | grep -c '^Sequence Task-Nbr  Process')"
  [ "$n" = 2 ] || { dump_problem="$n trace headings, not 2"; return 1; }
  local trace
  trace="$(printf '%s\n' "$l" | awk '/^Sequence Task-Nbr/ { n++; next } n == 1' | awk 'substr($0, 28, 2) == "02"')"
  [ -n "$trace" ] || { dump_problem="no type-02 trace lines"; return 1; }
  printf '%s\n' "$trace" | awk '{ t = substr($0, 38, 8) + 0; if (NR > 1 && t < last) bad = 1; last = t } END { exit bad }' ||
    { dump_problem="trace lines out of write order"; return 1; }
  printf '%s\n' "$l" | grep 'Invalid storage-area' >/dev/null && { dump_problem="an Invalid storage-area"; return 1; }
  printf '%s\n' "$l" | tail -1 | grep -qx 'Dump/Trace format complete.' || { dump_problem="no closing line"; return 1; }
  return 0
}
