#!/usr/bin/env bash
# What sharing the learned state through Redis costs: two copies of the release binary on the same
# settings, one with SharedState pointing at a private redis-server and one without, measured in
# one sitting with the shared harness, runs interleaved (the order alternating), and the ratio
# on / off per scenario.
#
# The clients are strangers (Trusted names no loopback address) and greylisting and the DoS check
# are on, so every message asks the store twice: the fleet's word on the client at MAIL FROM and
# the greylist at RCPT TO. The one combination the load uses (bench@client.test to
# john@example.test from 127.0.0.0/24) is met twice before every run, so it passes.
#
# Each scenario runs ROUNDS times (default 3) on each copy, one run at a time, the order
# alternating, so that the load of the shared machine falls on both alike.
#
# Environment (all optional): SCENARIOS (default "1024:30"), ROUNDS, DURATION, WARMUP, PAUSE,
# BENCH_SKIP_BUILD=1, VELMORA_BIN, BENCH_HARNESS=/work/shared/bench, BENCH_DIR=/tmp,
# OFF_PORT=2627 ON_PORT=2628 REDIS_PORT=2629.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
HARNESS=${BENCH_HARNESS:-/work/shared/bench}
OFF_PORT=${OFF_PORT:-2627}
ON_PORT=${ON_PORT:-2628}
REDIS_PORT=${REDIS_PORT:-2629}
SCENARIOS=${SCENARIOS:-"1024:30"}

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELMORA_SANITIZE=OFF \
        -DVELMORA_TESTS=OFF >/dev/null
    cmake --build build-release -j4 >/dev/null
fi
BIN=${VELMORA_BIN:-$REPO/build-release/velmora-smtp}

WORK=$(mktemp -d "${BENCH_DIR:-/tmp}/velmora-shared-bench.XXXXXX")
OUT_DIR=$WORK/results
mkdir -p "$OUT_DIR" "$WORK/redis"
pids=()
finish() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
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

redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no \
    --dir "$WORK/redis" >"$WORK/redis.out" 2>&1 &
pids+=($!)
wait_port "$REDIS_PORT"

# Log level All, greylisting and the DoS check; the same for both copies but the one key.
start_copy() {  # name port [SharedState]
    local program=$WORK/$1
    cp -r demo "$program"
    mkdir -p "$program/SPOOL.DIR" "$WORK/$1-run" "$WORK/$1-windows"
    printf '[SMTP]\r\nOpts=120,5,-,\r\nTrusted=192.168.0.0/16\r\n' >"$program/TAVELKIN.INI"
    [ -n "${3:-}" ] && printf 'SharedState=%s\r\n' "$3" >>"$program/TAVELKIN.INI"
    TZ=UTC "$BIN" --headless --program-folder "$program" --listen 127.0.0.1 --port "$2" \
        --run-folder "$WORK/$1-run" --windows-folder "$WORK/$1-windows" >"$WORK/$1.out" 2>&1 &
    pids+=($!)
    wait_port "$2"
}
start_copy off "$OFF_PORT"
off_pid=${pids[-1]}
start_copy on "$ON_PORT" "redis://127.0.0.1:$REDIS_PORT/0"
on_pid=${pids[-1]}

# The load's one combination, met twice: deferred once, then known (and confirmed).
cat >"$WORK/meet_twice.py" <<'EOF'
import smtplib, sys
for _ in range(2):
    with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), source_address=("127.0.0.1", 0)) as s:
        s.ehlo("client.smtp-load.test")
        s.mail("bench@client.test")
        s.rcpt("john@example.test")
EOF

{
    echo "# sitting $(date -u +%FT%TZ), commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo '+changes'), redis $(redis-server --version | sed -n 's/.*v=\([^ ]*\).*/\1/p')"
    echo "# $(uptime)"
} | tee "$WORK/sitting.txt"

ROUNDS=${ROUNDS:-3}
export REPS=1
export DURATION WARMUP PAUSE OUT_DIR
export NO_HEADER=1
export LOAD_ARGS="--rcpt-local john --rcpt-domain example.test"
run_copy() {  # name port pid scenario
    SERVER_PID=$3 SCENARIOS=$4 \
        PRE_RUN="find '$WORK/$1/SPOOL.DIR' -maxdepth 1 -type f -delete; python3 '$WORK/meet_twice.py' $2" \
        COUNT_CMD="find '$WORK/$1/SPOOL.DIR' -maxdepth 1 -name 'S*.IN' | wc -l" \
        "$HARNESS/peer_bench.sh" 127.0.0.1 "$2" "shared-$1" >>"$WORK/$1.rows"
}

touch "$WORK/off.rows" "$WORK/on.rows"
turn=0
for sc in $SCENARIOS; do
    for _ in $(seq 1 "$ROUNDS"); do
        if [ $((turn % 2)) = 0 ]; then
            run_copy off "$OFF_PORT" "$off_pid" "$sc"; run_copy on "$ON_PORT" "$on_pid" "$sc"
        else
            run_copy on "$ON_PORT" "$on_pid" "$sc"; run_copy off "$OFF_PORT" "$off_pid" "$sc"
        fi
        turn=$((turn + 1))
    done
done

echo "# $(uptime)" | tee -a "$WORK/sitting.txt"
for who in off on; do
    echo
    echo "SharedState $who:"
    python3 "$HARNESS/summarize.py" header
    cat "$WORK/$who.rows"
done
echo
echo "SharedState on / off:"
python3 "$REPO/bench/ratios.py" "$OUT_DIR/shared-on.jsonl" "$OUT_DIR/shared-off.jsonl"
grep -c "away (" "$WORK/on.out" >/dev/null && echo "# the store went away during the sitting: see $WORK/on.out" || true
