#!/usr/bin/env bash
# kill_drive.sh DIR SOURCE BUILD: the DEMO installation after kill -9 of one process.
# The region-global process: a waiting task process notices within seconds and ends the
# region; the terminal on the form shows SYSTEM SHUTDOWN and ends, every process of the
# region ends by itself; scripts/stop removes its object, and scripts/run then starts the
# region anew. qrvgrtrm on such a region, with a task process that cannot notice (stopped),
# ends what is left of it and removes its object.
# The console daemon: scripts/run refuses to start a second one beside the running region
# and says how to stop it; scripts/stop does, and scripts/run then starts both anew.
set -uo pipefail
source "$(dirname "$0")/drive_lib.sh"
installation_args "$@"
start_session

# kill -9 of the region-global process: a task process waiting for work notices within
# seconds and ends the region (state 6).
kill_region_global() {
  local global end
  global="$(region_global_process)"
  [ -n "$global" ] || fail "no region-global process is found in the region's block ($1)"
  [ "$(basename "$(readlink /proc/$global/exe)")" = qrvgglbl ] || fail "process $global is not qrvgglbl"
  kill -9 "$global"
  end=$((SECONDS + 20))
  while [ "$(region_state)" != 6 ] && [ $SECONDS -le $end ]; do sleep 0.2; done
  [ "$(region_state)" = 6 ] || fail "the region of the killed region-global process is not ended ($1: '$(region_state)')"
}
# ends_zero WINDOW LABEL COMMAND WHAT: COMMAND, typed in WINDOW, ends 0 within 45 s.
ends_zero() {
  tm clear-history -t "drive:$1"; keys "$1" C-l
  type_line "$1" "$3; echo $2-RC=\$?"
  shows_re "$1" "$2-RC=[0-9]" 45 || fail "$4 does not end"
  shows "$1" "$2-RC=0" 1 || fail "$4 does not end 0"
}
# A run in window 0 that shows the form and ends after PF3.
run_and_leave() {
  tm clear-history -t drive:0; keys 0 C-l
  type_line 0 "$run; echo RUN-RC=\$?"
  shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the run $1 shows no form"
  keys 0 F3
  shows 0 "RUN-RC=0" || fail "the run $1 does not end after PF3"
}

type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the first run shows no form"
key="$(region_key)"
kill_region_global "a terminal on the form"
# The terminal, in its conversation on the form, and its task process end by themselves.
shows 0 "SYSTEM SHUTDOWN" 20 || fail "the terminal on the form does not show SYSTEM SHUTDOWN"
shows 0 "RUN-RC=0" 10 || fail "the terminal on the form does not end"
end=$((SECONDS + 20))
while [ -n "$(region_program_processes)" ] && [ $SECONDS -le $end ]; do sleep 0.2; done
[ -z "$(region_program_processes)" ] || fail "processes of the region do not end by themselves: $(region_program_processes)"

new_window 1
ends_zero 1 STOP "$stop" "the stop after the region-global process was killed"
[ -z "$(region_program_processes)" ] || fail "processes of the region are left: $(region_program_processes)"
[ -e "$(shm_of "$key")" ] && fail "the killed region's object is left"

run_and_leave "after the region-global process was killed"

# qrvgrtrm on a region whose region-global process was killed, with a task process that
# cannot notice (stopped): it ends what is left and removes the region's object.
key="$(region_key)"
stuck=""
for p in $(region_program_processes); do
  [ "$(basename "$(readlink "/proc/$p/exe")")" = qrvevosk ] && { stuck="$p"; break; }
done
[ -n "$stuck" ] || fail "no task process is found"
kill -STOP "$stuck"
kill_region_global "a task process stopped"
ends_zero 1 GRTRM "ZJDIR='$dir' ZJMSGF='$dir/qrvmsg.txt' '$build/bin/qrvgrtrm' /rDEMO" \
  "qrvgrtrm on a region without its region-global process"
shows 1 "has lost its region-global process" 1 || fail "qrvgrtrm does not say the region lost its region-global process"
[ -d "/proc/$stuck" ] && [ "$(cut -d' ' -f3 "/proc/$stuck/stat" 2>/dev/null)" != Z ] && fail "the stopped task process is left"
[ -z "$(region_program_processes)" ] || fail "processes of the region are left after qrvgrtrm: $(region_program_processes)"
[ -e "$(shm_of "$key")" ] && fail "qrvgrtrm leaves the region's object"
run_and_leave "after qrvgrtrm's clean-up"

key="$(region_key)"
daemon="$(daemon_process)"
[ -n "$daemon" ] || fail "no console daemon is found"
kill -9 "$daemon"
tm clear-history -t drive:1; keys 1 C-l
type_line 1 "$run; echo RUN-RC=\$?"
shows_re 1 "RUN-RC=[0-9]" 60 || fail "the run beside a region without its daemon does not end"
shows 1 "RUN-RC=1" 1 || fail "the run beside a region without its daemon does not refuse"
shows 1 "runs without its console daemon" 1 || fail "the refusal does not say why"
[ -z "$(daemon_process)" ] || fail "a second daemon was started"
ends_zero 1 STOP "$stop" "the stop of a region without its daemon"
[ -z "$(installation_processes)" ] || fail "processes are left: $(installation_processes)"
run_and_leave "after the daemon was killed"
finish
