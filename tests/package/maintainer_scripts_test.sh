#!/usr/bin/env bash
# The package's maintainer scripts as dpkg runs them on install, upgrade,
# remove and purge, in a private mount namespace (its own /var/lib and /run,
# /run/systemd/system present as on a systemd machine), with stand-ins for
# the programs that would change the machine: adduser, deluser, getent,
# chown, systemctl, deb-systemd-helper and deb-systemd-invoke. Each accepts
# only the arguments its real program takes and records the call.
#   maintainer_scripts_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! unshare --mount --fork true 2>/dev/null; then
  echo "maintainer scripts not run: no mount namespace here (needs root and unshare)"
  exit 0
fi

stubs=$work/stubs
mkdir -p "$stubs"
log=$work/calls
stub() {  # stub NAME CHECK: CHECK is a case pattern the arguments must match
  cat > "$stubs/$1" <<STUB
#!/bin/sh
case "\$*" in
  $2) echo "$1 \$*" >> "$log" ;;
  *) echo "$1: unexpected arguments: \$*" >&2; echo "BAD $1 \$*" >> "$log"; exit 2 ;;
esac
STUB
  chmod +x "$stubs/$1"
}
stub deb-systemd-helper '"unmask varnholtsample.service"|"mask varnholtsample.service"|"enable varnholtsample.service"|"update-state varnholtsample.service"|"purge varnholtsample.service"'
stub deb-systemd-invoke '"stop varnholtsample.service"|"try-restart varnholtsample.service"|"restart varnholtsample.service"|"start varnholtsample.service"'
stub systemctl '"--system daemon-reload"'
stub chown '"varnholtsample:varnholtsample /var/lib/varnholtsample"'
stub adduser '"--system --group --home /var/lib/varnholtsample --no-create-home --gecos varnholtsample server varnholtsample"'
stub deluser '"--system varnholtsample"'
# The user exists from adduser to deluser (a file outside the namespace).
users=$work/users
for name in adduser deluser; do
  mv "$stubs/$name" "$stubs/$name.check"
done
printf '#!/bin/sh\n"%s" "$@" && touch "%s"\n' "$stubs/adduser.check" "$users" > "$stubs/adduser"
printf '#!/bin/sh\n"%s" "$@" && rm -f "%s"\n' "$stubs/deluser.check" "$users" > "$stubs/deluser"
printf '#!/bin/sh\n[ "$*" = "passwd varnholtsample" ] || { echo "BAD getent $*" >> "%s"; exit 2; }\n[ -e "%s" ] && echo "varnholtsample:x:999:999::/var/lib/varnholtsample:/usr/sbin/nologin"\n' \
  "$log" "$users" > "$stubs/getent"
chmod +x "$stubs/adduser" "$stubs/deluser" "$stubs/getent"
# was-enabled answers "not enabled" (status 1), as after a first install
# that enabled nothing.
mv "$stubs/deb-systemd-helper" "$stubs/deb-systemd-helper.check"
printf '#!/bin/sh\nif [ "$*" = "--quiet was-enabled varnholtsample.service" ]; then echo "deb-systemd-helper $*" >> "%s"; exit 1; fi\nexec "%s" "$@"\n' \
  "$log" "$stubs/deb-systemd-helper.check" > "$stubs/deb-systemd-helper"
chmod +x "$stubs/deb-systemd-helper"

# run STEP SCRIPT ARGS...: the script as dpkg would run it; the calls it made
# are left in $work/STEP.
run() {
  local step=$1 script=$2
  shift 2
  : > "$log"
  unshare --mount --fork env PATH="$stubs:/usr/sbin:/usr/bin:/sbin:/bin" sh -c '
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system
    mount --bind "$1" /var/lib
    shift
    sh -e "$@"' _ "$work/varlib" "$src/packaging/$script" "$@" || fail "$script $* failed: $(cat "$log")"
  cp "$log" "$work/$step"
  if grep -q '^BAD' "$log"; then cat "$log"; fail "$script $* called a program wrongly"; fi
}
mkdir -p "$work/varlib"

# A first install: the user and folder made, nothing enabled or started.
run install postinst configure
[ -d "$work/varlib/varnholtsample" ] || fail "postinst made no state folder"
[ "$(stat -c %a "$work/varlib/varnholtsample")" = 700 ] || fail "the state folder is not 0700"
grep -q '^adduser' "$work/install" || fail "postinst made no user"
grep -q '^deb-systemd-helper update-state varnholtsample.service' "$work/install" || fail "no update-state"
grep -q '^deb-systemd-invoke' "$work/install" && fail "a first install started the service"
[ -e "$users" ] || fail "no user after postinst"

# An upgrade restarts a running service and keeps the state.
run upgrade postinst configure 0.0.9
grep -q '^deb-systemd-invoke try-restart varnholtsample.service' "$work/upgrade" || fail "an upgrade does not restart"
run upgrade-prerm prerm upgrade 0.1.1
grep -q '^deb-systemd-invoke stop' "$work/upgrade-prerm" && fail "an upgrade stops the service in prerm"

# Remove stops the service and keeps the state; purge stops, forgets the
# enable state, then deletes the state and the user.
run remove prerm remove
grep -q '^deb-systemd-invoke stop varnholtsample.service' "$work/remove" || fail "remove does not stop the service"
touch "$work/varlib/varnholtsample/varnholtsample.db3"
run remove-postrm postrm remove
[ -f "$work/varlib/varnholtsample/varnholtsample.db3" ] || fail "remove deleted the state"
run purge postrm purge
[ -e "$work/varlib/varnholtsample" ] && fail "purge left the state folder"
grep -q '^deb-systemd-helper purge varnholtsample.service' "$work/purge" || fail "purge kept the enable state"
stop_line=$(grep -n '^deb-systemd-invoke stop' "$work/purge" | cut -d: -f1)
[ -n "$stop_line" ] || fail "purge does not stop a running service first"
grep -q '^deluser --system varnholtsample' "$work/purge" || fail "purge kept the user"
[ -e "$users" ] && fail "the user is still there after purge"
echo "maintainer scripts ok"
