# Lists the processes of the service's user, "PID COMMAND" a line, and fails
# when there are any.
none_running() {
  uid=$(getent passwd varnholtsample | cut -d: -f3) || return 0
  [ -n "$uid" ] || return 0
  running=$(for status in /proc/[0-9]*/status; do
    if grep -Eq "^Uid:.*[[:space:]]$uid([[:space:]]|\$)" "$status" 2>/dev/null; then
      pid=${status#/proc/}
      pid=${pid%/status}
      echo "  $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done)
  [ -z "$running" ] && return 0
  echo "varnholtsample: processes of the user varnholtsample still run:" >&2
  echo "$running" >&2
  return 1
}
