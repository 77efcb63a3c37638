#!/usr/bin/env bash
# kill_drive.sh DIR SOURCE BUILD: the DEMO installation after kill -9 of one process.
# The region-global process: a waiting task process notices within seconds and ends the
# region; scripts/stop ends what is left of it (the terminal too) and removes its object,
# and scripts/run then starts the region anew.
# The console daemon: scripts/run refuses to start a second one beside the running region
# and says how to stop it; scripts/stop does, and scripts/run then starts both anew.
set -uo pipefail
source "$(dirname "$0")/drive_lib.sh"
installation_args "$@"
start_session

type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the first run shows no form"
key="$(region_key)"
global="$(region_global_process)"
[ -n "$global" ] || fail "no region-global process is found in the region's block"
[ "$(basename "$(readlink /proc/$global/exe)")" = qrvgglbl ] || fail "process $global is not qrvgglbl"
kill -9 "$global"
# A task process waiting for work notices within seconds and ends the region (state 6).
end=$((SECONDS + 20))
while [ "$(region_state)" != 6 ] && [ $SECONDS -le $end ]; do sleep 0.2; done
[ "$(region_state)" = 6 ] || fail "the region of the killed region-global process is not ended ('$(region_state)')"

new_window 1
type_line 1 "$stop; echo STOP-RC=\$?"
shows_re 1 "STOP-RC=[0-9]" 45 || fail "the stop after the region-global process was killed does not end"
shows 1 "STOP-RC=0" 1 || fail "the stop after the region-global process was killed does not end 0"
shows 0 "RUN-RC=" 10 || fail "the terminal of the killed region does not end"
[ -z "$(region_program_processes)" ] || fail "processes of the region are left: $(region_program_processes)"
[ -e "$(shm_of "$key")" ] && fail "the killed region's object is left"

tm clear-history -t drive:0; keys 0 C-l
type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the run after the region-global process was killed shows no form"
keys 0 F3
shows 0 "RUN-RC=0" || fail "that run does not end after PF3"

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
tm clear-history -t drive:1; keys 1 C-l
type_line 1 "$stop; echo STOP-RC=\$?"
shows_re 1 "STOP-RC=[0-9]" 45 || fail "the stop of a region without its daemon does not end"
shows 1 "STOP-RC=0" 1 || fail "the stop of a region without its daemon does not end 0"
[ -z "$(installation_processes)" ] || fail "processes are left: $(installation_processes)"
tm clear-history -t drive:0; keys 0 C-l
type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the run after the daemon was killed shows no form"
keys 0 F3
shows 0 "RUN-RC=0" || fail "that run does not end after PF3"
finish
