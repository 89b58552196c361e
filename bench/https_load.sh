#!/usr/bin/env bash
# HTTPS load on the agent beside nginx, in one run, both on loopback with the same certificate:
#   1. requests per second over 16 kept HTTP/2 connections (ALPN h2), GET /api/update/info;
#   2. new TLS handshakes per second: every connection carries one request and closes.
# Needs build/vantrel (scripts/build), h2load (nghttp2-client) and nginx. Bounded: each phase runs a
# fixed time or a fixed count, and everything started here is stopped on exit.
# Usage: bench/https_load.sh [seconds per kept-connection phase, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
binary=$PWD/build/vantrel
[ -x "$binary" ] || { echo "build/vantrel missing: run scripts/build" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load missing (nghttp2-client)" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx missing" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/vantrel-https-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port); agent_port=$(free_port); nginx_port=$(free_port)

# The agent generates its certificate in its working directory; nginx serves the same pair.
mkdir -p "$work/agent"
(cd "$work/agent" && exec env NO_COLOR=1 SPDLOG_LEVEL=warn VANTREL_PORT=$http_port VANTREL_TLS_PORT=$agent_port \
  "$binary" >"$work/agent.log" 2>&1) &
pids+=($!)
for _ in $(seq 100); do grep -q "Vantrel HTTPS on" "$work/agent.log" 2>/dev/null && break; sleep 0.1; done
grep -q "Vantrel HTTPS on" "$work/agent.log" || { cat "$work/agent.log" >&2; exit 1; }
body=$(curl -sk "https://127.0.0.1:$agent_port/api/update/info")

mkdir -p "$work/nginx/html/api/update" "$work/nginx/logs"
printf '%s' "$body" >"$work/nginx/html/api/update/info"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port ssl http2 reuseport;
    ssl_certificate $work/agent/config/certs/cert.pem;
    ssl_certificate_key $work/agent/config/certs/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 100000000;
    http2_max_requests 100000000;
    root $work/nginx/html;
    location = /api/update/info { default_type application/json; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)
for _ in $(seq 50); do curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/api/update/info" && break; sleep 0.1; done
[ "$(curl -sk "https://127.0.0.1:$nginx_port/api/update/info")" = "$body" ] || { echo "nginx did not come up" >&2; exit 1; }

threads=4
rps() { sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p'; }
check() { grep -E '^requests:' ; }

kept() {  # $1 port, $2 streams per connection
  h2load -c 16 -t $threads -m "$2" -D "$secs" --warm-up-time 1 "https://127.0.0.1:$1/api/update/info" 2>&1
}
# A high fixed rate of new connections, one request each; the achieved rate is the server's limit.
handshakes() {  # $1 port
  h2load -t $threads -c 20000 -n 20000 -r 400 --rate-period 0.02s "https://127.0.0.1:$1/api/update/info" 2>&1
}

printf '%-34s %12s %12s %7s\n' "phase" "agent" "nginx" "ratio"
run() {  # $1 label, then the command for a port
  local label=$1; shift
  local a n
  a=$("$@" "$agent_port"); n=$("$@" "$nginx_port")
  echo "$a" | check | sed "s/^/  agent $label: /" >&2
  echo "$n" | check | sed "s/^/  nginx $label: /" >&2
  local ar nr
  ar=$(echo "$a" | rps); nr=$(echo "$n" | rps)
  printf '%-34s %12s %12s %7s\n' "$label" "$ar" "$nr" "$(python3 -c "print(f'{$ar/$nr:.2f}x')")"
}
kept_m1() { kept "$1" 1; }
kept_m10() { kept "$1" 10; }
run "h2 kept, 16 conns, 1 stream" kept_m1
run "h2 kept, 16 conns, 10 streams" kept_m10
run "new handshake + 1 request (req/s)" handshakes
