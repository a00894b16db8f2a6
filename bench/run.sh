#!/usr/bin/env bash
# Measures velmora-smtp beside a private Postfix in one sitting: builds the release binary, starts it
# headless on a throw-away copy of demo/, runs the shared harness's scenarios against both servers
# interleaved (one scenario at a time, alternating which goes first) under one PRE_RUN, and prints
# both tables and the ratios, then the group-commit ceiling of the spool's file system measured in
# the same sitting (before and after the scenarios), with the date, the commit and the load.
#
# Environment (all optional):
#   BENCH_HARNESS=/work/shared/bench  the harness (peer_bench.sh, summarize.py, peers/postfix.sh)
#   SCENARIOS, DURATION, REPS, WARMUP, PAUSE   passed on to peer_bench.sh (its defaults otherwise)
#   BENCH_CLEAN=1     empty both stores before every run (0: let them grow; same for both servers)
#   VELMORA_PORT=2625 POSTFIX_PORT=2626
#   BENCH_SKIP_BUILD=1  use build-release/velmora-smtp as it is
#   VELMORA_BIN=        measure this binary instead (e.g. a saved earlier build)
#   BENCH_ONLY=velmora|postfix  measure one server only
#   SPOOL_SYNC=group|file|filesystem  SpoolSync in the server's TAVELKIN.INI (default: the key
#                       left out)
#   BUSY_WRITER=1       another program writing to the spool's file system all through the
#                       scenarios (dd of 1 MB blocks, 2000 MB a round, synced at the end of each)
#   CEILING=0           skip the ceiling runs (FSYNC_CEILING=0: only the per-file one)
#   RSS_RUN=0           skip the 31-session run that reads the server's peak resident size
#   BENCH_DIR=/tmp      where the stores (and the ceiling's files) go: the file system measured
#   TLS=starttls        every session over STARTTLS (bench/tls_load.py), both servers with the same
#                       RSA 2048 self-signed pair (as Debian's snakeoil one), Postfix with
#                       smtpd_tls_security_level = may
#   PER_CONNECTION=0    with TLS: messages per connection, then a new connection and handshake
#                       (0: one connection a session)
#   INTERFERENCE=1      with TLS: also a plain session's p99 alone and while 30 sessions do a
#                       handshake per message, on each server
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
HARNESS=${BENCH_HARNESS:-/work/shared/bench}
VELMORA_PORT=${VELMORA_PORT:-2625}
POSTFIX_PORT=${POSTFIX_PORT:-2626}
SCENARIOS=${SCENARIOS:-"1024:1 1024:5 1024:30 102400:1 102400:5 102400:30 1024:5:off"}
BENCH_CLEAN=${BENCH_CLEAN:-1}
BENCH_ONLY=${BENCH_ONLY:-}

if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
    cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELMORA_SANITIZE=OFF \
        -DVELMORA_TESTS=OFF >/dev/null
    cmake --build build-release -j4 >/dev/null
fi
BIN=${VELMORA_BIN:-$REPO/build-release/velmora-smtp}

WORK=$(mktemp -d "${BENCH_DIR:-/tmp}/velmora-bench.XXXXXX")
chmod 755 "$WORK"  # Postfix runs its daemons as its own user
OUT_DIR=$WORK/results
mkdir -p "$OUT_DIR"
PROGRAM=$WORK/program
cp -r demo "$PROGRAM"
mkdir -p "$PROGRAM/SPOOL.DIR" "$WORK/run" "$WORK/windows"
SPOOL=$PROGRAM/SPOOL.DIR
[ -n "${SPOOL_SYNC:-}" ] && printf 'SpoolSync=%s\r\n' "$SPOOL_SYNC" >>"$PROGRAM/TAVELKIN.INI"
TLS=${TLS:-off}
PER_CONNECTION=${PER_CONNECTION:-0}
if [ "$TLS" = starttls ]; then
    mkdir -p "$WORK/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=mx.example.test -days 30 \
        -keyout "$WORK/tls/key.pem" -out "$WORK/tls/cert.pem" 2>/dev/null
    chmod 644 "$WORK/tls/key.pem"  # Postfix's smtpd reads it as its own user
    printf 'TlsCertificate=%s\r\nTlsKey=%s\r\n' "$WORK/tls/cert.pem" "$WORK/tls/key.pem" \
        >>"$PROGRAM/TAVELKIN.INI"
fi

# The spool's file system: what durable commits in groups can reach there right now.
ceiling() {
    [ "${CEILING:-1}" = 0 ] && return 0
    echo "# group-commit ceiling of the spool's file system ($1, load $(cut -d' ' -f1-3 /proc/loadavg)):"
    FSYNC_DIR=$WORK/ceiling python3 "$HARNESS/commit_ceiling_group.py" | sed 's/^/#   /'
    rm -rf "$WORK/ceiling"
}
{
    echo "# sitting $(date -u +%FT%TZ), commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo '+changes'), SpoolSync=${SPOOL_SYNC:-default}, TLS=$TLS, messages per connection ${PER_CONNECTION/#0/all}"
    echo "# $(uptime)"
    ceiling before
} >"$WORK/sitting.txt"
cat "$WORK/sitting.txt"
export PFX=$WORK/pfx
PEER=$HARNESS/peers/postfix.sh

velmora_pid=
postfix_started=0
finish() {
    [ -n "${writer_pid:-}" ] && kill -- -"$writer_pid" 2>/dev/null
    [ -n "$velmora_pid" ] && kill "$velmora_pid" 2>/dev/null && wait "$velmora_pid" 2>/dev/null
    [ "$postfix_started" = 1 ] && "$PEER" stop >/dev/null 2>&1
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

if [ "$BENCH_ONLY" != postfix ]; then
    TZ=UTC "$BIN" --headless --program-folder "$PROGRAM" --listen 127.0.0.1 --port "$VELMORA_PORT" \
        --run-folder "$WORK/run" --windows-folder "$WORK/windows" >"$WORK/velmora.out" 2>&1 &
    velmora_pid=$!
    wait_port "$VELMORA_PORT"
fi
if [ "$BENCH_ONLY" != velmora ]; then
    command -v postfix >/dev/null || { echo "Postfix is missing: see the header of $PEER" >&2; exit 1; }
    "$PEER" setup "$POSTFIX_PORT" hold >/dev/null
    if [ "$TLS" = starttls ]; then
        # Later lines of main.cf win; smtpd's TLS session cache and tickets go through tlsmgr.
        cat >>"$PFX/etc/main.cf" <<CF
smtpd_tls_security_level = may
smtpd_tls_cert_file = $WORK/tls/cert.pem
smtpd_tls_key_file = $WORK/tls/key.pem
CF
        echo "tlsmgr unix - - n 1000? 1 tlsmgr" >>"$PFX/etc/master.cf"
    fi
    "$PEER" start >"$WORK/postfix.start" 2>&1 || { cat "$WORK/postfix.start" >&2; exit 1; }
    postfix_started=1
    wait_port "$POSTFIX_PORT"
fi

# One command for both servers, so neither gets a store the other does not.
PRE_RUN=true
if [ "$BENCH_CLEAN" = 1 ]; then
    PRE_RUN="find '$SPOOL' -maxdepth 1 -type f -delete; PFX='$PFX' '$PEER' clean"
fi
export PRE_RUN DURATION REPS WARMUP PAUSE OUT_DIR
export NO_HEADER=1
export LOAD_ARGS="--rcpt-local john --rcpt-domain example.test"
if [ "$TLS" = starttls ]; then
    # peer_bench.sh runs its generator through $PYTHON: bench/tls_load.py takes its place.
    export PYTHON=$REPO/bench/tls_python BENCH_HARNESS=$HARNESS
    LOAD_ARGS="$LOAD_ARGS --tls starttls --per-connection $PER_CONNECTION"
fi

run_velmora() {
    SERVER_PID=$velmora_pid COUNT_CMD="find '$SPOOL' -maxdepth 1 -name 'S*.IN' | wc -l" SCENARIOS=$1 \
        "$HARNESS/peer_bench.sh" 127.0.0.1 "$VELMORA_PORT" velmora-smtp >>"$WORK/velmora.rows"
}
run_postfix() {
    SERVER_PID=$("$PEER" pid) COUNT_CMD="PFX='$PFX' '$PEER' count" SCENARIOS=$1 \
        "$HARNESS/peer_bench.sh" 127.0.0.1 "$POSTFIX_PORT" postfix >>"$WORK/postfix.rows"
}

writer_pid=
if [ "${BUSY_WRITER:-0}" = 1 ]; then
    # In a process group of its own, so that the loop and its dd end together.
    setsid bash -c 'while :; do dd if=/dev/zero of="$1" bs=1M count=2000 conv=fsync 2>/dev/null; done' \
        busy-writer "$WORK/busy-writer" &
    writer_pid=$!
    echo "# another writer busy on the spool's file system during the scenarios" >>"$WORK/sitting.txt"
fi

touch "$WORK/velmora.rows" "$WORK/postfix.rows"
turn=0
for sc in $SCENARIOS; do
    if [ "$BENCH_ONLY" = velmora ]; then run_velmora "$sc"
    elif [ "$BENCH_ONLY" = postfix ]; then run_postfix "$sc"
    elif [ $((turn % 2)) = 0 ]; then run_velmora "$sc"; run_postfix "$sc"
    else run_postfix "$sc"; run_velmora "$sc"
    fi
    turn=$((turn + 1))
done
if [ -n "$writer_pid" ]; then
    kill -- -"$writer_pid"
    wait "$writer_pid" 2>/dev/null || true
    writer_pid=
    rm -f "$WORK/busy-writer"
fi

# Resident size with every slot busy: 31 sessions for a few seconds, then the peak (VmHWM).
if [ -n "$velmora_pid" ] && [ "${RSS_RUN:-1}" = 1 ]; then
    python3 "$HARNESS/smtp_load.py" 127.0.0.1 "$VELMORA_PORT" -s 31 -l 1024 -d 4 $LOAD_ARGS \
        >/dev/null 2>&1 || true
    echo "# velmora-smtp resident size after 31 sessions: $(grep -h 'VmHWM\|VmRSS' /proc/$velmora_pid/status | tr -s ' \t' ' ' | paste -sd,)" \
        >>"$WORK/sitting.txt"
fi
# The disk's own ceiling for one durable commit per file, from 1 to 31 threads.
if [ "${CEILING:-1}" != 0 ] && [ "${FSYNC_CEILING:-1}" = 1 ]; then
    echo "# per-file fsync ceiling of the spool's file system:" >>"$WORK/sitting.txt"
    FSYNC_DIR=$WORK/ceiling python3 "$HARNESS/fsync_ceiling_dir.py" 2>&1 | sed 's/^/#   /' >>"$WORK/sitting.txt"
    rm -rf "$WORK/ceiling"
fi
# A plain session's p99 alone, then while 30 sessions do a handshake per message, each server in
# turn; the two loads start together and last as long.
interference() {  # name port pid
    local plain=(python3 "$HARNESS/smtp_load.py" 127.0.0.1 "$2" -s 1 -l 1024 -m 200000
                 --server-pid "$3"
                 -d "${DURATION:-6}" --first-addr 127.0.0.40 --rcpt-local john
                 --rcpt-domain example.test --json)
    bash -c "$PRE_RUN" >/dev/null 2>&1
    "${plain[@]}" --label "$1 plain alone" >>"$OUT_DIR/interference.jsonl" 2>/dev/null
    bash -c "$PRE_RUN" >/dev/null 2>&1
    python3 "$REPO/bench/tls_load.py" 127.0.0.1 "$2" -s 30 -l 1024 -m 200000 -d "${DURATION:-6}" \
        --rcpt-local john --rcpt-domain example.test --tls starttls --per-connection 1 --json \
        --label "$1 handshakes" >>"$OUT_DIR/interference.jsonl" 2>/dev/null &
    local load=$!
    "${plain[@]}" --label "$1 plain with handshakes" >>"$OUT_DIR/interference.jsonl" 2>/dev/null
    wait "$load"
}
if [ "$TLS" = starttls ] && [ "${INTERFERENCE:-1}" = 1 ] && [ -z "$BENCH_ONLY" ]; then
    for rep in $(seq 1 "${REPS:-3}"); do
        if [ $((rep % 2)) = 1 ]; then
            interference velmora-smtp "$VELMORA_PORT" "$velmora_pid"
            interference postfix "$POSTFIX_PORT" "$("$PEER" pid)"
        else
            interference postfix "$POSTFIX_PORT" "$("$PEER" pid)"
            interference velmora-smtp "$VELMORA_PORT" "$velmora_pid"
        fi
    done
fi

ceiling after >>"$WORK/sitting.txt"
echo "# $(uptime)" >>"$WORK/sitting.txt"
echo
cat "$WORK/sitting.txt"
echo "# $(date -u +%FT%TZ), $(nproc) cores, PRE_RUN: $([ "$BENCH_CLEAN" = 1 ] && echo 'both stores emptied' || echo 'stores kept')"
for who in velmora postfix; do
    [ -s "$WORK/$who.rows" ] || continue
    echo
    python3 "$HARNESS/summarize.py" header
    cat "$WORK/$who.rows"
done
if [ -z "$BENCH_ONLY" ]; then
    echo
    python3 "$REPO/bench/ratios.py" "$OUT_DIR/velmora-smtp.jsonl" "$OUT_DIR/postfix.jsonl" "$WORK/sitting.txt"
fi
if [ -s "$OUT_DIR/interference.jsonl" ]; then
    echo
    python3 "$REPO/bench/interference.py" "$OUT_DIR/interference.jsonl"
fi
