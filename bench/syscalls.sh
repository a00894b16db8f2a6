#!/usr/bin/env bash
# System calls per accepted message: runs the release binary under strace on a copy of demo/, once
# idle and once delivering N messages of 1 KB over one session, and prints the difference per
# message by call, then the file look-ups and standard-output writes per message by file name.
#   bench/syscalls.sh [N=300] [PORT=2641]     (VELMORA_BIN overrides build-release/velmora-smtp)
set -uo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD
HARNESS=${BENCH_HARNESS:-/work/shared/bench}
N=${1:-300}
PORT=${2:-2641}
BIN=${VELMORA_BIN:-$REPO/build-release/velmora-smtp}
W=$(mktemp -d /tmp/velmora-syscalls.XXXXXX)
trap 'rm -rf "$W"' EXIT

# $1 messages, $2 strace options, $3 output file
traced_run() {
    rm -rf "$W/p"
    cp -r demo "$W/p"
    mkdir -p "$W/p/SPOOL.DIR" "$W/run" "$W/win"
    # shellcheck disable=SC2086
    TZ=UTC strace -f $2 -o "$3" "$BIN" --headless --program-folder "$W/p" --listen 127.0.0.1 \
        --port "$PORT" --run-folder "$W/run" --windows-folder "$W/win" >"$W/out" 2>&1 &
    local tracer=$!
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
    sleep 0.5
    wc -l <"$3" >"$W/start" 2>/dev/null
    if [ "$1" -gt 0 ]; then
        python3 "$HARNESS/smtp_load.py" 127.0.0.1 "$PORT" -s 1 -m "$1" -d 300 -l 1024 \
            --rcpt-local john --rcpt-domain example.test >/dev/null 2>&1
    fi
    sleep 0.5
    # SIGTERM to strace itself would detach and leave the server running: end the server.
    kill "$(pgrep -P "$tracer")"
    wait "$tracer"
}

traced_run 0 -c "$W/idle.txt"
traced_run "$N" -c "$W/busy.txt"
traced_run "$N" "-e trace=openat,newfstatat,stat,access,write" "$W/files.txt"
tail -n +"$(($(cat "$W/start") + 1))" "$W/files.txt" >"$W/files.run"

python3 - "$W/idle.txt" "$W/busy.txt" "$W/files.run" "$N" <<'PY'
import collections, re, sys
def counts(path):
    d = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            d[f[-1]] = int(f[3])
    return d
idle, busy, n = counts(sys.argv[1]), counts(sys.argv[2]), int(sys.argv[4])
rows = sorted((((busy.get(k, 0) - idle.get(k, 0)) / n, k) for k in set(idle) | set(busy)), reverse=True)
rows = [r for r in rows if r[0] >= 0.05]
print("system calls per message: %.1f" % sum(r[0] for r in rows))
for v, k in rows:
    print("  %-16s %.2f" % (k, v))
files = collections.Counter()
for line in open(sys.argv[3]):
    m = re.search(r'(openat|newfstatat|stat|access)\((?:AT_FDCWD, )?"([^"]+)"', line)
    if m:
        name = re.sub(r"S\d{7}\.(IN|OUT)$", r"S*.\1", m.group(2).split("/")[-1] or m.group(2))
        files[(m.group(1), name)] += 1
    elif re.match(r"\d+\s+write\(1,", line):
        files[("write", "stdout")] += 1
print("by file, per message:")
for (call, name), v in files.most_common():
    if v / n >= 0.05:
        print("  %-11s %-16s %.2f" % (call, name, v / n))
PY
