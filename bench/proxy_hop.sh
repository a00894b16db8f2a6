#!/usr/bin/env bash
# Measures what a TCP balancer in front costs: the release binary with ProxyFrom set, reached
# directly and through a local haproxy with send-proxy-v2, the shared harness's scenarios run
# against both in one sitting, interleaved (the order alternating per scenario), then the ratios
# through haproxy / direct. The server's CPU is its own in both (haproxy's is not counted).
#
# Environment (all optional): BENCH_HARNESS, SCENARIOS (default "1024:5 1024:30"), DURATION,
# REPS, WARMUP, PAUSE as for run.sh; BENCH_SKIP_BUILD=1; VELMORA_BIN; DIRECT_PORT=2635
# FRONT_PORT=2636; BENCH_DIR=/tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
HARNESS=${BENCH_HARNESS:-/work/shared/bench}
DIRECT_PORT=${DIRECT_PORT:-2635}
FRONT_PORT=${FRONT_PORT:-2636}
SCENARIOS=${SCENARIOS:-"1024:5 1024:30"}
# haproxy connects from its own loop-back address, which is the only one listed.
BALANCER=127.0.0.250

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELMORA_SANITIZE=OFF \
        -DVELMORA_TESTS=OFF >/dev/null
    cmake --build build-release -j4 --target velmora-smtp >/dev/null
fi
BIN=${VELMORA_BIN:-$REPO/build-release/velmora-smtp}
command -v haproxy >/dev/null || { echo "haproxy is missing: scripts/setup.sh installs it" >&2; exit 1; }

WORK=$(mktemp -d "${BENCH_DIR:-/tmp}/velmora-proxy-bench.XXXXXX")
OUT_DIR=$WORK/results
mkdir -p "$OUT_DIR"
PROGRAM=$WORK/program
cp -r demo "$PROGRAM"
mkdir -p "$PROGRAM/SPOOL.DIR" "$WORK/run" "$WORK/windows"
SPOOL=$PROGRAM/SPOOL.DIR
printf 'ProxyFrom=%s\r\n' "$BALANCER" >>"$PROGRAM/TAVELKIN.INI"
cat >"$WORK/haproxy.cfg" <<CFG
global
    maxconn 200
defaults
    mode tcp
    timeout connect 5s
    timeout client 60s
    timeout server 60s
frontend smtp
    bind 127.0.0.1:$FRONT_PORT
    default_backend mx
backend mx
    server mx1 127.0.0.1:$DIRECT_PORT send-proxy-v2 source $BALANCER
CFG

velmora_pid=
haproxy_pid=
# A process ended by the signal reports it as its status: not a failure here.
finish() {
    [ -n "$haproxy_pid" ] && kill "$haproxy_pid" 2>/dev/null && { wait "$haproxy_pid" || true; }
    [ -n "$velmora_pid" ] && kill "$velmora_pid" 2>/dev/null && { wait "$velmora_pid" || true; }
    rm -rf "$WORK"
}
trap finish EXIT
wait_port() {
    for _ in $(seq 1 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing listens on port $1" >&2
    return 1
}

TZ=UTC "$BIN" --headless --program-folder "$PROGRAM" --listen 127.0.0.1 --port "$DIRECT_PORT" \
    --run-folder "$WORK/run" --windows-folder "$WORK/windows" >"$WORK/velmora.out" 2>&1 &
velmora_pid=$!
wait_port "$DIRECT_PORT"
haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.out" 2>&1 &
haproxy_pid=$!
wait_port "$FRONT_PORT"

echo "# sitting $(date -u +%FT%TZ), commit $(git rev-parse --short HEAD), $(nproc) cores, $(uptime)"
export PRE_RUN="find '$SPOOL' -maxdepth 1 -type f -delete" DURATION REPS WARMUP PAUSE OUT_DIR
export NO_HEADER=1 LOAD_ARGS="--rcpt-local john --rcpt-domain example.test"
export SERVER_PID=$velmora_pid COUNT_CMD="find '$SPOOL' -maxdepth 1 -name 'S*.IN' | wc -l"
run() { SCENARIOS=$2 "$HARNESS/peer_bench.sh" 127.0.0.1 "$1" "$3" >>"$WORK/$3.rows"; }
touch "$WORK/direct.rows" "$WORK/haproxy.rows"
turn=0
for sc in $SCENARIOS; do
    if [ $((turn % 2)) = 0 ]; then
        run "$DIRECT_PORT" "$sc" direct
        run "$FRONT_PORT" "$sc" haproxy
    else
        run "$FRONT_PORT" "$sc" haproxy
        run "$DIRECT_PORT" "$sc" direct
    fi
    turn=$((turn + 1))
done
# Every session came through with its own client address, not the balancer's.
if grep -q "Connected from $BALANCER" "$WORK/velmora.out"; then
    echo "sessions through haproxy were seen from the balancer's address" >&2
    exit 1
fi
echo "# $(uptime)"
for who in direct haproxy; do
    echo
    python3 "$HARNESS/summarize.py" header
    cat "$WORK/$who.rows"
done
echo
echo "# ratios: through haproxy / direct"
python3 "$REPO/bench/ratios.py" "$OUT_DIR/haproxy.jsonl" "$OUT_DIR/direct.jsonl"
