#!/usr/bin/env bash
# Starts or stops the real peers that the tests talk to, on 127.0.0.1 only,
# each with a private data folder under $PEERS_DIR (default build/peers):
#   slapd:    dc=example,dc=org with users carol, dave, erin, admin; plain
#             LDAP (StartTLS offered) and LDAPS, with a certificate of the
#             test CA in $PEERS_DIR/tls (scripts/test-ca.sh) for 127.0.0.1;
#             LDAPS also on 127.0.0.2, a name that certificate does not carry
#   mariadbd: the staff directory schemas, user dir / dirpw
# Each gets a free port of its own, written to $PEERS_DIR/ports as
# LDAP_PORT=..., LDAPS_PORT=... and MARIADB_PORT=...; the tests read them there, so a run
# never talks to the peers of another checkout.
# Usage: test-peers.sh start|stop|stop-mariadb|start-mariadb|stop-slapd|start-slapd
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${PEERS_DIR:-$top/build/peers}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port nothing listens on, from the range below the kernel's ephemeral ports.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 12000))
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  echo "no free port found" >&2
  return 1
}

load_ports() {
  # shellcheck disable=SC1091
  [ -f "$dir/ports" ] && . "$dir/ports"
  ldap_port=${LDAP_PORT:-}
  ldaps_port=${LDAPS_PORT:-}
  sql_port=${MARIADB_PORT:-}
}

stop_one() {
  local pidfile=$1
  if [ -f "$pidfile" ]; then
    local pid
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  fi
}

wait_port() {
  for _ in $(seq 1 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.2
  done
  echo "peer on port $1 did not start" >&2
  return 1
}

start_slapd() {
  local d=$dir/slapd
  rm -rf "$d" && mkdir -p "$d/data"
  cat > "$d/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile $d/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
maxsize 10485760
suffix "dc=example,dc=org"
rootdn "cn=admin,dc=example,dc=org"
rootpw admin-secret
directory $d/data
TLSCACertificateFile $dir/tls/ca.pem
TLSCertificateFile $dir/tls/server.pem
TLSCertificateKeyFile $dir/tls/server.key
CONF
  cat > "$d/users.ldif" <<'LDIF'
dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=people,dc=example,dc=org
objectClass: organizationalUnit
ou: people

dn: uid=carol,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: carol
cn: Carol
sn: Carol
userPassword: carol-pw

dn: uid=dave,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: dave
cn: Dave
sn: Dave
userPassword: dave-pw

dn: uid=erin,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: erin
cn: Erin
sn: Erin
userPassword: erin-pw

dn: uid=admin,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: admin
cn: Admin
sn: Admin
userPassword: admin-pw
LDIF
  slapadd -q -f "$d/slapd.conf" -l "$d/users.ldif"
  run_slapd
}

run_slapd() {
  slapd -f "$dir/slapd/slapd.conf" -s 0 \
    -h "ldap://127.0.0.1:$ldap_port/ ldaps://127.0.0.1:$ldaps_port/ ldaps://127.0.0.2:$ldaps_port/"
  wait_port "$ldap_port"
  wait_port "$ldaps_port"
}

start_mariadb() {
  local d=$dir/mariadb
  rm -rf "$d" && mkdir -p "$d"
  mariadb-install-db --no-defaults --datadir="$d/data" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db > "$d/install.log" 2>&1
  run_mariadb
  local client=(mariadb --no-defaults -S "$d/sock" -u root)
  "${client[@]}" <<SQL
CREATE DATABASE tarnwick_import CHARACTER SET utf8mb4;
CREATE DATABASE tarnwick_hr CHARACTER SET utf8mb4;
CREATE USER 'dir'@'%' IDENTIFIED BY 'dirpw';
GRANT SELECT ON tarnwick_import.* TO 'dir'@'%';
GRANT SELECT ON tarnwick_hr.* TO 'dir'@'%';
SQL
  bash "$top/scripts/directory-sample.sh" import | "${client[@]}" tarnwick_import
  bash "$top/scripts/directory-sample.sh" hr | "${client[@]}" tarnwick_hr
}

run_mariadb() {
  local d=$dir/mariadb
  mariadbd --no-defaults --datadir="$d/data" --socket="$d/sock" --pid-file="$d/mariadb.pid" \
    --port="$sql_port" --bind-address=127.0.0.1 --user="$(id -un)" --skip-name-resolve \
    --general-log=1 --general-log-file="$d/general.log" --log-error="$d/error.log" \
    --innodb-buffer-pool-size=32M > /dev/null 2>&1 &
  wait_port "$sql_port"
}

case "${1:-}" in
  start)
    "$0" stop
    mkdir -p "$dir"
    ldap_port=$(free_port)
    ldaps_port=$(free_port)
    while [ "$ldaps_port" = "$ldap_port" ]; do ldaps_port=$(free_port); done
    sql_port=$(free_port)
    while [ "$sql_port" = "$ldap_port" ] || [ "$sql_port" = "$ldaps_port" ]; do sql_port=$(free_port); done
    printf 'LDAP_PORT=%s\nLDAPS_PORT=%s\nMARIADB_PORT=%s\n' "$ldap_port" "$ldaps_port" "$sql_port" \
      > "$dir/ports"
    bash "$top/scripts/test-ca.sh" "$dir/tls"
    start_slapd
    start_mariadb
    echo "test peers up: slapd :$ldap_port (LDAPS :$ldaps_port), mariadbd :$sql_port ($dir)"
    ;;
  stop)
    stop_one "$dir/slapd/slapd.pid"
    stop_one "$dir/mariadb/mariadb.pid"
    rm -f "$dir/ports"
    ;;
  # For fault tests: one peer goes away and comes back on the same port.
  stop-mariadb) stop_one "$dir/mariadb/mariadb.pid" ;;
  start-mariadb) load_ports; run_mariadb ;;
  stop-slapd) stop_one "$dir/slapd/slapd.pid" ;;
  start-slapd) load_ports; run_slapd ;;
  *)
    echo "usage: $0 start|stop|stop-mariadb|start-mariadb|stop-slapd|start-slapd" >&2
    exit 2
    ;;
esac
