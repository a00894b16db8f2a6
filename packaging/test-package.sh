#!/usr/bin/env bash
# Builds the Debian package (headless server, release build) into build-package/ and checks it:
#   packaging/test-package.sh            build, list, verify the unit file in an unpacked tree
#   packaging/test-package.sh --install  also install it on this machine (root, Debian 12), see the
#                                        service answer 220 on port 25 as its own user, purge it
# With systemd running (PID 1) the install test goes through systemctl: start, 220 on port 25,
# severities in the journal, reload. Without it (containers, chroots) the server is started the
# way the unit starts it: as velmora-smtp with only CAP_NET_BIND_SERVICE, headless.
set -euo pipefail
cd "$(dirname "$0")/.."
install_test=false
[ "${1:-}" = "--install" ] && install_test=true

scripts/setup.sh
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_WIDGETS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-package -j"$(nproc)"
(cd build-package && rm -f ./*.deb && cpack >/dev/null)
deb=$(ls build-package/velmora-smtp_*.deb)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

fail() { echo "FAIL: $*" >&2; exit 1; }

# The package's server links no GUI library.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
for f in usr/sbin/velmora-smtp usr/bin/velmora-make-user-directory \
         usr/lib/systemd/system/velmora-smtp.service usr/share/man/man8/velmora-smtp.8 \
         usr/share/velmora-smtp/example/GATEWAY.INI usr/share/velmora-smtp/example/GATEWAY.DAT \
         usr/share/velmora-smtp/example/SMTP.HTM usr/share/doc/velmora-smtp/operations.md; do
  [ -e "$tree/$f" ] || fail "missing /$f"
done
if ldd "$tree/usr/sbin/velmora-smtp" | grep -E 'Qt6(Gui|Widgets)|libX11|libGL|libxcb|fontconfig'; then
  fail "the packaged server links GUI libraries"
fi
grep -q '^Trusted=127.0.0.0/8$' "$tree/usr/share/velmora-smtp/example/TAVELKIN.INI" ||
  fail "the example folder trusts more than loopback"
man --warnings -l "$tree/usr/share/man/man8/velmora-smtp.8" >/dev/null
if command -v systemd-analyze >/dev/null; then
  # The unit as installed, but pointing at the unpacked binary (verify checks that it exists).
  mkdir "$tree/unit"
  sed "s|/usr/sbin/velmora-smtp|$tree/usr/sbin/velmora-smtp|" \
    "$tree/usr/lib/systemd/system/velmora-smtp.service" >"$tree/unit/velmora-smtp.service"
  systemd-analyze verify --man=no "$tree/unit/velmora-smtp.service"
  echo "== unit file verified"
fi

$install_test || { echo "== package built and checked (no --install)"; exit 0; }

[ "$(id -u)" -eq 0 ] || fail "--install needs root"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null
trap 'rm -rf "$tree"; DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq velmora-smtp >/dev/null || true' EXIT
getent passwd velmora-smtp >/dev/null || fail "no system user velmora-smtp"
[ -f /var/lib/velmora-smtp/GATEWAY.INI ] || fail "no program folder"
[ -d /var/lib/velmora-smtp/SPOOL.DIR ] || fail "no SPOOL.DIR"
echo "== installed"

greeting() {  # the first line the server sends on port $1, within 30 seconds
  python3 - "$1" <<'PY'
import socket, sys, time
deadline = time.time() + 30
while True:
    try:
        with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
            print(s.makefile("rb").readline().decode("latin-1").rstrip())
            s.sendall(b"QUIT\r\n"); break
    except OSError:
        if time.time() > deadline: print("no answer"); break
        time.sleep(0.5)
PY
}

if [ -d /run/systemd/system ]; then
  systemctl restart velmora-smtp
  systemctl is-active --quiet velmora-smtp || fail "the service did not start"
  line=$(greeting 25)
  [[ "$line" == 220* ]] || fail "port 25 answered: $line"
  user=$(ps -o user= -p "$(systemctl show -p MainPID --value velmora-smtp)")
  [ "$user" = velmora-smtp ] || fail "the server runs as $user"
  systemctl reload velmora-smtp
  sleep 2
  systemctl is-active --quiet velmora-smtp || fail "SIGHUP ended the service"
  journalctl -u velmora-smtp -o verbose -n 50 | grep -q 'PRIORITY=' || fail "no journal lines"
  echo "== service started: $line"
else
  echo "== systemd is not running here: starting the server as the unit would"
  port=25
  if python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 25))' 2>/dev/null; then :; else
    fail "port 25 is taken on this machine; stop what holds it and run again"
  fi
  run=$(mktemp -d) && chown velmora-smtp: "$run"
  setpriv --reuid velmora-smtp --regid velmora-smtp --init-groups \
     --inh-caps +net_bind_service --ambient-caps +net_bind_service \
     /usr/sbin/velmora-smtp --check --program-folder /var/lib/velmora-smtp \
     --run-folder "$run" --listen 127.0.0.1 || fail "--check found the installed folder broken"
  (umask 0027; exec setpriv --reuid velmora-smtp --regid velmora-smtp --init-groups \
     --inh-caps +net_bind_service --ambient-caps +net_bind_service \
     /usr/sbin/velmora-smtp --headless --program-folder /var/lib/velmora-smtp \
     --run-folder "$run" --listen 127.0.0.1 >"$run/out.txt" 2>&1) &
  pid=$!
  line=$(greeting $port)
  kill -TERM "$pid"; wait "$pid" || fail "the server ended with status $?"
  cat "$run/out.txt"; rm -rf "$run"
  [[ "$line" == 220* ]] || fail "port $port answered: $line"
  echo "== server started as velmora-smtp: $line"
fi
echo "== package installs and its server runs"
