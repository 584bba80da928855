#!/bin/sh
# Builds, once, the Windows libraries that Debian ships no cross-built package of, into DIR (the
# first argument): SQLite and the date library's time zone part from Debian's source packages,
# GoogleTest from the copy libgtest-dev ships, the time zone data from Debian's tzdata source, and
# the header-only libraries copied from their Debian packages (cpp-httplib from its source). scripts/build-windows.sh calls it
# when DIR lacks the stamp of this script; compiling happens under the machine's build lock.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
DIR=$1
TRIPLE=x86_64-w64-mingw32
LOCK=/tmp/mirvane-build.lock
# Only a directory of ours is ever replaced.
if [ -e "$DIR" ] && [ ! -f "$DIR/stamp" ] && [ -n "$(ls -A "$DIR")" ]; then
  echo "$DIR holds something else: not replacing it" >&2
  exit 1
fi
FINAL=$DIR
DIR=$FINAL.part
rm -rf "$DIR"
mkdir -p "$DIR/src" "$DIR/include" "$DIR/lib" "$DIR/share/tzdata"

# Sources: the versions apt offers, newest first, until one downloads (a mirror may lack the
# newest security upload).
fetch() {
  for v in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -ruV); do
    if (cd "$DIR/src" && apt-get source -qq "$1=$v" >/dev/null 2>&1); then return 0; fi
    rm -rf "$DIR/src/$1"*
  done
  echo "no source of $1 could be fetched" >&2
  return 1
}
fetch sqlite3
fetch howardhinnant-date
fetch tzdata
fetch cpp-httplib
sqlite_src=$(find "$DIR/src" -maxdepth 1 -type d -name 'sqlite3-*')
date_src=$(find "$DIR/src" -maxdepth 1 -type d -name 'howardhinnant-date-*')
tz_src=$(find "$DIR/src" -maxdepth 1 -type d -name 'tzdata-*')
httplib_src=$(find "$DIR/src" -maxdepth 1 -type d -name 'cpp-httplib-*')

# The header-only libraries, as on Linux. Only these headers: the Linux system's include
# directory must never be on the Windows compiler's path.
cp -r /usr/include/fmt /usr/include/nlohmann "$DIR/include/"
# cpp-httplib whole, from its source: Debian's package splits it into a header and a Linux library.
cp "$httplib_src/httplib.h" "$DIR/include/"
cp -r "$date_src/include/date" "$DIR/include/"

# The IANA rules in their source form, which the date library reads on Windows.
for f in africa antarctica asia australasia backward etcetera europe northamerica southamerica leapseconds version; do
  cp "$tz_src/$f" "$DIR/share/tzdata/"
done
# Which IANA zone each of Windows' own zone names stands for (CLDR's table, as Debian's tzlocal
# carries it), in the form the date library reads.
(cd "$DIR/src" && apt-get download -qq python3-tzlocal >/dev/null 2>&1 && dpkg-deb -x python3-tzlocal_*.deb tzlocal)
python3 - "$(find "$DIR/src/tzlocal" -name windows_tz.py)" >"$DIR/share/tzdata/windowsZones.xml" <<'PY'
import sys
names = {}
exec(open(sys.argv[1]).read(), names)
print('<mapTimezones otherVersion="tzlocal" typeVersion="tzlocal">')
for windows, iana in sorted(names["win_tz"].items()):
    print(f'<mapZone other="{windows}" territory="001" type="{iana}"/>')
print("</mapTimezones>")
PY

flock "$LOCK" sh -eu -c '
  DIR=$1 TRIPLE=$2 root=$3 sqlite_src=$4 date_src=$5
  # SQLite: the single-file source is generated natively from the source tree, then cross-compiled
  # with the options that matter to the agent (threads, WAL) at their defaults.
  mkdir -p "$DIR/build/sqlite"
  cd "$DIR/build/sqlite"
  "$sqlite_src/configure" --disable-tcl >/dev/null
  make -s sqlite3.c sqlite3.h >/dev/null 2>&1
  $TRIPLE-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -c sqlite3.c -o sqlite3.o
  $TRIPLE-ar rcs "$DIR/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h "$DIR/include/"

  # The date library reads the IANA text files on Windows (there is no system database to read)
  # and never downloads them.
  mkdir -p "$DIR/build/date"
  $TRIPLE-g++-posix -std=c++17 -O2 -DUSE_OS_TZDB=0 -DHAS_REMOTE_API=0 -DAUTO_DOWNLOAD=0 \
    -DONLY_C_LOCALE=1 -DHAS_STRING_VIEW=1 -I"$date_src/include" \
    -c "$date_src/src/tz.cpp" -o "$DIR/build/date/tz.o"
  $TRIPLE-ar rcs "$DIR/lib/libdate-tz.a" "$DIR/build/date/tz.o"

  cmake -S /usr/src/googletest -B "$DIR/build/googletest" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$DIR" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$DIR/build/googletest" >/dev/null
  cmake --install "$DIR/build/googletest" >/dev/null
' sh "$DIR" "$TRIPLE" "$root" "$sqlite_src" "$date_src"

rm -rf "$DIR/build" "$DIR/src"
sha256sum "$root/scripts/windows-deps.sh" | cut -d' ' -f1 >"$DIR/stamp"
rm -rf "$FINAL"
mv "$DIR" "$FINAL"
