# What scripts/run and scripts/stop read of the installation in $dir (its region $name in
# $dir/$name, found by installation_region when $name is unset); sourced by both.

# The name of the installation's region: the directory of $dir holding a region.cfg (DEMO
# when there is none yet).
installation_region() {
  local cfg
  for cfg in "$dir"/*/region.cfg; do
    [ -f "$cfg" ] && { basename "$(dirname "$cfg")"; return 0; }
  done
  echo DEMO
}

# Processes whose environment names this installation (one reader for every process). The
# script's own process group is left out: its pipelines and the shells of its command
# substitutions, which may carry ZJDIR, are not the installation's.
installation_processes() {
  local own p stat
  own="$(own_group)"
  for p in $({ env -u ZJDIR grep -lzx "ZJDIR=$dir" /proc/[0-9]*/environ 2>/dev/null || true; } |
             sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'); do
    stat="$(cat "/proc/$p/stat" 2>/dev/null)" || continue
    [ "$(echo "${stat##*) }" | cut -d' ' -f3)" = "$own" ] && continue
    echo "$p"
  done
  return 0
}

# The process group of the script that sourced this file.
own_group() {
  local stat
  stat="$(cat "/proc/$$/stat")"
  echo "${stat##*) }" | cut -d' ' -f3
}

# The region's shared memory object, by the key in its configuration; empty when there is none.
shm_object() {
  local key
  key="$(sed -n 's/^SHMKEY = //p' "$dir/${name:-$(installation_region)}/region.cfg" 2>/dev/null | head -1)"
  [ -n "$key" ] && [ "$key" != "0" ] || return 0
  local shm
  shm="$(printf '/dev/shm/qrv.%08x' "$key")"
  [ -e "$shm" ] && echo "$shm"
  return 0
}

# The region's state byte (+0x131) in its shared memory object; empty when there is none.
region_state() {
  local shm
  shm="$(shm_object)"
  [ -n "$shm" ] && [ -r "$shm" ] && od -An -tu1 -j305 -N1 "$shm" | tr -d ' '
  return 0
}

# Whether process $1 runs (a zombie does not) and started at clock tick $2 (only its low 32 bits when $3 is
# "low32"): a pid alone may have been reused.
started_at() {
  local stat ticks
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  case "${stat##*) }" in Z*|X*) return 1 ;; esac  # ended, not yet reaped
  ticks="$(echo "${stat##*) }" | cut -d' ' -f20)"
  [ -n "$ticks" ] || return 1
  [ "${3:-}" = low32 ] && ticks=$((ticks & 0xffffffff))
  [ "$ticks" = "$2" ]
}

# The region-global process, from its block in the area (pid at +0x30, the low 32 bits of
# its start time at +0x48): its pid while it runs, else empty.
region_global_process() {
  local shm self block pid start
  shm="$(shm_object)"
  [ -n "$shm" ] && [ -r "$shm" ] || return 0
  self="$(od -An -tu4 -j104 -N4 "$shm" | tr -d ' ')"
  block="$(od -An -tu4 -j168 -N4 "$shm" | tr -d ' ')"
  [ -n "$self" ] && [ -n "$block" ] && [ "$block" -gt "$self" ] || return 0
  pid="$(od -An -tu4 -j$((block - self + 0x30)) -N4 "$shm" | tr -d ' ')"
  start="$(od -An -tu1 -j$((block - self + 0x48)) -N4 "$shm" |
           awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')"
  [ -n "$pid" ] && [ "$pid" != 0 ] && started_at "$pid" "$start" low32 && echo "$pid"
  return 0
}

# The console daemon of the installation (DAEMONPID of its configuration, a qrvmd of this
# installation): its pid while it runs, else empty.
daemon_process() {
  local pid
  pid="$(sed -n 's/^DAEMONPID = //p' "$dir/files/sys/global.cfg" 2>/dev/null | head -1)"
  [ -n "$pid" ] && [ "$pid" != 0 ] || return 0
  [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = qrvmd ] || return 0
  grep -qzx "ZJDIR=$dir" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  return 0
}

# The installation's processes that run one of its programs (ZJDIR/bin), but its daemon.
region_program_processes() {
  local bin p daemon
  bin="$(readlink -f "$dir/bin" 2>/dev/null)"
  [ -n "$bin" ] || return 0
  daemon="$(daemon_process)"
  for p in $(installation_processes); do
    [ "$p" = "$daemon" ] && continue
    [ "$(dirname "$(readlink "/proc/$p/exe" 2>/dev/null)")" = "$bin" ] && echo "$p"
  done
  return 0
}
