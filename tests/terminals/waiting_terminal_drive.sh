#!/usr/bin/env bash
# waiting_terminal_drive.sh DIR SOURCE BUILD: a terminal that ends while it waits for a task
# process gives back what it held. Three DEMO conversations hold the region's three task
# processes; a fourth terminal waits for one. Its process is killed: when the first
# conversation ends (PF3), its task process must not be lost to the dead terminal's request,
# and a new terminal gets that task process and the form. The same with the waiting
# terminal's tmux window closed, and with a terminal killed in its conversation. An idle
# terminal killed gives its id back.
set -uo pipefail
source "$(dirname "$0")/drive_lib.sh"
installation_args "$@"
start_session

# The terminal program under window $1's shell: its pid, else empty.
terminal_process() {
  local shell p
  shell="$(tm display-message -p -t "drive:$1" '#{pane_pid}' 2>/dev/null)"
  [ -n "$shell" ] || return 0
  for p in $(pgrep -P "$shell"; for c in $(pgrep -P "$shell"); do pgrep -P "$c"; done); do
    [ "$(basename "$(readlink "/proc/$p/exe" 2>/dev/null)")" = qrvterm ] && echo "$p"
  done
  return 0
}

for w in 0 1 2; do
  [ "$w" = 0 ] || new_window "$w"
  type_line "$w" "$run; echo RUN-RC=\$?"
  shows "$w" "DEMO - CUSTOMER VISITS" 120 || fail "terminal $w shows no form"
done

# end_waiting WINDOW HOW: a terminal in a new WINDOW waits for a task process, says so, and
# is ended by HOW: kill, its process killed (the terminal of scripts/run, which names the
# transaction on its command line: it waits before its screen is open); close, its window
# closed (a terminal on which DEMO is typed: it says so on its status line).
end_waiting() {
  local w="$1" p="" end
  new_window "$w"
  if [ "$2" = kill ]; then
    type_line "$w" "$run; echo RUN-RC=\$?"
    shows "$w" "initialization started" 60 || fail "the waiting terminal does not start ($2)"
    shows "$w" "ZJSI2116I Waiting for a task process" 10 || fail "the terminal does not say it waits for a task process"
  else
    type_line "$w" "ZJDIR='$dir' '$build/bin/qrvterm' /rDEMO; echo RUN-RC=\$?"
    end=$((SECONDS + 30))
    while ! terminal_id "$w" | grep -qE '^[A-Z0-9]{4}$' && [ $SECONDS -le $end ]; do sleep 0.2; done
    terminal_id "$w" | grep -qE '^[A-Z0-9]{4}$' || fail "the terminal without a transaction shows no status line"
    keys "$w" -l DEMO; keys "$w" Enter
    end=$((SECONDS + 10))
    while ! screen "$w" | sed -n 25p | grep -qF "WAIT FOR TASK" && [ $SECONDS -le $end ]; do sleep 0.2; done
    screen "$w" | sed -n 25p | grep -qF "WAIT FOR TASK" || fail "the status line does not say the terminal waits for a task process"
  fi
  end=$((SECONDS + 10))
  while [ -z "$p" ] && [ $SECONDS -le $end ]; do p="$(terminal_process "$w")"; sleep 0.2; done
  [ -n "$p" ] || fail "the waiting terminal's process is not found ($2)"
  screen "$w" | grep -qF "DEMO - CUSTOMER VISITS" && fail "the waiting terminal got a task process ($2)"
  case "$2" in
    kill) kill -9 "$p" ;;
    close) tm kill-window -t "drive:$w" ;;
  esac
  end=$((SECONDS + 10))
  while [ -d "/proc/$p" ] && [ $SECONDS -le $end ]; do sleep 0.2; done
  [ -d "/proc/$p" ] && fail "the waiting terminal's process does not end ($2)"
  tm kill-window -t "drive:$w" 2>/dev/null
}

# new_form ENDING WINDOW HOW: the terminal in window ENDING ends its conversation (PF3); a
# new terminal in WINDOW (a shell already) gets the freed task process.
new_form() {
  keys "$1" F3
  shows "$1" "RUN-RC=0" 30 || fail "terminal $1 does not end after PF3 ($3)"
  tm clear-history -t "drive:$2"; keys "$2" C-l
  type_line "$2" "$run; echo RUN-RC=\$?"
  shows "$2" "DEMO - CUSTOMER VISITS" 60 || fail "after a waiting terminal was ended ($3), a new terminal gets no task process"
}

# Forms in 0, 1, 2; the terminal of 0 ends, the one of 3 takes its task process.
end_waiting 4 kill
new_window 3
new_form 0 3 kill
# Forms in 1, 2, 3; the terminal of 3 ends, window 0 takes its task process.
end_waiting 5 close
new_form 3 0 close

# A terminal killed in its conversation (on the form): its task process notices within
# seconds, abends the transaction ("ATNI") and serves a new terminal.
p="$(terminal_process 1)"
[ -n "$p" ] || fail "the process of terminal 1 is not found"
kill -9 "$p"
new_window 7
type_line 7 "$run; echo RUN-RC=\$?"
shows 7 "DEMO - CUSTOMER VISITS" 60 || fail "after a terminal was killed in its conversation, a new terminal gets no task process"
# The task processes that served the ended terminals are the region's own still: none ended.
grep -q "task process ended" "$dir/console.log" && fail "a task process ended: $(grep "task process ended" "$dir/console.log")"

# An idle terminal with an id of its own, killed: the region gives the id back within its
# check interval, and a terminal with that id is accepted again.
new_window 8
type_line 8 "ZJDIR='$dir' '$build/bin/qrvterm' /rDEMO /tKIL1; echo RUN-RC=\$?"
end=$((SECONDS + 30))
while [ "$(terminal_id 8)" != KIL1 ] && [ $SECONDS -le $end ]; do sleep 0.2; done
[ "$(terminal_id 8)" = KIL1 ] || fail "the terminal with id KIL1 does not start"
kill -9 "$(terminal_process 8)"
shows 8 "RUN-RC=" 10 || fail "the killed terminal KIL1 does not end"
accepted=""
end=$((SECONDS + 40))
while [ -z "$accepted" ] && [ $SECONDS -le $end ]; do
  tm clear-history -t drive:8; keys 8 C-l
  type_line 8 "ZJDIR='$dir' '$build/bin/qrvterm' /rDEMO /tKIL1; echo RUN-RC=\$?"
  until [ "$(terminal_id 8)" = KIL1 ] || screen 8 | grep -q "RUN-RC=" || [ $SECONDS -gt $end ]; do sleep 0.2; done
  [ "$(terminal_id 8)" = KIL1 ] && accepted=1
done
[ -n "$accepted" ] || fail "the id of the killed terminal KIL1 is not given back"

new_window 6
type_line 6 "$stop; echo STOP-RC=\$?"
shows 6 "STOP-RC=0" 60 || fail "the stop does not end 0"
[ -z "$(installation_processes)" ] || fail "processes left after the stop: $(installation_processes)"
finish
