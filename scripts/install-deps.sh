#!/bin/sh
# Installs every Debian 12 package the build, the tests, the benchmarks and the demo need.
set -eu
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
PACKAGES="
  build-essential cmake ninja-build pkg-config ccache mold git ca-certificates curl clang-format
  libcurl4-openssl-dev libboost-dev libcpp-httplib-dev nlohmann-json3-dev
  libsqlite3-dev libssl-dev libhowardhinnant-date-dev tzdata libfmt-dev
  libzip-dev libpng-dev libjpeg-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxml2-dev librsvg2-bin
  mpv python3 tmux
  libayatana-appindicator3-dev libgtk-3-dev xdg-utils
  xvfb x11-apps dbus-daemon haskell-gtk-sni-tray-utils
"
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi
