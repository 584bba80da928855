#!/bin/sh
# Installs every Debian 12 package the build, the tests, the benchmarks and the demo need.
# `install-deps.sh windows` also installs the Windows cross toolchain, Wine and what the Windows
# build compiles from Debian's sources (scripts/build-windows.sh asks for it; the Linux build does not).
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
if [ "${1:-}" = windows ]; then
  # tcl and dpkg-dev: SQLite's single-file source is generated from Debian's source package;
  # xdotool clicks the tray's icon under Wine; locales: the wizard's test under Wine makes the
  # locales of its languages (localedef).
  PACKAGES="$PACKAGES
  g++-mingw-w64-x86-64-posix wine64 libgcrypt-mingw-w64-dev libz-mingw-w64-dev tcl dpkg-dev xdotool locales
"
fi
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
# The Windows build compiles some libraries from Debian's own source packages: their deb-src entries
# repeat the files of the Debian sources apt already uses (same addresses, same keys), so nothing
# comes from anywhere else.
if [ "${1:-}" = windows ] && ! apt-cache showsrc sqlite3 2>/dev/null | grep -q '^Package:'; then
  for f in $(apt-get indextargets --format '$(SOURCESENTRY)' 'Created-By: Packages' 'Origin: Debian' |
    sed 's/:[0-9]*$//' | sort -u); do
    case $f in
      *.sources) sed 's/^Types:.*/Types: deb-src/' "$f" | $SUDO tee -a /etc/apt/sources.list.d/mirvane-deb-src.sources ;;
      *) sed -n 's/^deb /deb-src /p' "$f" | $SUDO tee -a /etc/apt/sources.list.d/mirvane-deb-src.list ;;
    esac
  done >/dev/null
  $SUDO apt-get update -q
fi
