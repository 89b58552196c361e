#!/usr/bin/env bash
# Load figures of the agent's connection layer beside nginx serving the same 57-byte JSON, in one
# run, on loopback only. Needs wrk, h2load and nginx (Debian: apt-get install wrk nghttp2-client
# nginx; only this script uses them) and build/vantrel_burst.
#   bench/http_load.sh [path/to/vantrel] [seconds per run]     (BURST_ONLY=1: the bursts alone)
# Prints the last answer and the retransmissions of bursts of 5,000 simultaneous clients
# (Connection: close), requests per second for HTTP/1.1 keep-alive (64 connections), Connection:
# close and h2c, the agent's p99 latency with 2000 keep-alive connections, and its resident memory
# at idle and a minute after the load. Every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
agent_bin=$(realpath "${1:-build/vantrel}")
secs=${2:-10}
burst_bin=$(realpath "${BURST_CLIENT:-$(dirname "$agent_bin")/vantrel_burst}")
for tool in wrk h2load nginx; do
    command -v "$tool" > /dev/null || { echo "$tool is missing: apt-get install wrk nghttp2-client nginx"; exit 1; }
done
[[ -x $burst_bin ]] || { echo "$burst_bin is missing: cmake --build --preset default --target vantrel_burst"; exit 1; }
work=$(mktemp -d)
agent_port=18190 nginx_port=18191 nginx_h2_port=18192
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

body='{"currentVersion":"0.2.0","updateServerConfigured":false}'
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fcgi; uwsgi_temp_path $work/nginx/uwsgi; scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port backlog=128;
    listen 127.0.0.1:$nginx_h2_port backlog=128 http2;
    location / { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
mkdir -p "$work/agent"
(cd "$work/agent" && exec env NO_TLS=1 VANTREL_PORT=$agent_port "$agent_bin" > agent.log 2>&1) &
agent_pid=$!
pids+=($agent_pid)

for url in "http://127.0.0.1:$agent_port/api/update/info" "http://127.0.0.1:$nginx_port/api/update/info"; do
    for _ in $(seq 50); do curl -sf "$url" > /dev/null && break; sleep 0.1; done
done
[[ $(curl -s "http://127.0.0.1:$agent_port/api/update/info") == "$body" ]] || { echo "agent does not answer"; exit 1; }
[[ $(curl -s "http://127.0.0.1:$nginx_port/api/update/info") == "$body" ]] || { echo "nginx does not answer"; exit 1; }

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
sleep 1
idle_rss=$(rss_kb "$agent_pid")

# Bursts: 5,000 clients connect at once (far more than either backlog of 128), each sends one
# request with Connection: close. The clients' own sockets count their retransmissions; the
# system-wide counters (which also see anything else on the machine) show the accept queue
# overflowing. Goal: the agent's last answer within 2 x nginx's, retransmissions under 1 % of
# the clients.
clients=5000
tcp_counters() { # TcpRetransSegs ListenOverflows ListenDrops
    awk '$1 == "Tcp:" { if (!t) { for (i = 2; i <= NF; i++) n[i] = $i; t = 1 } else for (i = 2; i <= NF; i++) if (n[i] == "RetransSegs") r = $i }
         $1 == "TcpExt:" { if (!e) { for (i = 2; i <= NF; i++) m[i] = $i; e = 1 } else for (i = 2; i <= NF; i++) { if (m[i] == "ListenOverflows") o = $i; if (m[i] == "ListenDrops") d = $i } }
         END { print r, o, d }' /proc/net/snmp /proc/net/netstat
}
burst() { # port -> "seconds client-retransmissions answered retrans-delta overflows-delta"
    local before after line
    before=$(tcp_counters)
    line=$("$burst_bin" "$1" "$clients" /api/update/info || true)
    after=$(tcp_counters)
    awk -v line="$line" -v b="$before" -v a="$after" 'BEGIN {
        split(line, w, /[ ,]+/); split(b, x, " "); split(a, y, " ")
        print w[7], w[11], w[2], y[1] - x[1], y[2] - x[2] }'
}
printf "%-24s %12s %14s %9s %12s %10s\n" "burst of $clients" "last answer" "client retrans" "answered" \
       "TcpRetrans" "overflows"
burst_goal=met
for run in 1 2 3; do
    read -r as ar aa at ao <<< "$(burst $agent_port)"; sleep 1
    read -r ns nr na nt no <<< "$(burst $nginx_port)"; sleep 1
    printf "%-24s %10s s %14s %9s %12s %10s\n" "agent, run $run" "$as" "$ar" "$aa" "$at" "$ao" \
           "nginx, run $run" "$ns" "$nr" "$na" "$nt" "$no"
    awk -v a="$as" -v n="$ns" -v r="$ar" -v c="$clients" -v aa="$aa" \
        'BEGIN { exit !(a <= 2 * n && r < c / 100 && aa == c) }' || burst_goal="not met"
done
echo "burst goal (last answer <= 2 x nginx, client retransmissions < 1 % of $clients, all answered): $burst_goal"
[[ -n ${BURST_ONLY:-} ]] && exit 0

wrk_rps() { # port connections [extra wrk args...]
    local port=$1 conns=$2; shift 2
    timeout $((secs + 30)) wrk -t4 -c"$conns" -d"${secs}s" "$@" "http://127.0.0.1:$port/api/update/info" |
        awk '/^Requests\/sec/ {print $2}'
}
h2_rps() { # port
    timeout $((secs + 30)) h2load -c64 -m10 -t4 -D "$secs" "http://127.0.0.1:$1/api/update/info" |
        awk '/^finished in/ {gsub(",", "", $4); print $4}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf "%-34s %12s %12s %7s %6s\n" "load" "agent req/s" "nginx req/s" "ratio" "goal"
report() { printf "%-34s %12.0f %12.0f %7s %6s\n" "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }

a=$(wrk_rps $agent_port 64); n=$(wrk_rps $nginx_port 64)
report "HTTP/1.1 keep-alive, 64 conns" "$a" "$n" ">=0.6"
a=$(wrk_rps $agent_port 64 -H "Connection: close"); n=$(wrk_rps $nginx_port 64 -H "Connection: close")
report "HTTP/1.1 Connection: close" "$a" "$n" ">=0.5"
a=$(h2_rps $agent_port); n=$(h2_rps $nginx_h2_port)
report "h2c, 64 conns x 10 streams" "$a" "$n" ">=0.9"

p99() { # port
    timeout $((secs + 60)) wrk -t4 -c2000 -d"${secs}s" --latency "http://127.0.0.1:$1/api/update/info" |
        awk '$1 == "99%" {print $2}'
}
echo "p99 latency, 2000 keep-alive conns: agent $(p99 $agent_port), nginx $(p99 $nginx_port) (goal <= 100ms)"

loaded_rss=$(rss_kb "$agent_pid")
sleep 60
after_rss=$(rss_kb "$agent_pid")
echo "agent RSS: idle ${idle_rss} kB, right after the load ${loaded_rss} kB, a minute later ${after_rss} kB" \
     "(goal: within 5120 kB of idle; now $((after_rss - idle_rss)) kB)"
