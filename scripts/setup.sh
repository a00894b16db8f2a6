#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian 12). With "package" also
# what packaging/test-package.sh needs to build and check the Debian package, with "systemd" what
# its --systemd mode needs to boot a bookworm root.
set -euo pipefail
packages=(build-essential cmake pkg-config qt6-base-dev libc-ares-dev libgtest-dev libgmock-dev
          python3 rrdtool clang-format libxcb1-dev xvfb openbox wmctrl clang libclang-rt-14-dev
          ccache strace fail2ban libssl-dev openssl swaks libnet-ssleay-perl postfix haproxy
          prometheus libhiredis-dev redis-server)
for group in "$@"; do
  case "$group" in
    package) packages+=(debhelper dpkg-dev lintian devscripts blhc man-db file systemd git) ;;
    systemd) packages+=(debootstrap systemd-container iproute2 procps openssl) ;;
    *) echo "setup.sh: unknown group $group (package, systemd)" >&2; exit 2 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  # The tests run private Postfix instances of their own; the system's stays unconfigured.
  echo "postfix postfix/main_mailer_type select No configuration" |
    "${sudo_cmd[@]}" debconf-set-selections
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
