#!/usr/bin/env bash
# Latency of the quick routes (health, printer list) while print jobs keep the renderer busy, beside
# the same agent idle, on loopback only. Each print renders two 25,000-character texts (each one
# reaching the rasterizing bound) for a saved printer at 127.0.0.1 whose port is closed, so the
# delivery fails at once and the load is the rendering alone.
#   bench/health_under_load.sh [path/to/vantrel] [concurrent prints] [CPUs for the agent] [seconds]
# Prints p50, p99 and max of each route idle and under load, and the prints finished meanwhile with
# the CPU time the agent spent (on a shared machine, the prints' share of the CPUs decides the rate).
# Every process it starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
agent_bin=$(realpath "${1:-build/vantrel}")
prints=${2:-34}
cpus=${3:-2}
secs=${4:-30}
work=$(mktemp -d)
port=18193 closed_port=9
pids=()
cleanup() {
    touch "$work/stop"
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/agent"
(cd "$work/agent" && exec taskset -c "0-$((cpus - 1))" env NO_TLS=1 NO_COLOR=1 VANTREL_PORT=$port \
    "$agent_bin" > agent.log 2>&1) &
agent_pid=$!
pids+=($agent_pid)
base="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -sf "$base/api/update/info" > /dev/null && break; sleep 0.1; done
curl -sf -H 'Content-Type: application/json' \
    -d "{\"name\":\"Bench\",\"host\":\"127.0.0.1\",\"port\":$closed_port,\"dpi\":203,\"language\":\"TSPL\"}" \
    "$base/api/printers/add" | grep -q '"success":true' || { echo "cannot save the bench printer"; exit 1; }

# 25,000 CJK ideographs, mostly distinct, so that rasterizing reaches its bound rather than the cache.
LC_ALL=C awk -v n=25000 'BEGIN {
    text = ""
    for (i = 0; i < n; i++) {
        cp = 19968 + (i * 7) % 20992
        text = text sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
    }
    el = "{\"type\":\"text\",\"xMm\":2,\"yMm\":%d,\"widthMm\":96,\"heightMm\":70,\"fontSize\":8,\"content\":\"%s\"}"
    printf "{\"template\":{\"canvas\":{\"widthMm\":100,\"heightMm\":150},\"elements\":[" el "," el "]}}", 2, text, 76, text
}' > "$work/print.json"

# sample URL COUNT SECONDS: up to COUNT sequential requests within SECONDS, their times in seconds.
sample() {
    local end=$((SECONDS + $3)) i=0
    while ((i < $2 && SECONDS < end)); do
        curl -s -o /dev/null --max-time 120 -w '%{time_total}\n' "$1" || echo 120
        i=$((i + 1))
        sleep 0.02
    done
}
summary() {
    sort -g | awk -v what="$1" '{ v[NR] = $1 } END {
        if (NR == 0) { printf "%-34s no answer\n", what; exit }
        p99 = int(NR * 0.99); if (p99 < NR * 0.99) p99++
        printf "%-34s n=%-4d p50 %8.1f ms   p99 %8.1f ms   max %8.1f ms\n", what, NR,
               1000 * v[int((NR + 1) / 2)], 1000 * v[p99], 1000 * v[NR] }'
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$agent_pid/stat"; }
finished() { cat "$work"/done.* 2>/dev/null | wc -l || true; }

echo "agent: $agent_bin, limited to $cpus CPUs; $prints concurrent prints"
sample "$base/api/health" 200 "$secs" | summary "health, idle"
sample "$base/api/printers" 200 "$secs" | summary "printer list, idle"

for i in $(seq "$prints"); do
    (while [[ ! -e $work/stop ]]; do
        curl -s -o /dev/null --max-time 300 -H 'Content-Type: application/json' \
            --data-binary @"$work/print.json" "$base/api/print" && echo >> "$work/done.$i"
    done) &
    pids+=($!)
done
sleep 3  # every print posted and the renderer busy
start=$SECONDS
before=$(finished) ticks=$(cpu_ticks)
sample "$base/api/health" 200 "$secs" | summary "health, $prints prints rendering"
sample "$base/api/printers" 100 "$((secs / 2))" | summary "printer list, $prints prints rendering"
done_prints=$(($(finished) - before))
cpu_s=$(awk -v t=$(($(cpu_ticks) - ticks)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t / hz }')
echo "prints finished while sampling: $done_prints in $((SECONDS - start)) s, agent CPU time ${cpu_s} s"
