#!/usr/bin/env bash
# system_change_drive.sh DIR SOURCE BUILD: the system change of the number of task processes
# on the running DEMO region (three task processes). Transactions TSY4 and TSY3 (program
# SYSPSET of the drives' own program directory, which the daemon's program path puts first)
# set it to 4, which brings a fourth task process within the region-global process's check
# interval, and back to 3, which ends one.
set -uo pipefail
source "$(dirname "$0")/drive_lib.sh"
installation_args "$@"
start_session

# The installation, made by the first run; then region and daemon stop.
type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the first run shows no form"
keys 0 F3
shows 0 "RUN-RC=0" 30 || fail "the first run does not end after PF3"
tm clear-history -t drive:0; keys 0 C-l
type_line 0 "$stop; echo STOP-RC=\$?"
shows 0 "STOP-RC=0" 60 || fail "the first stop does not end 0"

# The daemon with the drives' programs first on its path, the transactions, the region.
files="$dir/DEMO/files/reg"
printf '[TRANSACTION TSY4 DEMO]\nPROGRAM = SYSPSET\nDEFAULTKEYS = 1\n[TRANSACTION TSY3 DEMO]\nPROGRAM = SYSPSET\nDEFAULTKEYS = 1\n[PROGRAM SYSPSET DEMO]\n' > "$dir/drive.txt"
ZJDIR="$dir" ZJRDTP="$files" "$build/bin/qrvdefs" "/D$dir/drive.txt" >"$dir/drive.out" 2>&1 ||
  fail "the drive's definitions do not load: $(cat "$dir/drive.out")"
ZJDIR="$dir" ZJMSGF="$dir/qrvmsg.txt" ZJTRANP="$build/test/drivemods;$build/mods;$build/lib" ZJMAPP="$build/maps;$dir/DEMO/map" \
  ZJFILEP="$files" ZJRDTP="$files" "$build/bin/qrvzjs" >/dev/null || fail "the daemon does not start"
tm clear-history -t drive:0; keys 0 C-l
type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the second run shows no form"
# Lines of the daemon's log that say `what`.
logged() { grep -c "$1" "$dir/console.log" 2>/dev/null; }

# CLEAR the screen showing `shown`, run TSYn, and wait until the log says `what` once more.
set_tasks() {
  local n="$1" shown="$2" what="$3" before end
  before="$(logged "$what")"
  keys 0 Escape
  end=$((SECONDS + 10)); while screen 0 | grep -qF "$shown" && [ $SECONDS -le $end ]; do sleep 0.2; done
  keys 0 -l "TSY$n"; keys 0 Enter
  shows 0 "TASKS SET TO $n, RESPONSE 0" 30 || fail "TSY$n does not answer"
  end=$((SECONDS + 60)); while [ "$(logged "$what")" -le "$before" ] && [ $SECONDS -le $end ]; do sleep 0.2; done
  [ "$(logged "$what")" -gt "$before" ] || fail "after TSY$n the log does not say: $what"
}

# Four task processes, then back to three: one ends.
set_tasks 4 "DEMO - CUSTOMER VISITS" "task process .* started, task 0004"
set_tasks 3 "TASKS SET TO" "task process ended"

keys 0 Escape
tm clear-history -t drive:1 2>/dev/null
new_window 1
type_line 1 "$stop; echo STOP-RC=\$?"
shows 1 "STOP-RC=0" 60 || fail "the last stop does not end 0"
[ -z "$(installation_processes)" ] || fail "processes left after the last stop"
finish
