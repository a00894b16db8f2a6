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
grep -E ' -c [^ ]*/tools/make_user_directory\.cpp$' "$out/source/build.log" |
  grep -q -- '-D_FORTIFY_SOURCE=2' || fail "velmora-make-user-directory not built with FORTIFY"
for bin in usr/sbin/velmora-smtp usr/bin/velmora-make-user-directory; do
  file -L "$tree/$bin" | grep -q ', stripped$' || fail "$bin is not stripped"
done

step "files"
for f in usr/sbin/velmora-smtp usr/bin/velmora-make-user-directory \
         lib/systemd/system/velmora-smtp.service etc/logrotate.d/velmora-smtp \
         usr/share/man/man8/velmora-smtp.8.gz usr/share/man/man1/velmora-make-user-directory.1.gz \
         usr/share/man/man5/velmora-smtp-settings.5.gz \
         usr/share/velmora-smtp/example/GATEWAY.INI usr/share/velmora-smtp/example/GATEWAY.DAT \
         usr/share/velmora-smtp/example/SMTP.HTM usr/share/doc/velmora-smtp/copyright \
         usr/share/doc/velmora-smtp/changelog.gz usr/share/doc/velmora-smtp/operations.md \
         usr/share/doc/velmora-smtp/user-directory.md \
         usr/share/doc/velmora-smtp/examples/fail2ban/filter.d/velmora-smtp.conf; do
  [ -e "$tree/$f" ] || fail "missing /$f"
done
if ldd "$tree/usr/sbin/velmora-smtp" | grep -E 'Qt6(Gui|Widgets)|libX11|libGL|libxcb|fontconfig'; then
  fail "the packaged server links GUI libraries"
fi
example=$tree/usr/share/velmora-smtp/example
grep -q '^Trusted=127.0.0.0/8$' "$example/TAVELKIN.INI" || fail "the example trusts more than loopback"
grep -q '^TlsCertificate=/etc/ssl/certs/ssl-cert-snakeoil.pem$' "$example/TAVELKIN.INI" &&
  grep -q '^TlsKey=/etc/ssl/private/ssl-cert-snakeoil.key$' "$example/TAVELKIN.INI" ||
  fail "the example does not name the snakeoil certificate"
dpkg-deb -f "$deb" Depends | grep -q 'ssl-cert' || fail "no dependency on ssl-cert"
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
sed -i 's/^Trusted=.*/Trusted=192.0.2.0\/24/; s/^Opts=.*/Opts=372,10,-,/' "$run/program/TAVELKIN.INI"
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
echo "(install checks follow)"
