#!/usr/bin/env bash
# The package's maintainer scripts as dpkg runs them on install, upgrade,
# remove and purge, with the real adduser, deluser, getent,
# deb-systemd-helper and deb-systemd-invoke, each run in a private mount and
# PID namespace that keeps the real machine untouched: /etc is a private copy
# (users, groups, /etc/systemd), /var/lib a private folder (the state folder,
# deb-systemd-helper's state), /run and /var/log are empty, and the unit is
# where the package puts it. Only systemctl, which would talk to the
# machine's service manager, is a stand-in: it records the calls, hands
# those that work on files alone (--root=/) to the real one, and refuses any
# other arguments than those the scripts and helpers give it. A run "with
# systemd" has /run/systemd/system, as on a machine where systemd is PID 1;
# one without is a container or chroot.
#   maintainer_scripts_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
scripts=$(cd "$2/maintainer" && pwd)
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! unshare --mount --pid --fork --mount-proc true 2>/dev/null; then
  echo "maintainer scripts not run: no mount namespace here (needs root and unshare)"
  exit 0
fi

log=$work/calls
stubs=$work/stubs
mkdir -p "$stubs"
cat > "$stubs/systemctl" <<STUB
#!/bin/sh
case "\$*" in
  "--system daemon-reload"|"daemon-reload"|"stop varnholtsample.service"|"try-restart varnholtsample.service")
    echo "systemctl \$*" >> "$log" ;;
  --root=/\ *) echo "systemctl \$*" >> "$log"; exec /usr/bin/systemctl "\$@" ;;  # offline, on the private /etc
  *) echo "systemctl: unexpected arguments: \$*" >&2; echo "BAD systemctl \$*" >> "$log"; exit 2 ;;
esac
STUB
chmod +x "$stubs/systemctl"

# The private copies the namespaces see.
cp -a /etc "$work/etc"
mkdir -p "$work/varlib" "$work/units"
cp "$src/packaging/varnholtsample.service" "$work/units/"
etc=$work/etc
state=$work/varlib/varnholtsample
wants=$etc/systemd/system/multi-user.target.wants/varnholtsample.service

# in_namespace SYSTEMD SCRIPT: runs the shell SCRIPT in a fresh namespace;
# SYSTEMD is "systemd" or "none". Maintainer scripts are run in it by
# `maint NAME ARGS...`, as dpkg runs them.
in_namespace() {
  unshare --mount --pid --fork --mount-proc env -i PATH="$stubs:/usr/sbin:/usr/bin:/sbin:/bin" \
    DPKG_MAINTSCRIPT_PACKAGE=varnholtsample WORK="$work" SCRIPTS="$scripts" LOG="$log" SYSTEMD="$1" sh -c '
    set -e
    mount --bind "$WORK/etc" /etc
    mount --bind "$WORK/varlib" /var/lib
    mount --bind "$WORK/units" /usr/lib/systemd/system
    mount -t tmpfs tmpfs /run
    mount -t tmpfs tmpfs /var/log
    [ "$SYSTEMD" = systemd ] && mkdir -p /run/systemd/system
    # A policy-rc.d that forbids starts (containers have one) would keep
    # deb-systemd-invoke from acting: the machine has none here.
    [ -e /usr/sbin/policy-rc.d ] && mount --bind /bin/true /usr/sbin/policy-rc.d
    maint() {
      name=$1; shift
      DPKG_MAINTSCRIPT_PACKAGE=varnholtsample DPKG_MAINTSCRIPT_NAME=$name sh -e "$SCRIPTS/$name" "$@"
    }
    eval "$1"' _ "$2"
}

# step NAME SYSTEMD SCRIPT: in_namespace, its output and calls kept as
# $work/NAME.out and $work/NAME.calls; fails on a call of a wrong form.
step() {
  local name=$1 systemd=$2 script=$3
  : > "$log"
  in_namespace "$systemd" "$script" > "$work/$name.out" 2>&1 || { cat "$work/$name.out"; fail "$name failed"; }
  cp "$log" "$work/$name.calls"
  if grep -q '^BAD' "$log"; then cat "$log"; fail "$name called systemctl wrongly"; fi
}
service_uid() { awk -F: '$1 == "varnholtsample" { print $3 }' "$etc/passwd"; }

# A first install, without systemd and with it: the user and the folder are
# made, the unit's links recorded for purge but not made, nothing started.
step install none 'maint postinst configure; deb-systemd-helper --quiet is-enabled varnholtsample.service && echo ENABLED || true'
[ -n "$(service_uid)" ] || fail "postinst made no user"
grep -q '^varnholtsample:' "$etc/group" || fail "postinst made no group"
[ "$(stat -c '%a %u' "$state")" = "700 $(service_uid)" ] || fail "the state folder is not 0700 and the service's"
[ -L "$wants" ] && fail "a first install enabled the unit: $(cat "$work/install.out")"
grep -q ENABLED "$work/install.out" && fail "deb-systemd-helper says the unit is enabled"
grep -q 'Created symlink' "$work/install.out" && fail "a first install printed: $(cat "$work/install.out")"
[ -f "$work/varlib/systemd/deb-systemd-helper-enabled/varnholtsample.service.dsh-also" ] ||
  fail "no enable state recorded (purge could not clean it up)"
step reinstall systemd 'maint postinst configure'
[ -L "$wants" ] && fail "configuring again enabled the unit"
grep -q '^systemctl .*try-restart' "$work/reinstall.calls" && fail "a first configure restarted the service"

# An upgrade keeps the administrator's choice: disabled stays disabled,
# enabled stays enabled, and a running service is restarted.
step upgrade systemd 'maint postinst configure 0.0.9'
[ -L "$wants" ] && fail "an upgrade enabled a unit the administrator left disabled"
grep -q '^systemctl try-restart varnholtsample.service' "$work/upgrade.calls" || fail "an upgrade does not restart"
mkdir -p "$(dirname "$wants")"
ln -s /usr/lib/systemd/system/varnholtsample.service "$wants"  # systemctl enable, by the administrator
step upgrade-enabled systemd 'maint postinst configure 0.0.9'
[ -L "$wants" ] || fail "an upgrade disabled a unit the administrator enabled"
step upgrade-prerm systemd 'maint prerm upgrade 0.1.1'
grep -q '^systemctl stop' "$work/upgrade-prerm.calls" && fail "an upgrade stops the service in prerm"

# Remove stops the service and keeps the state.
echo 'db' > "$state/varnholtsample.db3"
step remove systemd 'maint prerm remove; maint postrm remove'
grep -q '^systemctl stop varnholtsample.service' "$work/remove.calls" || fail "remove does not stop the service"
[ -f "$state/varnholtsample.db3" ] || fail "remove deleted the state"

# Without systemd, a server started by hand as the service's user: remove
# and purge refuse, name it, and delete nothing.
mkdir -p "$state/backups"
echo 'backup' > "$state/backups/varnholtsample-1.db3"
printf '[settings]\nInitialPassword=x\n' > "$state/varnholtsample.ini"
# (A process of the user, waited for until /proc shows it, for at most 60 s.)
by_hand='
  setpriv --reuid=varnholtsample --regid=varnholtsample --clear-groups sleep 600 &
  n=0
  while ! grep -q "^Uid:.*[[:space:]]$(id -u varnholtsample)[[:space:]]" /proc/[0-9]*/status 2>/dev/null; do
    n=$((n + 1)); [ $n -lt 1200 ] || { echo "the process did not start"; exit 1; }
    sleep 0.05
  done'
step busy none "$by_hand"'
  if maint prerm remove; then echo "REMOVED"; fi
  if maint postrm purge; then echo "PURGED"; fi
  kill $!'
grep -q 'REMOVED\|PURGED' "$work/busy.out" && fail "remove or purge went on beside a running process: $(cat "$work/busy.out")"
grep -q 'processes of the user varnholtsample still run' "$work/busy.out" || fail "no reason given: $(cat "$work/busy.out")"
grep -Eq '^  [0-9]+ sleep 600' "$work/busy.out" || fail "the process is not named: $(cat "$work/busy.out")"
grep -q 'not purged, nothing deleted' "$work/busy.out" || fail "purge does not say nothing was deleted"
for kept in varnholtsample.db3 varnholtsample.ini backups/varnholtsample-1.db3; do
  [ -f "$state/$kept" ] || fail "a refused purge deleted $kept"
done
[ -n "$(service_uid)" ] || fail "a refused purge removed the user"
# With systemd the refusal comes before the service is stopped: a running
# service stays running.
step busy-systemd systemd "$by_hand"'
  if maint prerm remove; then echo "REMOVED"; fi
  kill $!'
grep -q 'REMOVED' "$work/busy-systemd.out" && fail "remove went on beside a running process"
grep -q '^systemctl stop' "$work/busy-systemd.calls" && fail "a refused remove stopped the service"

# Once the process is gone the purge goes through: the unit's state and the
# user go, then the folder, and it says what it deletes; backups kept
# elsewhere (backups_dir) are left and named.
printf '[settings]\nInitialPassword=x\nBackups_Dir = /srv/varnholtsample-backups\n' > "$state/varnholtsample.ini"
step purge none 'maint postrm purge'
grep -q "purge deletes /var/lib/varnholtsample (settings and keys, database, logs; the backups in /srv/varnholtsample-backups are kept)" \
  "$work/purge.out" || fail "purge does not say what it deletes: $(cat "$work/purge.out")"
[ -e "$state" ] && fail "purge left the state folder"
[ -n "$(service_uid)" ] && fail "the user is still there after purge"
grep -q '^varnholtsample:' "$etc/group" && fail "the group is still there after purge"
[ -e "$work/varlib/systemd/deb-systemd-helper-enabled/varnholtsample.service.dsh-also" ] && fail "purge kept the enable state"
[ -L "$wants" ] && fail "purge kept the unit's link"
[ -e "$etc/systemd/system/varnholtsample.service" ] && fail "purge left the unit masked"

# With systemd, purge stops the service before it deletes anything, and
# backups_dir inside the state folder, however it is spelled, is deleted
# with it (and said to be).
step install-again systemd 'maint postinst configure'
printf '[settings]\nbackups_dir=/var/lib//varnholtsample/./b\n' > "$state/varnholtsample.ini"
step purge-systemd systemd 'maint postrm purge'
grep -q '^systemctl stop varnholtsample.service' "$work/purge-systemd.calls" || fail "purge does not stop the service first"
grep -q "purge deletes /var/lib/varnholtsample (settings and keys, database, logs, backups)" "$work/purge-systemd.out" ||
  fail "purge does not say what it deletes: $(cat "$work/purge-systemd.out")"
[ -e "$state" ] && fail "purge left the state folder"
echo "maintainer scripts ok"
