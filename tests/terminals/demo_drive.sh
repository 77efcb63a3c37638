#!/usr/bin/env bash
# demo_drive.sh DIR FORM_WAIT RUN STOP: uses the DEMO as a new user does, in a real terminal
# (tmux, 100x30, on a socket of its own), and checks what each step shows.
#   DIR        the installation directory RUN creates and uses (must not exist yet)
#   FORM_WAIT  seconds the first form may take (a first run also builds)
#   RUN, STOP  the commands a user types to open the DEMO and to stop it (run in the
#              working directory of this script's caller)
# Ends 0 when every step showed what it must; otherwise prints the step, the screens and
# the logs, and ends 1. Whatever it started is ended and its tmux server killed.
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: demo_drive.sh DIR FORM_WAIT RUN STOP" >&2
  exit 2
fi
dir="$1"; form_wait="$2"; run="$3"; stop="$4"
source "$(dirname "$0")/drive_lib.sh"

# log_shows WINDOW TEXT: PF5 until the window shows TEXT (the trigger transaction moves the
# audit items into the log on its own time), at most 60 seconds.
log_shows() {
  local end=$((SECONDS + 60))
  while [ $SECONDS -le $end ]; do
    keys "$1" F5
    shows "$1" "$2" 2 && return 0
  done
  return 1
}

[ -e "$dir" ] && { echo "demo_drive: $dir exists already; it must be fresh" >&2; exit 2; }
start_session

# The first run: the form, in colour, with the status line below it.
type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" "$form_wait" || fail "the first run shows no DEMO form"
shows 0 "ENTER show/update  PF5 log  PF6 remind  CLEAR leave  PF3 end" || fail "the form has no key line"
key="$(region_key)"
title="$(tm capture-pane -p -e -t drive:0 | grep -F "DEMO - CUSTOMER VISITS")"
printf '%s' "$title" | grep -qE $'\e\\[([0-9]+;)*(3[0-7]|9[0-7]|38;5;[0-9]+)(;[0-9]+)*m' ||
  fail "the form's title is not drawn in colour"
# The title line shows today's date (in the region's form) and a time within 2 s of the
# machine's.
stamp="$(screen 0 | grep -F "DEMO - CUSTOMER VISITS" | grep -oE '[0-9]{2}[^0-9 ][0-9]{2}[^0-9 ][0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}')"
day="$(printf '%s' "${stamp% *}" | tr -cd 0-9)"
case "$day" in "$(date +%m%d%y)"|"$(date +%y%m%d)"|"$(date +%d%m%y)") ;; *) fail "the title shows no date of today ('$stamp')" ;; esac
seconds_of() { local h m s; IFS=: read -r h m s <<<"$1"; echo $((10#$h * 3600 + 10#$m * 60 + 10#$s)); }
drift=$(( ($(seconds_of "$(date +%H:%M:%S)") - $(seconds_of "${stamp#* }") + 86400) % 86400 ))
[ "$drift" -le 2 ] || fail "the title's time is $drift s from the machine's ('$stamp')"
id0="$(terminal_id 0)"
printf '%s' "$id0" | grep -qE '^[A-Z0-9]{4}$' || fail "row 24 does not end in the status line's terminal id ('$id0')"

# The region's printer process serves PRT1.
for _ in $(seq 1 100); do grep -q "Printer PRT1 connected" "$dir"/*.log 2>/dev/null && break; sleep 0.2; done
grep -q "Printer PRT1 connected" "$dir"/*.log 2>/dev/null || fail "the console log shows no printer PRT1"

# 1. A customer, then a new name for it.
keys 0 Enter
shows 0 "TYPE A CUSTOMER NUMBER" || fail "Enter with nothing typed does not ask for a customer number"
keys 0 000100 Enter
shows 0 "CUSTOMER 000100 UPDATED" || fail "000100 was not updated"
shows 0 "Visits:  00001" || fail "the first visit is not counted"
cursor_in_customer() {
  for _ in $(seq 50); do
    [ "$(tm display -p -t drive:0 '#{cursor_x},#{cursor_y}')" = "12,2" ] && return 0
    sleep 0.1
  done
  return 1
}
cursor_in_customer || fail "after a show the cursor is not in Customer ($(tm display -p -t drive:0 "#{cursor_x},#{cursor_y}"))"
log_shows 0 "LOG 1: UPDATE 000100 VISITS 00001 TERMINAL $id0" || fail "PF5 does not show the first update's log line"
# PF6: DEMC runs 5 seconds later and logs the reminder.
pressed="$(seconds_of "$(date +%H:%M:%S)")"
keys 0 F6
shows 0 "REMINDER FOR 000100 IN 5 SECONDS" || fail "PF6 does not set the reminder"
log_shows 0 "LOG 2: REMIND 000100 AT " || fail "PF5 does not show the reminder's log line"
at="$(screen 0 | grep -oE 'REMIND 000100 AT [0-9]{2}:[0-9]{2}:[0-9]{2}' | head -1)"
late=$(( ($(seconds_of "${at##* }") - pressed + 86400) % 86400 ))
[ "$late" -ge 4 ] && [ "$late" -le 8 ] || fail "the reminder ran $late s after PF6 ('$at')"
keys 0 Tab; keys 0 -l NEWNAME; keys 0 Enter
shows 0 "Name:    NEWNAME" || fail "the new name is not shown"
shows 0 "Visits:  00002" || fail "the second visit is not counted"

# 2. PF3 ends the terminal; the region keeps running.
keys 0 F3
shows 0 "TERMINAL DISCONNECTED" || fail "PF3 does not end with TERMINAL DISCONNECTED"
shows 0 "RUN-RC=0" || fail "the run command does not end 0 after PF3"
[ "$(region_state)" = 2 ] || fail "the region does not run on after PF3 (state '$(region_state)')"

# The first run set the installation up through the off-line tools and said so.
history="$(tm capture-pane -p -S - -t drive:0)"
for said in "Region DEMO created" "Resource file created successfully" \
    "Global/Region configuration files validated."; do
  printf '%s\n' "$history" | grep -qF -- "$said" || fail "the first run did not say \"$said\""
done
for d in DEMO DEMO/files DEMO/files/reg DEMO/files/usr DEMO/tran DEMO/tran/usr DEMO/map DEMO/map/usr; do
  [ -d "$dir/$d" ] && [ "$(stat -c %a "$dir/$d")" = 770 ] || fail "$d is not a directory of mode 0770"
done
[ -e "$dir/files/sys/installing" ] && fail "the first run left its installing mark"
info="$(cd "$dir" && env -u ZJRDTP -u ZJRFDIR -u ZJMODP ZJDIR="$dir" ZJMSGF="$dir/qrvmsg.txt" \
  "$dir/bin/qrvginfo" /rDEMO /a 2>&1)" || fail "qrvginfo /rDEMO /a failed: $info"
printf '%s\n' "$info" | grep -A1 -x "System initialisation table (SIT)" | grep -qx "DEMO *" ||
  fail "qrvginfo /rDEMO /a does not list SIT DEMO: $info"
printf '%s\n' "$info" | grep -A1 -x "ZJRDTP" | tail -1 | grep -q "^$dir/DEMO/files/reg" ||
  fail "qrvginfo /rDEMO /a does not list ZJRDTP beginning with DEMO's files/reg: $info"

# 3. The first command again: the same installation, the file as it was left.
tm clear-history -t drive:0; keys 0 C-l
type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the second run shows no form"
keys 0 000100 Enter
shows 0 "Visits:  00003" || fail "the second run does not count the third visit"
shows 0 "Name:    NEWNAME" || fail "the second run does not show the new name"
before="$(data_sum)"
keys 0 999999 Enter
shows 0 "CUSTOMER 999999 NOT FOUND" || fail "an unknown customer is not NOT FOUND"
[ "$(data_sum)" = "$before" ] || fail "an unknown customer changed the data file"
# CLEAR leaves the form; a transaction that is not defined is refused on the last row; DEMO
# typed after CLEAR starts the form again.
keys 0 Escape
hides 0 "DEMO - CUSTOMER VISITS" || fail "CLEAR does not leave the form"
type_line 0 DEMX
shows 0 "Transaction DEMX is not defined" || fail "an undefined transaction is not refused on the terminal"
[ "$(screen 0 | sed -n 24p | grep -c "Transaction DEMX is not defined")" = 1 ] ||
  fail "the refusal is not on the last row"
keys 0 Escape
hides 0 "Transaction DEMX is not defined" || fail "CLEAR does not clear the refusal"
type_line 0 DEMO
shows 0 "DEMO - CUSTOMER VISITS" || fail "DEMO typed after CLEAR does not start the form"

# 4. A second terminal at once, with an id of its own.
new_window 1
type_line 1 "$run; echo RUN-RC=\$?"
shows 1 "DEMO - CUSTOMER VISITS" 120 || fail "the second terminal shows no form"
id1="$(terminal_id 1)"
printf '%s' "$id1" | grep -qE '^[A-Z0-9]{4}$' || fail "the second terminal shows no id ('$id1')"
[ "$id0" != "$id1" ] || fail "both terminals have id $id0"
keys 1 000200 Enter
shows 1 "CUSTOMER 000200 UPDATED" || fail "the second terminal's update"
keys 0 000100 Enter
shows 0 "Visits:  00004" || fail "the first terminal after the second's update"
# The first terminal's second run has an id of its own.
again0="$(terminal_id 0)"
log_shows 0 "LOG 6: UPDATE 000100 VISITS 00004 TERMINAL $again0" || fail "the log does not hold both terminals' updates"

# 4b. A dump of the running region, listed by the formatter into the start directory.
tools_env=(env -u ZJRDTP -u ZJRFDIR -u ZJMODP ZJDIR="$dir" ZJMSGF="$dir/qrvmsg.txt")
out="$(cd "$dir" && "${tools_env[@]}" "$dir/bin/qrvgtrtd" /rDEMO 2>&1)" || fail "qrvgtrtd /rDEMO failed: $out"
printf '%s\n' "$out" | grep -q FD0001 || fail "qrvgtrtd /rDEMO does not show FD0001: $out"
listdir="$(mktemp -d)"
out="$(cd "$listdir" && "${tools_env[@]}" "$dir/bin/qrvgdup" /rDEMO /fdump.lst 2>&1)" ||
  fail "qrvgdup /rDEMO /fdump.lst failed: $out"
[ -z "$out" ] || fail "qrvgdup with a list file wrote to the console: $out"
listing="$(tr -d '\r' < "$listdir/dump.lst")"
check_dump_listing "$listing" "$again0" "$id1" 4 || fail "the dump listing: $dump_problem"
cp "$dir/DEMO/files/reg/qrvdumpa.rec" "$listdir/first.rec"
out="$(cd "$dir" && "${tools_env[@]}" "$dir/bin/qrvgtrtd" /rDEMO 2>&1)" || fail "a second qrvgtrtd failed: $out"
cmp -s "$listdir/first.rec" "$dir/DEMO/files/reg/qrvdumpb.rec" || fail "the second dump did not keep the first as qrvdumpb.rec"
rm -rf "$listdir"

# 5. The stop command: both open terminals see the shutdown; nothing is left.
new_window 2
type_line 2 "$stop; echo STOP-RC=\$?"
shows_re 2 "STOP-RC=[0-9]" 60 || fail "the stop command does not end"
shows 2 "STOP-RC=0" 1 || fail "the stop command does not end 0"
shows 0 "SYSTEM SHUTDOWN" 10 || fail "the first terminal does not show SYSTEM SHUTDOWN"
shows 1 "SYSTEM SHUTDOWN" 10 || fail "the second terminal does not show SYSTEM SHUTDOWN"
left="$(installation_processes)"
[ -z "$left" ] || fail "processes left after the stop: $left"
[ -n "$key" ] && [ "$key" != 0 ] && [ -e "$(shm_of "$key")" ] && fail "the region's shared memory object is left"
tm clear-history -t drive:2; keys 2 C-l
type_line 2 "$stop; echo STOP-RC=\$?"
shows 2 "nothing is running" 30 || fail "a second stop does not say nothing is running"
shows 2 "STOP-RC=0" 1 || fail "a second stop does not end 0"

# 6. The data file holds the updates: a new start of the region reads them back.
tm clear-history -t drive:2; keys 2 C-l
type_line 2 "$run; echo RUN-RC=\$?"
shows 2 "DEMO - CUSTOMER VISITS" 120 || fail "the run after the stop shows no form"
log_shows 2 "LOG 6: UPDATE 000100 VISITS 00004 TERMINAL $again0" || fail "the log is not kept over the stop"
keys 2 000200 Enter
shows 2 "Visits:  00002" || fail "000200's visit is not in the data file"
keys 2 000100 Enter
shows 2 "Name:    NEWNAME" || fail "000100's new name is not in the data file"
shows 2 "Visits:  00005" || fail "000100's four visits are not in the data file"
keys 2 F3
shows 2 "RUN-RC=0" || fail "the run after the stop does not end 0 after PF3"
tm clear-history -t drive:2; keys 2 C-l
type_line 2 "$stop; echo STOP-RC=\$?"
shows_re 2 "STOP-RC=[0-9]" 60 || fail "the last stop does not end"
shows 2 "STOP-RC=0" 1 || fail "the last stop does not end 0"
[ -z "$(installation_processes)" ] || fail "processes left after the last stop"
finish
