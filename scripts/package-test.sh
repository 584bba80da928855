#!/bin/sh
# Builds the Debian package from the build tree, installs it with apt-get as a technician would,
# runs the installed executable, and checks that removing the package keeps the data directory.
# It installs into this machine's /opt: meant for CI and test machines.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=$(cd "${BUILD_DIR:-build}" && pwd)
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo -n"; fi
exe=/opt/Mirvane/mirvane-agent
data=/var/lib/Mirvane

# One package test at a time on a machine.
exec 9>/tmp/mirvane-package.lock
flock 9

out=$(mktemp -d)
marker=""
cleanup() {
  [ -z "$marker" ] || $SUDO rm -rf "$data"
  rm -rf "$out"
}
trap cleanup EXIT

(cd "$BUILD_DIR" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
(cd "$out" && $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 \
  ./mirvane-agent_*.deb >"$out/apt.log" 2>&1) || { cat "$out/apt.log"; exit 1; }
grep -q "run  sudo mirvane-agent setup" "$out/apt.log" || { echo "package: no post-install message"; exit 1; }

want=$("$BUILD_DIR/src/app/mirvane-agent" version)
got=$("$exe" version)
[ "$got" = "$want" ] || { echo "package: $exe version printed \"$got\", want \"$want\""; exit 1; }
[ "$(mirvane-agent version)" = "$want" ] || { echo "package: mirvane-agent is not on the search path"; exit 1; }
dpkg-query -W -f='${Depends}\n' mirvane-agent | grep -q mpv || { echo "package: does not depend on mpv"; exit 1; }

# The wizard's answer 3 on the packaged installation (its service manager a stand-in) stops what
# runs and leaves the package's files whole: apt-get remove finishes the removal.
fake=$out/systemd
printf '3\n\n' | $SUDO env LANGUAGE=en MIRVANE_SYSTEMCTL=/bin/true MIRVANE_SYSTEMD_RUN=/bin/true \
  MIRVANE_SYSTEMD_DIR="$fake/system" MIRVANE_SYSTEMD_USER_DIR="$fake/user" MIRVANE_AUTOSTART_DIR="$fake/autostart" \
  mirvane-agent setup >"$out/setup.log" 2>&1 || { cat "$out/setup.log"; exit 1; }
grep -q "sudo apt-get remove mirvane-agent" "$out/setup.log" ||
  { echo "package: the wizard's removal does not leave the rest to apt-get"; cat "$out/setup.log"; exit 1; }
[ "$(mirvane-agent version)" = "$want" ] || { echo "package: the wizard's removal broke the command"; exit 1; }
if $SUDO dpkg -V mirvane-agent 2>/dev/null | grep -q .; then
  echo "package: the wizard's removal changed the package's files"
  $SUDO dpkg -V mirvane-agent
  exit 1
fi

# The data directory of an installation (a fresh machine has none: make one with its pairing).
if [ ! -d "$data" ]; then
  $SUDO mkdir -p "$data"
  marker=$data/agent.db
  $SUDO touch "$marker"
fi
$SUDO dpkg -r mirvane-agent >"$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; exit 1; }
[ ! -e "$exe" ] || { echo "package: $exe left after dpkg -r"; exit 1; }
[ -d "$data" ] || { echo "package: dpkg -r removed $data"; exit 1; }
[ -z "$marker" ] || [ -e "$marker" ] || { echo "package: dpkg -r removed $marker"; exit 1; }
echo "package test: installed, ran $exe version $got, removed; $data kept"
