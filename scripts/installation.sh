# What scripts/run and scripts/stop read of the installation in $dir (region DEMO in
# $dir/DEMO); sourced by both.

# Processes whose environment names this installation.
installation_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = "$$" ] && continue
    if { tr '\0' '\n' < "$p/environ"; } 2>/dev/null | grep -qx "ZJDIR=$dir"; then
      echo "${p#/proc/}"
    fi
  done
}

# The region's shared memory object, by the key in its configuration; empty when there is none.
shm_object() {
  local key
  key="$(sed -n 's/^SHMKEY = //p' "$dir/DEMO/region.cfg" 2>/dev/null | head -1)"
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
