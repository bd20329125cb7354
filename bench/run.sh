#!/usr/bin/env bash
# The load bench behind `make bench`: the release server against a reference
# at its best, scenario by scenario, and the table of bench/README.md.
#   bench/run.sh [BUILD_DIR]
# Environment: BENCH_SECONDS (each wrk run, default 5), BENCH_ROUNDS (runs of
# each side, alternating, default 3; the table shows the median).
# Traffic goes only to 127.0.0.1, and every run is bounded in time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
secs=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
cores=$(nproc)
# On disk, not tmpfs: the write figures depend on fsync.
work=$(mktemp -d /var/tmp/varnholt-bench.XXXXXX)
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port=$(free_port)
nport=$(free_port)
tport=$(free_port)
ntport=$(free_port)
secret=bench-token-secret-0123456789abcdef
# One ECDSA P-256 certificate (of a throwaway CA) for both servers' HTTPS.
bash "$top/scripts/test-ca.sh" "$work/tls" > /dev/null
# The TLS 1.2 suites both servers offer; TLS 1.3 keeps OpenSSL's three on both.
tls12_ciphers=ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305

# ---- the server: a fresh home, the sample directory, service mode as in production
# (which refuses the demo password: the bench's own)
password=$(openssl rand -hex 16)
cat > "$work/varnholtsample.ini" <<INI
[server]
domain=example.org
[settings]
InitialPassword=$password
TokenSecret=$secret
port=$port
; wrk and the holder, on one address, stand for many clients: no per-address
; connection or write limits, which would measure the limits instead
max_connections_per_address=1048576
writes_per_second_per_address=0
[tls]
port=$tport
certificate=$work/tls/server.pem
key=$work/tls/server.key
[directory]
url=sqlite:directory.db3
INI
bash "$top/scripts/directory-sample.sh" both | sqlite3 "$work/directory.db3"
# The notify socket does not exist; the server carries on without it.
NOTIFY_SOCKET=$work/notify VARNHOLTSAMPLE_HOME=$work "$build/varnholtsample" 2> "$work/stderr" &
server_pid=$!
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
sign() { "$build/varnholt_sign" 127.0.0.1 "$port" REVeduro "$password" "$1"; }
rss() { awk '/^VmRSS/ { printf "%.1f MB", $2 / 1024 }' "/proc/$server_pid/status"; }
fill() { "$build/varnholt_raw_sqlite" --fill "$work/varnholtsample.db3" "$1"; }

# ---- the reference: nginx, one worker per core, no access log, keep-alive unbounded
mkdir -p "$work/nginx" "$work/www"
cat > "$work/nginx.conf" <<CONF
worker_processes $cores;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 65;
  client_body_temp_path $work/nginx;
  types { application/json json; }
  gzip on;
  gzip_comp_level 1;
  gzip_min_length 0;
  gzip_types application/json;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location = /hello { default_type application/json; return 200 '{"result":["hello"]}'; }
  }
  # HTTPS as this server speaks it: the same certificate, versions and
  # ciphers, tickets on and no session cache.
  server {
    listen 127.0.0.1:$ntport ssl;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $tls12_ciphers;
    ssl_prefer_server_ciphers off;
    ssl_session_tickets on;
    ssl_session_cache off;
    location = /hello { default_type application/json; return 200 '{"result":["hello"]}'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/$nport) 2>/dev/null && break; sleep 0.1; done

# ---- measuring
# wrk_run CONNECTIONS URL [wrk options...] prints "rate p50_ms p99_ms errors".
# With SCRIPT_ARG set, it goes to the Lua script after the URL.
wrk_run() {
  local conns=$1 url=$2
  shift 2
  wrk -t2 -c"$conns" -d"${secs}s" --latency "$@" "$url" ${SCRIPT_ARG:+-- "$SCRIPT_ARG"} | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                     if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rate = $2 }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) }
    /Non-2xx/ { errors = $5 } /Socket errors/ { errors += 0 }
    END { printf "%d %.2f %.2f %d\n", rate, p50, p99, errors }'
}
# stime_run PORT TARGET: new connections with a full handshake each (no
# resumption), one request each, from 6 clients at once; prints "rate 0 0 0".
stime_run() {
  local start end
  start=$(date +%s.%N)
  ( for i in 1 2 3 4 5 6; do
      openssl s_time -connect "127.0.0.1:$1" -new -time "$secs" -www "$2" > "$work/stime.$i" 2>&1 &
    done
    wait )
  end=$(date +%s.%N)
  cat "$work"/stime.* | awk -v t="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    '/connections in .* real seconds/ { n += $1 } END { printf "%d 0 0 0\n", n / t }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The median run by rate, whole: "rate p50 p99 errors".
median_run() { sort -n | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'; }

rows=()
row() { rows+=("$1"); printf '%s\n' "$1" >&2; }
# compare NAME TARGET RATIO_TARGET OURS_CMD REF_CMD: alternates the two, prints a row.
compare() {
  local name=$1 target=$2 ours_cmd=$3 ref_cmd=$4 ours=() refs=()
  for _ in $(seq 1 "$rounds"); do
    ours+=("$(eval "$ours_cmd")")
    refs+=("$(eval "$ref_cmd")")
  done
  local o r
  o=$(printf '%s\n' "${ours[@]}" | median_run)
  r=$(printf '%s\n' "${refs[@]}" | median_run)
  read -r orate op50 op99 oerr <<< "$o"
  read -r rrate rp50 rp99 _ <<< "$r"
  local ratio
  ratio=$(awk -v a="$orate" -v b="$rrate" 'BEGIN { printf "%.2f", b ? a / b : 0 }')
  row "| $name | $orate | $op50 / $op99 | $rrate | $rp50 / $rp99 | $ratio | $target | $oerr |"
}

echo "varnholtsample bench: $cores cores, wrk -t2, ${secs}s runs, median of $rounds, $(date -u +%F)" >&2
idle_rss=$(rss)

# -- signed help
help=$(sign root/Calculator.help)
compare "signed help, 32 conn." "≥ 0.95" "wrk_run 32 http://127.0.0.1:$port$help" \
  "wrk_run 32 http://127.0.0.1:$nport/hello"
( sleep $((secs / 2)); rss > "$work/rss256" ) &
compare "signed help, 256 conn." "≥ 0.95" "wrk_run 256 http://127.0.0.1:$port$help" \
  "wrk_run 256 http://127.0.0.1:$nport/hello"
wait_rss=$(cat "$work/rss256" 2>/dev/null || echo "?")

# -- HTTPS: kept-alive connections, then a new connection (full handshake) per request
compare "HTTPS signed help, 32 conn." "≥ 0.9" "wrk_run 32 https://127.0.0.1:$tport$help" \
  "wrk_run 32 https://127.0.0.1:$ntport/hello"
( sleep $((secs / 2)); rss > "$work/rss256tls" ) &
compare "HTTPS signed help, 256 conn." "measured" "wrk_run 256 https://127.0.0.1:$tport$help" \
  "wrk_run 256 https://127.0.0.1:$ntport/hello"
tls_rss=$(cat "$work/rss256tls" 2>/dev/null || echo "?")
compare "HTTPS, a new connection per request, resumed by ticket (ECDSA P-256)" "≥ 0.8" \
  "wrk_run 32 https://127.0.0.1:$tport$help -H 'Connection: close'" \
  "wrk_run 32 https://127.0.0.1:$ntport/hello -H 'Connection: close'"
compare "HTTPS, a new connection per request, full handshake (openssl s_time)" "≥ 0.8" \
  "stime_run $tport '$help'" "stime_run $ntport /hello"

# -- memory with 10,000 open keep-alive connections, before the big tables
"$build/varnholt_hold" 127.0.0.1 "$port" "$help" 10000 6 > "$work/held" &
hold_pid=$!
for _ in $(seq 1 50); do grep -q held "$work/held" && break; sleep 0.1; done
sleep 1
rss10k=$(rss)
held=$(cat "$work/held")
wait "$hold_pid" || held="$held, the holder failed"

# -- ListPeople, 100 rows, gzip
fill 100 > /dev/null
list=$(sign root/Calculator.ListPeople)
curl -sf --max-time 30 "http://127.0.0.1:$port$list" > "$work/www/people.json"
compare "ListPeople 100 rows, gzip" "≥ 1.5" \
  "wrk_run 32 http://127.0.0.1:$port$list -H 'Accept-Encoding: gzip'" \
  "wrk_run 32 http://127.0.0.1:$nport/people.json -H 'Accept-Encoding: gzip'"

# -- cost as the table grows (before any scenario adds rows)
for n in 10000 100000; do
  have=$(fill "$n")
  list=$(sign root/Calculator.ListPeople)
  first=$(curl -s --max-time 60 -o /dev/null -w '%{time_total}' -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port$list")
  read -r rate p50 p99 err <<< "$(wrk_run 32 "http://127.0.0.1:$port$list" -H 'Accept-Encoding: gzip')"
  per_row=$(awk -v r="$rate" -v n="$have" 'BEGIN { printf "%.3f", r ? 1e6 / (r * n) : 0 }')
  row "| ListPeople $have rows, gzip | $rate | $p50 / $p99 | | | | ${per_row} µs a row served; made in ${first}s after the change | $err |"
done

# -- WhoAmI with a token whose hash is stored (the first call stores it)
token=$("$build/varnholt_sign" --token "$secret" benchuser)
who=$(sign root/NetAuth.WhoAmI)
curl -sf --max-time 30 -H "Cookie: davudev=$token" "http://127.0.0.1:$port$who" > /dev/null
compare "WhoAmI, token hash stored" "measured" \
  "wrk_run 32 http://127.0.0.1:$port$who -H 'Cookie: davudev=$token'" \
  "wrk_run 32 http://127.0.0.1:$nport/hello"

# -- SearchPeople on the embedded (SQLite) directory
search=$(sign "root/Calculator.SearchPeople?namestub=Smi%25&faculty=Arts")
compare "SearchPeople, SQLite directory" "measured" \
  "wrk_run 32 'http://127.0.0.1:$port$search'" "wrk_run 32 http://127.0.0.1:$nport/hello"

# -- SavePerson of distinct user ids against one thread on raw SQLite
save=$(sign root/Calculator.SavePerson)
raw_run() {
  rm -f "$work/raw.db3"*
  read -r rate p50 p99 <<< "$("$build/varnholt_raw_sqlite" "$work/raw.db3" "$secs")"
  echo "$rate $p50 $p99 0"
}
compare "SavePerson, distinct ids, 32 conn." "≥ 3, p99 ≤ 25 ms" \
  "SCRIPT_ARG=$save wrk_run 32 http://127.0.0.1:$port$save -s $top/bench/save_person.lua" raw_run

# -- logon: one nonce-bound logon URL, replayed
logon=$("$build/varnholt_sign" --logon 127.0.0.1 "$port" REVeduro "$password")
compare "logon, one URL replayed" "≥ 0.8" "wrk_run 32 'http://127.0.0.1:$port$logon'" \
  "wrk_run 32 http://127.0.0.1:$nport/hello"

# -- SavePerson into a table of 1,000,000 rows
fill 1000000 > /dev/null
save=$(sign root/Calculator.SavePerson)
read -r rate p50 p99 err <<< \
  "$(SCRIPT_ARG=$save wrk_run 32 "http://127.0.0.1:$port$save" -s "$top/bench/save_person.lua")"
row "| SavePerson into 1,000,000 rows, 32 conn. | $rate | $p50 / $p99 | | | | flat | $err |"

rss_end=$(rss)

echo
echo "| scenario | this server req/s | p50 / p99 ms | reference req/s | p50 / p99 ms | ratio | target | errors |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${rows[@]}"
echo
echo "Resident memory: $idle_rss idle, $wait_rss during 256 connections, $tls_rss during 256 HTTPS connections, $rss10k with 10,000 open keep-alive connections ($held), $rss_end at the end (SQLite's page caches after the 1,000,000-row table)."
