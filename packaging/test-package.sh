#!/usr/bin/env bash
# Builds the Debian package from debian/ (dpkg-buildpackage: the project's CMake, the
# distribution's flags) into build-package/ and checks it:
#   packaging/test-package.sh            build; lintian without errors; hardening of both binaries;
#                                        files, manual pages, the unit (verified, exposure at most
#                                        2.0); the shipped fail2ban filter on journal lines the
#                                        packaged server wrote
#   packaging/test-package.sh --install  also install it on this machine (root, Debian 12): the
#                                        administrator's checks (below), purge
#   packaging/test-package.sh --systemd  instead install it in a pristine bookworm root booted
#                                        with systemd-nspawn (root; the root is cached in
#                                        build-package/bookworm/): start, delivery, reload, block
#                                        list, fail2ban ban, log rotation, broken settings ending
#                                        in "failed" with the reason at priority err, stop, purge
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
case "$mode" in
  "" | --install | --systemd) ;;
  *) echo "usage: $0 [--install | --systemd]" >&2; exit 2 ;;
esac
started=$(date +%s)
fail() { echo "FAIL: $*" >&2; exit 1; }
# grep on a command's whole output: with pipefail, "cmd | grep -q" would fail when grep's early
# exit cuts the command off.
has() { local text; text=$("${@:2}") || true; grep -q -E -- "$1" <<<"$text"; }
step() { echo "== $*"; }

groups=(package)
[ "$mode" = --systemd ] && groups+=(systemd)
scripts/setup.sh "${groups[@]}"

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
out=build-package
src=$out/source/velmora-smtp-$version

# The package is built from a copy of the tree (tracked and new files, not what .gitignore names),
# so that the build's own files stay out of the worktree. ccache, when there, is kept across runs.
rm -rf "$out/source" && mkdir -p "$src"
git ls-files -z -co --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$src"
command -v ccache >/dev/null && export CMAKE_CXX_COMPILER_LAUNCHER=ccache
step "dpkg-buildpackage"
(cd "$src" && dpkg-buildpackage -us -uc -j"$(nproc)" >../build.log 2>&1) ||
  { tail -40 "$out/source/build.log"; fail "dpkg-buildpackage failed (log: $out/source/build.log)"; }
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/*.dsc "$out"/*.tar.*
mv "$out"/source/velmora-smtp*_"$version"* "$out/"
deb=$out/velmora-smtp_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb"
[ -f "$out/velmora-smtp-dbgsym_${version}_${arch}.deb" ] || fail "no debug symbols package"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

step "lintian"
lintian --fail-on error \
  "$out/velmora-smtp_${version}_${arch}.changes" || fail "lintian reports errors"

tree=$(mktemp -d)
cleanup() { rm -rf "$tree"; }
trap cleanup EXIT
dpkg-deb -x "$deb" "$tree"

step "hardening"
# Every compiler and linker call got the distribution's flags (PIE is the compiler's default here;
# the binaries' own check below sees it).
blhc --arch="$arch" --ignore-flag -fPIE --ignore-flag -pie "$out/source/build.log" ||
  fail "a compiler or linker call lacks the distribution's hardening flags"
# PIE, stack protector, FORTIFY, full RELRO and BIND_NOW in the binaries themselves. Control
# flow protection is not among bookworm's flags. The tool makes no libc call whose buffer size
# the compiler knows, so FORTIFY shows in its compile line only (blhc, above).
hardening-check --nocfprotection "$tree/usr/sbin/velmora-smtp" ||
  fail "the server lacks the distribution's hardening"
hardening-check --nocfprotection --nofortify "$tree/usr/bin/velmora-make-user-directory" ||
  fail "velmora-make-user-directory lacks the distribution's hardening"
has ' -D_FORTIFY_SOURCE=2 .* -c [^ ]*/tools/make_user_directory\.cpp$' cat "$out/source/build.log" ||
  fail "velmora-make-user-directory not built with FORTIFY"
for bin in usr/sbin/velmora-smtp usr/bin/velmora-make-user-directory; do
  has ', stripped$' file -L "$tree/$bin" || fail "$bin is not stripped"
done

step "files"
for f in usr/sbin/velmora-smtp usr/bin/velmora-make-user-directory \
         lib/systemd/system/velmora-smtp.service etc/logrotate.d/velmora-smtp \
         usr/share/man/man8/velmora-smtp.8.gz usr/share/man/man1/velmora-make-user-directory.1.gz \
         usr/share/man/man5/velmora-smtp-settings.5.gz \
         usr/share/velmora-smtp/example/GATEWAY.INI usr/share/velmora-smtp/example/GATEWAY.DAT \
         usr/share/velmora-smtp/example/SMTP.HTM usr/share/doc/velmora-smtp/copyright \
         usr/share/doc/velmora-smtp/changelog.gz usr/share/doc/velmora-smtp/operations.md \
         usr/share/doc/velmora-smtp/user-directory.md usr/share/doc/velmora-smtp/fleet.md \
         usr/share/doc/velmora-smtp/examples/fail2ban/filter.d/velmora-smtp.conf; do
  [ -e "$tree/$f" ] || fail "missing /$f"
done
if ldd "$tree/usr/sbin/velmora-smtp" | grep -E 'Qt6(Gui|Widgets)|libX11|libGL|libxcb|fontconfig'; then
  fail "the packaged server links GUI libraries"
fi
has '^usage: velmora-make-user-directory ' "$tree/usr/bin/velmora-make-user-directory" --help ||
  fail "the tool does not name itself by its installed name"
example=$tree/usr/share/velmora-smtp/example
grep -q '^Trusted=127.0.0.0/8$' "$example/TAVELKIN.INI" || fail "the example trusts more than loopback"
grep -q '^TlsCertificate=/etc/ssl/certs/ssl-cert-snakeoil.pem$' "$example/TAVELKIN.INI" &&
  grep -q '^TlsKey=/etc/ssl/private/ssl-cert-snakeoil.key$' "$example/TAVELKIN.INI" ||
  fail "the example does not turn STARTTLS on with the snakeoil certificate"
has 'ssl-cert' dpkg-deb -f "$deb" Depends || fail "no dependency on ssl-cert"
for page in "$tree"/usr/share/man/man*/*.gz; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || true
  [ -z "$warnings" ] || fail "$page: $warnings"
done
# The installed pages name installed paths, not the source tree's.
if grep -nE '(^|[ `(])(packaging|scripts|docs|demo|build[a-z-]*)/' \
     "$tree"/usr/share/doc/velmora-smtp/*.md; then
  fail "the installed documentation names paths of the source tree"
fi

step "unit"
if command -v systemd-analyze >/dev/null; then
  # The unit as installed, but pointing at the unpacked binary (verify checks that it exists).
  mkdir "$tree/unit"
  sed "s|/usr/sbin/velmora-smtp|$tree/usr/sbin/velmora-smtp|" \
    "$tree/lib/systemd/system/velmora-smtp.service" >"$tree/unit/velmora-smtp.service"
  systemd-analyze verify --man=no "$tree/unit/velmora-smtp.service"
  exposure=$(systemd-analyze security --offline=true --no-pager "$tree/unit/velmora-smtp.service" |
             sed -n 's/.*Overall exposure level for velmora-smtp.service: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "no exposure level from systemd-analyze security"
  python3 -c "import sys; sys.exit(float('$exposure') > 2.0)" ||
    fail "the unit's exposure is $exposure, above 2.0"
  echo "unit verified, exposure $exposure"
fi

step "fail2ban on journal lines of the packaged server"
# The packaged server in journal mode on a copy of the example folder, loopback not trusted and
# AUTH offered, so that every kind of refusal fail2ban counts can be provoked; journald's part is
# played as fail2ban's journal backend meets it: prefix taken off, "HOST IDENT[PID]: " put first.
run=$tree/journal-run
mkdir -p "$run/win" "$run/run"
cp -R "$example" "$run/program" && mkdir "$run/program/SPOOL.DIR"
# Without the TLS keys: this host need not have the snakeoil pair, and AUTH is refused in clear
# under TLS (its failures are what fail2ban is to see here).
sed -i 's/^Trusted=.*/Trusted=192.0.2.0\/24/; s/^Opts=.*/Opts=372,10,-,/; /^Tls/d' \
  "$run/program/TAVELKIN.INI"
chmod 0700 "$run/run"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
: >"$run/journal.txt"
stream=$(stat -c '%d:%i' "$run/journal.txt")
JOURNAL_STREAM=$stream "$tree/usr/sbin/velmora-smtp" --headless --program-folder "$run/program" \
  --run-folder "$run/run" --windows-folder "$run/win" --listen 127.0.0.1 --port "$port" \
  >>"$run/journal.txt" 2>"$run/stderr.txt" &
pid=$!
line=$(packaging/package-probe.py greeting --port "$port")
[[ "$line" == 220* ]] || { kill "$pid"; fail "the packaged server answered: $line"; }
packaging/package-probe.py provoke --port "$port" example.invalid
kill -TERM "$pid" && wait "$pid" || fail "the packaged server ended with status $?"
mkdir -p "$run/f2b/filter.d"
cp /etc/fail2ban/filter.d/common.conf \
   "$tree/usr/share/doc/velmora-smtp/examples/fail2ban/filter.d/velmora-smtp.conf" "$run/f2b/filter.d/"
sed -E "s/^<[0-7]>//; s/^/mx velmora-smtp[$pid]: /" "$run/journal.txt" >"$run/presented.log"
banned=$(fail2ban-regex -c "$run/f2b" -o id "$run/presented.log" 'velmora-smtp[logtype=journal]' |
         sort -V | tr '\n' ' ')
expected="127.0.0.5 127.0.0.6 127.0.0.7 127.0.0.8 127.0.0.10 127.0.0.11 "
[ "$banned" = "$expected" ] ||
  { cat "$run/presented.log"; fail "fail2ban found '$banned', expected '$expected'"; }
echo "banned from the journal lines: $banned"

[ -n "$mode" ] || { step "package built and checked in $(( $(date +%s) - started )) s"; exit 0; }
[ "$(id -u)" -eq 0 ] || fail "$mode needs root"

# The administrator's checks run through T (a command on the target system: this machine, or the
# booted root) and N (a command of this machine in the target's network).
T() { "$@"; }
N() { "$@"; }
probe() { N python3 packaging/package-probe.py "$@"; }
folder=/var/lib/velmora-smtp
target_deb=$PWD/$deb

# A listing of the program folder that changes with any file's owner or mode, or the content of
# any file but those the server itself rewrites (its state in TAVELKIN.INI, SMTP.GRY and
# SMTP.RBL, and its logs), since the package's scripts restart it.
fingerprint() {
  T sh -c "cd $folder && find . -printf '%p %U:%G %m\n' | sort &&
           find . -type f ! -name TAVELKIN.INI ! -name 'SMTP.*' ! -name 'ERRORS.TXT*' \
             -exec md5sum {} + | sort"
}

# apt-get on the target; its output is shown only when it fails.
apt_target() {
  T env DEBIAN_FRONTEND=noninteractive apt-get -y -q "$@" >"$out/apt.log" 2>&1 ||
    { cat "$out/apt.log"; fail "apt-get $*"; }
}
install_package() { apt_target install "$target_deb"; }

check_first_installation() {
  step "first installation"
  T getent passwd velmora-smtp >/dev/null || fail "no system user velmora-smtp"
  has '\bssl-cert\b' T id -nG velmora-smtp || fail "velmora-smtp is not in group ssl-cert"
  T cmp -s "$folder/GATEWAY.INI" /usr/share/velmora-smtp/example/GATEWAY.INI ||
    fail "the program folder is not the example"
  [ "$(T stat -c '%U:%G %a' "$folder" "$folder/SPOOL.DIR" | sort -u)" = "velmora-smtp:velmora-smtp 750" ] ||
    fail "program folder or SPOOL.DIR not velmora-smtp's with mode 0750"
  T grep -qx 'VELMORA_LISTEN=127.0.0.1' /etc/default/velmora-smtp ||
    fail "a new installation does not listen on loopback only"
}

# An operator's folder: another user directory, a block line, a file of root's own, and no
# GATEWAY.INI (the server runs without one). Reinstalling, or removing and installing again,
# must leave every file, owner and mode as it is.
check_operator_files_kept() {
  step "reinstalling keeps the operator's files"
  T sh -c "cd $folder && printf 'POSTMASTER\nJOHN password=secret\nMARY\nPAUL\nRINGO\n' >users.txt &&
           runuser -u velmora-smtp -- velmora-make-user-directory users.txt . >/dev/null &&
           echo '-192.0.2.66 a known bad sender' >>SMTP_IP.TXT &&
           echo 'operator notes' >notes.txt && chmod 0600 notes.txt && mv GATEWAY.INI GATEWAY.INI.away"
  local before
  before=$(fingerprint)
  apt_target install --reinstall "$target_deb"
  [ "$(fingerprint)" = "$before" ] || fail "reinstalling changed the program folder"
  apt_target remove velmora-smtp
  install_package
  [ "$(fingerprint)" = "$before" ] || fail "removing and installing again changed the program folder"
  T sh -c "cd $folder && mv GATEWAY.INI.away GATEWAY.INI && rm notes.txt"
}

check_purge() {
  step "purge"
  apt_target purge velmora-smtp
  ! T test -e "$folder" || fail "purge left $folder"
  ! T test -e /etc/default/velmora-smtp || fail "purge left /etc/default/velmora-smtp"
  ! T getent passwd velmora-smtp >/dev/null || fail "purge left the user"
}

if [ "$mode" = --install ]; then
  cleanup() { rm -rf "$tree"; DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq velmora-smtp >/dev/null 2>&1 || true; }
  install_package
  check_first_installation
  if [ -d /run/systemd/system ]; then
    step "service"
    systemctl restart velmora-smtp
    line=$(probe greeting)
    [[ "$line" == 220* ]] || fail "port 25 answered: $line"
    [ "$(ps -o user= -p "$(systemctl show -p MainPID --value velmora-smtp)")" = velmora-smtp ] ||
      fail "the server does not run as velmora-smtp"
    systemctl reload velmora-smtp
  else
    step "systemd is not running here: the server started as the unit would"
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 25))' 2>/dev/null ||
      fail "port 25 is taken on this machine; stop what holds it and run again"
    run=$(mktemp -d) && chown velmora-smtp: "$run" && chmod 0750 "$run"
    as_unit=(setpriv --reuid velmora-smtp --regid velmora-smtp --init-groups
             --inh-caps +net_bind_service --ambient-caps +net_bind_service)
    "${as_unit[@]}" velmora-smtp --check --program-folder "$folder" --run-folder "$run" \
      --listen 127.0.0.1 || fail "--check found the installed folder broken"
    (umask 0027; exec "${as_unit[@]}" velmora-smtp --headless --program-folder "$folder" \
       --run-folder "$run" --listen 127.0.0.1 >"$run/out.txt" 2>&1) &
    pid=$!
    line=$(probe greeting)
    [[ "$line" == 220* ]] || { kill "$pid"; fail "port 25 answered: $line"; }
    # While it runs, --check as documented passes, and recognises the running copy.
    runuser -u velmora-smtp -- velmora-smtp --check --no-port-check --program-folder "$folder" \
      --run-folder "$run" || fail "--check as documented fails on the installed folder"
    has 'not probed: Velmora-SMTP is running' runuser -u velmora-smtp -- velmora-smtp --check \
      --program-folder "$folder" --run-folder "$run" --listen 127.0.0.1 ||
      fail "--check does not recognise the running server"
    reply=$(probe deliver postmaster@example.invalid)
    [ "$reply" = "250 Accepted" ] || fail "delivery answered: $reply"
    spool=$(find "$folder/SPOOL.DIR" -name 'S*.IN' -printf '%u:%g %m\n')
    [ "$spool" = "velmora-smtp:velmora-smtp 640" ] || fail "spool file: $spool"
    kill -TERM "$pid"; wait "$pid" || fail "the server ended with status $?"
    rm -rf "$run"
    echo "started as velmora-smtp: $line"
  fi
  check_operator_files_kept
  check_purge
  step "package installed, run and purged in $(( $(date +%s) - started )) s"
  exit 0
fi

# --systemd: a pristine bookworm root, made once by debootstrap and kept; each run boots it with
# an overlay (changes vanish at the end) on a private network. apt's lists and the packages the
# test installs are fetched first with this machine's network, into folders bound into the root.
root=$out/bookworm
aptdir=$PWD/$out/bookworm-apt
if [ ! -e "$root/.complete" ]; then
  step "debootstrap (once)"
  rm -rf "$root"
  debootstrap --variant=minbase --include=systemd-sysv,dbus bookworm "$root" \
    http://deb.debian.org/debian >"$out/debootstrap.log" 2>&1 ||
    fail "debootstrap failed (log: $out/debootstrap.log)"
  touch "$root/.complete"
fi
mkdir -p "$aptdir/lists/partial" "$aptdir/archives/partial"
nspawn=(systemd-nspawn -q -D "$root" --register=no --keep-unit --volatile=overlay
        --bind="$aptdir/lists:/var/lib/apt/lists" --bind="$aptdir/archives:/var/cache/apt/archives"
        --bind-ro="$PWD/$out:/srv/package")
target_deb=/srv/package/$(basename "$deb")
step "apt lists and packages for the booted root"
"${nspawn[@]}" sh -c "apt-get update -q &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --download-only $target_deb fail2ban \
    python3-systemd logrotate" >"$out/apt.log" 2>&1 ||
  { cat "$out/apt.log"; fail "apt could not fetch what the test installs"; }

step "boot"
"${nspawn[@]}" -b --private-network --resolv-conf=off >"$out/boot.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 1 100); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$leader" ] && break
  sleep 0.2
done
[ -n "$leader" ] || fail "the root did not boot (log: $out/boot.log)"
cleanup() {
  rm -rf "$tree"
  [ -n "${dns_pid:-}" ] && kill "$dns_pid" 2>/dev/null
  [ -n "${hold_pid:-}" ] && kill "$hold_pid" 2>/dev/null
  nsenter -t "$leader" -a -- systemctl poweroff >/dev/null 2>&1 || kill "$nspawn_pid" 2>/dev/null
  wait "$nspawn_pid" 2>/dev/null || true
}
T() { nsenter -t "$leader" -a -- "$@"; }
N() { nsenter -t "$leader" -n -- "$@"; }
# Background helpers in the root's network, started so that $! is the helper itself.
in_net=(nsenter -t "$leader" -n --)
# Waits up to $1 seconds for the command to succeed.
until_ok() {
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
until_ok 60 has '^(running|degraded)$' T systemctl is-system-running ||
  fail "the booted root did not come up"
T sh -c 'echo "nameserver 127.0.0.1" >/etc/resolv.conf'
unit_is() { [ "$(T systemctl is-active velmora-smtp)" = "$1" ]; }
# Sets KEY=VALUE in [SMTP] of the program folder's TAVELKIN.INI, also where the line is commented
# out, line ends kept: edited from this machine through the booted root's view of its files.
set_smtp_keys() {
  python3 - "/proc/$leader/root$folder/TAVELKIN.INI" "$@" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, encoding="latin-1", newline="").read()
for pair in sys.argv[2:]:
    key, value = pair.split("=", 1)
    text, n = re.subn(r"(?m)^;?%s=[^\r\n]*" % key, "%s=%s" % (key, value), text, count=1)
    if not n:
        text += "%s=%s\r\n" % (key, value)
open(path, "w", encoding="latin-1", newline="").write(text)
PY
}
journal() { T journalctl -q -u velmora-smtp --no-pager -o cat "$@"; }
listening() { N ss -Hltn "sport = :25" | awk '{print $4}' | sort | tr '\n' ' '; }

step "install with apt-get"
install_package
check_first_installation
until_ok 20 unit_is active || fail "the service did not start: $(journal -n 20)"
[ "$(listening)" = "127.0.0.1:25 " ] || fail "a new installation listens on: $(listening)"
[ "$(T stat -c %U "/proc/$(T systemctl show -p MainPID --value velmora-smtp)")" = velmora-smtp ] ||
  fail "the server does not run as velmora-smtp"
status=$(T systemctl show -p StatusText --value velmora-smtp)
[ "$status" = "Listening on 127.0.0.1:25" ] || fail "unit status: $status"
exposure=$(T systemd-analyze security --no-pager velmora-smtp |
           sed -n 's/.*Overall exposure level for velmora-smtp.service: \([0-9.]*\).*/\1/p')
python3 -c "import sys; sys.exit(float('$exposure') > 2.0)" || fail "exposure $exposure"
echo "running as velmora-smtp on 127.0.0.1:25, exposure $exposure"

if T grep -q '^TlsCertificate=' "$folder/TAVELKIN.INI"; then
  step "STARTTLS with the snakeoil certificate"
  brief=$(N openssl s_client -starttls smtp -connect 127.0.0.1:25 -brief </dev/null 2>&1) || true
  has '^Protocol version: TLSv1\.3$' echo "$brief" || fail "no TLS 1.3 after STARTTLS: $brief"
  served=$(N openssl s_client -starttls smtp -connect 127.0.0.1:25 </dev/null 2>/dev/null |
           openssl x509 -noout -fingerprint -sha256)
  [ "$served" = "$(T openssl x509 -noout -fingerprint -sha256 -in /etc/ssl/certs/ssl-cert-snakeoil.pem)" ] ||
    fail "the server does not present the snakeoil certificate"
else
  step "STARTTLS not checked: the example leaves the TLS keys commented out"
fi

step "delivery and reload"
reply=$(probe deliver postmaster@example.invalid)
[ "$reply" = "250 Accepted" ] || fail "delivery answered: $reply"
spool=$(T find "$folder/SPOOL.DIR" -name 'S*.IN' -printf '%u:%g %m\n')
[ "$spool" = "velmora-smtp:velmora-smtp 640" ] || fail "spool file: $spool"
has '^\[[0-9]+\] 127\.0\.0\.1: 250 Accepted Spool=S[0-9]{7}\.IN' journal -p info ||
  fail "no journal line for the delivery"
has '^SYSLOG_FACILITY=2$' T journalctl -q -u velmora-smtp -o export ||
  fail "the journal lines do not carry the mail facility"
pid=$(T systemctl show -p MainPID --value velmora-smtp)
T systemctl reload velmora-smtp
until_ok 10 has '^Settings read again$' journal ||
  fail "no journal line for the reload"
unit_is active && [ "$(T systemctl show -p MainPID --value velmora-smtp)" = "$pid" ] ||
  fail "the reload ended the server"
T runuser -u velmora-smtp -- velmora-smtp --check --no-port-check --program-folder "$folder" \
  --run-folder /run/velmora-smtp >/dev/null || fail "--check as documented fails while the service runs"

step "log rotation"
apt_target install logrotate
probe refuse 127.0.0.8 example.invalid >/dev/null
until_ok 10 T grep -q '127.0.0.8 ' "$folder/SMTP.TXT" || fail "no refusal in SMTP.TXT"
T logrotate -f /etc/logrotate.d/velmora-smtp
T test -s "$folder/SMTP.TXT.1" || fail "logrotate did not rotate SMTP.TXT"
probe refuse 127.0.0.9 example.invalid >/dev/null
until_ok 10 T grep -q '127.0.0.9 ' "$folder/SMTP.TXT" || fail "no new SMTP.TXT after rotation"
T grep -q '127.0.0.9 ' "$folder/SMTP.TXT.1" && fail "the rotated log got the new line"
T grep -qP '\x00' "$folder/SMTP.TXT" && fail "SMTP.TXT has a hole after rotation"

step "the operator names the domain and opens the listener"
T sed -i 's/^Domain=.*/Domain=gateway.example/; s/^SMSDomain=.*/SMSDomain=mx.gateway.example/' \
  "$folder/GATEWAY.INI"
# Only 127.0.0.1 trusted from here on, so that other loopback addresses meet the defences; a
# block list answered by a responder on 127.0.0.1:53, the root's resolver.
T systemctl stop velmora-smtp
set_smtp_keys Trusted=127.0.0.1 RBL=bl.example.test
T sed -i 's/^VELMORA_LISTEN=.*/VELMORA_LISTEN=0.0.0.0/' /etc/default/velmora-smtp
"${in_net[@]}" python3 -u packaging/package-probe.py dns 66.0.0.127.bl.example.test \
  >"$out/dns.log" 2>&1 &
dns_pid=$!
until_ok 10 grep -q ready "$out/dns.log" || fail "the DNS responder did not start"
T systemctl start velmora-smtp
[ "$(listening)" = "0.0.0.0:25 " ] || fail "after naming the domain it listens on: $(listening)"
line=$(probe greeting)
[[ "$line" == "220 mx.gateway.example "* ]] || fail "greeting: $line"

step "block list lookup under the unit's system call filter"
reply=$(probe mail-from 127.0.0.66)
[ "$reply" = "550 IP blacklisted in bl.example.test" ] || fail "a listed client got: $reply"
grep -qx '66.0.0.127.bl.example.test' "$out/dns.log" || fail "no query reached the responder"
reply=$(probe mail-from 127.0.0.67)
[ "$reply" = "250 OK" ] || [[ "$reply" == 250* ]] || fail "an unlisted client got: $reply"
kill "$dns_pid"; dns_pid=

step "fail2ban bans from the journal"
apt_target install fail2ban python3-systemd
T cp /usr/share/doc/velmora-smtp/examples/fail2ban/filter.d/velmora-smtp.conf /etc/fail2ban/filter.d/
T cp /usr/share/doc/velmora-smtp/examples/fail2ban/jail.d/velmora-smtp.conf /etc/fail2ban/jail.d/
# For the test only: loopback may be banned, by an action that touches no firewall, and the
# Debian default jail, which needs a log file this root has not, is off.
T sh -c 'printf "[sshd]\nenabled = false\n\n[velmora-smtp]\nignoreip =\nbanaction = dummy\n" >/etc/fail2ban/jail.d/zz-test.local'
T systemctl restart fail2ban
until_ok 30 T fail2ban-client status velmora-smtp || fail "fail2ban did not load the jail"
probe refuse --count 5 127.0.0.77 gateway.example >/dev/null
until_ok 30 has 'Banned IP list:.*\b127\.0\.0\.77\b' T fail2ban-client status velmora-smtp ||
  fail "fail2ban did not ban 127.0.0.77: $(T fail2ban-client status velmora-smtp)"
echo "127.0.0.77 banned after 5 refusals"

step "a port held by another program: failed within a minute"
T systemctl stop velmora-smtp
"${in_net[@]}" python3 -u packaging/package-probe.py hold --address 0.0.0.0 >"$out/hold.log" 2>&1 &
hold_pid=$!
until_ok 10 grep -q holding "$out/hold.log" || fail "could not hold port 25"
t0=$(date +%s)
T systemctl start velmora-smtp 2>/dev/null && fail "the start succeeded on a taken port"
until_ok 60 has '^failed$' T systemctl is-failed velmora-smtp ||
  fail "the unit did not settle as failed: $(T systemctl status velmora-smtp --no-pager | head -5)"
echo "failed after $(( $(date +%s) - t0 )) s, $(T systemctl show -p NRestarts --value velmora-smtp) restarts"
has 'Error opening port 25: Address already in use' journal -p err ||
  fail "the port error is not in the journal at priority err"
kill "$hold_pid"; hold_pid=
T systemctl reset-failed velmora-smtp

step "a broken BaseTransferDir: failed at once, its reason at priority err"
T sh -c "printf '[COMMON]\r\nBaseTransferDir=/srv/gw|7\r\n' >$folder/VELMORA.INI"
T systemctl start velmora-smtp 2>/dev/null && fail "the start succeeded with a broken setting"
until_ok 20 has '^failed$' T systemctl is-failed velmora-smtp ||
  fail "the unit did not end as failed"
[ "$(T systemctl show -p ExecMainStatus --value velmora-smtp)" = 78 ] || fail "exit status is not 78"
[ "$(T systemctl show -p NRestarts --value velmora-smtp)" = 0 ] || fail "a configuration error was restarted"
has "^Gateway configuration error: $folder/VELMORA.INI \[COMMON\] BaseTransferDir=/srv/gw\|7: the number after '\|' is not the folder's check number$" journal -p err ||
  fail "the reason is not in the journal at priority err: $(journal -n 5)"
T rm "$folder/VELMORA.INI"
T systemctl reset-failed velmora-smtp

step "a TLS key that cannot be read: failed at once, its reason at priority err"
T cp "$folder/TAVELKIN.INI" "$folder/TAVELKIN.INI.good"
set_smtp_keys TlsCertificate=/etc/ssl/certs/ssl-cert-snakeoil.pem TlsKey=/etc/ssl/private/missing.key
T systemctl start velmora-smtp 2>/dev/null && fail "the start succeeded without its TLS key"
until_ok 20 has '^failed$' T systemctl is-failed velmora-smtp || fail "the unit did not end as failed"
[ "$(T systemctl show -p ExecMainStatus --value velmora-smtp)" = 78 ] || fail "exit status is not 78"
has '^TlsKey /etc/ssl/private/missing\.key: ' journal -p err ||
  fail "the TLS key's reason is not in the journal at priority err: $(journal -n 5)"
T mv "$folder/TAVELKIN.INI.good" "$folder/TAVELKIN.INI"
T systemctl reset-failed velmora-smtp

step "a missing program folder is made by the unit"
T mv "$folder" "$folder.away"
T systemctl start velmora-smtp
until_ok 20 unit_is active || fail "without its program folder the service did not start"
[ "$(T stat -c '%U:%G %a' "$folder")" = "velmora-smtp:velmora-smtp 750" ] ||
  fail "the unit made the program folder as $(T stat -c '%U:%G %a' "$folder")"
T systemctl stop velmora-smtp
T rm -r "$folder"
T mv "$folder.away" "$folder"

step "stop"
T systemctl start velmora-smtp
until_ok 20 unit_is active || fail "the service did not start again"
pid=$(T systemctl show -p MainPID --value velmora-smtp)
T systemctl stop velmora-smtp
unit_is inactive || fail "the service did not stop"
[ "$(T systemctl show -p Result --value velmora-smtp)" = success ] || fail "the stop was no success"
[ "$(T journalctl -q _SYSTEMD_UNIT=velmora-smtp.service _PID="$pid" -o cat | tail -1)" = Stopped ] ||
  fail "no journal line for the stop"

check_operator_files_kept
check_purge
step "package checked under systemd in $(( $(date +%s) - started )) s"
