#!/usr/bin/env bash
# The Debian package: built with CPack from the build tree, then checked the
# way a maintainer would: its metadata and contents, lintian, the unit, and
# the executable unpacked into a temporary root serving in console mode.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log") ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/varnholtsample_*_amd64.deb)

info=$(dpkg-deb -I "$deb")
for field in "Package: varnholtsample" "Section: net" "Depends: adduser" "libsqlite3-0" "libsodium23"; do
  grep -q "$field" <<< "$info" || fail "control lacks $field"
done
for script in postinst prerm postrm; do
  grep -q " $script" <<< "$info" || fail "no $script"
done
contents=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/varnholtsample ./usr/bin/varnholtsample-call ./usr/lib/systemd/system/varnholtsample.service \
            ./usr/share/doc/varnholtsample/copyright ./usr/share/doc/varnholtsample/changelog.gz \
            ./usr/share/doc/varnholtsample/README.md.gz \
            ./usr/share/doc/varnholtsample/varnholtsample.sample.ini \
            ./usr/share/man/man8/varnholtsample.8.gz ./usr/share/man/man1/varnholtsample-call.1.gz \
            ./usr/share/varnholtsample/web/index.html ./usr/share/varnholtsample/web/varnholt.js \
            ./usr/share/varnholtsample/web/seal.js \
            ./usr/share/varnholtsample/web/node_modules/libsodium/dist/modules-esm/libsodium.mjs \
            ./usr/share/varnholtsample/web/node_modules/libsodium-wrappers/dist/modules-esm/libsodium-wrappers.mjs; do
  grep -q " $path\$" <<< "$contents" || fail "the package lacks $path"
done
if grep -q "/var/lib/varnholtsample/varnholtsample.ini" <<< "$contents"; then
  fail "the package must not ship settings (and so demo secrets)"
fi

# Clean down to the informational tags (hardening, manual pages, strip).
lintian -I --tag-display-limit 0 "$deb" > "$work/lintian.log" 2>&1 || true
if grep -q "^[EWI]:" "$work/lintian.log"; then cat "$work/lintian.log"; fail "lintian -I reports tags"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
# The packaged sample speaks of the package's folders, not of the source tree.
sample="$root/usr/share/doc/varnholtsample/varnholtsample.sample.ini"
if grep -n 'make run\|\.\./web\|run/' "$sample"; then fail "the packaged sample speaks of the source tree"; fi
grep -q '^root=/usr/share/varnholtsample/web$' "$sample" || fail "the packaged sample does not serve the packaged page"
unit="$root/usr/lib/systemd/system/varnholtsample.service"
for line in "User=varnholtsample" "StateDirectory=varnholtsample" \
            "Environment=VARNHOLTSAMPLE_HOME=/var/lib/varnholtsample" "LimitNOFILE=65536" \
            "AssertPathExists=/var/lib/varnholtsample/varnholtsample.ini" "NoNewPrivileges=yes"; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# systemd-analyze checks that ExecStart exists: point a copy at the unpacked one.
sed "s|^ExecStart=/usr/sbin/|ExecStart=$root/usr/sbin/|" "$unit" > "$work/varnholtsample.service"
systemd-analyze verify "$work/varnholtsample.service" 2> "$work/verify.log" ||
  { cat "$work/verify.log"; fail "systemd-analyze verify"; }

# The unpacked executable serves in console mode with the packaged sample,
# its secrets filled in as the README says, its page folder where the
# package put it (here under the unpacked root).
home="$work/home"
mkdir -p "$home"
# Both listeners take a free port (0) and the console names it: a port
# chosen free here could be taken by another test before the server binds it.
sed -e "s|^InitialPassword=\$|InitialPassword=package-test-pw|" -e "s|^TokenSecret=\$|TokenSecret=$(openssl rand -hex 32)|" \
    -e "s|^port=8080\$|port=0|" -e "s|^port=8081\$|port=0|" -e "s|^admin_port=8082\$|admin_port=|" \
    -e "s|^root=/usr/share/|root=$root/usr/share/|" \
    "$root/usr/share/doc/varnholtsample/varnholtsample.sample.ini" > "$home/varnholtsample.ini"
"$root/usr/sbin/varnholtsample" --check "$home/varnholtsample.ini" || fail "the packaged sample does not check"
mkfifo "$work/stdin"
VARNHOLTSAMPLE_HOME=$home "$root/usr/sbin/varnholtsample" -c < "$work/stdin" > "$work/console.log" 2>&1 &
server=$!
exec 3> "$work/stdin"
port= web_port=
for _ in $(seq 1 300); do
  port=$(sed -n 's|.*API: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/console.log" | head -n 1)
  web_port=$(sed -n 's|.*Page listener on [^ ]*:\([0-9]*\) serving.*|\1|p' "$work/console.log" | head -n 1)
  [ -n "$port" ] && [ -n "$web_port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/console.log"; fail "the console names no API port"; }
[ -n "$web_port" ] || { cat "$work/console.log"; fail "the console names no page listener port"; }
answer=$(curl -sf "http://127.0.0.1:$port/root/timestamp") || { cat "$work/console.log"; fail "no answer"; }
[[ "$answer" =~ ^[0-9]+$ ]] || fail "timestamp answered \"$answer\""
hello=$(VARNHOLTSAMPLE_PASSWORD=package-test-pw "$root/usr/bin/varnholtsample-call" \
        --server "http://127.0.0.1:$port/" Calculator.help) || fail "varnholtsample-call failed"
[ "$hello" = hello ] || fail "varnholtsample-call printed \"$hello\""
for page in index.html varnholt.js seal.js node_modules/libsodium-wrappers/dist/modules-esm/libsodium-wrappers.mjs; do
  curl -sf -o /dev/null "http://127.0.0.1:$web_port/$page" || fail "the page listener does not serve $page"
done
grep -q "Page listener not started" "$work/console.log" && fail "the page listener did not start"
echo >&3  # Enter
exec 3>&-
wait "$server" || fail "console mode ended with an error"
server=
grep -q "Background server is running." "$work/console.log" || fail "console text missing"

# The packaged executable where the package puts it, without
# VARNHOLTSAMPLE_HOME, run as root the way the manual page says, after the
# package's own postinst made the user and the state folder. It runs in a
# private mount and PID namespace: /etc a private copy (the user), /var/lib,
# /run, /var/log and $TMPDIR empty, /usr/sbin the machine's with the unpacked executable
# over it, read-only, and the package's unit in /usr/lib/systemd/system. Every
# command must use /var/lib/varnholtsample alone, and leave its files to the
# service's user.
if unshare --mount --pid --fork --mount-proc true 2>/dev/null; then
  control="$work/control"
  dpkg-deb -e "$deb" "$control"
  cp -a /etc "$work/etc"
  mkdir -p "$work/varlib" "$work/tmp"
  sed -e "s|^InitialPassword=\$|InitialPassword=package-test-pw|" -e "s|^TokenSecret=\$|TokenSecret=$(openssl rand -hex 32)|" \
      -e "s|^port=8080\$|port=0|" -e "s|^port=8081\$|port=|" -e "s|^admin_port=8082\$|admin_port=0|" \
      "$root/usr/share/doc/varnholtsample/varnholtsample.sample.ini" > "$work/settings.ini"
  unshare --mount --pid --fork --mount-proc env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TMPDIR="$work/tmp" ROOT="$root" WORK="$work" \
    CONTROL="$control" sh -e -c '
    mount --bind "$WORK/etc" /etc
    mount --bind "$WORK/varlib" /var/lib
    mount -t tmpfs tmpfs /run
    mount -t tmpfs tmpfs /var/log  # what adduser may log or reset for the new user
    mount -t overlay overlay -o "lowerdir=$ROOT/usr/sbin:/usr/sbin" /usr/sbin
    mount --bind "$ROOT/usr/lib/systemd/system" /usr/lib/systemd/system
    DPKG_MAINTSCRIPT_PACKAGE=varnholtsample DPKG_MAINTSCRIPT_NAME=postinst sh -e "$CONTROL/postinst" configure
    state=/var/lib/varnholtsample
    say() { echo "$*" >> "$WORK/packaged.log"; }
    # Nothing to read yet: the state folder is named, not /usr/sbin.
    varnholtsample --check > "$WORK/check-none.out" 2>&1 && say "FAIL --check without settings said ok"
    grep -q "^$state/varnholtsample.ini: no such file" "$WORK/check-none.out" || say "FAIL --check: $(cat "$WORK/check-none.out")"
    install -o varnholtsample -g varnholtsample -m 600 "$WORK/settings.ini" "$state/varnholtsample.ini"
    varnholtsample --check > "$WORK/check.out" 2>&1 || say "FAIL --check: $(cat "$WORK/check.out")"
    grep -q "^$state/varnholtsample.ini: ok" "$WORK/check.out" || say "FAIL --check: $(cat "$WORK/check.out")"
    # A console run that makes a backup through the admin listener.
    mkfifo "$WORK/packaged-stdin"
    varnholtsample -c < "$WORK/packaged-stdin" > "$WORK/packaged-console.log" 2>&1 &
    server=$!
    exec 3> "$WORK/packaged-stdin"
    i=0
    until grep -qs "Press \[Enter\]" "$WORK/packaged-console.log" || ! kill -0 $server 2>/dev/null; do
      i=$((i + 1)); [ $i -lt 600 ] || break; sleep 0.05
    done
    admin=$(sed -n "s/.*Admin listener on 127.0.0.1:\([0-9]*\).*/\1/p" "$WORK/packaged-console.log" | head -n 1)
    backup=$(curl -sf -X POST "http://127.0.0.1:$admin/backup" | sed -n "s/.*\"path\":\"\([^\"]*\)\".*/\1/p")
    echo >&3
    exec 3>&-
    wait $server || say "FAIL console mode: $(cat "$WORK/packaged-console.log")"
    case "$backup" in
      "$state"/backups/*.db3) ;;
      *) say "FAIL the backup went to \"$backup\": $(cat "$WORK/packaged-console.log")" ;;
    esac
    varnholtsample --check-backup "$backup" > "$WORK/check-backup.out" 2>&1 || say "FAIL --check-backup: $(cat "$WORK/check-backup.out")"
    varnholtsample --restore "$backup" > "$WORK/restore.out" 2>&1 || say "FAIL --restore: $(cat "$WORK/restore.out")"
    grep -q " as $state/varnholtsample.db3\$" "$WORK/restore.out" || say "FAIL --restore: $(cat "$WORK/restore.out")"
    varnholtsample -i /install > "$WORK/install.out" 2>&1 || say "FAIL -i /install: $(cat "$WORK/install.out")"
    grep -q "the package already installs" "$WORK/install.out" || say "FAIL -i /install: $(cat "$WORK/install.out")"
    # What the commands made: only in the state folder, all of it the service user'"'"'s.
    find "$state" ! -user varnholtsample -printf "FAIL %u owns %p\n" >> "$WORK/packaged.log"
    find "$TMPDIR" -mindepth 1 -printf "FAIL left behind: %p\n" >> "$WORK/packaged.log"
    find /run -name "varnholtsample*" -printf "FAIL left behind: %p\n" >> "$WORK/packaged.log"
    ls -A /var/lib | grep -vx "varnholtsample\|systemd" | sed "s/^/FAIL made in \/var\/lib: /" >> "$WORK/packaged.log" || true
    ls "$state" > "$WORK/packaged-files"
  ' || fail "the packaged executable's namespace run failed"
  if grep -q FAIL "$work/packaged.log" 2>/dev/null; then cat "$work/packaged.log"; fail "the packaged executable"; fi
  for made in varnholtsample.ini varnholtsample.db3 varnholtsample.lock backups; do
    grep -qx "$made" "$work/packaged-files" || fail "no $made in the state folder: $(cat "$work/packaged-files")"
  done
  [ "$(ls -A "$root/usr/sbin")" = varnholtsample ] || fail "files were made beside the executable: $(ls -A "$root/usr/sbin")"
else
  echo "the packaged executable's home not checked: no mount namespace here (needs root and unshare)"
fi
echo "package ok: $(basename "$deb")"
