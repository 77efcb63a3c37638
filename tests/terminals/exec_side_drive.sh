#!/usr/bin/env bash
# exec_side_drive.sh DIR SOURCE BUILD: a task process that shows its own terminal. The DEMO
# installation is made in DIR (must not exist yet) with the programs of BUILD, as
# scripts/run makes it; then, in a real terminal (tmux, 100x30), a task process started by
# hand with "/e /iDEMO" must show the DEMO form, take keys and Enter, and end 0 with
# TERMINAL DISCONNECTED on its last row after PF3. Without a terminal the same start is
# refused with a message and a non-zero end, and scripts/run in a terminal too small for the
# screen says what it needs.
set -uo pipefail
source "$(dirname "$0")/drive_lib.sh"
installation_args "$@"
start_session

# The installation and the region, as scripts/run leaves them (with a terminal in window 0).
type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the installation's region does not come up"
key="$(region_key)"
task_env="ZJDIR='$dir' ZJMSGF='$dir/qrvmsg.txt' ZJTRANP='$build/mods;$build/lib'"
task_env+=" ZJMAPP='$build/maps' ZJFILEP='$dir/DEMO/files/reg' ZJRDTP='$dir/DEMO/files/reg'"

# No terminal on standard input and output: refused.
eval "$task_env '$build/bin/qrvevosk' /rDEMO -rDEMO /e /iDEMO" </dev/null >"$work/refusal" 2>&1
refusal_rc=$?
out="$(cat "$work/refusal")"
[ "$refusal_rc" != 0 ] || fail "a task process with /e and no terminal does not end non-zero"
printf '%s' "$out" | grep -qF "/e needs a terminal on standard input and output" ||
  fail "the refusal without a terminal does not say so: '$out'"

# The task process on its own terminal. What it drew stays once it has ended.
new_window 1
tm set-option -w -t drive:1 alternate-screen off
tm clear-history -t drive:1; keys 1 C-l
type_line 1 "$task_env '$build/bin/qrvevosk' /rDEMO -rDEMO /e /iDEMO; echo TASK-RC=\$?"
shows 1 "DEMO - CUSTOMER VISITS" 60 || fail "the task process shows no form"
keys 1 000300 Enter
shows 1 "CUSTOMER 000300 UPDATED" || fail "the task process's terminal takes no Enter"
shows 1 "Visits:  00001" || fail "the task process's update"
keys 1 Tab; keys 1 -l NEWNAME; keys 1 Enter
shows 1 "Name:    NEWNAME" || fail "the task process's terminal takes no typed field"
keys 1 F3
shows 1 "TASK-RC=0" || fail "the task process does not end 0 after PF3"
last="$(screen 1 | grep -n . | grep "TERMINAL DISCONNECTED" | tail -1 | cut -d: -f1)"
[ -n "$last" ] || fail "the task process does not end with TERMINAL DISCONNECTED"
form_end="$(screen 1 | grep -n "ENTER show/update" | tail -1 | cut -d: -f1)"
[ -n "$form_end" ] && [ "$last" -gt "$form_end" ] ||
  fail "TERMINAL DISCONNECTED is not on the last row, below the form"

# A terminal too small for a 24x80 screen and its status line: scripts/run says what it needs.
new_window 2
tm resize-window -t drive:2 -x 80 -y 24
type_line 2 "$run; echo RUN-RC=\$?"
shows 2 "RUN-RC=102" 60 || fail "the front end in a 24x80 terminal does not end 102"
shows 2 "the 3270 screen needs at least 25x80" 1 || fail "scripts/run does not say what size the terminal needs"

# The terminal in window 0 still works on the same file.
keys 0 000300 Enter
shows 0 "Name:    NEWNAME" || fail "the update of the task process's terminal is not in the file"
shows 0 "Visits:  00003" || fail "the visits of the task process's terminal are not in the file"
keys 0 F3
shows 0 "RUN-RC=0" || fail "the terminal does not end after PF3"
finish
