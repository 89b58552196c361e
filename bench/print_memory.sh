#!/usr/bin/env bash
# Memory of the agent under hostile prints, on loopback only: a 7 KB request of 40 pictures (8 x 8 PNG
# each) in 950 x 950 mm boxes, sent to a saved TCP printer at 203 dpi that reads and drops the job.
#   [PICTURES=40] [SOURCE=8] [BOX_MM=950] [PORT=18290] bench/print_memory.sh [path/to/vantrel] [bursts ...]
# Bursts are counts of concurrent prints (default: 1 8). SOURCE is the pictures' side in pixels: past 8
# they are gray noise (e.g. SOURCE=3000 BOX_MM=100: large pictures, mid-sized buffers, which the
# allocator keeps in its arenas).
# For each burst size: the agent's peak resident set (VmHWM) over the burst, the replies, and the
# resident set once idle: before the bursts, right after each, and 60 s after the last one.
# The agent runs with a /tmp of its own (a private mount namespace), so its job dumps stay in the work
# folder; every process the script starts is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
agent_bin=$(realpath "${1:-build/vantrel}")
shift || true
bursts=("$@")
[[ ${#bursts[@]} -gt 0 ]] || bursts=(1 8)
work=$(mktemp -d)
port=${PORT:-18290}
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

mkdir -p "$work/agent/config" "$work/tmp"
cat >"$work/agent/config/printers.json" <<JSON
[{"id": "sink", "name": "Sink", "type": "tcp", "host": "127.0.0.1", "port": $printer_port, "dpi": 203,
  "language": "EZPL", "settings": {}}]
JSON
(cd "$work/agent" && exec unshare -m sh -c "mount --bind '$work/tmp' /tmp && exec env VANTREL_PORT=$port NO_TLS= NO_COLOR=1 '$agent_bin' --console" >"$work/agent.log" 2>&1) &
pids+=($!)
until grep -q "HTTP  on" "$work/agent.log" 2>/dev/null; do sleep 0.1; done
agent_pid=$(pgrep -n -f "^$agent_bin --console")

python3 - "$work/body.json" "${PICTURES:-40}" "${SOURCE:-8}" "${BOX_MM:-950}" <<'PY'
import base64, json, os, struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
side, box = int(sys.argv[3]), float(sys.argv[4])
if side <= 8:
    raw = b"".join(b"\0" + bytes([(x * 32 + y * 8) & 255 for x in range(8)]) for y in range(8))
else:
    raw = b"".join(b"\0" + os.urandom(side) for _ in range(side))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
url = "data:image/png;base64," + base64.b64encode(png).decode()
elements = [{"type": "image", "x_mm": 0, "y_mm": 0, "width_mm": box, "height_mm": box, "src": url, "fit": "stretch"}
            for _ in range(int(sys.argv[2]))]
body = {"template": {"canvas": {"width_mm": 100, "height_mm": 100, "dpi": 203}, "elements": elements},
        "printer": {"host": "127.0.0.1"}}
open(sys.argv[1], "w").write(json.dumps(body))
PY

kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$agent_pid/status"; }
mb() { echo "$(( $1 / 1024 )) MB"; }
reset_peak() { echo 5 >"/proc/$agent_pid/clear_refs"; }

echo "request: $(stat -c %s "$work/body.json") bytes, ${PICTURES:-40} pictures of ${SOURCE:-8} x ${SOURCE:-8}" \
    "pixels in ${BOX_MM:-950} mm boxes at 203 dpi"
echo "idle at start: $(mb "$(kb VmRSS)")"
for n in "${bursts[@]}"; do
    reset_peak
    start=$(date +%s.%N)
    replies=$(for _ in $(seq "$n"); do
        curl -s --max-time 3600 -H 'Content-Type: application/json' --data-binary @"$work/body.json" \
            "http://127.0.0.1:$port/api/print" &
    done; wait)
    secs=$(echo "$(date +%s.%N) - $start" | bc)
    echo "burst of $n: peak $(mb "$(kb VmHWM)"), ${secs%???????} s; replies:"
    sort <<<"$(sed 's/}{/}\n{/g' <<<"$replies")" | uniq -c | sed 's/^/    /'
    echo "  idle right after: $(mb "$(kb VmRSS)")"
done
echo "  refusals logged: $(grep -c 'Failed to render image' "$work/agent.log" || true)," \
    "job sizes: $(grep -o 'data size: [0-9]* bytes' "$work/agent.log" | sort | uniq -c | tr '\n' ';')"
sleep 60
echo "idle 60 s after the last burst: $(mb "$(kb VmRSS)")"
