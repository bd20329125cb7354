#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: asks dpkg first and touches apt only when something is missing.
set -euo pipefail

build_pkgs=(
  g++ cmake make pkg-config
  libboost1.81-dev libssl-dev libsqlite3-dev libsodium-dev zlib1g-dev
  libspdlog-dev libsimpleini-dev libmariadb-dev libldap-dev libsystemd-dev sqlite3
  prometheus-cpp-dev
  nodejs
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev openssl
  mariadb-server slapd ldap-utils curl
  chromium
  systemd util-linux procps mount e2fsprogs
  init-system-helpers adduser passwd
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  lintian dpkg-dev python3 prometheus
)

# The load bench's client and its reference server; only `make bench` needs them.
bench_pkgs=(wrk nginx-light libbenchmark-dev python3 openssl)

# What `make package` runs: CPack's dependency list and the package's check.
package_pkgs=(dpkg-dev lintian)

want=("${build_pkgs[@]}")
if [ "${1:-}" = "--test" ]; then
  want+=("${test_pkgs[@]}")
elif [ "${1:-}" = "--bench" ]; then
  want+=("${bench_pkgs[@]}")
elif [ "${1:-}" = "--package" ]; then
  want+=("${package_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm fetches the page's sealing library (make run) and the browser driver
# (make test). Some machines carry a Node.js build that brings its own npm.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
# slapd asks for an admin password at install time; the tests run their own
# instance with their own configuration, so the packaged one is left unconfigured.
echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
$SUDO apt-get update -q
# Services installed here must not start on their own: the tests start private
# instances on loopback with their own data folders.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  made_policy=1
fi
trap '[ $made_policy = 1 ] && $SUDO rm -f "$policy"' EXIT
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
