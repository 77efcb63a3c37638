#!/usr/bin/env bash
# shutdown_drive.sh DIR SOURCE BUILD: the DEMO region ended by its shutdown transaction.
# CQIT typed at a DEMO terminal is refused (no terminal holds its key) and the region runs
# on; "qrvgrtrm /rDEMO /t" then schedules CQIT without a terminal: the region goes through
# its shutdown, the terminal shows SYSTEM SHUTDOWN, no process or shared memory object of the
# region is left, and scripts/stop ends 0.
set -uo pipefail
source "$(dirname "$0")/drive_lib.sh"
installation_args "$@"
start_session

type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the run shows no form"
key="$(region_key)"

# 1. CQIT at the terminal: refused; the terminal and the region go on (DEMO runs after it).
keys 0 Escape
keys 0 -l CQIT; keys 0 Enter
keys 0 Escape
keys 0 -l DEMO; keys 0 Enter
shows 0 "DEMO - CUSTOMER VISITS" 30 || fail "DEMO does not start after CQIT"
[ "$(region_state)" = 2 ] || fail "the region does not run on after CQIT at a terminal (state '$(region_state)')"
keys 0 Escape

# 2. The shutdown transaction from the command line.
new_window 1
type_line 1 "ZJDIR='$dir' ZJMSGF='$dir/qrvmsg.txt' '$build/bin/qrvgrtrm' /rDEMO /t; echo GRTRM-RC=\$?"
shows_re 1 "GRTRM-RC=[0-9]" 30 || fail "qrvgrtrm /t does not end"
shows 1 "GRTRM-RC=0" 1 || fail "qrvgrtrm /t does not end 0"
shows 0 "SYSTEM SHUTDOWN" 60 || fail "the terminal does not show SYSTEM SHUTDOWN"
shows 0 "RUN-RC=" 10 || fail "the terminal program does not end"
end=$((SECONDS + 60))
while ! grep -q "region-global process ended .* at shutdown" "$dir/console.log" 2>/dev/null &&
      [ $SECONDS -le $end ]; do sleep 0.2; done
grep -q "region-global process ended .* at shutdown" "$dir/console.log" ||
  fail "the daemon does not log the region's end"
[ "$(grep -c "task process ended" "$dir/console.log")" -ge 2 ] || fail "the task processes do not end"
[ -n "$key" ] && [ "$key" != 0 ] && [ -e "$(shm_of "$key")" ] && fail "the region's shared memory object is left"
for p in $(installation_processes); do
  grep -q qrvmd "/proc/$p/cmdline" 2>/dev/null || fail "a process of the region is left: $p"
done

# 3. The stop command finds no region running and ends 0.
tm clear-history -t drive:1; keys 1 C-l
type_line 1 "$stop; echo STOP-RC=\$?"
shows_re 1 "STOP-RC=[0-9]" 60 || fail "the stop command does not end"
shows 1 "STOP-RC=0" 1 || fail "the stop command does not end 0"
[ -z "$(installation_processes)" ] || fail "processes left after the stop"
finish
