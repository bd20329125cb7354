#!/usr/bin/env bash
# Starts or stops the real peers that the tests talk to, on 127.0.0.1 only,
# each with a private data folder under $PEERS_DIR (default build/peers):
#   slapd    on port 38389: dc=example,dc=org with users carol, dave, erin
#   mariadbd on port 33306: the staff directory schemas, user dir / dirpw
# Usage: test-peers.sh start|stop
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${PEERS_DIR:-$top/build/peers}
ldap_port=38389
sql_port=33306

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
  slapd -f "$d/slapd.conf" -h "ldap://127.0.0.1:$ldap_port/" -s 0
  wait_port $ldap_port
}

start_mariadb() {
  local d=$dir/mariadb
  rm -rf "$d" && mkdir -p "$d"
  mariadb-install-db --no-defaults --datadir="$d/data" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db > "$d/install.log" 2>&1
  mariadbd --no-defaults --datadir="$d/data" --socket="$d/sock" --pid-file="$d/mariadb.pid" \
    --port=$sql_port --bind-address=127.0.0.1 --user="$(id -un)" --skip-name-resolve \
    --general-log=1 --general-log-file="$d/general.log" --log-error="$d/error.log" \
    --innodb-buffer-pool-size=32M > /dev/null 2>&1 &
  wait_port $sql_port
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

case "${1:-}" in
  start)
    "$0" stop
    mkdir -p "$dir"
    start_slapd
    start_mariadb
    echo "test peers up: slapd :$ldap_port, mariadbd :$sql_port ($dir)"
    ;;
  stop)
    stop_one "$dir/slapd/slapd.pid"
    stop_one "$dir/mariadb/mariadb.pid"
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
