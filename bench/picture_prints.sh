#!/usr/bin/env bash
# Picture prints per second and memory given back: this agent beside a reference build, alternating in
# one run, on loopback only. The reference (by default the last commit before print jobs had a memory
# budget) is built once, in a worktree under ${TMPDIR:-/tmp}.
#   [REF=ad41a73 | REF_BIN=path/to/vantrel] [ROUNDS=3] [SECS=12] [LOAD_SECS=60] [MEMORY=0]
#   bench/picture_prints.sh [path/to/vantrel]
# Prints per second: wrk loops POST /api/print over keep-alive connections, with a label of one
# 1000 x 1000 noise PNG in a 100 x 100 mm box (8 clients, then 1) and of one 64 x 64 noise PNG in a
# 20 mm box (8 clients). The printer is a sink on 127.0.0.1 that reads each job to its end.
# Memory: each agent's resident set idle, 60 s after LOAD_SECS of 8 clients printing the large picture,
# and 60 s after six TSPL requests of 90 pictures in 910 x 910 mm boxes (refused by the job budget).
# MEMORY=0 leaves the memory part out. Each agent has a /tmp of its own (a private mount namespace, so
# run it as root); every process the script starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
now_bin=$(realpath "${1:-build/vantrel}")
ref=${REF:-ad41a73}
rounds=${ROUNDS:-3} secs=${SECS:-12} load_secs=${LOAD_SECS:-60}
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)"; exit 1; }

ref_sha=$(git rev-parse --short "$ref^{commit}")
ref_dir=${TMPDIR:-/tmp}/vantrel-ref-$ref_sha
ref_bin=${REF_BIN:-$ref_dir/build/vantrel}
if [[ -z ${REF_BIN:-} && ! -x $ref_bin ]]; then
    echo "building $ref_sha in $ref_dir"
    [[ -d $ref_dir ]] || git worktree add --detach "$ref_dir" "$ref_sha" >/dev/null
    cmake -S "$ref_dir" -B "$ref_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF >/dev/null
    cmake --build "$ref_dir/build" --target vantrel >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The printer: accepts connections on 127.0.0.1 and reads each job to its end.
python3 bench/sink_printer.py "$work/printer.port" &
pids+=($!)
until [[ -s $work/printer.port ]]; do sleep 0.1; done
printer_port=$(cat "$work/printer.port")

python3 - "$work" <<'PY'
import base64, json, os, random, struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
def png(side):
    rng = random.Random(side)
    raw = b"".join(b"\0" + rng.randbytes(side) for _ in range(side))
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)) + \
           chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
def body(name, side, box, count, printer):
    url = "data:image/png;base64," + base64.b64encode(png(side)).decode()
    element = {"type": "image", "x_mm": 0, "y_mm": 0, "width_mm": box, "height_mm": box, "src": url, "fit": "stretch"}
    label = {"canvas": {"width_mm": 100, "height_mm": 100, "dpi": 203}, "elements": [element] * count}
    with open(os.path.join(sys.argv[1], name), "w") as f:
        json.dump({"template": label, "printer": {"path": printer}}, f)
body("large.json", 1000, 100, 1, "sink")
body("small.json", 64, 20, 1, "sink")
body("refused.json", 8, 910, 90, "tspl")
PY

cat >"$work/print.lua" <<'LUA'
local f = assert(io.open(os.getenv("BODY"), "rb"))
wrk.method, wrk.body = "POST", f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() failed = 0 end
function response(status, headers, body)
    if status ~= 200 or not body:find('"success":true', 1, true) then failed = failed + 1 end
end
function done(summary)
    local n = 0
    for _, t in ipairs(threads) do n = n + t:get("failed") end
    io.write(string.format("%.1f %d\n", summary.requests / (summary.duration / 1e6), n))
end
LUA

# start NAME BINARY PORT: an agent in a work folder of its own, with two saved printers on the sink.
declare -A port_of pid_of
start() {
    local dir=$work/$1
    mkdir -p "$dir/config" "$dir/tmp"
    cat >"$dir/config/printers.json" <<JSON
[{"id": "sink", "name": "Sink", "type": "tcp", "host": "127.0.0.1", "port": $printer_port, "dpi": 203,
  "language": "EZPL", "settings": {}},
 {"id": "tspl", "name": "Sink TSPL", "type": "tcp", "host": "127.0.0.1", "port": $printer_port, "dpi": 203,
  "language": "TSPL", "settings": {}}]
JSON
    # A copy beside it: the binary may lie under the /tmp the agent no longer sees.
    cp "$2" "$dir/vantrel"
    (cd "$dir" && exec unshare -m sh -c "mount --bind '$dir/tmp' /tmp && exec env VANTREL_PORT=$3 NO_TLS= NO_COLOR=1 ./vantrel --console" >"$dir/agent.log" 2>&1) &
    pids+=($!)
    pid_of[$1]=$!
    port_of[$1]=$3
    until grep -q "HTTP  on" "$dir/agent.log" 2>/dev/null; do
        kill -0 "$!" 2>/dev/null || { cat "$dir/agent.log"; exit 1; }
        sleep 0.1
    done
}
start ref "$ref_bin" 18301
start now "$now_bin" 18302
agents=(ref now)

rss() { echo "$(( $(awk '$1 == "VmRSS:" {print $2}' "/proc/${pid_of[$1]}/status") / 1024 )) MB"; }
# prints NAME BODY CLIENTS SECONDS: "prints/s failed" over keep-alive connections.
prints() {
    BODY=$work/$2 wrk -t"$3" -c"$3" -d"$4"s -s "$work/print.lua" "http://127.0.0.1:${port_of[$1]}/api/print" | tail -1
}
print_once() {
    curl -s --max-time 3600 -H 'Content-Type: application/json' --data-binary @"$work/$2" \
        "http://127.0.0.1:${port_of[$1]}/api/print"
}

for a in "${agents[@]}"; do print_once "$a" small.json >/dev/null; done
sleep 5
declare -A idle
for a in "${agents[@]}"; do idle[$a]=$(rss "$a"); done

echo "reference: ${REF_BIN:-$ref_sha ($ref_bin)}; now: $now_bin; $rounds rounds of $secs s, alternating"
for case in "large.json 8" "large.json 1" "small.json 8"; do
    read -r body clients <<<"$case"
    declare -A results=([ref]="" [now]="")
    for r in $(seq "$rounds"); do
        order=(ref now)
        ((r % 2 == 0)) && order=(now ref)
        for a in "${order[@]}"; do
            read -r rate failed <<<"$(prints "$a" "$body" "$clients" "$secs")"
            results[$a]+=" $rate"
            ((failed == 0)) || results[$a]+="($failed failed)"
        done
    done
    printf '%-11s %d clients, prints/s:  ref%s  |  now%s\n' "$body" "$clients" "${results[ref]}" "${results[now]}"
done

# Memory: the loads run one agent after the other, each read 60 s after its own load ended.
echo "idle after one small print: ref ${idle[ref]}, now ${idle[now]}"
[[ ${MEMORY:-1} == 1 ]] || exit 0
prints ref large.json 8 "$load_secs" >/dev/null
prints now large.json 8 "$load_secs" >/dev/null
echo "60 s after ${load_secs} s of 8 clients printing the large picture: ref $(rss ref)"
sleep 60
echo "                                                          now $(rss now)"
declare -A replies sleep_until
for a in "${agents[@]}"; do
    replies[$a]=$(for _ in 1 2 3 4 5 6; do print_once "$a" refused.json; echo; done | sort | uniq -c | cut -c1-140)
    sleep_until[$a]=$((SECONDS + 60))
done
for a in "${agents[@]}"; do
    ((SECONDS < sleep_until[$a])) && sleep $((sleep_until[$a] - SECONDS))
    echo "60 s after six 90-picture TSPL requests: $a $(rss "$a"); replies:"
    sed 's/^/    /' <<<"${replies[$a]}"
done
