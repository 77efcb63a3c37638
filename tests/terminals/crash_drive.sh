#!/usr/bin/env bash
# crash_drive.sh DIR SOURCE BUILD: the DEMO installation after its processes were killed
# (kill -9, as a crash leaves it: a shared memory object that still says "running").
# scripts/run must start the region anew and show the form; scripts/stop must remove such
# an object, say so and end 0, and say nothing is running the next time.
set -uo pipefail
source "$(dirname "$0")/drive_lib.sh"
installation_args "$@"
start_session
crash() {
  for p in $(installation_processes); do kill -9 "$p" 2>/dev/null; done
  local end=$((SECONDS + 10))
  while [ -n "$(installation_processes)" ] && [ $SECONDS -le $end ]; do sleep 0.2; done
  [ -z "$(installation_processes)" ] || fail "the installation's processes do not die"
  [ "$(region_state)" = 2 ] || fail "the killed region's object does not say running ('$(region_state)')"
}

type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the first run shows no form"
keys 0 000400 Enter
shows 0 "CUSTOMER 000400 UPDATED" || fail "the first run's update"
keys 0 F3
shows 0 "RUN-RC=0" || fail "the first run does not end after PF3"
crash
stale="$(shm_of "$(region_key)")"

# The first command after the crash: a new region, the committed update still there.
tm clear-history -t drive:0; keys 0 C-l
type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the run after a crash shows no form"
[ -e "$stale" ] && fail "the killed region's object $stale is still there"
keys 0 000400 Enter
shows 0 "Visits:  00002" || fail "the update before the crash is not in the file"
keys 0 F3
shows 0 "RUN-RC=0" || fail "the run after a crash does not end after PF3"
key="$(region_key)"
crash

# The stop command after a crash.
new_window 1
type_line 1 "$stop; echo STOP-RC=\$?"
shows_re 1 "STOP-RC=[0-9]" 30 || fail "the stop after a crash does not end"
shows 1 "STOP-RC=0" 1 || fail "the stop after a crash does not end 0"
shows 1 "removed /dev/shm/qrv." 1 || fail "the stop after a crash does not say what it removed"
[ -e "$(shm_of "$key")" ] && fail "the stop after a crash leaves the shared memory object"
tm clear-history -t drive:1; keys 1 C-l
type_line 1 "$stop; echo STOP-RC=\$?"
shows 1 "nothing is running" 30 || fail "the next stop does not say nothing is running"
shows 1 "STOP-RC=0" 1 || fail "the next stop does not end 0"
finish
