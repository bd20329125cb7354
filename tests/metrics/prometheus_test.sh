#!/usr/bin/env bash
# The admin listener's /metrics against the real thing: promtool accepts the
# exposition, and a Prometheus server on loopback scrapes it, sees the target
# up, and sees a request counter move after requests were made.
#   prometheus_test.sh SERVER_EXECUTABLE
set -euo pipefail
exe=$1
work=$(mktemp -d)
server=
prom=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; [ -n "$prom" ] && kill "$prom" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
prom_port=$(free_port)

# The server's listeners take a free port (0) and its console names them: a
# port chosen free here could be taken before the server binds it.
mkdir -p "$work/home"
printf '[server]\ndomain=example.org\n[settings]\nInitialPassword=qwertyz\nport=0\nadmin_port=0\n' \
  > "$work/home/varnholtsample.ini"
mkfifo "$work/stdin"
VARNHOLTSAMPLE_HOME=$work/home "$exe" -c < "$work/stdin" > "$work/server.log" 2>&1 &
server=$!
exec 3> "$work/stdin"
port= admin=
for _ in $(seq 1 300); do
  port=$(sed -n 's|.*API: http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/server.log" | head -n 1)
  admin=$(sed -n 's|.*Admin listener on [^ ]*:\([0-9]*\) .*|\1|p' "$work/server.log" | head -n 1)
  [ -n "$port" ] && [ -n "$admin" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] && [ -n "$admin" ] || { cat "$work/server.log"; fail "the console names no API or admin port"; }
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$admin/live" > /dev/null 2>&1 && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$port/root/timestamp" > /dev/null || fail "the server does not answer"

curl -sf "http://127.0.0.1:$admin/metrics" > "$work/metrics.txt" || fail "no /metrics"
promtool check metrics < "$work/metrics.txt" > "$work/promtool.log" 2>&1 ||
  { cat "$work/promtool.log"; fail "promtool check metrics"; }
grep -q '^varnholtsample_requests_total{kind="timestamp",status="200"} ' "$work/metrics.txt" ||
  { cat "$work/metrics.txt"; fail "no request counter"; }

cat > "$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: varnholtsample
    static_configs:
      - targets: ["127.0.0.1:$admin"]
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="127.0.0.1:$prom_port" > "$work/prometheus.log" 2>&1 &
prom=$!
api="http://127.0.0.1:$prom_port/api/v1"
up=
for _ in $(seq 1 60); do
  if curl -sf "$api/targets" 2>/dev/null | grep -q '"health":"up"'; then up=1; break; fi
  sleep 0.5
done
[ -n "$up" ] || { tail -20 "$work/prometheus.log"; fail "Prometheus never saw the target up"; }

value() {
  curl -sf "$api/query" --data-urlencode \
    'query=sum(varnholtsample_requests_total{kind="timestamp"})' |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(int(float(r[0]["value"][1])) if r else 0)'
}
before=$(value)
for _ in $(seq 1 5); do curl -sf "http://127.0.0.1:$port/root/timestamp" > /dev/null; done
moved=
for _ in $(seq 1 40); do
  now=$(value)
  if [ "$now" -ge $((before + 5)) ]; then moved=1; break; fi
  sleep 0.5
done
[ -n "$moved" ] || fail "the counter did not move in Prometheus ($before, then $now)"

echo >&3
exec 3>&-
wait "$server" || fail "the server ended with an error"
server=
echo "prometheus ok: counter $before -> $now"
