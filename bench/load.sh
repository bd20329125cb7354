#!/usr/bin/env bash
# Load figures on this machine: wrk against a signed Calculator.help and,
# side by side, nginx answering the same fixed body. Loopback only; bounded.
#   bench/load.sh [seconds]   (needs wrk and nginx: apt-get install wrk nginx-light)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
work=$(mktemp -d)
trap 'kill $server_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=18181
nport=18182

cat > "$work/varnholtsample.ini" <<INI
[server]
domain=example.org
[settings]
InitialPassword=qwertyz
port=$port
INI
# Service mode, as in production: every level to the log file, asynchronously.
# The notify socket does not exist; the server ignores that.
NOTIFY_SOCKET=$work/notify VARNHOLTSAMPLE_HOME=$work "$top/build/varnholtsample" 2> "$work/stderr" &
server_pid=$!
for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
target=$("$top/build/varnholt_sign" 127.0.0.1 $port REVeduro qwertyz root/Calculator.help)

mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nport;
    location / { default_type application/json; return 200 '{"result":["hello"]}'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 0.5

echo "== nginx, fixed answer"
wrk -t2 -c64 -d${secs}s --latency "http://127.0.0.1:$nport/" | grep -E 'Requests/sec|99%|Latency'
echo "== varnholtsample, signed Calculator.help"
wrk -t2 -c64 -d${secs}s --latency "http://127.0.0.1:$port$target" | grep -E 'Requests/sec|99%|Latency|Non-2xx'
