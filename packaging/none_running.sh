# Lists the processes of the service's user, "PID COMMAND" a line, and fails
# when there are any. With "outside_unit", the service's own processes (in
# the unit's control group) are left out: asked before the service is
# stopped, so that a refusal leaves a running service running.
none_running() {
  uid=$(getent passwd varnholtsample | cut -d: -f3) || return 0
  [ -n "$uid" ] || return 0
  running=$(for status in /proc/[0-9]*/status; do
    if grep -Eq "^Uid:.*[[:space:]]$uid([[:space:]]|\$)" "$status" 2>/dev/null; then
      pid=${status#/proc/}
      pid=${pid%/status}
      if [ "${1:-}" = outside_unit ] && grep -q '/varnholtsample\.service$' "/proc/$pid/cgroup" 2>/dev/null; then
        continue
      fi
      echo "  $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done)
  [ -z "$running" ] && return 0
  echo "varnholtsample: processes of the user varnholtsample still run:" >&2
  echo "$running" >&2
  return 1
}
