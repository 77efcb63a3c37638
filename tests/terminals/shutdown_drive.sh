#!/usr/bin/env bash
# shutdown_drive.sh DIR SOURCE BUILD: the DEMO region ended by its shutdown transaction.
# CQIT typed at a DEMO terminal is refused (no terminal holds its key) and the region runs
# on; a user with key 24 is added with qrvdefs and signs on with SIGN; CQIT then shuts the
# region down from that terminal. The next run is ended by "qrvgrtrm /rDEMO /t", which
# schedules CQIT without a terminal. Each time the terminal shows SYSTEM SHUTDOWN, no
# process or shared memory object of the region is left, and scripts/stop ends 0.
set -uo pipefail
source "$(dirname "$0")/drive_lib.sh"
installation_args "$@"
start_session

# CLEAR in window 0, then wait until the form `title` has gone and the keyboard is free
# (the status line no longer says X-SYSTEM): keys typed before would be lost.
clear_form() {
  local title="$1" end=$((SECONDS + 30))
  keys 0 Escape
  while { screen 0 | grep -qF "$title" || screen 0 | grep -qF "X-SYSTEM"; } && [ $SECONDS -le $end ]; do
    sleep 0.2
  done
  screen 0 | grep -qF "$title" && fail "CLEAR does not leave the form $title"
}

type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the run shows no form"
key="$(region_key)"

# 1. CQIT at the terminal: refused; the terminal and the region go on (DEMO runs after it).
clear_form "DEMO - CUSTOMER VISITS"
keys 0 -l CQIT; keys 0 Enter
shows 0 "CQIT" 10 || fail "CQIT is not typed"
end=$((SECONDS + 10))
while screen 0 | grep -qF "X-SYSTEM" && [ $SECONDS -le $end ]; do sleep 0.2; done
clear_form "CQIT"
keys 0 -l DEMO; keys 0 Enter
shows 0 "DEMO - CUSTOMER VISITS" 30 || fail "DEMO does not start after CQIT"
[ "$(region_state)" = 2 ] || fail "the region does not run on after CQIT at a terminal (state '$(region_state)')"
clear_form "DEMO - CUSTOMER VISITS"

# How often the daemon's log says the region ended through its shutdown.
ends_logged() { grep -c "region-global process ended .* at shutdown" "$dir/console.log" 2>/dev/null; }

# The region has ended through its shutdown: the daemon logged it (more than `before` times
# now), nothing of the region is left, and the stop command ends 0.
ended_cleanly() {
  local n=$(($1 + 1)) end=$((SECONDS + 60))
  while [ "$(ends_logged)" -lt "$n" ] && [ $SECONDS -le $end ]; do sleep 0.2; done
  [ "$(ends_logged)" -ge "$n" ] ||
    fail "the daemon does not log the region's end ($n)"
  [ -n "$key" ] && [ "$key" != 0 ] && [ -e "$(shm_of "$key")" ] && fail "the region's shared memory object is left"
  # The region's other processes (the printer process ends at its next round) go soon after.
  region_left() {
    local p
    for p in $(installation_processes); do
      grep -q qrvmd "/proc/$p/cmdline" 2>/dev/null || echo "$p"
    done
  }
  end=$((SECONDS + 30))
  while [ -n "$(region_left)" ] && [ $SECONDS -le $end ]; do sleep 0.2; done
  left="$(region_left)"
  [ -z "$left" ] || fail "a process of the region is left: $left"
  tm clear-history -t drive:1; keys 1 C-l
  type_line 1 "$stop; echo STOP-RC=\$?"
  shows_re 1 "STOP-RC=[0-9]" 60 || fail "the stop command does not end"
  shows 1 "STOP-RC=0" 1 || fail "the stop command does not end 0"
  [ -z "$(installation_processes)" ] || fail "processes left after the stop"
}

# 2. A user holding key 24, added as the README shows.
new_window 1
printf '[USER OPER]\nPASSWORD = Oper2026\nSECURITYKEYS = 1, 24\n' > "$dir/users.txt"
type_line 1 "ZJDIR='$dir' ZJRDTP='$dir/DEMO/files/reg' '$build/bin/qrvdefs' '/D$dir/users.txt'; echo DEFS-RC=\$?"
shows_re 1 "DEFS-RC=[0-9]" 30 || fail "qrvdefs does not end"
shows 1 "DEFS-RC=0" 1 || fail "qrvdefs does not load the user"

# 3. SIGN: the form, the password not shown, the answer on the message line.
keys 0 -l SIGN; keys 0 Enter
shows 0 "DEMO - SIGN ON" 30 || fail "SIGN shows no form"
keys 0 -l OPER; keys 0 Tab; keys 0 -l Oper2026; keys 0 Enter
id0="$(terminal_id 0)"
shows 0 "SIGNED ON AS OPER AT $id0" 30 || fail "the sign-on does not answer SIGNED ON AS OPER AT $id0"
screen 0 | grep -q "Oper2026" && fail "the password shows on the screen"

# 4. CLEAR, then CQIT at this terminal: the region shuts down.
clear_form "DEMO - SIGN ON"
before="$(ends_logged)"
keys 0 -l CQIT; keys 0 Enter
shows 0 "SYSTEM SHUTDOWN" 60 || fail "CQIT of a signed-on user does not shut the region down"
shows 0 "RUN-RC=" 10 || fail "the terminal program does not end"
ended_cleanly "$before"

# 5. The next run, ended by the shutdown transaction from the command line.
tm clear-history -t drive:0; keys 0 C-l
type_line 0 "$run; echo RUN-RC=\$?"
shows 0 "DEMO - CUSTOMER VISITS" 120 || fail "the next run shows no form"
key="$(region_key)"
clear_form "DEMO - CUSTOMER VISITS"
before="$(ends_logged)"
tm clear-history -t drive:1; keys 1 C-l
type_line 1 "ZJDIR='$dir' ZJMSGF='$dir/qrvmsg.txt' '$build/bin/qrvgrtrm' /rDEMO /t; echo GRTRM-RC=\$?"
shows_re 1 "GRTRM-RC=[0-9]" 30 || fail "qrvgrtrm /t does not end"
shows 1 "GRTRM-RC=0" 1 || fail "qrvgrtrm /t does not end 0"
shows 0 "SYSTEM SHUTDOWN" 60 || fail "the terminal does not show SYSTEM SHUTDOWN after qrvgrtrm /t"
ended_cleanly "$before"
finish
